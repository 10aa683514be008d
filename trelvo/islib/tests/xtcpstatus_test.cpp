/*
 * Drives a connection status object with a fake clock and checks which control block it asks for,
 * when it asks, and what it writes to the log. A test states the peer version, marks the object
 * connected, then polls it, reports blocks as sent or received and advances the clock between
 * those calls. In these polls 4 stands for a connection test, 2 for a keep-alive, 5 for the answer
 * to a test and 3 for the answer to a keep-alive. A reported send changes what the next poll
 * returns, so the order of the calls is part of what is tested.
 */
#include "xtcpstatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assertprobe.h"
#include "defines.h"
#include "fakeclock.h"
#include "logsink.h"
#include "quiettracer.h"
#include "xx.h"

namespace {

// Reaches the keep-alive interval, which has no setter of its own.
class CStatus : public CXTcpStatus {
 public:
  using CXTcpStatus::__GetKeepAliveInterval;
  using CXTcpStatus::__SetKeepAliveInterval;
  using CXTcpStatus::CXTcpStatus;
};

class TcpStatus : public ::testing::Test {
 protected:
  TcpStatus() { m_xClock.SetTickMs(1000000); }
  // A client status connected to a peer of minor version minor.
  CXPointer<CStatus> Client(int minor) {
    // The second argument false makes this the client side; the server test below passes true.
    CXPointer<CStatus> s(new CStatus(&m_xRoot, false));
    s->SetServerVersion(2, minor);
    s->__SetConnectedStatus(true);
    return s;
  }
  // Runs the ten tests of a fresh connection, each answered after ms.
  void RunTests(CStatus& s, uint64_t ms) {
    // A failed ASSERT leaves this helper but not the test that called it. With one test
    // outstanding the poll returns 0 until the answer is reported, so the order of poll, send,
    // advance and answer matters.
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(s.IsTimeForKeepAlive(), 4) << i;
      s.SetKeepAliveSent(4);
      EXPECT_EQ(s.IsTimeForKeepAlive(), 0);
      m_xClock.Advance(ms);
      s.SetTestAnswerReceived();
    }
  }
  std::vector<std::string> Level0() const {
    std::vector<std::string> out;
    for (const auto& l : m_xLog.LogLines())
      if (l.first == 0) out.push_back(l.second);
    return out;
  }
  int Count(const std::string& line) const {
    int n = 0;
    for (const auto& l : Level0()) n += l == line;
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the clock, tracer and log sink
  // are there before the root and outlive it.
  CFakeClock m_xClock;
  CQuietTracer m_xQuiet;
  CLogSink m_xLog;
  CXX m_xRoot;
};

TEST_F(TcpStatus, TenTestsThenKeepAlives) {
  CXPointer<CStatus> s = Client(4);
  RunTests(*s, 3);
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(4), 3);
  EXPECT_EQ(Count(" Fastest answer time.: 3 ms\n"), 1);
  s->__AddTransmittedData(10);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);  // no traffic gap yet
  m_xClock.Advance(30000);
  // Restarts the gap: the polls that follow come 59999, 60000 and 60001 ms after this data, and
  // just the last is past the limit. Counted from the sent data, the first of them would already
  // be at 89999 ms.
  s->__AddReceivedData(10);  // the later of both counts
  m_xClock.Advance(59999);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);
  m_xClock.Advance(1);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);  // exactly at the limit: not past it
  m_xClock.Advance(1);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 2);
  s->SetKeepAliveSent(2);
  m_xClock.Advance(200000);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);  // one outstanding
  s->SetKeepAliveAnswerReceived();
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(2), 32767);  // 200 s, capped
}

