// The sharing server (trelvo_server, a process of its own on a temporary store, TLS with the test PKI) while
// thousands of connections are held open by peers that never finish: idle after TCP, idle after TLS (the
// opening handshake withheld), and a block that announces the largest size its header holds and stops after
// 10 bytes. Each is closed within its bound, the server stays small, a computer from another address syncs a
// file meanwhile, and a block that trickles in is never cut off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "freeport.h"
#include "tempdir.h"
#include "testpki.h"
#include "testprocess.h"
#include "waitfor.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELD_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
#define HELD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HELD_SANITIZED 1
#endif

// Connections held in each form; fewer under the sanitizers, whose TLS handshakes cost several times the CPU
// (the count that matters for the server's memory is checked in the build without them).
#ifdef HELD_SANITIZED
constexpr int kHeld = 100;
#else
constexpr int kHeld = 1000;
#endif
// The server's bounds for the test (seconds): the opening exchange and a block's stall.
constexpr int kOpeningS = 6;
constexpr int kStallS = 8;
// How much later than its bound a connection may be closed: the server looks at an idle connection once a
// second, and the client sees the close a poll later.
constexpr int kLateMs = 3000;
// Blocks that trickle in, a byte a second.
constexpr int kTrickling = 4;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Resident size of a process in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A block header: type, payload size (21 bits), part 0, sub-code 0.
std::string Header(int type, uint32_t size) {
  const uint32_t word = uint32_t(type) | (size << 8);
  return std::string{char(word), char(word >> 8), char(word >> 16), char(word >> 24), 0, 0, 0, 0};
}

// The opening handshake of a client: version 2.4, the settings asked for, a transfer key.
std::string OpeningBlock() {
  std::string params = "\x1A\x05\x28\x02\x28\x04\x1A\x09\x1A\x04\x1E\xD0\x20";
  params += std::string(32, '\x5A');
  return Header(12, uint32_t(params.size())) + params;
}

// A TLS client context that verifies the server against the certificate.
SSL_CTX* ClientContext(const std::string& anchorPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  BIO* bio = BIO_new_mem_buf(anchorPem.data(), int(anchorPem.size()));
  X509* anchor = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), anchor);
  X509_free(anchor);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

enum Form { eTcp, eTls, eBlock, eTrickle };
enum Step { eConnecting, eHandshaking, eSending, eAnswer, eHeld, eClosed, eFailed };

struct Conn {
  Form m_eForm;
  int m_nFd = -1;
  SSL* m_pSsl = nullptr;
  Step m_eStep = eConnecting;
  short m_nWant = POLLOUT;
  std::string m_sOut;
  size_t m_nSent = 0;
  bool m_bOpened = false;  // the opening handshake's answer came
  std::string m_sIn;
  // What its bound counts from: its call of connect (opening) or its last byte sent (stall).
  long long m_llSince = 0;
  long long m_llClosedAt = 0;
  int m_nPort = 0;  // its own port
};

