// The server side of a connection on hostile bytes: a TLS client (1.2, resuming one session) sends the
// input where blocks belong, either at once or after a valid first message of
// the opening handshake, and the server item runs its passes on it.
// Input: byte 0 bit 0 = handshake first; byte 1 = TLS record size; the rest is sent.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "isclock.h"
#include "tcpconnect.h"
#include "tempdir.h"
#include "testpki.h"
#include "xtcpcontroller.h"
#include "xtcpitem.h"

namespace {

// Sleeps end at once, so that passes run back to back.
class NoSleepClock : public CISClock {
 public:
  int NanoSleep(const struct timespec*, struct timespec*) override { return 0; }
};

class Session : public CXRef, public CTcpHandshakeServerSession {
 public:
  const char* GetObjectName() const override { return "Session"; }
  void SetPCGuidAndConnection(const CISGuidBase& guid, CTcpItem*) override { m_xGuid = guid; }
  void SetUserName(const CLBText&) override {}
  void SetVersionConflict() override {}
  CISGuidBase GetPCGuid() const override { return m_xGuid; }
  CXSettings* GetSettings() override { return nullptr; }
  CISGuidBase m_xGuid;
};

void Callback(CXTcpItem* xitem, CXRef*, CXPointer<CXRef>& slot, bool closed, long) {
  if (closed) {
    slot = nullptr;
    return;
  }
  CTcpItem* item = static_cast<CTcpItem*>(xitem);
  if (!slot) slot = static_cast<CXRef*>(new Session());
  Session* s = static_cast<Session*>(slot.get());
  while (CXPointer<CXBuffer> b = item->PickReceivedData()) {
    const int type = b->GetBufPointer()[0] & 0x1F;
    if (type == 12 || type == 13)
      CTcpHandshake::ServerHandleRawParams(*s, item, b->GetBufPointer() + 8, b->GetCurrSize() - 8, type == 13);
  }
}

SSL_CTX* g_pClientCtx = nullptr;
// The session the client resumes, so that only the first input (and one after the server lets the
// session go) pays for a full handshake. One client runs at a time.
SSL_SESSION* g_pSession = nullptr;
std::string g_sFolder;

CXTcpController* g_pController = nullptr;

void RunClient(int fd, const uint8_t* data, size_t size, bool handshake, size_t chunk) {
  SSL* ssl = SSL_new(g_pClientCtx);
  if (g_pSession != nullptr) SSL_set_session(ssl, g_pSession);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    if (!SSL_session_reused(ssl)) {
      SSL_SESSION_free(g_pSession);
      g_pSession = SSL_get1_session(ssl);
    }
    bool ok = true;
    if (handshake) {
      std::vector<uint8_t> first = {12,   45,   0,    0,    0,    0,    0,    0,    0x1A, 0x05, 0x28,
                                    0x02, 0x28, 0x04, 0x1A, 0x09, 0x1A, 0x04, 0x1E, 0xD0, 0x20};
      for (int i = 0; i < 32; ++i) first.push_back(uint8_t(i));
      ok = SSL_write(ssl, first.data(), int(first.size())) > 0;
    }
    for (size_t pos = 0; ok && pos < size; pos += chunk)
      ok = SSL_write(ssl, data + pos, int(std::min(chunk, size - pos))) > 0;
    if (ok) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static const CTempDir folder;
  if (chdir(folder.Path().c_str()) != 0) return 0;
  g_sFolder = folder.Path();
  setenv("TRELVO_SERVER_PEM", GetTestPki().m_sServerPem.c_str(), 1);
  static NoSleepClock clock;
  CISClock::Replace(&clock);
  CXTcpItem::InitializeOpenSSL();
  g_pClientCtx = SSL_CTX_new(TLS_client_method());
  // A resumed TLS 1.2 session needs no key exchange and no signature; the blocks that follow are
  // the same.
  SSL_CTX_set_max_proto_version(g_pClientCtx, TLS1_2_VERSION);
  g_pController = new CXTcpController(nullptr);
  g_pController->AddRef___();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const bool handshake = (data[0] & 1) != 0;
  const size_t chunk = data[1] == 0 ? 16384 : data[1];
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  CXPointer<CXTcpItem> item = CXTcpItem::NewObject(fds[0], true, g_pController, &Callback, g_pController, nullptr);
  std::thread client(RunClient, fds[1], data + 2, size - 2, handshake, chunk);
  for (int pass = 0; pass < 4000 && item->Process(); ++pass) item->WaitForWork(2);
  item->CloseConnection();
  item->Process();
  client.join();
  close(fds[1]);
  item->ReleasedByCreator();
  return 0;
}