TEST_F(TcpStatus, OldPeerGetsNoControlBlocks) {
  CAssertProbe probe;
  CXPointer<CStatus> s = Client(2);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);
  m_xClock.Advance(1000000);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);
  s->SetMustSendKeepAliveAnswer(3);
  EXPECT_EQ(s->IsTimeForKeepAliveAnswer(), 0);
  // Minor version 3 is enough for an answer to go out, while version 2 above drops the same
  // request without an assertion.
  CXPointer<CStatus> newer = Client(3);
  newer->SetMustSendKeepAliveAnswer(3);
  EXPECT_EQ(newer->IsTimeForKeepAliveAnswer(), 3);
  newer->SetKeepAliveAnswerSent(3);
  EXPECT_EQ(newer->IsTimeForKeepAliveAnswer(), 0);
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(TcpStatus, RoundTripOfFortySecondsIsCapped) {
  CXPointer<CStatus> s = Client(4);
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(2), 0);
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(4), 0);
  RunTests(*s, 1);
  m_xClock.Advance(120000);
  ASSERT_EQ(s->IsTimeForKeepAlive(), 2);
  s->SetKeepAliveSent(2);
  m_xClock.Advance(40000);
  s->SetKeepAliveAnswerReceived();
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(2), 32767);
  // Code 3 reads the same measurement as code 2. 40000 ms does not fit a signed 16-bit value, so
  // its maximum is reported.
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(3), 32767);
}

TEST_F(TcpStatus, SummaryIsLoggedOnce) {
  {
    CXPointer<CStatus> s = Client(4);
    s->__AddTransmittedData(1500000);
    // The keep-alive lines of the summary come from these reported times: 1 and 3 give a count of
    // 2, an average of 2, a minimum of 1 and a maximum of 3.
    s->SetReceivedLastKeepAliveElapsedTime(1);
    s->SetReceivedLastKeepAliveElapsedTime(3);
    s->SetReceivedLastKeepAliveElapsedTime(0);   // not recorded
    s->SetReceivedLastKeepAliveElapsedTime(-7);  // not recorded
    DWORD start = GetTickCount();
    m_xClock.Advance(1000);
    // The delay is the current tick less the start tick: 1000 and 2500 ms, so 1.750 sec on average
    // and 2.500 sec at most.
    s->AddReadRetries(start);
    start = GetTickCount();
    m_xClock.Advance(2500);
    s->AddReadRetries(start);
    // Disconnecting writes the summary. The destructor runs at the end of this block and must not
    // add a second one, which the comparison of the whole log would show.
    s->__SetConnectedStatus(false);
  }
  const std::vector<std::string> want = {
      "----------- Connection closed - Statistics -----------\n",
      " Bytes sent..........: 1.500000 M\n",
      " Bytes received......: 0.000000 M\n",
      " KeepAlives sent.....: 2\n",
      " KeepAlive average...: 2.000 ms\n",
      " KeepAlive min.......: 1.000 ms\n",
      " KeepAlive max.......: 3.000 ms\n",
      " Read Retries........: 2\n",
      " Read delay average..: 1.750 sec\n",
      " Read delay max......: 2.500 sec\n",
      " Write Retries.......: 0\n",
      "------------------------------------------------------\n",
  };
  EXPECT_EQ(Level0(), want);
}

TEST_F(TcpStatus, SummaryInTheDestructorWithoutRetries) {
  { CXPointer<CStatus> s = Client(4); }
  const std::vector<std::string> lines = Level0();
  // Twelve lines less the three keep-alive figures and the two read delay figures, which are left
  // out when nothing was counted.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], " Read Retries........: 0\n");
  EXPECT_EQ(lines[5], " Write Retries.......: 0\n");
}

TEST_F(TcpStatus, ServerRecordsTheClientsMeasurements) {
  CXPointer<CStatus> s(new CStatus(&m_xRoot, true));
  s->SetClientVersion(2, 4);
  EXPECT_EQ(s->__GetKeepAliveInterval(), 0);
  EXPECT_EQ(s->IsTimeForKeepAlive(), 0);
  s->__ReceivedControlBlock(0, 4);  // the first test carries 0
  EXPECT_EQ(s->IsTimeForKeepAliveAnswer(), 5);
  s->SetKeepAliveAnswerSent(5);
  // Sends 11 to 18. With the leading 0 that makes nine blocks, and the result is logged at the
  // tenth; the 0 is left out, so 136 / 9 gives 15.
  for (int i = 1; i <= 8; ++i) s->__ReceivedControlBlock(int16_t(10 + i), 4);
  EXPECT_EQ(Count(" Fastest answer time.: 11 ms\n"), 0);
  s->__ReceivedControlBlock(20, 4);
  EXPECT_EQ(Count(" Fastest answer time.: 11 ms\n"), 1);
  EXPECT_EQ(Count(" Average answer time.: 15 ms\n"), 1);  // (11+..+18+20)/9
}