// Connections of the forms above to 127.0.0.1:port, each from a source address of its form, driven by one
// poll loop over non-blocking sockets.
class CHolder {
 public:
  explicit CHolder(int port) : m_nPort(port), m_pCtx(ClientContext(GetTestPki().m_sAnchorCert)) {}
  ~CHolder() {
    for (Conn& c : m_vConns) Drop(c);
    SSL_CTX_free(m_pCtx);
  }
  // Starts n connections of the form from the source address.
  void Open(Form form, const char* source, int n) {
    for (int i = 0; i < n; ++i) {
      Conn c;
      c.m_eForm = form;
      c.m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, source, &a.sin_addr);
      const int one = 1;
      setsockopt(c.m_nFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(c.m_nFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.m_eStep = eFailed;
      socklen_t len = sizeof a;
      getsockname(c.m_nFd, reinterpret_cast<sockaddr*>(&a), &len);
      c.m_nPort = ntohs(a.sin_port);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(m_nPort));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      // Before the server can have accepted it: a poll loop busy with handshakes sees the connect complete later.
      c.m_llSince = NowMs();
      if (c.m_eStep != eFailed && connect(c.m_nFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
          errno != EINPROGRESS)
        c.m_eStep = eFailed;
      m_vConns.push_back(c);
      // A few at a time in flight, so that the listen queue never overflows.
      if (m_vConns.size() % 64 == 0) DriveUntil([&] { return InFlight() < 64; }, 20000);
    }
  }
  // Drives every connection until done() holds or the bound passes; done() at the end.
  template <class F>
  bool DriveUntil(F done, int boundMs) {
    const long long end = NowMs() + boundMs;
    while (!done() && NowMs() < end) Step(20);
    return done();
  }
  // Connections still on their way to being held.
  int InFlight() const {
    int n = 0;
    for (const Conn& c : m_vConns) n += c.m_eStep < eHeld;
    return n;
  }
  int Count(Form form, Step step) const {
    int n = 0;
    for (const Conn& c : m_vConns) n += c.m_eForm == form && c.m_eStep == step;
    return n;
  }
  std::vector<Conn>& Conns() { return m_vConns; }

 private:
  void Drop(Conn& c) {
    if (c.m_pSsl != nullptr) SSL_free(c.m_pSsl);
    if (c.m_nFd >= 0) close(c.m_nFd);
    c.m_pSsl = nullptr;
    c.m_nFd = -1;
  }
  void Closed(Conn& c) {
    c.m_eStep = eClosed;
    c.m_llClosedAt = NowMs();
    Drop(c);
  }
  // Where an SSL call that did not complete leaves the connection: waiting, or closed.
  bool Wait(Conn& c, int r) {
    const int e = SSL_get_error(c.m_pSsl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) c.m_nWant = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) c.m_nWant = POLLOUT;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    if (c.m_eStep == eHeld || c.m_eStep == eAnswer)
      Closed(c);
    else
      c.m_eStep = eFailed;
    return false;
  }
  void Send(Conn& c, const std::string& bytes) {
    c.m_sOut = bytes;
    c.m_nSent = 0;
    c.m_eStep = eSending;
    c.m_nWant = POLLOUT;
  }
  void Advance(Conn& c) {
    for (;;) {
      switch (c.m_eStep) {
        case eConnecting: {
          int error = 0;
          socklen_t len = sizeof error;
          getsockopt(c.m_nFd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            c.m_eStep = eFailed;
            return;
          }
          if (c.m_eForm == eTcp) {
            c.m_eStep = eHeld;
            c.m_nWant = POLLIN;
            return;
          }
          c.m_pSsl = SSL_new(m_pCtx);
          SSL_set_fd(c.m_pSsl, c.m_nFd);
          c.m_eStep = eHandshaking;
          continue;
        }
        case eHandshaking: {
          const int r = SSL_connect(c.m_pSsl);
          if (r != 1) {
            Wait(c, r);
            return;
          }
          if (c.m_eForm == eTls) {
            c.m_eStep = eHeld;
            c.m_nWant = POLLIN;
            return;
          }
          Send(c, OpeningBlock());
          continue;
        }
        case eSending: {
          const int r = SSL_write(c.m_pSsl, c.m_sOut.data() + c.m_nSent, int(c.m_sOut.size() - c.m_nSent));
          if (r <= 0) {
            Wait(c, r);
            return;
          }
          c.m_nSent += size_t(r);
          if (c.m_nSent < c.m_sOut.size()) continue;
          c.m_llSince = NowMs();
          c.m_eStep = c.m_bOpened ? eHeld : eAnswer;
          c.m_nWant = POLLIN;
          return;
        }
        case eAnswer: {
          char buf[4096];
          const int r = SSL_read(c.m_pSsl, buf, sizeof buf);
          if (r <= 0) {
            Wait(c, r);
            return;
          }
          c.m_sIn.append(buf, size_t(r));
          if (c.m_sIn.size() < 8) continue;
          const uint32_t word = uint32_t(uint8_t(c.m_sIn[0])) | uint32_t(uint8_t(c.m_sIn[1])) << 8 |
                                uint32_t(uint8_t(c.m_sIn[2])) << 16 | uint32_t(uint8_t(c.m_sIn[3])) << 24;
          if (c.m_sIn.size() < 8 + ((word >> 8) & 0x1FFFFF)) continue;
          c.m_bOpened = true;
          // The largest size the header holds, and 10 bytes of it; or a block that trickles in.
          if (c.m_eForm == eBlock)
            Send(c, Header(15, 0x1FFFFF) + std::string(10, '\x11'));
          else
            Send(c, Header(15, 64));
          continue;
        }
        case eHeld: {
          char buf[4096];
          if (c.m_pSsl == nullptr) {
            const ssize_t n = recv(c.m_nFd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) Closed(c);
            return;
          }
          const int r = SSL_read(c.m_pSsl, buf, sizeof buf);
          if (r > 0) continue;
          Wait(c, r);
          return;
        }
        default: return;
      }
    }
  }
  void Step(int ms) {
    m_vPoll.clear();
    m_vIndex.clear();
    const long long now = NowMs();
    for (size_t i = 0; i < m_vConns.size(); ++i) {
      Conn& c = m_vConns[i];
      if (c.m_eStep == eClosed || c.m_eStep == eFailed) continue;
      // A trickling block: its next byte each second.
      if (c.m_eForm == eTrickle && c.m_eStep == eHeld && now - c.m_llSince >= 1000) Send(c, std::string(1, '\x22'));
      m_vPoll.push_back({c.m_nFd, c.m_nWant, 0});
      m_vIndex.push_back(i);
    }
    if (poll(m_vPoll.data(), m_vPoll.size(), ms) <= 0) return;
    for (size_t k = 0; k < m_vPoll.size(); ++k)
      if (m_vPoll[k].revents != 0) Advance(m_vConns[m_vIndex[k]]);
  }

