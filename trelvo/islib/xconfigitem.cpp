/*
 * Turns an address text into either a folder item or a host item with port and IPv4 text. GetItem
 * decides by the first characters; __SetHost fills the host, port and IP fields together, also for
 * a local server. The name is resolved there, so making a host item may wait for a lookup.
 */
#include "xconfigitem.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misclib/tracer.h"
#include "tcpconnect.h"

namespace {
bool ResolveIPv4(const char* host, char* out, int size) {
  CTcpSocket::GetIPAddressForName(out, size, host);
  return out[0] != 0;
}
std::atomic<CXConfigItem::Resolver> g_pfnResolver{&ResolveIPv4};
}  // namespace

// Null brings back the built-in resolver; the previous one is returned so that a caller can
// restore it.
CXConfigItem::Resolver CXConfigItem::SetResolver(Resolver fn) { return g_pfnResolver.exchange(fn ? fn : &ResolveIPv4); }

CXConfigItem::CXConfigItem() : m_szFolder{}, m_szPort{}, m_szHost{}, m_szIP{} {}

// The length must be below mc_nHostSize, which callers check; host need not end there, since the
// NUL is added here.
void CXConfigItem::__SetHost(const char* host, int length, uint32_t port) {
  std::memcpy(m_szHost, host, size_t(length));
  m_szHost[length] = 0;
  g_pfnResolver.load()(m_szHost, m_szIP, int(sizeof m_szIP));
  m_dwPort = port;
  snprintf(m_szPort, sizeof m_szPort, "%d", int(port));
}

CXPointer<CXConfigItem> CXConfigItem::GetItem(const CLBText& text, int defaultPort) {
  const char* s = reinterpret_cast<const char*>(text.BufferUTF8Const());
  if (!s) return CXPointer<CXConfigItem>();
  const int n = int(std::strlen(s));
  if (n < 3) {
    IS_ASSERT();
    return CXPointer<CXConfigItem>();
  }
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  // One leading slash means a folder; a text with two goes on to be read as a host.
  if (slash(s[0]) && !slash(s[1])) {
    if (defaultPort != 0) IS_ASSERT();
    // Longer than the field: refused rather than cut.
    if (n >= mc_nFolderSize) {
      IS_ASSERT();
      return CXPointer<CXConfigItem>();
    }
    CXPointer<CXConfigItem> item(new CXConfigItem());
    std::memcpy(item->m_szFolder, s, size_t(n) + 1);
    return item;
  }
  if (n < 6) {
    IS_ASSERT();
    return CXPointer<CXConfigItem>();
  }
  const char* colon = std::strchr(s, ':');
  const int hostLength = colon ? int(colon - s) : n;
  long port = defaultPort;
  // The text server:8080 gives hostLength 6 and port 8080. With no digits or a zero after the
  // colon, defaultPort stays.
  if (colon) {
    char* end = nullptr;
    const long v = std::strtol(colon + 1, &end, 10);
    if (end != colon + 1 && v != 0) {
      if (defaultPort != 0 && v != defaultPort) IS_ASSERT();
      port = v;
    }
  }
  if (port <= 0 || port > 65535) IS_ASSERT();
  if (hostLength >= mc_nHostSize) {
    IS_ASSERT();
    return CXPointer<CXConfigItem>();
  }
  CXPointer<CXConfigItem> item(new CXConfigItem());
  item->__SetHost(s, hostLength, uint32_t(port));
  return item;
}

void CXConfigItem::SetLocalHostServer(int port) {
  if (m_bLocalHost) IS_ASSERT();
  m_bLocalHost = true;
  // IsFolderItem tests this first character, so clearing it makes the item an address item.
  m_szFolder[0] = 0;
  __SetHost("localhost", 9, uint32_t(port));
}

const char* CXConfigItem::GetIPAddressNumber() const {
  if (!m_szHost[0] && !m_szIP[0]) IS_ASSERT();
  return m_szIP;
}

const char* CXConfigItem::GetIPAddressName() const {
  if (!m_szHost[0] && !m_szIP[0]) IS_ASSERT();
  return m_szHost;
}

uint32_t CXConfigItem::GetPortNumber() const {
  if (!m_szHost[0] && !m_szIP[0]) IS_ASSERT();
  return m_dwPort;
}
