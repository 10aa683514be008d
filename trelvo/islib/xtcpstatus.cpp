/*
 * Keeps the state of one connection and decides which control blocks are due. A client first
 * exchanges ten tests to measure answer times, then sends keep-alives after idle periods; the
 * server side answers and learns the measured times from the values those blocks carry. The
 * senders ask the IsTimeFor methods what is due and report back through the matching Set...Sent
 * methods, which must follow each send for the timing to hold. Close requests travel through a
 * flag and a wake descriptor. Counters run on over reconnects, and a summary is logged at each
 * disconnect.
 */
#include "xtcpstatus.h"

#include <unistd.h>

#include <algorithm>

#include "defines.h"
#include "isclock.h"
#include "issynccommon.h"
#include "tracer.h"

namespace {
const int kTestsBeforeKeepAlive = 10;
const __int64 kUnitsPerMs = 10000;

// Clamps to what the 16-bit field of a control block holds: 40000 gives 32767 and -5 gives 0.
int16_t Cap(__int64 ms) { return int16_t(std::min<__int64>(std::max<__int64>(ms, 0), 32767)); }
}  // namespace

CXTcpStatus::CXTcpStatus(CXX* root, bool isServer)
    : m_nKeepAliveInterval(isServer ? 0 : 60), m_pRoot(root), m_xVersion(isServer) {}

CXTcpStatus::~CXTcpStatus() {
  // A connection that never came up (its TLS handshake failed) has no statistics to give.
  if (!m_bStatisticsPrinted && m_nConnectCount.load() > 0) __LogStatistics();
}

const char* CXTcpStatus::GetObjectName() const { return "virtual const char *CXTcpStatus::GetObjectName() const"; }

__int64 CXTcpStatus::__Now() { return __int64(CISClock::Get().MonotonicMs()) * kUnitsPerMs; }

// Repeating the current state does nothing, so each real change is counted and logged once. A
// change also drops a pending close request, which would otherwise hit the next connection. The
// printed mark is reset on connect so that this connection gets its own summary.
void CXTcpStatus::__SetConnectedStatus(bool connected) {
  if (m_bConnected.load() == connected) return;
  m_bMustClose = false;
  if (connected) {
    m_bStatisticsPrinted = false;
    ++m_nConnectCount;
    m_tConnectedAt = __Now();
    m_bConnected = true;
  } else {
    m_tDisconnectedAt = __Now();
    m_bConnected = false;
    __LogStatistics();
  }
}

void CXTcpStatus::SetTlsFailure(ETlsFailure kind, const std::string& why) {
  std::lock_guard<std::mutex> lock(m_xTlsFailureLock);
  m_eTlsFailure = kind;
  m_sTlsFailure = why;
}

CXTcpStatus::ETlsFailure CXTcpStatus::GetTlsFailure(std::string* why) const {
  std::lock_guard<std::mutex> lock(m_xTlsFailureLock);
  if (why != nullptr) *why = m_sTlsFailure;
  return m_eTlsFailure;
}

void CXTcpStatus::SetMustCloseConnection() {
  m_bMustClose = true;
  // The flag is set before the write so that the woken side finds it. Holding the lock across the
  // write means that once ClearWakeFd returns, no write to that descriptor is under way and its
  // owner can close it.
  std::lock_guard<std::mutex> lock(m_xWakeLock);
  if (m_nWakeFd >= 0) {
    const uint64_t one = 1;
    if (write(m_nWakeFd, &one, sizeof one) < 0) {
      // Already signalled: the counter is at its limit.
    }
  }
}

// A close request made before this call wrote to no descriptor, so a waiter has to check the flag
// after registering and before it sleeps.
void CXTcpStatus::SetWakeFd(int fd) {
  std::lock_guard<std::mutex> lock(m_xWakeLock);
  m_nWakeFd = fd;
}

void CXTcpStatus::ClearWakeFd(int fd) {
  std::lock_guard<std::mutex> lock(m_xWakeLock);
  // The comparison keeps a late clear by an earlier owner from removing a newer descriptor.
  if (m_nWakeFd == fd) m_nWakeFd = -1;
}

bool CXTcpStatus::__IsMustCloseConnection(bool reset) {
  if (!m_bMustClose.load()) return false;
  if (reset) m_bMustClose = false;
  return true;
}

void CXTcpStatus::__AddTransmittedData(int n) {
  m_nBytesSent += n;
  m_tLastSend = __Now();
}

void CXTcpStatus::__AddReceivedData(int n) {
  m_nBytesReceived += n;
  m_tLastReceive = __Now();
}

void CXTcpStatus::AddReadRetries(DWORD startTick) {
  // Unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFF00 to 0x100 gives
  // 0x200, or 512 ms.
  const int ms = int(GetTickCount() - startTick);
  ++m_nReadRetries;
  m_nReadDelayTotal += ms;
  m_nReadDelayMax = std::max(m_nReadDelayMax, ms);
}