  int m_nPort;
  SSL_CTX* m_pCtx;
  std::vector<Conn> m_vConns;
  std::vector<pollfd> m_vPoll;
  std::vector<size_t> m_vIndex;
};

// Lines of the server's log holding the text.
int LogCount(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A connection that fails its TLS handshake in its own way, from 127.0.0.6.
void FailTls(int port, const std::string& how) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.6", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  if (how == "text") {
    const char text[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  } else if (how == "anchor") {
    // A client that trusts another anchor gives up on the server's certificate.
    SSL_CTX* ctx = ClientContext(GetTestPki().m_sUnrelatedCert);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // A port scan closes at once; the others wait for the server's end (at most a few seconds).
  pollfd p = {how == "scan" ? -1 : fd, POLLIN, 0};
  char buf[256];
  for (int i = 0; i < 50 && p.fd >= 0 && poll(&p, 1, 100) >= 0; ++i)
    if ((p.revents & POLLIN) != 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
  close(fd);
}

}  // namespace

TEST(HeldConnections, EachFormIsClosedWithinItsBoundWhileTheServerStaysSmallAndAComputerSyncs) {
  // A write to a connection the server has closed fails; it does not end the test.
  signal(SIGPIPE, SIG_IGN);
  // This process holds every connection, the server its end of each.
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t need = rlim_t(4 * kHeld + 256);
  if (files.rlim_cur < need) {
    if (files.rlim_max < need) GTEST_SKIP() << "the hard limit of open files is below " << need;
    files.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  CTempDir dir;
  const int port = freeport::FreePort();
  std::vector<std::string> env = testprocess::PkiEnvironment(dir.Path());
  env.push_back("TRELVO_OPENING_TIMEOUT=" + std::to_string(kOpeningS));
  env.push_back("TRELVO_BLOCK_STALL_TIMEOUT=" + std::to_string(kStallS));
  env.push_back("TRELVO_MAX_CONNECTIONS_PER_ADDRESS=" + std::to_string(kHeld));
  ASSERT_EQ(mkdir(dir.File("store").c_str(), 0700), 0);
  // Every interface, so that the computer reaches it on 127.0.0.2; workers for the handshakes from the start.
  CTempDir::Write(dir.File("store/config.txt"), "SERVERINTERFACEADRESS = 0.0.0.0\r\nSERVERDEFAULTTHREADS = 8\r\n");
  testprocess::CProcess server;
  ASSERT_TRUE(server.Start("trelvo_server", {dir.File("store"), std::to_string(port)}, env));
  std::string line;
  ASSERT_TRUE(server.ReadLine(line, 30000));
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;

  // Failed TLS handshakes: plain text, a port scan, a client with another anchor.
  for (const char* how : {"text", "scan", "anchor"}) FailTls(port, how);

  CHolder holder(port);
  // Each form from an address of its own (all to 127.0.0.1), the longest to set up first, so that all are
  // held together once the last one is (while setting up the others takes less than each one's bound).
  holder.Open(eBlock, "127.0.0.4", kHeld);
  holder.Open(eTls, "127.0.0.3", kHeld);
  holder.Open(eTrickle, "127.0.0.5", kTrickling);
  holder.Open(eTcp, "127.0.0.7", kHeld);
  ASSERT_TRUE(holder.DriveUntil([&] { return holder.InFlight() == 0; }, 30000));
  // One more from an address that holds its share is refused at once.
  holder.Open(eTcp, "127.0.0.7", 1);
  const Conn extra = holder.Conns().back();
  ASSERT_TRUE(holder.DriveUntil([&] { return holder.Conns().back().m_eStep == eClosed; }, 5000));
  for (Form form : {eTcp, eTls, eBlock, eTrickle}) EXPECT_EQ(holder.Count(form, eFailed), 0) << "form " << form;
  long rss = ResidentKiB(server.Pid());

  // A computer from another address shares a folder with a second one meanwhile: they connect to 127.0.0.2
  // (the server listens on every interface), from 127.0.0.1 as the system picks it for them.
  const std::string address = "127.0.0.2:" + std::to_string(port);
  const std::vector<std::string> computerEnv = {env[1], env[2]};
  for (const char* f : {"a", "b"}) ASSERT_EQ(mkdir(dir.File(f).c_str(), 0700), 0);
  CTempDir::Write(dir.File("a/one.txt"), "written on the first computer\n");
  testprocess::CProcess a, b;
  ASSERT_TRUE(a.Start("trelvo_sync_example",
                      {"--state", dir.File("a.state"), "create", address, "computer-a", "a@example.com", "pw-a",
                       dir.File("a"), dir.File("invitation.txt")},
                      computerEnv));
  bool synced = false;
  if (a.WaitForLine("synchronising " + dir.File("a"), 20000)) {
    ASSERT_TRUE(b.Start("trelvo_sync_example",
                        {"--state", dir.File("b.state"), "join", address, "computer-b", "b@example.com", "pw-b",
                         dir.File("b"), dir.File("invitation.txt")},
                        computerEnv));
    // The file arrives within 5 s of the second computer's start.
    const long long end = NowMs() + 5000;
    synced = holder.DriveUntil(
        [&] { return CTempDir::Read(dir.File("b/one.txt")) == "written on the first computer\n"; }, int(end - NowMs()));
  }
  EXPECT_TRUE(synced) << a.Output() << b.Output();
  rss = std::max(rss, ResidentKiB(server.Pid()));
#ifndef HELD_SANITIZED
  // (A sanitizer's allocator and shadow memory make the figure its own.)
  EXPECT_LT(rss, 64L * 1024) << "KiB resident with " << 3 * kHeld << " connections held";
#else
  (void)rss;
#endif

  // Every held connection is closed, none before its bound; the trickling blocks stay.
  long long last = 0;
  for (const Conn& c : holder.Conns()) last = std::max(last, c.m_llSince);
  const bool allClosed = holder.DriveUntil(
      [&] {
        for (const Conn& c : holder.Conns())
          if (c.m_eForm != eTrickle && c.m_eStep != eClosed) return false;
        return true;
      },
      int(last + 1000LL * std::max(kOpeningS, kStallS) + kLateMs - NowMs()));
  EXPECT_TRUE(allClosed);
  std::map<Form, int> open, early;
  for (const Conn& c : holder.Conns()) {
    if (c.m_eForm == eTrickle || &c == &holder.Conns().back()) continue;
    if (c.m_eStep != eClosed) ++open[c.m_eForm];
    const int bound = 1000 * (c.m_eForm == eBlock ? kStallS : kOpeningS);
    if (c.m_eStep == eClosed && c.m_llClosedAt - c.m_llSince < bound - 100) ++early[c.m_eForm];
  }
  for (Form form : {eTcp, eTls, eBlock}) {
    EXPECT_EQ(open[form], 0) << "form " << form << " left open";
    EXPECT_EQ(early[form], 0) << "form " << form << " closed before its bound";
  }
  EXPECT_EQ(holder.Count(eTrickle, eHeld), kTrickling);

  kill(server.Pid(), SIGTERM);
  EXPECT_EQ(server.Stop(30000), 0);
  const std::string log = ReadFile(dir.File("store/ISTrc00.txt"));
  // Each logged once, as one plain line.
  EXPECT_EQ(LogCount(log, " closed: no opening exchange within " + std::to_string(kOpeningS * 1000) + " ms"),
            2 * kHeld);
  EXPECT_EQ(LogCount(log, " closed: its block stopped arriving for " + std::to_string(kStallS * 1000) +
                              " ms (18 of 2097159 bytes)"),
            kHeld);
  EXPECT_EQ(LogCount(log, "Connection from 127.0.0.7:" + std::to_string(extra.m_nPort) +
                              " refused: " + std::to_string(kHeld) + " connections from that address are open"),
            1);
  EXPECT_EQ(LogCount(log, "SSL error in the TLS handshake with 127.0.0.6:"), 3);
  for (const char* reason : {": http request", ": unexpected eof while reading", ": tlsv1 alert unknown ca"})
    EXPECT_EQ(LogCount(log, reason), 1) << reason;
  // The only internal checks: one for each block that announced 1 MiB or more.
  EXPECT_EQ(LogCount(log, "Assertion failure"), kHeld);
}
