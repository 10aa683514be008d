// A sync server peer for client tests: it listens on 127.0.0.1, reads the
// opening handshake as the server does, records what the client sends
// (numbered requests decrypted, key-transport blocks) and answers by a script
// the test sets. Without a script a hello is answered "set-up OK" (with the
// server's time when asked for it) and a share-node command with an empty
// success. Its connections are served by the scripted link, so that client
// tests of the Windows build use it too.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isblob.h"
#include "isblock.h"
#include "istime.h"
#include "scriptedlink.h"
#include "serverstore.h"
#include "waitfor.h"
#include "xparams.h"
#include "xpointer.h"
#include "xref.h"

namespace scripted {

using Bytes = std::vector<unsigned char>;
// One connection the peer accepted.
using scriptedlink::CLink;

// One numbered request as the client sent it, decrypted: its number, the
// tag of its body (54 or 53) and the body's bytes.
struct Request {
  int connection = 0;  // 1 for the first connection the peer accepted
  int number = 0;
  int kind = 0;
  Bytes body;
};

// A tag of a blob with its value read as a number (GUIDs as their first 8 bytes).
struct TagValue {
  int tag;
  long long value;
};

class CPeer : public CXRef, private scriptedlink::CEvents {
 public:
  // What the script is handed for a request; it answers through the peer or
  // returns false to leave the request to the default answer.
  using Script = std::function<bool(CPeer &, CLink *, const Request &)>;