TEST_F(TcpStatus, ReceivedSubCodes) {
  CXPointer<CStatus> s = Client(4);
  CAssertProbe probe;
  s->__ReceivedControlBlock(0, 0);
  EXPECT_EQ(probe.Count(), 1);
  // Passing true also clears the request, so the next query returns false.
  EXPECT_TRUE(s->__IsMustCloseConnection(true));
  EXPECT_FALSE(s->__IsMustCloseConnection(false));
  s->__ReceivedControlBlock(0, 1);
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_FALSE(s->__IsMustCloseConnection(false));
  s->__ReceivedControlBlock(0, 3);  // no keep-alive outstanding
  EXPECT_EQ(probe.Count(), 3);
  EXPECT_EQ(s->GetLastKeepAliveElapsedTime(2), 0);
  s->__ReceivedControlBlock(0, 9);
  EXPECT_EQ(probe.Count(), 4);
  EXPECT_EQ(s->IsTimeForKeepAliveAnswer(), 0);
  EXPECT_FALSE(s->__IsMustCloseConnection(false));
}

TEST_F(TcpStatus, ShortIntervalTurnsKeepAlivesOff) {
  CXPointer<CStatus> s = Client(4);
  RunTests(*s, 1);
  // The interval is in seconds: 10000 ms of silence is past 5. Reporting the keep-alive as sent
  // with so short an interval sets it to 0, and later polls stay at 0 even after hours.
  s->__SetKeepAliveInterval(5);
  m_xClock.Advance(10000);
  ASSERT_EQ(s->IsTimeForKeepAlive(), 2);
  s->SetKeepAliveSent(2);
  EXPECT_EQ(s->__GetKeepAliveInterval(), 0);
  s->SetKeepAliveAnswerReceived();
  for (int i = 0; i < 5; ++i) {
    m_xClock.Advance(3600000);
    EXPECT_EQ(s->IsTimeForKeepAlive(), 0);
  }
  CXPointer<CStatus> d = Client(4);
  RunTests(*d, 1);
  d->SetKeepAliveSent(2);
  EXPECT_EQ(d->__GetKeepAliveInterval(), 60);
}

TEST_F(TcpStatus, ConnectedFlagAndBreakCallback) {
  CXPointer<CStatus> s(new CStatus(&m_xRoot, false));
  EXPECT_FALSE(CXTcpStatus::CallbackBreakerWhenDisconnected(s.get(), nullptr));
  s->SetMustCloseConnection();
  s->__SetConnectedStatus(true);
  EXPECT_FALSE(s->__IsMustCloseConnection(false));  // a change clears it
  EXPECT_EQ(s->GetConnectCount(), 1);
  EXPECT_TRUE(CXTcpStatus::CallbackBreakerWhenDisconnected(s.get(), nullptr));
  // Setting the same state again is not a new connection, so the count stays at 1 until a
  // disconnect comes between.
  s->__SetConnectedStatus(true);
  EXPECT_EQ(s->GetConnectCount(), 1);
  s->__SetConnectedStatus(false);
  EXPECT_FALSE(CXTcpStatus::CallbackBreakerWhenDisconnected(s.get(), nullptr));
  s->__SetConnectedStatus(true);
  EXPECT_EQ(s->GetConnectCount(), 2);
  EXPECT_STREQ(s->GetObjectName(), "virtual const char *CXTcpStatus::GetObjectName() const");
}

}  // namespace
