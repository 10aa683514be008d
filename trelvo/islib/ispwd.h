// The 16-byte password value and the process-wide password cache.
#pragma once
#include <vector>

#include "iscrit.h"
#include "isguid.h"
#include "isstring.h"

class CLBText;
class CXX;

class CISPwd : public CISGuidBase {
 public:
  CISPwd() = default;
  explicit CISPwd(const CLBText &password);
  CISPwd(const CISGuidBase account, const CStringW &password);
  CISPwd(const CStringW &account, const CStringW &password);
  CISPwd(const CISPwd &o) = default;
  CISPwd &operator=(const CISPwd &o) = default;
  ~CISPwd();

  bool SetPassword(const CLBText &password);
  bool SetPassword(const CStringW &password);
  bool SetPassword(const CLBText &account, const CStringW &password, bool flag);
  bool SetPassword(const CISGuidBase account, const CStringW &password, bool flag);
  bool SetAutoPWD(const CStringW &account, const CStringW &password);
  bool SetAutoPWD(const CISGuidBase account, const CStringW &password);
  bool ClearAutoPWD(const CStringW &account);
  void Clear();

  void CachePwd(CXX *root, const CLBText &account) const;
  void CachePwd(CXX *root, const CISGuidBase account) const;
  bool GetCachedPwd(CXX *root, const CStringW &account);
  bool GetCachedPwd(CXX *root, const CISGuidBase account);
  bool IsCachedPwd(CXX *root, const CStringW &account);
  void ClearCachedPwd(CXX *root, const CStringW &account);
  void ClearCachedPwd(CXX *root, const CISGuidBase account);
  static void ClearCache(CXX *root, bool force);
};

// What the cache needs of the directory agent of a root context.
class CISPwdAgent {
 public:
  virtual ~CISPwdAgent() = default;
  virtual void ClearAllLoggedIn() = 0;
  // Clearing an unknown account succeeds (true); setting it fails (false).
  virtual bool SetLoggedIn(const CStringW &account, bool loggedIn) = 0;
  virtual bool SetLoggedIn(const CISGuidBase account, bool loggedIn) = 0;
};

// One cache entry: by name (GUID empty) or by GUID (name empty).
class CISPwdCache {
 public:
  CISPwdCache() = default;
  ~CISPwdCache() { m_xPwd.Clear(); }

  static void __ExpireTest(CXX *root, bool force);
  static int __FindCached(const CStringW &account);
  static int __FindCached(const CISGuidBase account);

  // The root context's directory agent, or null; the root context installs the resolver.
  typedef CISPwdAgent *(*AgentResolver)(CXX *root);
  static AgentResolver SetAgentResolver(AgentResolver fn);
  static CISPwdAgent *__Agent(CXX *root);

  CStringW m_sAccount;
  CISGuidBase m_xAccount;
  CISPwd m_xPwd;
  bool m_bByName = false;

  static std::vector<CISPwdCache> ms_vCached;
  static CISCritObject &ms_xCrit;
  static __int64 ms_i64LastCacheRefreshTime;
};
