// What a proxy answers, on hostile bytes. Byte 0 chooses:
//   0  the PROXY setting text, read into its chain of candidates
//   1  the status line of an HTTPS CONNECT answer
//   2  a SOCKS5 proxy's replies, read over a loopback connection
//   3  an HTTPS proxy's answer, read over a loopback connection
// Over the connection the harness has written the whole reply before the
// reader starts, and closes its side after it, so every read ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "xproxy.h"
#include "xproxyitem.h"

namespace {

int g_nListener = -1;
std::string g_sPort;

void Listen() {
  g_nListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(g_nListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_nListener, 4) != 0 ||
      getsockname(g_nListener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(g_nListener);
    g_nListener = -1;
    return;
  }
  g_sPort = std::to_string(ntohs(a.sin_port));
}

void OverConnection(int kind, const uint8_t* data, size_t size) {
  if (g_nListener < 0) return;
  CXProxy proxy(nullptr, nullptr);
  // The loopback connect completes from the backlog; the peer is accepted after it.
  if (!proxy.__OpenSocket("127.0.0.1", g_sPort.c_str())) return;
  const int peer = accept4(g_nListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(peer, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  shutdown(peer, SHUT_WR);
  CXProxyItem item(0, kind, "127.0.0.1", 9, g_sPort.c_str(), int(g_sPort.size()));
  item.m_sTargetHost = "target.example";
  item.m_sTargetPort = "443";
  bool retry = false;
  if (kind == CXProxyItem::eKind_SOCKS)
    proxy.__ConnectProxy_SOCKS(item, retry);
  else
    proxy.__ConnectProxy_HTTPS(item, retry);
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      CXProxy proxy(nullptr, nullptr);
      proxy.__DecodeProxyString(text.c_str());
      break;
    }
    case 1: {
      CXProxy proxy(nullptr, nullptr);
      proxy.__DecodeAnswer(text.c_str());
      break;
    }
    case 2: OverConnection(CXProxyItem::eKind_SOCKS, data + 1, size - 1); break;
    default: OverConnection(CXProxyItem::eKind_HTTPS, data + 1, size - 1); break;
  }
  return 0;
}
