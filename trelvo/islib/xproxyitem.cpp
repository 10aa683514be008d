/*
 * Takes one proxy candidate through an attempt. The socket to the proxy is opened first, then the
 * handshake for its kind runs over it, both through the CXProxy passed in, and the outcome stays
 * on the item as a flag. ClearActive later turns the flags into counts, which GetBest compares to
 * choose between candidates.
 */
#include "xproxyitem.h"

#include <cstring>

#include "misclib/tracer.h"
#include "xproxy.h"

CXProxyItem::CXProxyItem(int hop, int kind, const char* host, int hostLength, const char* port, int portLength)
    : m_nHop(hop), m_nKind(kind), m_szHost{}, m_szPort{} {
  // Both arrays start zeroed, so stopping one byte short of the size keeps the terminator: a host
  // of 120 bytes is cut to 99.
  if (hostLength > mc_nHostSize - 1) hostLength = mc_nHostSize - 1;
  if (portLength > mc_nPortSize - 1) portLength = mc_nPortSize - 1;
  std::memcpy(m_szHost, host, size_t(hostLength));
  std::memcpy(m_szPort, port, size_t(portLength));
}

const char* CXProxyItem::GetKindText() const {
  switch (m_nKind) {
    case eKind_HTTPS: return "HTTPS";
    case eKind_SOCKS: return "SOCKS";
    default: return "-----";
  }
}

void CXProxyItem::ClearActive() {
  if (m_bSucceeded) ++m_nSuccesses;
  if (m_bFailed) ++m_nFailures;
  m_bActive = m_bSucceeded = m_bFailed = false;
}

CXProxyItem* CXProxyItem::GetBest(CXProxyItem* other) {
  if (!other) return this;
  // (s1 + 1) / (s1 + 1 + f1) against (s2 + 1) / (s2 + 1 + f2), without division.
  const long long mine = (long long)(m_nSuccesses + 1) * (other->m_nSuccesses + 1 + other->m_nFailures);
  // A candidate with 3 successes and 1 failure scores 4/5 and loses to an untried one with 1/1:
  // mine is 4 * 1 = 4, theirs 1 * 5 = 5.
  const long long theirs = (long long)(other->m_nSuccesses + 1) * (m_nSuccesses + 1 + m_nFailures);
  return theirs > mine ? other : this;
}

bool CXProxyItem::OpenProxySocket(CXProxy& proxy) {
  const char* kind = m_nKind == eKind_HTTPS ? "HTTPS" : "SOCKS5";
  proxy.__ConnectLog("Trying Proxy %d:%s   %s:%s\n", m_nHop, kind, m_szHost, m_szPort);
  if (!proxy.__OpenSocket(m_szHost, m_szPort)) {
    m_bFailed = true;
    return false;
  }
  proxy.__ConnectLog("Proxy %d:%s   %s:%s opened\n", m_nHop, kind, m_szHost, m_szPort);
  return true;
}

bool CXProxyItem::ConnectProxy(CXProxy& proxy, bool& retry) {
  bool ok = false;
  switch (m_nKind) {
    case eKind_HTTPS: ok = proxy.__ConnectProxy_HTTPS(*this, retry); break;
    case eKind_SOCKS: ok = proxy.__ConnectProxy_SOCKS(*this, retry); break;
    default: IS_ASSERT(); break;
  }
  if (ok) {
    m_bSucceeded = true;
    return true;
  }
  m_bFailed = true;
  proxy.__CloseSocket();
  return false;
}