void CXTcpStatus::AddWriteRetries(DWORD startTick) {
  const int ms = int(GetTickCount() - startTick);
  ++m_nWriteRetries;
  m_nWriteDelayTotal += ms;
  m_nWriteDelayMax = std::max(m_nWriteDelayMax, ms);
}

int CXTcpStatus::IsTimeForKeepAlive() {
  if (m_xVersion.IsServer() || !IsVersionAboveEqual(3)) return 0;
  // Until ten answers are in, tests go out one at a time: a non-zero send time means one is still
  // unanswered.
  if (m_nTestAnswers < kTestsBeforeKeepAlive) return m_tTestSentAt == 0 ? EISBlock_SubCode_Test : 0;
  if (m_nKeepAliveInterval == 0 || m_tKeepAliveSentAt != 0) return 0;
  const __int64 now = __Now();
  if (now <= m_tNextKeepAlive) return 0;
  // The old deadline may be out of date, so it is worked out again from the latest traffic. With
  // an interval of 60 s, a deadline of 160 s and data at 130 s, a call at 161 s moves the deadline
  // to 190 s and returns 0; if the line stays quiet, a call after 190 s returns the keep-alive.
  m_tNextKeepAlive = std::max(m_tLastReceive, m_tLastSend) + __int64(m_nKeepAliveInterval) * 1000 * kUnitsPerMs;
  return now > m_tNextKeepAlive ? EISBlock_SubCode_KeepAlive : 0;
}

int16_t CXTcpStatus::GetLastKeepAliveElapsedTime(int subCode) const {
  if (subCode == EISBlock_SubCode_Test) return Cap(m_nLastAnswer);
  return Cap(m_tLastKeepAliveDelay / kUnitsPerMs);
}

void CXTcpStatus::SetKeepAliveSent(int subCode) {
  if (subCode == EISBlock_SubCode_Test) {
    if (m_tTestSentAt != 0) IS_ASSERT();
    m_tTestSentAt = __Now();
    return;
  }
  if (subCode != EISBlock_SubCode_KeepAlive && subCode != EISBlock_SubCode_KeepAliveAnswer) IS_ASSERT();
  if (m_tKeepAliveSentAt != 0) IS_ASSERT();
  // An interval below 10 s lets this one keep-alive count as sent and then turns further ones off,
  // as IsTimeForKeepAlive returns 0 for an interval of 0.
  if (m_nKeepAliveInterval < 10) m_nKeepAliveInterval = 0;  // keep-alives off
  m_tKeepAliveSentAt = __Now();
  m_tNextKeepAlive = m_nKeepAliveInterval == 0
                         ? 0
                         : std::max(m_tLastReceive, m_tLastSend) + __int64(m_nKeepAliveInterval) * 1000 * kUnitsPerMs;
}

void CXTcpStatus::SetKeepAliveAnswerReceived() {
  // Without a send time the difference would be the whole clock value, so an unexpected answer is
  // not recorded.
  if (m_tKeepAliveSentAt == 0) {
    IS_ASSERT();
    return;
  }
  m_tLastKeepAliveDelay = __Now() - m_tKeepAliveSentAt;
  m_tKeepAliveSentAt = 0;
  __RecordKeepAliveDelay(m_tLastKeepAliveDelay);
}

void CXTcpStatus::__RecordKeepAliveDelay(__int64 delay) {
  ++m_nKeepAliveAnswers;
  m_tTotalKeepAliveDelay += delay;
  m_tMaxKeepAliveDelay = std::max(m_tMaxKeepAliveDelay, delay);
  // 0 stands for no minimum yet, so a recorded delay of 0 is replaced by the next one.
  if (m_tMinKeepAliveDelay == 0 || delay < m_tMinKeepAliveDelay) m_tMinKeepAliveDelay = delay;
}

void CXTcpStatus::SetReceivedLastKeepAliveElapsedTime(int16_t ms) {
  // A negative value is no round trip: ignored like 0.
  if (ms > 0) __RecordKeepAliveDelay(__int64(ms) * kUnitsPerMs);
}

void CXTcpStatus::__RecordTestAnswer(int ms) {
  ++m_nTestAnswers;
  m_nTotalAnswer += ms;
  if (m_nFastestAnswer == 0 || ms < m_nFastestAnswer) m_nFastestAnswer = ms;
  m_nAverageAnswer = m_nTotalAnswer / m_nTestAnswers;
}

void CXTcpStatus::SetTestAnswerReceived() {
  if (m_tTestSentAt == 0) {
    IS_ASSERT();
    return;
  }
  const int ms = int((__Now() - m_tTestSentAt) / kUnitsPerMs);
  m_tTestSentAt = 0;
  m_nLastAnswer = ms;
  __RecordTestAnswer(ms);
  if (m_nTestAnswers == kTestsBeforeKeepAlive) __LogAnswerSummary();
}

void CXTcpStatus::SetReceivedLastTestAnswerTime(int16_t ms) {
  if (ms <= 0) return;
  __RecordTestAnswer(ms);
  // One less than on the client: its first test goes out before it has an answer and carries 0,
  // which is ignored. The tenth test carries the ninth time, so ten tests bring at most nine
  // values.
  if (m_nTestAnswers == kTestsBeforeKeepAlive - 1) __LogAnswerSummary();
}

