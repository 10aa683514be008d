// A sync server peer for client tests: it listens on 127.0.0.1, reads the
// opening handshake as the server does, records what the client sends
// (numbered requests decrypted, key-transport blocks) and answers by a script
// the test sets. Without a script a hello is answered "set-up OK" (with the
// server's time when asked for it) and a share-node command with an empty
// success.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isblob.h"
#include "isblock.h"
#include "istime.h"
#include "serverstore.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "waitfor.h"
#include "xbuffer.h"
#include "xparams.h"
#include "xpointer.h"
#include "xref.h"
#include "xsettings.h"
#include "xtcpstatus.h"

namespace scripted {

using Bytes = std::vector<unsigned char>;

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

class CPeer : public CXRef {
 public:
  // What the script is handed for a request; it answers through the peer or
  // returns false to leave the request to the default answer.
  using Script = std::function<bool(CPeer &, CTcpItem *, const Request &)>;

  CPeer() : m_nPort(CServerStore::FreePort()), m_pSettings(CXSettings::NewObject(false)) {
    // The handshake's answer carries the server's settings for the client.
    m_pSettings->SetType(nullptr, 1);
    const std::string port = std::to_string(m_nPort);
    CXPointer<CTcpListenerThread> l =
        CTcpListenerThread::GetThreadItem(&Callback, this, port.c_str(), "127.0.0.1", nullptr);
    m_pListener = l.get();
    m_pListener.SetCreator(true);
  }
  ~CPeer() override { Stop(); }
  const char *GetObjectName() const override { return "scripted::CPeer"; }
  void Stop() {
    JoinThreads();
    if (m_pListener) m_pListener = nullptr;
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
  bool IsListening() const { return m_pListener && m_pListener->GetListener() != nullptr; }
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
  CXPointer<CTcpItem> Item() const {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_pItem;
  }
  bool IsClientConnected() const {
    CXPointer<CTcpItem> item = Item();
    return item && item->IsConnected();
  }
  // Ends the current connection as a lost one.
  void Drop() {
    if (CXPointer<CTcpItem> item = Item()) item->CloseAndDelete();
  }

  // Ends the current connection once what was sent on it has left and the
  // test's condition holds (the client took it in), so the client reads it
  // before it sees the connection go.
  void DropWhenSent(std::function<bool()> taken = nullptr) {
    CXPointer<CTcpItem> item = Item();
    if (!item) return;
    std::lock_guard<std::mutex> l(m_xLock);
    m_vThreads.emplace_back([item, taken] {
      WaitFor([&] { return item->IsSendIdle() && (!taken || taken()); });
      item->CloseAndDelete();
    });
  }

  // A blob to the client, encrypted with the connection's key, as split blocks.
  static bool SendBlob(CTcpItem *item, const CISBlob &plain) {
    CISBlob copy(plain);
    if (item == nullptr || !copy.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
    CISBlob part;
    for (int n = part.SplitStart(&copy, CISBlock::mc_nPayload); n > 0; n = part.SplitNext()) {
      CISBlock block;
      if (!block.SetDataBlockBlobSplitted(item, part) || !item->SendData(block)) return false;
    }
    return true;
  }
  // [306, 32=n, 35={241=reply for each, 200}, 200]: the answer to a request of tag 54.
  static bool AnswerCommands(CTcpItem *item, int number, const std::vector<CISBlob> &replies) {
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
  static bool AnswerNodeCommand(CTcpItem *item, int number) {
    CISBlob answer;
    answer.SetCommandNumber(EBlobTag_ToClient, number);
    answer.AddTagOnly(EBlobTag_EOF);
    return SendBlob(item, answer);
  }
  // A pushed parameter stream (block type 18).
  static bool Push(CTcpItem *item, const CXParams &stream) { return CISBlock::PushParamBlockToClient(item, stream); }
  // A pushed node update with nothing in it: [99, end].
  static bool PushEmptyNodeUpdate(CTcpItem *item) {
    CXParams update(1024, 1024);
    update.AddTag(EParamTag(99));
    update.AddTag(EParamTag_End);
    return Push(item, update);
  }

  // The default answers.
  static bool DefaultAnswer(CTcpItem *item, const Request &r) {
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
  // One accepted connection: the handshake's session.
  class CConnection : public CXRef, public CTcpHandshakeServerSession {
   public:
    const char *GetObjectName() const override { return "scripted::CConnection"; }
    void SetPCGuidAndConnection(const CISGuidBase &guid, CTcpItem *) override { m_xGuid = guid; }
    void SetUserName(const CLBText &) override {}
    void SetVersionConflict() override {}
    CISGuidBase GetPCGuid() const override { return m_xGuid; }
    CXSettings *GetSettings() override { return m_pSettings; }
    CXSettings *m_pSettings = nullptr;
    CISGuidBase m_xGuid;
    CISBlob m_xSplit;
    int m_nNumber = 0;
  };

  static void Callback(CXTcpItem *xitem, CXRef *owner, CXPointer<CXRef> &slot, bool closed, long) {
    CTcpItem *item = static_cast<CTcpItem *>(xitem);
    CPeer *peer = static_cast<CPeer *>(owner);
    if (item == nullptr || peer == nullptr) return;
    if (closed) {
      std::lock_guard<std::mutex> l(peer->m_xLock);
      if (peer->m_pItem.get() == item) peer->m_pItem = nullptr;
      slot = nullptr;
      return;
    }
    if (!slot) {
      CXPointer<CConnection> c(new CConnection());
      c->m_nNumber = ++peer->m_nConnections;
      c->m_pSettings = peer->m_pSettings.get();
      slot = c.get();
      std::lock_guard<std::mutex> l(peer->m_xLock);
      peer->m_pItem = item;
    }
    CConnection *c = static_cast<CConnection *>(slot.get());
    for (CXPointer<CXBuffer> b = item->PickReceivedData(); b; b = item->PickReceivedData())
      peer->Block(*c, item, b->GetBufPointer(), b->GetCurrSize());
  }

  void Block(CConnection &c, CTcpItem *item, const unsigned char *raw, int size) {
    if (size < 8) return;
    CISBlockHdr hdr;
    std::memcpy(hdr.m_aRaw, raw, 8);
    const int type = raw[0] & 0x1F;
    const int length = std::min(hdr.GetSize(), size - 8);
    std::vector<unsigned char> payload(raw + 8, raw + 8 + length);
    switch (type) {
      case EISBlock_RawParam:
      case EISBlock_RawParamEncrypted:
        CTcpHandshake::ServerHandleRawParams(c, item, payload.data(), length, type == EISBlock_RawParamEncrypted);
        if (c.m_xGuid.IsValidGuid()) {
          std::lock_guard<std::mutex> l(m_xLock);
          m_xDevice = c.m_xGuid;
        }
        return;
      case EISBlock_KeyTransport: {
        std::lock_guard<std::mutex> l(m_xLock);
        m_vKeyBlocks.push_back(payload);
        return;
      }
      case EISBlock_BlobSplitted: {
        CISBlob part;
        part.SetBuffer(payload.data(), length);
        bool complete = false;
        if (!c.m_xSplit.AddSplittedBlob(part, &complete)) {
          c.m_xSplit.Clear();
          return;
        }
        if (!complete) return;
        CISBlob whole(c.m_xSplit);
        c.m_xSplit.Clear();
        Blob(c, item, whole);
        return;
      }
      case EISBlock_Blob: {
        CISBlob whole;
        whole.SetBuffer(payload.data(), length);
        Blob(c, item, whole);
        return;
      }
      default: return;
    }
  }

  void Blob(CConnection &c, CTcpItem *item, CISBlob &blob) {
    if (!blob.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return;
    blob.Restart();
    Request r;
    r.connection = c.m_nNumber;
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
  CXPointer<CXSettings> m_pSettings;
  CXPointerX<CTcpListenerThread> m_pListener;
  mutable std::mutex m_xLock;
  Script m_fnScript;
  std::vector<Request> m_vRequests;
  std::vector<Bytes> m_vKeyBlocks;
  std::atomic<int> m_nConnections{0};
  std::atomic<int> m_nTransferMessages{0};
  CISGuidBase m_xDevice;
  CXPointer<CTcpItem> m_pItem;
  std::vector<std::thread> m_vThreads;
};

// Owns a peer for a test: the listener holds the peer as its owner, so the
// peer is counted and its listener is let go at the end.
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
