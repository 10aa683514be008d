// One proxy candidate of a connection attempt: kind, address, place in the
// chain and success record.
#pragma once

#include <string>

class CXProxy;

class CXProxyItem {
 public:
  enum : int { eKind_HTTPS = 1, eKind_SOCKS = 2, mc_nHostSize = 100, mc_nPortSize = 11 };

  CXProxyItem(int hop, int kind, const char* host, int hostLength, const char* port, int portLength);

  bool OpenProxySocket(CXProxy& proxy);
  bool ConnectProxy(CXProxy& proxy, bool& retry);
  // The better of the two: the higher (successes + 1) / (successes + 1 + failures); this one on a tie.
  CXProxyItem* GetBest(CXProxyItem* other);
  // Folds the last use into the counts and clears the per-chain flags.
  void ClearActive();
  const char* GetKindText() const;

  int m_nHop;
  int m_nKind;
  bool m_bConnected = false;
  bool m_bAuthenticationRequired = false;
  bool m_bActive = false;
  bool m_bSucceeded = false;
  bool m_bFailed = false;
  int m_nSuccesses = 0;
  int m_nFailures = 0;
  char m_szHost[mc_nHostSize];
  char m_szPort[mc_nPortSize];
  CXProxyItem* m_pNextHop = nullptr;
  std::string m_sTargetHost;
  std::string m_sTargetPort;
};