int CXTcpStatus::IsTimeForKeepAliveAnswer() const {
  if (!IsVersionAboveEqual(3)) return 0;
  return m_nAnswerToSend.load();
}

void CXTcpStatus::SetKeepAliveAnswerSent(int subCode) {
  if (subCode != 0 && subCode != EISBlock_SubCode_KeepAliveAnswer && subCode != EISBlock_SubCode_TestAnswer)
    IS_ASSERT();
  // There is one slot and no queue: a request that arrives before the answer is sent replaces the
  // earlier one.
  m_nAnswerToSend = 0;
}

// The value counts only for KeepAlive and Test, where it is the peer's last measured round trip;
// for the two answers the time is taken from the local clock.
void CXTcpStatus::__ReceivedControlBlock(int16_t value, uint16_t subCode) {
  switch (subCode) {
    case EISBlock_SubCode_None:
      IS_ASSERT();
      m_bMustClose = true;
      break;
    case EISBlock_SubCode_KeepAlive:
      SetReceivedLastKeepAliveElapsedTime(value);
      SetMustSendKeepAliveAnswer(EISBlock_SubCode_KeepAliveAnswer);
      break;
    case EISBlock_SubCode_KeepAliveAnswer: SetKeepAliveAnswerReceived(); break;
    case EISBlock_SubCode_Test:
      SetReceivedLastTestAnswerTime(value);
      SetMustSendKeepAliveAnswer(EISBlock_SubCode_TestAnswer);
      break;
    case EISBlock_SubCode_TestAnswer: SetTestAnswerReceived(); break;
    default:  // 1 and unknown sub-codes
      IS_ASSERT();
      break;
  }
}

// Returns true while connected, and false for a null status or a lost connection.
bool CXTcpStatus::CallbackBreakerWhenDisconnected(void* status, void*) {
  return status && static_cast<CXTcpStatus*>(status)->IsConnected();
}

void CXTcpStatus::__LogAnswerSummary() {
  if (!m_pRoot) return;
  CISSyncCommon::LoggerStatic(0, " Fastest answer time.: %d ms\n", m_nFastestAnswer);
  CISSyncCommon::LoggerStatic(0, " Average answer time.: %d ms\n", m_nAverageAnswer);
}

void CXTcpStatus::__LogStatistics() {
  // The exchange lets only one caller print, whether the disconnect or the destructor comes first.
  if (m_bStatisticsPrinted.exchange(true) || !m_pRoot) return;
  auto ms3 = [](__int64 units, const char* format) {
    // Ten 100-ns units make a microsecond: 123456 units become 12345 and print as 12.345 ms.
    const __int64 us = units / 10;
    CISSyncCommon::LoggerStatic(0, format, int(us / 1000), int(us % 1000));
  };
  CISSyncCommon::LoggerStatic(0, "----------- Connection closed - Statistics -----------\n");
  const int64_t sent = m_nBytesSent.load(), received = m_nBytesReceived.load();
  CISSyncCommon::LoggerStatic(0, " Bytes sent..........: %d.%06d M\n", int(sent / 1000000), int(sent % 1000000));
  CISSyncCommon::LoggerStatic(0, " Bytes received......: %d.%06d M\n", int(received / 1000000),
                              int(received % 1000000));
  CISSyncCommon::LoggerStatic(0, " KeepAlives sent.....: %d\n", m_nKeepAliveAnswers.load());
  if (m_nTestAnswers) __LogAnswerSummary();
  if (m_nKeepAliveAnswers) {
    ms3(m_tTotalKeepAliveDelay / m_nKeepAliveAnswers, " KeepAlive average...: %d.%03d ms\n");
    ms3(m_tMinKeepAliveDelay, " KeepAlive min.......: %d.%03d ms\n");
    ms3(m_tMaxKeepAliveDelay, " KeepAlive max.......: %d.%03d ms\n");
  }
  auto retries = [](int count, int total, int max, const char* head, const char* avg, const char* mx) {
    CISSyncCommon::LoggerStatic(0, head, count);
    // Leaves before the division when there were no retries. Totals are in ms, so 2500 over 2
    // retries gives 1250, printed as 1.250 sec.
    if (!count) return;
    const int a = total / count;
    CISSyncCommon::LoggerStatic(0, avg, a / 1000, a % 1000);
    CISSyncCommon::LoggerStatic(0, mx, max / 1000, max % 1000);
  };
  retries(m_nReadRetries, m_nReadDelayTotal, m_nReadDelayMax, " Read Retries........: %d\n",
          " Read delay average..: %d.%03d sec\n", " Read delay max......: %d.%03d sec\n");
  retries(m_nWriteRetries, m_nWriteDelayTotal, m_nWriteDelayMax, " Write Retries.......: %d\n",
          " Write delay average.: %d.%03d sec\n", " Write delay max.....: %d.%03d sec\n");
  CISSyncCommon::LoggerStatic(0, "------------------------------------------------------\n");
}
