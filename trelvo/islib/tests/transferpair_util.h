// A sync client's transfer side joined to a real server session without
// sockets: every block one end sends waits until the test delivers or drops
// it, and the test may inject crafted messages on any session; the link can
// be killed between any two messages, and a new session (new connection,
// new transfer key) opened after it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "isblob.h"
#include "isblock.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "issyncclient.h"
#include "issyncfile.h"
#include "sessiondriver.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "xkeyhash.h"
#include "xpc.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace transferpair {

using Bytes = std::vector<uint8_t>;

// A client connection item with no socket: sent blocks are kept for the pair,
// received ones are queued by it. It reports itself connected until killed.
class CEndItem : public CTcpItem {
 public:
  CEndItem(CXX *root, CXTcpStatus *status) : CTcpItem(false, new CXTcpController(root), root, status) {
    GetTcpStatus()->__SetConnectedStatus(true);
  }
  bool SendData(const CISBlock &block) override {
    if (m_bKilled || !IsConnected()) return false;
    std::lock_guard<std::mutex> l(m_xLock);
    m_aSent.emplace_back(block.GetRaw(), block.GetRaw() + block.GetRawSize());
    return true;
  }
  using CTcpItem::SendData;
  void CloseConnection() override {
    CTcpItem::CloseConnection();
    Kill();
  }
  // The status may be shared with the next connection of the same client:
  // only the first kill of this item touches it.
  void Kill() {
    if (!m_bKilled.exchange(true)) GetTcpStatus()->__SetConnectedStatus(false);
  }
  void Queue(const Bytes &raw) {
    CXPointer<CXBuffer> b = CXBuffer::NewObject(int(raw.size()));
    b->SetData(raw.data(), int(raw.size()));
    m_xReceiveQueue.PutLast(b.get());
  }
  std::vector<Bytes> TakeSent() {
    std::lock_guard<std::mutex> l(m_xLock);
    std::vector<Bytes> out(m_aSent.begin(), m_aSent.end());
    m_aSent.clear();
    return out;
  }

 private:
  std::mutex m_xLock;
  std::deque<Bytes> m_aSent;
  std::atomic<bool> m_bKilled{false};
};

// One transfer message: direction, the header's numbers, the element and its values.
struct Frame {
  bool toServer = false;
  int client = 0, server = 0;
  int tag = 0;
  // 67, 69, 71: the two sizes; 68: the offset in a and the data length in b; 70, 72: the code in a;
  // 65, 66: the sizes of the record.
  long long a = 0, b = 0;
  CISHashAndSize hash;  // 65, 66
  Bytes data;           // 68
};

// Reads a decrypted transfer message; false when it is none.
inline bool Parse(const Bytes &plain, Frame &f) {
  CISBlob m;
  m.SetBuffer(plain.data(), int(plain.size()));
  const EBlobTag direction = m.GetNextTag();
  if (direction != EBlobTag_ToServer && direction != EBlobTag_ToClient) return false;
  f.toServer = direction == EBlobTag_ToServer;
  if (!m.GetMulti(EBlobTagF_Header, f.client, f.server) || m.IsEndOfBlob()) return false;
  f.tag = int(m.PeekNextTag());
  switch (f.tag) {
    case EBlobTagF_InitSend:
    case EBlobTagF_InitReceive: {
      CISGuidBase guid, store;
      CXKeyHash key;
      __int64 a = 0, b = 0;
      if (!m.GetMulti(EBlobTag(f.tag), guid, store, key, f.hash, a, b)) return false;
      f.a = a;
      f.b = b;
      break;
    }
    case EBlobTagF_FileData: {
      __int64 offset = 0;
      int count = 0;
      f.data.resize(CISSyncFile::mc_nChunk);
      if (!m.GetMulti(EBlobTagF_FileData, offset, f.data.data(), int(f.data.size()), count)) return false;
      f.data.resize(size_t(count));
      f.a = offset;
      f.b = count;
      break;
    }
    case EBlobTagF_FileIOError:
    case EBlobTagF_FileIOErrorAndReleased:
      m.GetNextTag();
      if (!m.GetData(f.a)) return false;
      break;
    default: {
      __int64 a = 0, b = 0;
      if (!m.GetMulti(EBlobTag(f.tag), a, b)) return false;
      f.a = a;
      f.b = b;
    }
  }
  return !m.IsEndOfBlob() && m.GetNextTag() == EBlobTag_EOF;
}

