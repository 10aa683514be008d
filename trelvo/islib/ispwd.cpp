/*
 * Turns password text into a 16-byte value and keeps such values in one process-wide list,
 * searched by account name or by GUID. Storing and fetching run the expiry test, take the lock,
 * search, then copy the value in or out and move the shared refresh time. The list therefore
 * expires as a whole, at the first test made more than 20 seconds after the last store or
 * successful fetch. Expiry and removal also reach the root's agent, if there is one. Callers hold
 * the lock while calling functions that take it again, so it must be re-enterable by its own
 * thread.
 */
#include "ispwd.h"

#include <openssl/crypto.h>

#include <atomic>

#include "isaes.h"
#include "isfasthash.h"
#include "issynccommon.h"
#include "istime.h"
#include "misclib/tracer.h"

std::vector<CISPwdCache> CISPwdCache::ms_vCached;
CISCritObject &CISPwdCache::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
__int64 CISPwdCache::ms_i64LastCacheRefreshTime = 0;

namespace {

// Swapped without the cache lock, hence atomic.
std::atomic<CISPwdCache::AgentResolver> g_pfnAgent{nullptr};
constexpr __int64 kCacheLifetime = 200000000;  // 20 s in 100-ns units

bool IsAuto(const CStringW &password) { return password == L"auto"; }

// A private copy of the password text, wiped when released.
CLBText SensitiveCopy(const CStringW &password) {
  CLBText t(password.GetString());
  t.SetCryptographicSensitiveData();
  return t;
}

const char *GuidText(const CISGuidBase &g, char (&buf)[40]) { return g.GuidToString(buf, 40, 0); }

}  // namespace

// --- value --------------------------------------------------------------------------------

CISPwd::CISPwd(const CLBText &password) { SetPassword(password); }

CISPwd::CISPwd(const CISGuidBase account, const CStringW &password) { SetPassword(account, password, true); }

CISPwd::CISPwd(const CStringW &account, const CStringW &password) { SetPassword(account.GetText(), password, true); }

CISPwd::~CISPwd() { Clear(); }

void CISPwd::Clear() { SecuredClear(); }

bool CISPwd::SetPassword(const CLBText &password) {
  const int n = password.lengthUTF8();
  const UTF8 *p = password.BufferUTF8Const();
  // Empty text clears the value, so an earlier password does not outlive a failed set.
  if (n <= 0 || p == nullptr) {
    Clear();
    return false;
  }
  CISFullHashShort hash;
  hash.CalculateHash_(p, n);
  // Fills this value from the hash before Encrypt is handed the same 16 bytes, so the two steps
  // cannot be swapped.
  hash.GetAsGuid(*this);
  CISAes aes;
  aes.Encrypt(m_aData, 16, p, n, 16);
  OPENSSL_cleanse(hash.GetBytes(), 12);
  // Reports the length, not whether a value was set: length 7 sets it yet returns false, length 8
  // returns true.
  return n > 7;
}

bool CISPwd::SetPassword(const CStringW &password) { return SetPassword(SensitiveCopy(password)); }

bool CISPwd::SetPassword(const CLBText &account, const CStringW &password, bool flag) {
  if (IsAuto(password)) IS_ASSERT();  // reserved text; the value is derived all the same
  return SetPassword(SensitiveCopy(password));
}

bool CISPwd::SetPassword(const CISGuidBase account, const CStringW &password, bool flag) {
  // Spelled out: compilers differ in showing the const of a by-value parameter.
  if (IsAuto(password))
    Tracer_Assert(__LINE__, IS_SOURCE_NAME, "bool CISPwd::SetPassword(const CISGuidBase, const CStringW &, bool)");
  return SetPassword(SensitiveCopy(password));
}

bool CISPwd::SetAutoPWD(const CStringW &account, const CStringW &password) { return false; }

bool CISPwd::SetAutoPWD(const CISGuidBase account, const CStringW &password) { return false; }

bool CISPwd::ClearAutoPWD(const CStringW &account) { return false; }

