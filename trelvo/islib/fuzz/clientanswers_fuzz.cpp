// The client's readers of what a server answers, on hostile bytes, against a
// client store that knows one account with a share and its device.
// Byte 0 chooses the reader; the rest is the answer:
//   0  the server's handshake answer, plain (type 12), with the settings it carries
//   1  the same, given as plain text that the harness encrypts under the
//      connection's transfer key (type 13)
//   2  the answer of a directory command (after the answer's 306 header)
//   3  the answer of a request of the older command set
//   4  the server's answer to an invitation's acceptance
//   5  the working-set records of an answer, read on their own
//   6  blocks the client's connection receives, in records [kind][length, 2 bytes
//      little-endian][bytes]: kind % 4 == 0 a blob, 1 a blob split into parts, both
//      encrypted under the connection's transfer key; 2 a pushed parameter block,
//      encrypted likewise; 3 a raw block as it comes (header and payload)
//   7  a working-set answer read for the share's owner (CXAGP::StructFromBlob)
//   8  an invitation made for the receiver the bytes name up to their first 0 (UTF-8), the rest
//      as the server's answer to its request
//   9  a GUID text as the interface takes it (UTF-16 code units, two bytes each)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "isaes.h"
#include "fuzzrecords.h"
#include "isclock.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "tcpconnect.h"
#include "xagp.h"
#include "xinvite.h"
#include "xparams.h"
#include "xsettings.h"
#include "xsync.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

using Bytes = std::vector<uint8_t>;

class NoSleepClock : public CISClock {
 public:
  int NanoSleep(const struct timespec*, struct timespec*) override { return 0; }
};

// A client session whose every request is answered with the input.
class CAnswerClient : public CISSyncClient {
 public:
  EParamStat SendCommand(CISBlob&, CISBlob& answer, int) override {
    sessiondriver::ClientAnswer(answer, m_xAnswer, m_xBody);
    return EParamStat_OK;
  }
  bool IsConnected() const override { return true; }
  Bytes m_xBody;
  Bytes m_xAnswer;
};

class CShell : public CXRef, public CTcpHandshakeClient {
 public:
  explicit CShell(CXSettings* settings) : m_pSettings(settings) {}
  const char* GetObjectName() const override { return "Shell"; }
  CXSettings* GetSettings() override { return m_pSettings; }
  void CloseAll_() override {}
  CXSettings* m_pSettings;
};

struct Client {
  CServerStore store{EStorage_Client};
  CXPointer<CAnswerClient> client{new CAnswerClient()};
  CXPointer<CISSyncThread> thread{new CISSyncThread()};
  CXSync sync{store.Common(), store.Root()};
  CXPointer<CXTcpController> controller{new CXTcpController(nullptr)};
  Client() {
    thread->SetSyncClient_(client.get());
    sync.SetSyncThread_(thread.get());
    CXPointer<CXAccount> a = store.Account(1);
    CXPointer<CXGroup> g = store.Share(a, 2);
    CXPointer<CXPC> pc = store.Device(3);
    store.Active(a, g, pc);
    store.Root()->GetWorkingSet()->Refresh();
  }
};

Client* g_pClient = nullptr;

// The blocks of mode 6, each through the client's decoder as its connection hands them over.
void Received(const uint8_t* data, size_t size) {
  CXPointer<CTcpItem> item(new CTcpItem(false, g_pClient->controller.get(), nullptr, new CXTcpStatus(nullptr, false)));
  const Bytes key(32, 0x3C);
  item->SetTransferKey(key.data(), 32);
  CAnswerClient* client = g_pClient->client.get();
  // Block sequence numbers only grow, over every input.
  static long s_lCounter = 1;
  CFuzzRecords records(data, size);
  int kind = 0;
  const uint8_t* at = nullptr;
  size_t n = 0;
  while (records.Next(kind, at, n)) {
    kind %= 4;
    const Bytes bytes(at, at + n);
    std::vector<Bytes> raws;
    if (kind == 0 || kind == 1) {
      CISBlob blob;
      blob.SetBuffer(bytes.data(), int(bytes.size()));
      CISBlob copy(blob);
      copy.Encrypt(key.data(), 32);
      if (kind == 0) {
        raws.push_back(sessiondriver::Raw(EISBlock_Blob, sessiondriver::Of(copy)));
      } else {
        CISBlob part;
        for (int k = part.SplitStart(&copy, CISBlock::mc_nPayload); k > 0; k = part.SplitNext())
          raws.push_back(sessiondriver::Raw(EISBlock_BlobSplitted, sessiondriver::Of(part)));
      }
    } else if (kind == 2) {
      raws.push_back(sessiondriver::PushedBlock(bytes, key.data()));
    } else if (n >= 8) {
      raws.push_back(bytes);
    }
    for (const Bytes& raw : raws) client->__DecodeReceivedBlock(item.get(), raw.data(), int(raw.size()), s_lCounter++);
  }
}

