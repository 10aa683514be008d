/*
 * Keeps the library's own version beside the one the peer announced. The constructor fills the own
 * side, chosen by isServer; the peer's pair stays 0 until SetServerVersion or SetClientVersion
 * stores it, which must come before the checked peer getters are used.
 */
#include "xversion.h"

#include <cstdio>

#include "misclib/tracer.h"

CXVersion::CXVersion(bool isServer) : m_bIsServer(isServer) {
  if (isServer) {
    m_nServerMajor = GetMajorVersion();
    m_nServerMinor = GetMinorVersion();
  } else {
    m_nClientMajor = GetMajorVersion();
    m_nClientMinor = GetMinorVersion();
  }
}

const char* CXVersion::GetBuildDate() {
  static char s_szDate[64];
  // The initialiser runs once even with concurrent first callers, so the buffer is filled before
  // it is returned.
  static const bool s_bDone = [] {
    snprintf(s_szDate, sizeof(s_szDate), "%s - %s", __DATE__, __TIME__);
    return true;
  }();
  (void)s_bDone;
  return s_szDate;
}

bool CXVersion::IsVersionAboveEqual(int n) const {
  // With own minor version 4 and a peer at 3, n = 3 gives true, n = 4 gives false, and n = 5 is
  // false whatever the peer announced.
  if (n > GetMinorVersion()) return false;
  return (m_bIsServer ? m_nClientMinor : m_nServerMinor) >= n;
}

void CXVersion::SetServerVersion(int major, int minor) {
  if (m_bIsServer) IS_ASSERT();
  m_nServerMajor = major;
  m_nServerMinor = minor;
}

void CXVersion::SetClientVersion(int major, int minor) {
  if (!m_bIsServer) IS_ASSERT();
  m_nClientMajor = major;
  m_nClientMinor = minor;
}

namespace {
// Reports a value asked on the wrong side or not received yet.
int Checked(int value, bool rightSide) {
  if (!rightSide || value == 0) IS_ASSERT();
  return value;
}
}  // namespace

int CXVersion::GetServerMinorVersion() const { return Checked(m_nServerMinor, !m_bIsServer); }
int CXVersion::GetServerMajorVersion() const { return Checked(m_nServerMajor, !m_bIsServer); }
int CXVersion::GetClientMinorVersion() const { return Checked(m_nClientMinor, m_bIsServer); }
int CXVersion::GetClientMajorVersion() const { return Checked(m_nClientMajor, m_bIsServer); }
