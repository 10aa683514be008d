// Opens the TCP connection of a client connection: directly, through one
// proxy or through a chain of proxies (HTTPS CONNECT or SOCKS5), as the
// PROXY setting says; every proxy failure ends in a direct attempt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lbtext.h"
#include "wintypes.h"
#include "xproxyitem.h"

class CXX;

// A target that can go into a request line: no control characters or blanks, a port of digits only.
bool ProxyTargetIsSafe(const std::string& host, const std::string& port);
// " close" (any case) followed by a character at or below a blank.
bool ProxyAnswerAnnouncesClose(const char* text);

class CXProxy {
 public:
  enum : int { mc_nMaxAttempts = 21, mc_nAnswerSize = 5000 };

  // connectTime, when given, is stamped (ISTime) at every successful TCP connect.
  CXProxy(CXX* root, __int64* connectTime);
  ~CXProxy();
  CXProxy(const CXProxy&) = delete;
  CXProxy& operator=(const CXProxy&) = delete;

  // A connected socket (the caller owns it) or -1; error receives the last
  // error of the direct attempt, or 0.
  int Connect(const char* host, const char* port, int& error, const CLBText& proxySetting);

  bool __DecodeProxyString(const char* text);
  CXProxyItem* __GetBestProxyItem(int hop);
  bool __OpenSocket(const char* host, const char* port);
  bool __ConnectProxy_HTTPS(CXProxyItem& item, bool& retry);
  bool __ConnectProxy_SOCKS(CXProxyItem& item, bool& retry);
  bool __Write(const char* data, int length);
  int __Read(char* buffer, int size, int minimum, bool& closed);
  bool __Peek();
  int __DecodeAnswer(const char* text);
  void __ConnectLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void __PrintError(const char* text, int error, const char* function, int line);
  void __LogProxyConnection(bool all);
  void __CloseSocket();

  const std::vector<CXProxyItem>& GetCandidates() const { return m_aCandidates; }
  int GetLastError() const { return m_nLastError; }
  bool IsVerbose() const { return m_bVerbose; }

 private:
  void __Dump(const char* function, const char* data, int length);
  int __RunChain();
  // The steps of an HTTPS CONNECT; the answer buffer holds mc_nAnswerSize bytes.
  bool __Https_SendConnect(const CXProxyItem& item);
  int __Https_AwaitAnswer(char* answer, int size);
  bool __Https_ReadStatus(CXProxyItem& item, bool& retry, char* answer, int have);
  // The three exchanges of a SOCKS 5 connect.
  bool __Socks_AgreeOnNoAuthentication();
  bool __Socks_RequestConnection(const CXProxyItem& item);
  bool __Socks_ReadConnectionReply();

  [[maybe_unused]] CXX* m_pRoot;
  int m_nLastError = 0;
  bool m_bUseProxy = false;
  bool m_bAutomatic = false;
  bool m_bVerbose;
  std::string m_sTargetHost;
  std::string m_sTargetPort;
  int m_nSocket = -1;
  std::vector<CXProxyItem> m_aCandidates;
  __int64* m_pConnectTime;
};