// --- cache ---------------------------------------------------------------------------------

CISPwdCache::AgentResolver CISPwdCache::SetAgentResolver(AgentResolver fn) { return g_pfnAgent.exchange(fn); }

CISPwdAgent *CISPwdCache::__Agent(CXX *root) {
  // Loaded once, so the pointer tested is the one called even if the resolver is swapped
  // meanwhile.
  const AgentResolver fn = g_pfnAgent.load();
  return fn != nullptr && root != nullptr ? fn(root) : nullptr;
}

void CISPwdCache::__ExpireTest(CXX *root, bool force) {
  CISCrit lock(ms_xCrit);
  bool stale = force;
  if (!force) {
    const __int64 now = ISTime::ISGetSystemTime();
    // A clock set back before the last refresh counts as stale too. With a refresh at 1000000000,
    // the list is kept at 1200000000 and dropped at 1200000001.
    stale = ms_i64LastCacheRefreshTime > now || ms_i64LastCacheRefreshTime + kCacheLifetime < now;
  }
  if (!stale) return;
  CISSyncCommon::LoggerStatic(5, "PWD  - clearall\n");
  // Destroying the entries clears each password value.
  ms_vCached.clear();
  // Runs with the cache lock held, so an agent must not wait here for a thread that needs the
  // cache.
  if (CISPwdAgent *agent = __Agent(root)) agent->ClearAllLoggedIn();
}

// The index stays good only while the caller itself holds ms_xCrit, since the lock taken here ends
// on return. Names match without regard to case.
int CISPwdCache::__FindCached(const CStringW &account) {
  CISSyncCommon::LoggerStatic(5, "PWD  - find\n");
  CISCrit lock(ms_xCrit);
  for (size_t i = 0; i < ms_vCached.size(); ++i)
    if (ms_vCached[i].m_bByName && ms_vCached[i].m_sAccount.GetText().isEqualIcase(account.GetText()))
      return static_cast<int>(i);
  return -1;
}

// Skips entries stored by name: their GUID was never set and must not match an empty account.
int CISPwdCache::__FindCached(const CISGuidBase account) {
  CISSyncCommon::LoggerStatic(5, "PWD  - find\n");
  CISCrit lock(ms_xCrit);
  for (size_t i = 0; i < ms_vCached.size(); ++i)
    if (!ms_vCached[i].m_bByName && ms_vCached[i].m_xAccount == account) return static_cast<int>(i);
  return -1;
}

void CISPwd::CachePwd(CXX *root, const CLBText &account) const {
  // Must come before the refresh time moves, or storing one password would revive entries already
  // past their lifetime.
  CISPwdCache::__ExpireTest(root, false);
  CISCrit lock(CISPwdCache::ms_xCrit);
  const CStringW name(account);
  const int i = CISPwdCache::__FindCached(name);
  if (i < 0) {
    CISPwdCache e;
    e.m_sAccount = name;
    e.m_bByName = true;
    e.m_xPwd = *this;
    // The list gets its own copy; the local entry clears its password when it goes out of scope.
    CISPwdCache::ms_vCached.push_back(e);
    CISSyncCommon::LoggerStatic(5, "PWD  - cached   %S\n", name.GetString());
  } else {
    // Replacing the value in place keeps one entry per account, so the search has no older
    // duplicate to find.
    CISPwdCache::ms_vCached[static_cast<size_t>(i)].m_xPwd = *this;
    CISSyncCommon::LoggerStatic(5, "PWD  - refresh  %S\n", name.GetString());
  }
  // One time serves all entries: storing this account extends the others as well.
  CISPwdCache::ms_i64LastCacheRefreshTime = ISTime::ISGetSystemTime();
}