// A crafted message: [direction, 64 (c, s), element, 200].
inline CISBlob Message(bool toServer, int client, int server, const std::function<void(CISBlob &)> &element) {
  CISBlob m;
  m.AddTagOnly(toServer ? EBlobTag_ToServer : EBlobTag_ToClient);
  m.AddMulti(EBlobTagF_Header, __int64(client), __int64(server));
  element(m);
  m.AddTagOnly(EBlobTag_EOF);
  return m;
}
// A failure message (70, or 72 with release) with its code.
inline CISBlob Failure(bool toServer, int client, int server, uint32_t code, bool release = true) {
  return Message(toServer, client, server, [&](CISBlob &m) {
    m.AddTag(release ? EBlobTagF_FileIOErrorAndReleased : EBlobTagF_FileIOError, (long long)code);
  });
}

// Joins the raw blocks an end sent into whole messages and decrypts them.
class CDecoder {
 public:
  // Whole messages (their raw blocks) out of blocks in the order sent.
  static std::vector<std::vector<Bytes>> Messages(const std::vector<Bytes> &blocks) {
    std::vector<std::vector<Bytes>> out;
    std::vector<Bytes> current;
    for (const Bytes &raw : blocks) {
      current.push_back(raw);
      const uint16_t part = uint16_t(raw[4] | (raw[5] << 8));
      if (part == 0 || (part & 0x8000) != 0) {
        out.push_back(std::move(current));
        current.clear();
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
  }
  // The decrypted blob of a message of type 15; false for other blocks.
  static bool Plain(const std::vector<Bytes> &message, const uint8_t *key, Bytes &plain) {
    Bytes payload;
    for (const Bytes &raw : message) {
      if ((raw[0] & 0x1F) != EISBlock_Blob) return false;
      payload.insert(payload.end(), raw.begin() + 8, raw.end());
    }
    CISBlob block;
    block.SetBuffer(payload.data(), int(payload.size()));
    CISBlob b(block);
    if (!b.Decrypt(key, 32)) return false;
    plain.assign(b.GetBuffer(), b.GetBuffer() + b.GetWriteLength());
    return true;
  }
  static bool Decode(const std::vector<Bytes> &message, const uint8_t *key, Frame &f) {
    Bytes plain;
    return Plain(message, key, plain) && Parse(plain, f);
  }
};

// A real sync client (its transfer side) and real server sessions of the
// server's root, one per connection. The client's sends and the server's
// answers wait in the pair until delivered; nothing runs on another thread.
class CPair {
 public:
  // One connection: the client end, its connection, the server's session.
  struct Session {
    CXPointer<CEndItem> item;
    CXPointer<CTcpConnect> connection;
    std::unique_ptr<sessiondriver::CSessionDriver> server;
    std::deque<std::vector<Bytes>> toServer, toClient;
    long counter = 0;
    bool alive = true;
    const uint8_t *Key() const { return item->GetTransferKeyBuff(); }
  };

  CPair(CXX *clientRoot, CXX *serverRoot, const CISGuidBase &device, CISSyncNodes *nodes)
      : m_pClientRoot(clientRoot), m_pServerRoot(serverRoot), m_xDevice(device) {
    m_pClient = CISSyncClient::NewObject(clientRoot);
    m_pClient->SetPC__(clientRoot->GetPCPointer(device, EAuto_Create, false));
    m_pClient->SetNodes(nodes);
    OpenSession();
  }
  ~CPair() {
    for (auto &s : m_aSessions) Close(*s);
    m_pClient->CloseAll_();
    m_pClient->SetNodes(nullptr);
  }

  CISSyncClient *Client() { return m_pClient.get(); }
  // The client's own session: the last one attached.
  Session &Current() { return *m_aSessions.at(m_nCurrent); }

  // A new connection with a new transfer key and its server session, made the
  // client's own unless attach is false (a connection of another device).
  Session &OpenSession(bool attach = true, const CISGuidBase *device = nullptr) {
    auto s = std::make_unique<Session>();
    s->item = new CEndItem(m_pClientRoot, attach ? m_pClient->GetTcpStatus() : new CXTcpStatus(m_pClientRoot, false));
    s->connection = new CTcpConnect(s->item.get(), new CXTcpController(m_pClientRoot), &CISSyncClient::__CallbackBlob,
                                    m_pClient.get());
    EXPECT_TRUE(s->connection->SetupKey());
    s->server = std::make_unique<sessiondriver::CSessionDriver>(m_pServerRoot);
    s->server->Handshake(Bytes(s->Key(), s->Key() + 32), device != nullptr ? *device : m_xDevice, "pair");
    // The handshake's answers are the server's own business.
    s->server->Item()->TakeSent();
    if (attach) {
      // The connection held before lets go of the shared status as it goes.
      m_pClient->AttachConnection(s->connection);
      m_pClient->GetTcpStatus()->__SetConnectedStatus(true);
      m_nCurrent = m_aSessions.size();
    }
    m_aSessions.push_back(std::move(s));
    return *m_aSessions.back();
  }

  // Waiting messages in one direction of the current session.
  size_t Pending(bool toServer) { return Queue(Current(), toServer).size(); }
  // The next waiting message, decoded; false when none is waiting or it is no transfer message.
  bool Peek(bool toServer, Frame &f) {
    auto &q = Queue(Current(), toServer);
    return !q.empty() && Decode(Current(), q.front(), f);
  }
  // Delivers the next waiting message to its end; false when none waited.
  bool Deliver(bool toServer) {
    Session &s = Current();
    auto &q = Queue(s, toServer);
    if (q.empty()) return false;
    std::vector<Bytes> message = std::move(q.front());
    q.pop_front();
    Put(s, toServer, message);
    return true;
  }
  // Drops the next waiting message undelivered; false when none waited.
  bool Drop(bool toServer) {
    auto &q = Queue(Current(), toServer);
    if (q.empty()) return false;
    q.pop_front();
    return true;
  }

  // Delivers every waiting message in turn, the client's first, until none is
  // left or stop answers true for the message about to go (which stays waiting).
  bool Pump(const std::function<bool(const Frame &)> &stop = nullptr) {
    for (;;) {
      bool moved = false;
      for (bool toServer : {true, false}) {
        Frame f;
        if (Pending(toServer) == 0) continue;
        if (stop && Peek(toServer, f) && stop(f)) return true;
        moved = Deliver(toServer) || moved;
      }
      if (!moved) return false;
    }
  }

  // A crafted message of one block to one end of a session, encrypted with
  // its key, at once.
  void Inject(Session &s, bool toServer, const CISBlob &plain) {
    CISBlob copy(plain);
    ASSERT_TRUE(copy.Encrypt(s.Key(), 32));
    Bytes raw = sessiondriver::Raw(EISBlock_Blob, Bytes(copy.GetBuffer(), copy.GetBuffer() + copy.GetWriteLength()));
    Put(s, toServer, {raw});
  }
  void Inject(bool toServer, const CISBlob &plain) { Inject(Current(), toServer, plain); }
  // What the server sent on a session, decoded and taken out.
  std::vector<Frame> TakeFromServer(Session &s) {
    Collect(s);
    std::vector<Frame> out;
    for (const auto &m : s.toClient) {
      Frame f;
      if (Decode(s, m, f)) out.push_back(f);
    }
    s.toClient.clear();
    return out;
  }

  // The link goes down: the client's connection and the server's session
  // both see it lost; what was waiting is gone.
  void Kill() { Close(Current()); }

  // Every message delivered, in order.
  const std::vector<Frame> &Delivered() const { return m_aDelivered; }
  void ClearDelivered() { m_aDelivered.clear(); }

 private:
  void Close(Session &s) {
    if (!s.alive) return;
    s.alive = false;
    Collect(s);
    s.toServer.clear();
    s.toClient.clear();
    s.item->Kill();
    s.server->Close();
  }
  // Moves what each end sent into the session's queues.
  void Collect(Session &s) {
    for (auto &m : CDecoder::Messages(s.item->TakeSent())) s.toServer.push_back(std::move(m));
    for (auto &m : CDecoder::Messages(s.server->Item()->TakeSent())) s.toClient.push_back(std::move(m));
  }
  std::deque<std::vector<Bytes>> &Queue(Session &s, bool toServer) {
    Collect(s);
    return toServer ? s.toServer : s.toClient;
  }
  bool Decode(Session &s, const std::vector<Bytes> &message, Frame &f) { return CDecoder::Decode(message, s.Key(), f); }
  void Put(Session &s, bool toServer, const std::vector<Bytes> &message) {
    if (!s.alive) return;
    Frame f;
    if (Decode(s, message, f)) m_aDelivered.push_back(f);
    for (const Bytes &raw : message) {
      if (toServer) {
        s.server->Feed(raw);
      } else {
        s.item->Queue(raw);
        CXPointer<CXRef> slot;
        CISSyncClient::__CallbackBlob(s.item.get(), m_pClient.get(), slot, false, ++s.counter);
      }
    }
  }

  CXX *m_pClientRoot;
  CXX *m_pServerRoot;
  CISGuidBase m_xDevice;
  CXPointer<CISSyncClient> m_pClient;
  std::vector<std::unique_ptr<Session>> m_aSessions;
  size_t m_nCurrent = 0;
  std::vector<Frame> m_aDelivered;
};

}  // namespace transferpair