void Handshake(const uint8_t* data, size_t size, bool encrypted) {
  CXPointer<CTcpItem> item(new CTcpItem(false, g_pClient->controller.get(), nullptr, new CXTcpStatus(nullptr, false)));
  const Bytes key(32, 0x3C);
  item->SetTransferKey(key.data(), 32);
  CShell shell(g_pClient->store.Settings());
  if (!encrypted) {
    Bytes copy(data, data + size);
    CTcpHandshake::ClientHandleRawParams(shell, item.get(), copy.data(), int(copy.size()), false);
    return;
  }
  // As the server's writer does: short streams are filled up to 16 bytes
  // with end tags, then the whole is encrypted.
  Bytes cipher(data, data + size);
  while (cipher.size() < 16) cipher.push_back(uint8_t(EParamTag_End));
  CISAes aes;
  if (aes.Encrypt(cipher.data(), int(cipher.size()), key.data(), 32, int(cipher.size())) != 0) return;
  CTcpHandshake::ClientHandleRawParams(shell, item.get(), cipher.data(), int(cipher.size()), true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static NoSleepClock clock;
  CISClock::Replace(&clock);
  g_pClient = new Client();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  CXAGP* set = g_pClient->store.Root()->GetWorkingSet();
  switch (data[0] % 10) {
    case 0: Handshake(body, n, false); break;
    case 1: Handshake(body, n, true); break;
    case 2: {
      g_pClient->client->m_xBody.assign(body, body + n);
      CXParams command(1024, 1024);
      command.AddTag(EParamTag(1));
      command.AddParam(CServerStore::G(1, 0xAA));
      command.AddParam(0);
      command.AddTag(EParamTag_End);
      set->AGP_TV_Command_Send(g_pClient->sync, command);
      break;
    }
    case 3: {
      g_pClient->client->m_xBody.assign(body, body + n);
      const CLBText empty;
      set->AGP_Command_Send_(g_pClient->sync, EAGPCommand(1), false, nullptr, CServerStore::Text("owner"), empty, empty,
                             empty, CServerStore::G(1, 0xAA), CISGuidBase(), 0, 0, CXKeyHash(), EKeyInfo(0));
      break;
    }
    case 4: {
      CXInvite worker(g_pClient->store.Root()->GetInviteMaster());
      CXAESKey key;
      const Bytes k(32, 0x21);
      key.SetKey_RawDirect(k.data(), 32);
      worker.AcceptInvite1(CServerStore::G(7, 0xDD), key, CServerStore::G(3, 0xCC));
      CXParams answer(1024, 1024);
      answer.SetBuffGet(body, int(n));
      if (worker.UseAcceptBlobAnswerFromServer(answer)) {
        CISGuidBase receiver, account, group;
        CXAESKey shareKey;
        worker.AcceptInvite2(receiver, account, group, shareKey);
      }
      break;
    }
    case 5: {
      CISBlob blob;
      blob.SetBuffer(body, int(n));
      set->__UpdateStructuresFromBlob(blob, nullptr, true, nullptr);
      break;
    }
    case 6: Received(body, n); break;
    case 7: {
      CISBlob blob;
      blob.SetBuffer(body, int(n));
      set->StructFromBlob(blob, CServerStore::G(1, 0xAA), nullptr);
      break;
    }
    case 8: {
      size_t end = 0;
      while (end < n && body[end] != 0) ++end;
      const std::string receiver(reinterpret_cast<const char*>(body), end);
      CXInvite worker(g_pClient->store.Root()->GetInviteMaster());
      CXAESKey key;
      const Bytes k(32, 0x37);
      key.SetKey_RawDirect(k.data(), 32);
      if (!worker.CreateInvite1(CServerStore::G(1, 0xAA), CServerStore::Text(receiver), CServerStore::G(2, 0xBB), key,
                                0, 0))
        break;
      CXParams request(1024, 1024);
      worker.GetInviteBlobToSend(request);
      CXParams answer(1024, 1024);
      const size_t rest = end < n ? end + 1 : n;
      answer.SetBuffGet(body + rest, int(n - rest));
      if (worker.UseInviteBlobAnswerFromServer(answer)) {
        CISGuidBase invitation;
        CXAESKey invitationKey;
        worker.CreateInvite2(invitation, invitationKey);
      }
      break;
    }
    default: {
      std::wstring text;
      for (size_t i = 0; i + 1 < n; i += 2) text += wchar_t(body[i] | body[i + 1] << 8);
      CISGuidBase guid;
      guid.StringToGuid(text.c_str());
      break;
    }
  }
  return 0;
}
