// The Windows build of the library, made here over the stand-ins.
#include "winsys/registry.h"  // before the library's own Win32 names

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "logsink.h"
#include "quiettracer.h"
#include "fakeproxy.h"
#include "ntlmproxy.h"
#include "isthreadbase.h"
#include "skippingclock.h"
#include "tcpconnect.h"
#include "tracer.h"
#include "trvexports.h"
#include "winsock.h"
#include "xcrashreport.h"
#include "xevent.h"
#include "xpointer.h"
#include "xproxy.h"
#include "xtcplistener.h"
#include "xref.h"
#include "winshare/winshare.h"

namespace {
// No byte of 0x11223344 is FE, so the member cannot match the fill pattern while it still holds
// its value.
class CCounted : public CXRef {
 public:
  const char* GetObjectName() const override { return "CCounted"; }
  int32_t m_nValue = 0x11223344;
};

// Checks the allocator's frame around the object: four magic bytes 12 before it, the low byte of
// its size 8 before it, and "!CxV" directly behind its last byte.
TEST(WindowsBuild, CountedObjectsComeFromTheCheckedAllocatorAndReadFEOnceFreed) {
  auto* o = new CCounted;
  const auto* bytes = reinterpret_cast<const uint8_t*>(o);
  const uint8_t magic[] = {0x65, 0x87, 0x34, 0x12};
  EXPECT_EQ(0, std::memcmp(bytes - 12, magic, 4));
  EXPECT_EQ(uint8_t(sizeof(CCounted)), bytes[-8]);
  EXPECT_EQ(0, std::memcmp(bytes + sizeof(CCounted), "!CxV", 4));
  o->AddRef___();
  o->Release___();  // the last reference deletes it
  for (size_t i = 0; i < sizeof(CCounted); ++i) ASSERT_EQ(0xFE, bytes[i]) << i;
}

// The result is stored before m_bDone, and both are atomic, so a thread that sees m_bDone true
// also sees the final m_bGuarded.
class CProbeThread : public CISThreadBase {
 public:
  int MainThread() override {
    m_bGuarded = CrashReportHasDumpWriter();
    m_bDone = true;
    return 0;
  }
  std::atomic<bool> m_bGuarded{false};
  std::atomic<bool> m_bDone{false};
};

TEST(WindowsBuild, LibraryThreadsRunInTheCrashWrapper) {
  EXPECT_FALSE(CrashReportHasDumpWriter());
  CXPointer<CProbeThread> t(new CProbeThread);
  ASSERT_TRUE(t->StartThread());
  // Polls up to 5000 times with a pause of at least 1 ms, so a thread that never runs fails the
  // next assertion instead of hanging the test.
  for (int i = 0; i < 5000 && !t->m_bDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(t->m_bDone);
  EXPECT_TRUE(t->m_bGuarded);  // the crash-report functions are referenced while it runs
  // m_bDone is set inside MainThread, before the thread has ended; the end itself is awaited
  // through the exit object.
  std::shared_ptr<CISThreadExit> exit = t->GetThreadExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->WaitFor(5000));
}

// Address 0x10 is not readable memory, so following the %S argument faults in the middle of
// formatting. The line must still come out, with the mark and the format string, and exactly one
// assertion must be counted.
TEST(WindowsBuild, AFaultWhileFormattingAWideLineEndsItWithTheExceptionMark) {
  const int mode = CTracer::ms_nLogToStdOut;
  CTracer::ms_nLogToStdOut = 1;  // formatted lines on standard output
  CAssertProbe probe;
  testing::internal::CaptureStdout();
  Tracer(eTracerAlways, L"name %S end\n", reinterpret_cast<const WCHAR*>(uintptr_t(0x10)));
  const std::string out = testing::internal::GetCapturedStdout();
  CTracer::ms_nLogToStdOut = mode;
  // What the fault cut short is gone; the mark stands after the identifier field.
  EXPECT_NE(std::string::npos, out.find(": ###EXCEPTION2###\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[ Format string = L\"name %S end\n\" ]\r\n")) << out;
  EXPECT_EQ(1, probe.Count());
}

// The counterpart of the fault test: the same format with a readable string gives the whole line,
// the argument in angle brackets and the line end as CR LF, with no assertion counted.
TEST(WindowsBuild, AWideLineWithoutFaultHasNoMark) {
  const int mode = CTracer::ms_nLogToStdOut;
  CTracer::ms_nLogToStdOut = 1;
  CAssertProbe probe;
  testing::internal::CaptureStdout();
  Tracer(eTracerAlways, L"name %S end\n", L"ok");
  const std::string out = testing::internal::GetCapturedStdout();
  CTracer::ms_nLogToStdOut = mode;
  EXPECT_NE(std::string::npos, out.find("name <ok> end\r\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("###"));
  EXPECT_EQ(0, probe.Count());
}
}  // namespace

namespace {
TEST(WindowsBuild, AClientConnectionPassesAProxyThatDemandsNtlm) {
  CEchoServer echo;
  CNtlmProxy px(CNtlmProxy::EMode::Ntlm);
  winsh::SspiReset();
  CXProxy proxy(nullptr, nullptr);
  int error = 0;
  const std::string setting = "https=127.0.0.1:" + px.PortText();
  const int s = proxy.Connect("127.0.0.1", echo.PortText().c_str(), error, CLBText(setting.c_str()));
  ASSERT_GE(s, 0);
  // NTLM needs two messages from the client, negotiate and authenticate; three requests fit one
  // without credentials followed by those two.
  EXPECT_EQ(3u, px.Requests().size());
  EXPECT_TRUE(px.AuthenticateSeen());
  // An echoed "ping" proves that the connection carries data both ways after the handshake.
  // MSG_NOSIGNAL turns a closed peer into an error of send instead of a signal, and MSG_WAITALL
  // keeps recv from returning early with part of the four bytes.
  ASSERT_EQ(4, send(s, "ping", 4, MSG_NOSIGNAL));
  char buffer[4] = {};
  ASSERT_EQ(4, recv(s, buffer, 4, MSG_WAITALL));
  EXPECT_EQ(0, std::memcmp(buffer, "ping", 4));
  close(s);
}

TEST(WindowsBuild, TheAutomaticProxyComesFromTheRegistry) {
  win::registryClear();
  const char key[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Four zero bytes as REG_DWORD are the number 0, which switches the proxy off. The empty
  // candidate list below tells a direct connection from one that merely got through a proxy.
  win::registryPut(win::HKEY_CURRENT_USER, key, "ProxyEnable", win::REG_DWORD, {0, 0, 0, 0});
  CEchoServer echo;
  CXProxy proxy(nullptr, nullptr);
  int error = 0;
  const int s = proxy.Connect("127.0.0.1", echo.PortText().c_str(), error, CLBText("AUTO"));
  ASSERT_GE(s, 0);  // disabled: a direct connection
  EXPECT_TRUE(proxy.GetCandidates().empty());
  close(s);
  win::registryClear();
}
}  // namespace

namespace {
// Three lines are traced while the switches go on one after the other: the first with both off,
// the second with the debugger on, the third with both on. Hence two debugger lines, one message
// box, and a box text equal to the second debugger line.
TEST(WindowsBuild, TraceLinesAlsoGoToTheDebuggerAndAMessageBoxWhenSwitchedOn) {
  const int mode = CTracer::ms_nLogToStdOut;
  CTracer::ms_nLogToStdOut = 1;
  winsh::UiRecordsReset();
  testing::internal::CaptureStdout();
  Tracer(eTracerAlways, "quiet %d\n", 1);
  CTracer::ms_bTraceToDebugger = true;
  Tracer(eTracerAlways, "to the debugger %d\n", 2);
  CTracer::ms_bTraceToMessageBox = true;
  Tracer(eTracerAlways, L"to both %S\n", L"sinks");
  // The static switches are put back before the first assertion, because a failing ASSERT leaves
  // the test at once and would keep them on for later tests.
  CTracer::ms_bTraceToDebugger = CTracer::ms_bTraceToMessageBox = false;
  testing::internal::GetCapturedStdout();
  CTracer::ms_nLogToStdOut = mode;
  const std::vector<std::string> debugger = winsh::DebuggerLines();
  ASSERT_EQ(2u, debugger.size());
  EXPECT_NE(std::string::npos, debugger[0].find("to the debugger <2>\r\n"));
  EXPECT_NE(std::string::npos, debugger[1].find("to both <sinks>\r\n"));
  const std::vector<winsh::MessageBoxRecord> boxes = winsh::MessageBoxes();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("Trelvo", boxes[0].caption);
  EXPECT_EQ(debugger[1], boxes[0].text);
}
}  // namespace

namespace {
TEST(WindowsBuild, SocketErrorsAreLoggedWithTheSystemsTextForTheError) {
  CLogSink sink;
  CXTcpPrintError::Print_Socket_Error(nullptr, "connect", ECONNREFUSED, "CTcp::Open", 120);
  // The text comes from strerror, so the test does not depend on the platform's wording; the line
  // number stands before the function name, as in "120:CTcp::Open".
  std::string expected =
      std::string("Function: connect, WSA-Error: ") + strerror(ECONNREFUSED) + " occurred in 120:CTcp::Open\n";
  bool found = false;
  // Other lines may be in the log too, so one exact match at whatever level is enough.
  for (const auto& [level, text] : sink.LogLines()) found = found || text == expected;
  EXPECT_TRUE(found) << expected;
}
}  // namespace

namespace {
TEST(WindowsBuild, EventsAreWin32EventsThatResetOnAWaitAndCloseWithTheirObject) {
  // Counted against the number at the start, so events held elsewhere in the process do not
  // matter.
  const int before = winsh::LiveEvents();
  {
    CXEvent e;
    EXPECT_EQ(before + 1, winsh::LiveEvents());
    EXPECT_FALSE(e.WaitForEvent(0));
    e.SetEvent();
    e.SetEvent();  // a second signal does not stack
    EXPECT_TRUE(e.WaitForEvent(0));
    // The wait before this one used up the signal, so two SetEvent calls let just one wait
    // through.
    EXPECT_FALSE(e.WaitForEvent(0));
  }
  EXPECT_EQ(before, winsh::LiveEvents());
}

TEST(WindowsBuild, EventWaitsAreTimedOnTheLibrarysClockAndEndWhenAnotherThreadSetsTheEvent) {
  CFakeClock clock;
  clock.SetWaitsAdvance(true);
  CXEvent e;
  EXPECT_FALSE(e.WaitForEvent(60000));  // at once: the fake clock moves by the time-out
  EXPECT_EQ(60000u, clock.MonotonicMs());
  // The order of the two threads does not matter: an event set before the wait begins stays
  // signalled until a wait takes it.
  std::thread setter([&e] { e.SetEvent(); });
  EXPECT_TRUE(e.WaitForEvent(IS_INFINITE));
  setter.join();
  // WaitForEvent hands its time-out to the library's clock unchanged, so the fake clock has
  // recorded both waits in order.
  EXPECT_EQ((std::vector<uint32_t>{60000, IS_INFINITE}), clock.Waits());
}

TEST(WindowsBuild, TheServerObjectAndTheSyncClientsConnectionHoldWinsockStartedWhileTheyLive) {
  ASSERT_FALSE(WinsockIsStarted());
  // The call counters run for the whole process, so only their growth is compared.
  const int starts = winsh::WSAStartupCalls();
  const int cleanups = winsh::WSACleanupCalls();
  {
    CXPointer<CTcpConnect> connection = CTcpConnect::GetThreadItem(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(WinsockIsStarted());
    EXPECT_EQ(starts + 1, winsh::WSAStartupCalls());
  }
  EXPECT_FALSE(WinsockIsStarted());
  EXPECT_EQ(cleanups + 1, winsh::WSACleanupCalls());
  // A server object whose client connection finds nobody listening: the library keeps the
  // object, and Winsock with it, until it is finalised.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address makes the system choose a free port. getsockname reads the
  // number, and closing the socket leaves that port with no listener for the open below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &length));
  close(s);
  TrelvoError opened = TVE_OK;
  // The starting values are the opposite of what is expected at the end, so the checks can pass
  // only on values really read from the library.
  bool held = false, heldAfterFinalize = true;
  {
    CQuietTracer quiet;  // quiet while the library runs; checked after
    ASSERT_EQ(TVE_OK, trvAPIInitialize());
    TrelvoServer* server = nullptr;
    {
      // The open's bounded wait for a connection that never comes passes in skipped time.
      CSkippingClock::Scope skipping;
      opened = trvServerOpen(L"127.0.0.1", ntohs(a.sin_port), L"winsock-device", &server);
    }
    held = WinsockIsStarted();
    trvAPIFinalize();
    heldAfterFinalize = WinsockIsStarted();
  }
  EXPECT_EQ(TVE_COMMUNICATION_LOST, opened);
  EXPECT_TRUE(held);
  EXPECT_FALSE(heldAfterFinalize);
  // One start came from the connection and one from the server object; the equal number of
  // cleanups shows that each was balanced.
  EXPECT_EQ(starts + 2, winsh::WSAStartupCalls());
  EXPECT_EQ(cleanups + 2, winsh::WSACleanupCalls());
}
}  // namespace
