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
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "isaes.h"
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
  switch (data[0] % 6) {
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
      worker.UseAcceptBlobAnswerFromServer(answer);
      break;
    }
    default: {
      CISBlob blob;
      blob.SetBuffer(body, int(n));
      set->__UpdateStructuresFromBlob(blob, nullptr, true, nullptr);
      break;
    }
  }
  return 0;
}
