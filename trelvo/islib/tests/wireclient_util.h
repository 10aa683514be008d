// A client that speaks the opening handshake and numbered directory requests
// to a server over TLS.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isblob.h"
#include "isblock.h"
#include "issyncserver.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xevent.h"
#include "xparams.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xx.h"
#include "xxstandins.h"

namespace wire {

using Bytes = std::vector<unsigned char>;

// What the client's connection reports to: the handshake answers and the answers by number.
class CClientShell : public CXRef, public CTcpHandshakeClient {
 public:
  const char *GetObjectName() const override { return "wire::CClientShell"; }
  CXSettings *GetSettings() override { return nullptr; }
  void CloseAll_() override {}
  CISBlob m_xAccumulator;
  std::mutex m_xLock;
  std::map<int, Bytes> m_aAnswers;
  // Whole blobs of type 15 (transfer messages), decrypted, in the order received.
  std::vector<Bytes> m_aBlobs;
  CXEvent m_xAnswerEvent;  // set after each answer is stored
};

// One client connection with its own transfer key, claiming a device GUID.
class CClient {
 public:
  explicit CClient(const CISGuidBase &pc) : m_pShell(new CClientShell()) {
    m_pConn = CTcpConnect::GetThreadItem(&Callback, m_pShell.get(), nullptr, new CXTcpStatus(nullptr, false));
    m_pConn->SetupKey();
    m_pConn->SetPCGuid_(pc);
  }
  ~CClient() { Close(); }

  bool Open(const std::string &port) {
    return m_pConn->OpenConnection_TCP_("127.0.0.1", port.c_str(), CLBText("wire")) &&
           WaitFor([this] { return m_pConn->IsTransportKeyOK(); });
  }
  // Opens the connection without waiting for the handshake's answer.
  bool Connect(const std::string &port) {
    return m_pConn->OpenConnection_TCP_("127.0.0.1", port.c_str(), CLBText("wire"));
  }
  void Close() {
    if (m_pConn) m_pConn->CloseConnection_();
  }
  // The answer with the number, taken out; false when none came.
  bool TakeAnswer(int n, Bytes &out) {
    std::lock_guard<std::mutex> l(m_pShell->m_xLock);
    auto it = m_pShell->m_aAnswers.find(n);
    if (it == m_pShell->m_aAnswers.end()) return false;
    out = std::move(it->second);
    m_pShell->m_aAnswers.erase(it);
    return true;
  }
  CXEvent &AnswerEvent() { return m_pShell->m_xAnswerEvent; }
  // The transfer messages received so far.
  std::vector<Bytes> Blobs() {
    std::lock_guard<std::mutex> l(m_pShell->m_xLock);
    return m_pShell->m_aBlobs;
  }

  // [305, 32=n, tag=stream, 200]; the decrypted answer with that number, empty when none came.
  Bytes Request(EBlobTag tag, const CXParams &stream) {
    return Request([&](CISBlob &request) { request.AddTag(tag, stream); });
  }
  // [305, 32=n, 54=message, 200]: a working-set message; the reply under 35, empty when none.
  bool Exchange(const CISBlob &message, CISBlob &reply) {
    const Bytes answer = Request([&](CISBlob &request) { request.AddTagBlob(EBlobTagX_Commands, message); });
    CISBlob b;
    b.SetBuffer(answer.data(), int(answer.size()));
    while (!b.IsEndOfBlob())
      if (b.GetNextTag() == EBlobTag_Status_OK) return b.GetData(reply);
    return false;
  }
  template <class Body>
  Bytes Request(Body body) {
    CISBlob request;
    const int n = ++ms_nNumber;
    request.SetCommandNumber(EBlobTag_ToServer, n);
    body(request);
    request.AddTagOnly(EBlobTag_EOF);
    if (!Send(request)) return Bytes();
    Bytes answer;
    WaitFor([&] {
      std::lock_guard<std::mutex> l(m_pShell->m_xLock);
      auto it = m_pShell->m_aAnswers.find(n);
      if (it == m_pShell->m_aAnswers.end()) return false;
      answer = it->second;
      return true;
    });
    return answer;
  }
  // A directory command; its status (-1 when there was no readable answer) and the record tags.
  int Command(const CXParams &command, std::vector<int> *records = nullptr, Bytes *stream = nullptr) {
    const Bytes answer = Request(EBlobtagX_TV_Command, command);
    CISBlob b;
    b.SetBuffer(answer.data(), int(answer.size()));
    int status = -1;
    while (!b.IsEndOfBlob()) {
      const EBlobTag t = b.GetNextTag();
      if (t == EBlobtagX_TV_Answer) {
        CXParams p;
        if (!b.GetData(p)) break;
        const unsigned char *s = p.GetReadBuffer();
        const int len = p.GetReadLength();
        if (len >= 2 && s[len - 2] == 0x2C) status = s[len - 1];
        if (stream) stream->assign(s, s + len);
      } else if (records && t >= 227 && t <= 230) {
        records->push_back(int(t));
      }
    }
    return status;
  }
  // The hello command for the device; the answer after its number, empty when none came.
  Bytes Hello(const CISGuidBase &pc, long long sequence) {
    CISBlob hello;
    hello.AddTag(EBlobTagC_1_Hello, 99LL);
    hello.AddTag(EBlobTag_DataBaseNO, pc);
    hello.AddTag(EBlobTag_SyncIdentifier, sequence);
    hello.AddTagOnly(EBlobTag_EOF);
    CXParams bytes(1024, 1024), nested(1024, 1024);
    bytes.SetBuffGet(hello.GetBuffer(), hello.GetWriteLength());
    nested.AddParamData(bytes);
    const Bytes answer = Request(EBlobTagX_Commands, nested);
    CISBlob b;
    b.SetBuffer(answer.data(), int(answer.size()));
    if (b.GetNextTag() != EBlobTag_ToClient || b.GetNextTag() != EBlobTag__RequestID) return Bytes();
    const int at = b.GetReadPosition();
    return Bytes(answer.begin() + at, answer.end());
  }
  // Sends a raw block (header and payload).
  bool SendRaw(int type, const Bytes &payload) {
    Bytes raw = {uint8_t(type),
                 uint8_t(payload.size()),
                 uint8_t(payload.size() >> 8),
                 uint8_t(payload.size() >> 16),
                 0,
                 0,
                 0,
                 0};
    raw.insert(raw.end(), payload.begin(), payload.end());
    return m_pConn->Send(raw.data(), int(raw.size()));
  }
  bool Send(const CISBlob &plain) {
    CISBlob copy(plain);
    if (!copy.Encrypt(m_pConn->GetTransferKeyBuff(), m_pConn->GetTransferKeySize())) return false;
    CISBlob part;
    for (int n = part.SplitStart(&copy, CISBlock::mc_nPayload); n > 0; n = part.SplitNext()) {
      CISBlock block;
      if (!block.SetDataBlockBlobSplitted(m_pConn->GetTcpItem(), part) || !m_pConn->Send(block)) return false;
    }
    return true;
  }
  CTcpConnect *Connection() { return m_pConn.get(); }

