// The status of one connection: flags, peer version, traffic counters, the
// keep-alive and test exchange of control blocks, retry statistics and the
// summary logged when the connection ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "wintypes.h"
#include "xref.h"
#include "xversion.h"

class CXX;

// Sub-codes of the control block (block type 20).
enum EISBlock_SubCode : uint16_t {
  EISBlock_SubCode_None = 0,
  EISBlock_SubCode_NoMeaning = 1,
  EISBlock_SubCode_KeepAlive = 2,
  EISBlock_SubCode_KeepAliveAnswer = 3,
  EISBlock_SubCode_Test = 4,
  EISBlock_SubCode_TestAnswer = 5,
};

class CXTcpStatus : public CXRef {
 public:
  CXTcpStatus(CXX* root, bool isServer);
  ~CXTcpStatus() override;
  const char* GetObjectName() const override;

  bool IsConnected() const { return m_bConnected.load(); }
  void __SetConnectedStatus(bool connected);
  bool __IsMustCloseConnection(bool reset);
  // Requests the close and wakes the connection waiting on its wake fd.
  void SetMustCloseConnection();
  // The event fd written with a close request (-1: none); cleared only by its owner.
  void SetWakeFd(int fd);
  void ClearWakeFd(int fd);
  int GetConnectCount() const { return m_nConnectCount.load(); }
  // The last TLS set-up that failed for a cause another try does not change, and why (naming the setting,
  // or giving the verification's reason); cleared once a connection comes up.
  enum ETlsFailure { eTlsFine = 0, eTlsNoAnchor = 1, eTlsNotVerified = 2 };
  void SetTlsFailure(ETlsFailure kind, const std::string& why);
  ETlsFailure GetTlsFailure(std::string* why = nullptr) const;

  void __AddTransmittedData(int n);
  void __AddReceivedData(int n);
  void AddReadRetries(DWORD startTick);
  void AddWriteRetries(DWORD startTick);
  int GetReadRetries() const { return m_nReadRetries; }
  int GetReadDelayMax() const { return m_nReadDelayMax; }
  int GetWriteRetries() const { return m_nWriteRetries; }
  int GetWriteDelayMax() const { return m_nWriteDelayMax; }
  int GetKeepAliveAnswers() const { return m_nKeepAliveAnswers.load(); }
  __int64 GetKeepAliveDelayMax() const { return m_tMaxKeepAliveDelay; }
  int GetTestAnswers() const { return m_nTestAnswers.load(); }
  int64_t GetBytesSent() const { return m_nBytesSent.load(); }
  int64_t GetBytesReceived() const { return m_nBytesReceived.load(); }
  // Written by the proxy layer on every successful TCP connect.
  __int64* GetLastTcpConnectPointer() { return &m_tLastTcpConnect; }

  CXVersion& GetVersion() { return m_xVersion; }
  bool IsVersionAboveEqual(int minor) const { return m_xVersion.IsVersionAboveEqual(minor); }
  void SetClientVersion(int major, int minor) { m_xVersion.SetClientVersion(major, minor); }
  void SetServerVersion(int major, int minor) { m_xVersion.SetServerVersion(major, minor); }

  // Which control block a client must send now: 0, 2 or 4.
  int IsTimeForKeepAlive();
  // The value to carry for a sub-code, in ms, capped at 32767.
  int16_t GetLastKeepAliveElapsedTime(int subCode) const;
  void SetKeepAliveSent(int subCode);
  void SetKeepAliveAnswerReceived();
  void SetTestAnswerReceived();
  void SetReceivedLastKeepAliveElapsedTime(int16_t ms);
  void SetReceivedLastTestAnswerTime(int16_t ms);
  void SetMustSendKeepAliveAnswer(int subCode) { m_nAnswerToSend = subCode; }
  int IsTimeForKeepAliveAnswer() const;
  void SetKeepAliveAnswerSent(int subCode);
  // The receiver's action for a control block read from the peer.
  void __ReceivedControlBlock(int16_t value, uint16_t subCode);

  // The break callback of long file hashing: the connected flag of status.
  static bool CallbackBreakerWhenDisconnected(void* status, void* unused);

  // Now, as the status counts time: 100-ns units of the monotonic clock.
  static __int64 __Now();

 protected:
  // The keep-alive interval in seconds (for tests of the interval rule).
  int __GetKeepAliveInterval() const { return m_nKeepAliveInterval; }
  void __SetKeepAliveInterval(int s) { m_nKeepAliveInterval = s; }

 private:
  void __RecordKeepAliveDelay(__int64 delay);
  void __RecordTestAnswer(int ms);
  void __LogAnswerSummary();
  void __LogStatistics();

  std::atomic<bool> m_bConnected{false};
  std::atomic<bool> m_bMustClose{false};
  std::mutex m_xWakeLock;
  int m_nWakeFd = -1;
  std::atomic<int> m_nConnectCount{0};
  mutable std::mutex m_xTlsFailureLock;
  ETlsFailure m_eTlsFailure = eTlsFine;
  std::string m_sTlsFailure;
  __int64 m_tConnectedAt = 0, m_tDisconnectedAt = 0;
  __int64 m_tLastReceive = 0, m_tLastSend = 0;
  std::atomic<int64_t> m_nBytesReceived{0}, m_nBytesSent{0};
  __int64 m_tLastTcpConnect = 0;
  __int64 m_tNextKeepAlive = 0;
  __int64 m_tKeepAliveSentAt = 0;
  int m_nKeepAliveInterval;
  std::atomic<int> m_nKeepAliveAnswers{0};
  __int64 m_tLastKeepAliveDelay = 0, m_tTotalKeepAliveDelay = 0, m_tMinKeepAliveDelay = 0, m_tMaxKeepAliveDelay = 0;
  std::atomic<int> m_nAnswerToSend{0};
  std::atomic<int> m_nTestAnswers{0};
  int m_nFastestAnswer = 0, m_nAverageAnswer = 0, m_nTotalAnswer = 0, m_nLastAnswer = 0;
  __int64 m_tTestSentAt = 0;
  int m_nReadRetries = 0, m_nReadDelayTotal = 0, m_nReadDelayMax = 0;
  int m_nWriteRetries = 0, m_nWriteDelayTotal = 0, m_nWriteDelayMax = 0;
  std::atomic<bool> m_bStatisticsPrinted{false};
  CXX* m_pRoot;
  CXVersion m_xVersion;
};