  CPeer() : m_nPort(CServerStore::FreePort()), m_pListener(new scriptedlink::CListener(m_nPort, *this)) {}
  ~CPeer() override { Stop(); }
  const char *GetObjectName() const override { return "scripted::CPeer"; }
  void Stop() {
    JoinThreads();
    m_pListener.reset();
  }
  // Waits for the drops asked for so far.
  void JoinThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(m_xLock);
      threads.swap(m_vThreads);
    }
    for (std::thread &t : threads) t.join();
  }
  bool IsListening() const { return m_pListener && m_pListener->IsListening(); }
  int Port() const { return m_nPort; }
  void SetScript(Script s) {
    std::lock_guard<std::mutex> l(m_xLock);
    m_fnScript = std::move(s);
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_vRequests;
  }
  // Requests whose body is a hello (tag 54 holding 307).
  std::vector<Request> Hellos() const {
    std::vector<Request> out;
    for (const Request &r : Requests())
      if (r.kind == EBlobTagX_Commands && HasTag(r.body, EBlobTagC_1_Hello)) out.push_back(r);
    return out;
  }
  std::vector<Request> NodeCommands() const {
    std::vector<Request> out;
    for (const Request &r : Requests())
      if (r.kind == EBlobtagX_TV_SyncCommand) out.push_back(r);
    return out;
  }
  std::vector<Bytes> KeyBlocks() const {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_vKeyBlocks;
  }
  int Connections() const { return m_nConnections.load(); }
  int TransferMessages() const { return m_nTransferMessages.load(); }
  // The device GUID the current connection's handshake claimed.
  CISGuidBase HandshakeDevice() const {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_xDevice;
  }
  scriptedlink::Link Item() const {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_pItem;
  }
  bool IsClientConnected() const { return scriptedlink::IsConnected(Item().get()); }
  // Ends the current connection as a lost one.
  void Drop() { scriptedlink::Drop(Item().get()); }
  // One block on the current connection.
  bool SendBlock(EISBlock type, const void *bytes, int len) const {
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    return scriptedlink::SendBlock(Item().get(), type, Bytes(b, b + len));
  }

  // Ends the current connection once what was sent on it has left and the
  // test's condition holds (the client took it in), so the client reads it
  // before it sees the connection go.
  void DropWhenSent(std::function<bool()> taken = nullptr) {
    scriptedlink::Link item = Item();
    if (!item) return;
    std::lock_guard<std::mutex> l(m_xLock);
    m_vThreads.emplace_back([item, taken] {
      WaitFor([&] { return scriptedlink::IsSendIdle(item.get()) && (!taken || taken()); });
      scriptedlink::Drop(item.get());
    });
  }

  // A blob to the client, encrypted with the connection's key, as split blocks.
  static bool SendBlob(CLink *item, const CISBlob &plain) {
    return scriptedlink::SendBlob(item, Bytes(plain.GetBuffer(), plain.GetBuffer() + plain.GetWriteLength()));
  }
  // [306, 32=n, 35={241=reply for each, 200}, 200]: the answer to a request of tag 54.
  static bool AnswerCommands(CLink *item, int number, const std::vector<CISBlob> &replies) {
    CISBlob inner;
    for (const CISBlob &r : replies) inner.AddTagBlob(EBlobTagX_AnswerBlob, r);
    inner.AddTagOnly(EBlobTag_EOF);
    CISBlob answer;
    answer.SetCommandNumber(EBlobTag_ToClient, number);
    answer.AddTagBlob(EBlobTag_Status_OK, inner);
    answer.AddTagOnly(EBlobTag_EOF);
    return SendBlob(item, answer);
  }
  // [306, 6, tags..., 200]: one reply element.
  static CISBlob Reply(std::initializer_list<int> tags) {
    CISBlob r;
    r.AddTag(EBlobTag_ToClient, 6LL);
    for (int t : tags) r.AddTagOnly(EBlobTag(t));
    r.AddTagOnly(EBlobTag_EOF);
    return r;
  }
  // [306, 32=n, 200]: a share-node command that succeeded with nothing to say.
  static bool AnswerNodeCommand(CLink *item, int number) {
    CISBlob answer;
    answer.SetCommandNumber(EBlobTag_ToClient, number);
    answer.AddTagOnly(EBlobTag_EOF);
    return SendBlob(item, answer);
  }
  // A pushed parameter stream (block type 18).
  static bool Push(CLink *item, const CXParams &stream) {
    return scriptedlink::Push(item, Bytes(stream.GetWriteBuffer(), stream.GetWriteBuffer() + stream.GetWritePos()));
  }
  // A pushed node update with nothing in it: [99, end].
  static bool PushEmptyNodeUpdate(CLink *item) {
    CXParams update(1024, 1024);
    update.AddTag(EParamTag(99));
    update.AddTag(EParamTag_End);
    return Push(item, update);
  }

  // The default answers.
  static bool DefaultAnswer(CLink *item, const Request &r) {
    if (r.kind == EBlobtagX_TV_SyncCommand) return AnswerNodeCommand(item, r.number);
    if (r.kind != EBlobTagX_Commands) return false;
    std::vector<CISBlob> replies;
    for (const TagValue &tv : Tags(r.body)) {
      if (tv.tag == EBlobTagC_AskForTime) {
        CISBlob time;
        time.AddTagOnly(EBlobTag_ToClient);
        time.AddTag(EBlobTagS_ServerTime, (long long)ISTime::ISGetSystemTime());
        time.AddTag(EBlobTag_DataBaseNO, tv.value);
        time.AddTagOnly(EBlobTag_EOF);
        replies.push_back(time);
      }
    }
    if (HasTag(r.body, EBlobTagC_1_Hello)) replies.push_back(Reply({EBlobTagS_1_PCSetupOK}));
    return AnswerCommands(item, r.number, replies);
  }

  // The tags of a hello body in order, with their values; reading stops at
  // the first tag a hello does not hold.
  static std::vector<TagValue> Tags(const Bytes &body) {
    std::vector<TagValue> out;
    CISBlob b;
    b.SetBuffer(body.data(), int(body.size()));
    while (!b.IsEndOfBlob()) {
      const EBlobTag t = b.GetNextTag();
      long long v = 0;
      bool read = true;
      switch (int(t)) {
        case EBlobTag_DataBaseNO: {
          CISGuidBase g;
          read = b.GetData(g);
          std::memcpy(&v, g.GetBytes(), sizeof v);
          break;
        }
        case EBlobTag_ToServer:
        case EBlobTagC_AskForTime:
        case EBlobTagC_1_Hello:
        case EBlobTag_SyncIdentifier: read = b.GetData(v); break;
        case EBlobTag_EOF: break;
        default: read = false; break;
      }
      if (!read) break;
      out.push_back({int(t), v});
      if (t == EBlobTag_EOF) break;
    }
    return out;
  }
  static bool HasTag(const Bytes &body, int tag) {
    for (const TagValue &tv : Tags(body))
      if (tv.tag == tag) return true;
    return false;
  }

 private:
  void Opened(const scriptedlink::Link &link) override {
    ++m_nConnections;
    std::lock_guard<std::mutex> l(m_xLock);
    m_pItem = link;
  }
  void Closed(CLink *link) override {
    std::lock_guard<std::mutex> l(m_xLock);
    if (m_pItem.get() == link) m_pItem = nullptr;
  }
  void Device(CLink *, const Bytes &guid) override {
    std::lock_guard<std::mutex> l(m_xLock);
    std::memcpy(m_xDevice.GetBytes(), guid.data(), 16);
  }
  void KeyBlock(CLink *, const Bytes &payload) override {
    std::lock_guard<std::mutex> l(m_xLock);
    m_vKeyBlocks.push_back(payload);
  }

  void Blob(CLink *item, const Bytes &plain) override {
    CISBlob blob;
    blob.SetBuffer(plain.data(), int(plain.size()));
    Request r;
    r.connection = scriptedlink::Number(item);
    if (blob.GetNextTag() != EBlobTag_ToServer) return;
    if (blob.PeekNextTag() == EBlobTagF_Header) {
      // A file-transfer message: counted, never answered.
      ++m_nTransferMessages;
      return;
    }
    if (blob.GetNextTag() != EBlobTag__RequestID || !blob.GetData(r.number)) return;
    r.kind = int(blob.GetNextTag());
    CISBlob body;
    CXParams stream;
    if (r.kind == EBlobTagX_Commands && blob.GetData(body)) {
      r.body.assign(body.GetBuffer(), body.GetBuffer() + body.GetWriteLength());
    } else if (r.kind == EBlobtagX_TV_SyncCommand && blob.GetData(stream)) {
      r.body.assign(stream.GetReadBuffer(), stream.GetReadBuffer() + stream.GetReadLength());
    }
    Script script;
    {
      std::lock_guard<std::mutex> l(m_xLock);
      m_vRequests.push_back(r);
      script = m_fnScript;
    }
    if (script && script(*this, item, r)) return;
    DefaultAnswer(item, r);
  }

  const int m_nPort;
  mutable std::mutex m_xLock;
  Script m_fnScript;
  std::vector<Request> m_vRequests;
  std::vector<Bytes> m_vKeyBlocks;
  std::atomic<int> m_nConnections{0};
  std::atomic<int> m_nTransferMessages{0};
  CISGuidBase m_xDevice;
  scriptedlink::Link m_pItem;
  std::vector<std::thread> m_vThreads;
  // Last, so that it reports only to a peer made whole.
  std::unique_ptr<scriptedlink::CListener> m_pListener;
};

// Owns a peer for a test; its listener is let go at the end.
class CPeerHolder {
 public:
  CPeerHolder() : m_pPeer(new CPeer()) {}
  ~CPeerHolder() { m_pPeer->Stop(); }
  CPeer *operator->() const { return m_pPeer.get(); }
  CPeer &operator*() const { return *m_pPeer; }

 private:
  CXPointer<CPeer> m_pPeer;
};

}  // namespace scripted