 private:
  static void Callback(CXTcpItem *xitem, CXRef *owner, CXPointer<CXRef> &, bool closed, long) {
    if (closed) return;
    CTcpItem *item = static_cast<CTcpItem *>(xitem);
    CClientShell *c = static_cast<CClientShell *>(owner);
    while (CXPointer<CXBuffer> b = item->PickReceivedData()) {
      const unsigned char *raw = b->GetBufPointer();
      const int type = raw[0] & 0x1F;
      if (type == 12 || type == 13) {
        CTcpHandshake::ClientHandleRawParams(*c, item, b->GetBufPointer() + 8, b->GetCurrSize() - 8, type == 13);
      } else if (type == EISBlock_BlobSplitted) {
        CISBlob part;
        part.SetBuffer(raw + 8, b->GetCurrSize() - 8);
        bool complete = false;
        c->m_xAccumulator.AddSplittedBlob(part, &complete);
        if (!complete) continue;
        CISBlob whole(c->m_xAccumulator);
        c->m_xAccumulator.Clear();
        whole.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize());
        whole.Restart();
        int number = 0;
        if (whole.GetNextTag() == EBlobTag_ToClient && whole.GetNextTag() == EBlobTag__RequestID) whole.GetData(number);
        {
          std::lock_guard<std::mutex> l(c->m_xLock);
          c->m_aAnswers[number] = Bytes(whole.GetBuffer(), whole.GetBuffer() + whole.GetWriteLength());
        }
        c->m_xAnswerEvent.SetEvent();
      } else if (type == EISBlock_Blob) {
        CISBlob block;
        block.SetBuffer(raw + 8, b->GetCurrSize() - 8);
        CISBlob whole(block);
        if (!whole.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) continue;
        std::lock_guard<std::mutex> l(c->m_xLock);
        c->m_aBlobs.emplace_back(whole.GetBuffer(), whole.GetBuffer() + whole.GetWriteLength());
      }
    }
  }

  static inline std::atomic<int> ms_nNumber{0};
  CXPointer<CClientShell> m_pShell;
  CXPointer<CTcpConnect> m_pConn;
};

// A client session over a wire client: numbered commands wait for their
// answer in rounds of 100 ms on the answer event, 10 x timeout rounds in all
// (10 for a timeout of 1 or less); 12 as soon as the connection is down.
class CSession : public CISSyncClient {
 public:
  explicit CSession(CClient &client) : m_rClient(client) {}
  EParamStat SendCommand(CISBlob &request, CISBlob &answer, int timeout) override {
    m_vTimeouts.push_back(timeout);
    const int n = request.GetCommandNumber();
    if (!IsConnected()) return EParamStat_ConnectionLost;
    if (n < 1 || !m_rClient.Send(request)) return EParamStat_ConnectionLost;
    const int allowed = timeout > 1 ? 10 * timeout : 10;
    for (int timeouts = 0; timeouts < allowed;) {
      if (m_rClient.TakeAnswer(n, m_xAnswer)) {
        answer.SetBuffer(m_xAnswer.data(), int(m_xAnswer.size()));
        int number = 0;
        if (answer.GetNextTag() != EBlobTag_ToClient || answer.GetNextTag() != EBlobTag__RequestID ||
            !answer.GetData(number))
          return EParamStat_Error;
        return EParamStat_OK;
      }
      if (!IsConnected()) return EParamStat_ConnectionLost;
      if (!m_rClient.AnswerEvent().WaitForEvent(100)) ++timeouts;
    }
    return IsConnected() ? EParamStat_Timeout : EParamStat_ConnectionLost;
  }
  bool IsConnected() const override { return m_rClient.Connection()->IsConnected(); }
  std::vector<int> m_vTimeouts;

 private:
  CClient &m_rClient;
  Bytes m_xAnswer;
};

}  // namespace wire