void CISPwd::CachePwd(CXX *root, const CISGuidBase account) const {
  CISPwdCache::__ExpireTest(root, false);
  CISCrit lock(CISPwdCache::ms_xCrit);
  char text[40];
  const int i = CISPwdCache::__FindCached(account);
  if (i < 0) {
    CISPwdCache e;
    // m_bByName stays false, which marks the entry as one found by GUID.
    e.m_xAccount = account;
    e.m_xPwd = *this;
    CISPwdCache::ms_vCached.push_back(e);
    CISSyncCommon::LoggerStatic(5, "PWD  - cached   %s\n", GuidText(account, text));
  } else {
    CISPwdCache::ms_vCached[static_cast<size_t>(i)].m_xPwd = *this;
    CISSyncCommon::LoggerStatic(5, "PWD  - refresh  %s\n", GuidText(account, text));
  }
  CISPwdCache::ms_i64LastCacheRefreshTime = ISTime::ISGetSystemTime();
}

bool CISPwd::GetCachedPwd(CXX *root, const CStringW &account) {
  CISPwdCache::__ExpireTest(root, false);
  CISCrit lock(CISPwdCache::ms_xCrit);
  const int i = CISPwdCache::__FindCached(account);
  CISSyncCommon::LoggerStatic(5, "PWD  - get      %S  - %s\n", account.GetString(), i >= 0 ? "ok" : "missing");
  // On a miss this object keeps the value it had, so callers must check the result.
  if (i < 0) return false;
  *this = CISPwdCache::ms_vCached[static_cast<size_t>(i)].m_xPwd;
  // A fetch 15 s after the last refresh keeps the list until 35 s after it.
  CISPwdCache::ms_i64LastCacheRefreshTime = ISTime::ISGetSystemTime();
  return true;
}

bool CISPwd::GetCachedPwd(CXX *root, const CISGuidBase account) {
  CISPwdCache::__ExpireTest(root, false);
  CISCrit lock(CISPwdCache::ms_xCrit);
  char text[40];
  const int i = CISPwdCache::__FindCached(account);
  CISSyncCommon::LoggerStatic(5, "PWD  - get      %s  - %s\n", GuidText(account, text), i >= 0 ? "ok" : "missing");
  if (i < 0) return false;
  *this = CISPwdCache::ms_vCached[static_cast<size_t>(i)].m_xPwd;
  CISPwdCache::ms_i64LastCacheRefreshTime = ISTime::ISGetSystemTime();
  return true;
}

// Leaves the refresh time alone, so repeated asking does not keep passwords alive. Only the sign
// of the index is used, so no lock is needed around the search.
bool CISPwd::IsCachedPwd(CXX *root, const CStringW &account) {
  CISPwdCache::__ExpireTest(root, false);
  return CISPwdCache::__FindCached(account) >= 0;
}

void CISPwd::ClearCachedPwd(CXX *root, const CStringW &account) {
  CISCrit lock(CISPwdCache::ms_xCrit);
  const int i = CISPwdCache::__FindCached(account);
  if (i >= 0) {
    CISSyncCommon::LoggerStatic(5, "PWD  - cleared  %S\n", account.GetString());
    CISPwdCache::ms_vCached.erase(CISPwdCache::ms_vCached.begin() + i);
  }
  // Told even when nothing was cached, because the logged-in state is kept apart from this list.
  if (CISPwdAgent *agent = CISPwdCache::__Agent(root)) agent->SetLoggedIn(account, false);
}

void CISPwd::ClearCachedPwd(CXX *root, const CISGuidBase account) {
  CISCrit lock(CISPwdCache::ms_xCrit);
  const int i = CISPwdCache::__FindCached(account);
  if (i >= 0) {
    char text[40];
    CISSyncCommon::LoggerStatic(5, "PWD  - cleared  %s\n", GuidText(account, text));
    CISPwdCache::ms_vCached.erase(CISPwdCache::ms_vCached.begin() + i);
  }
  if (CISPwdAgent *agent = CISPwdCache::__Agent(root)) agent->SetLoggedIn(account, false);
}

// Without force, the list is emptied only if it has expired.
void CISPwd::ClearCache(CXX *root, bool force) { CISPwdCache::__ExpireTest(root, force); }
