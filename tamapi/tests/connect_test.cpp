// Connection, authentication and disconnection against the device-service emulator, scripted mode:
// each test installs the emulator on a test volume, signs it with the test CA and scripts it.
#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/fake_clock.h"
#include "commonlibs_test/log_capture.h"
#include "service_fixture.h"

namespace tamapitest {
namespace {

using nlohmann::json;

// Drives the client's connect and disconnect calls against an emulated service process and checks
// the result codes, the lines the emulator records, the client's log and the events delivered. A
// test installs a program and scripts it, then either starts it itself or leaves that to
// tamapiDeviceConnect; the script is in place before the program runs. The emulator and the event
// thread work beside the test, so their effects are awaited with waitRecorded and waitForCount.
// Where a long wait is under test, FakeClock replaces real time, and a call that would block on it
// runs in a second thread.
class Connect : public ServiceTest {};

// Counts whole-message matches only: each comparison adds 0 or 1, so a message that merely
// contains the text is not counted.
size_t countOf(const commonlibs_test::LogCapture &log, const std::string &message) {
  size_t n = 0;
  for (const std::string &m : log.messages()) n += m == message;
  return n;
}

TEST_F(Connect, AMissingCallbackIsAnInvalidArgument) {
  DeviceServiceRecord r = recordOf(install("service.app"));
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, nullptr, nullptr, 1000), DE_INVALID_ARGUMENT);
  EXPECT_EQ(tamapiDeviceDisconnect(nullptr), DE_INVALID_ARGUMENT);
}

TEST_F(Connect, WithoutALiveServiceATimeoutOfZeroFindsNothingAndStartsNothing) {
  std::string path = install("service.app");
  script();
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  // The empty record shows that no program ran, although a signed one was installed and ready to
  // be started.
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 0), DE_NOT_FOUND);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(listening());
}

TEST_F(Connect, WithALiveServiceATimeoutOfZeroIsBusy) {
  std::string path = install("service.app");
  script();
  start(path);
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  // The same zero timeout gives a different code here than without a service: a listener was
  // found, but no time was left to connect to it.
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 0), DE_RESOURCE_BUSY);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(Connect, ASignedServiceIsStartedWithoutAShellAndConnected) {
  // A name that a shell would take apart: it must reach the program as it is.
  std::string path = install("svc $(touch pwned); x\".app");
  // An empty privileges text leaves the program unsigned, so the folder also holds an entry that
  // must be passed over.
  install("unsigned.app", "");
  script();
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  commonlibs_test::LogCapture log(1);
  ASSERT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_OK);
  EXPECT_EQ(recorded().at(0), "argv --gui-hidden");
  // The anchor that verified the service is named: before it is started and once it answers.
  EXPECT_EQ(countOf(log, "INFO Service " + path + " verified by the anchor \"/O=Tamrik tests/CN=Tamapi test CA\""), 2u)
      << ::testing::PrintToString(log.messages());
  // A shell would have run the touch in its working directory, which could be the test's or the
  // volume, so both places are checked.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(volume_ + "/pwned"));
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
  EXPECT_TRUE(waitRecorded("quit"));
}

TEST_F(Connect, OnlyTheSignedEntryOfTheFolderIsStarted) {
  install("a-unsigned.app", "");
  install("b-no-server.app", R"({"server":false})");
  std::string path = install("c-service.app");
  script();
  // The record deliberately names the unsigned entry. Connecting still succeeds, so the record's
  // path leads to the folder, and the signature and server privilege decide which entry is
  // started.
  DeviceServiceRecord r = recordOf(volume_ + "/a-unsigned.app");
  TamapiConnection *handle = nullptr;
  ASSERT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_OK);
  // One recorded line means one start: neither the unsigned entry nor the one signed with "server"
  // false left an argument line.
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
  (void)path;
}

TEST_F(Connect, ASignedBundleIsStartedThroughItsExecutableAndCheckedAsTheBundle) {
  std::string bundle = volume_ + "/bundle.app";
  std::filesystem::create_directories(bundle + "/bin");
  std::ofstream(bundle + "/bundle.json") << R"({"identifier":"test.service","executable":"bin/service"})";
  install("service", "", bundle + "/bin");
  // Signing comes last, when the descriptor and the program are in place. The program inside has
  // no signature of its own, so the privileges, and the version 1 that tamapiGetHint is refused
  // for, can only come from the bundle.
  ASSERT_TRUE(tampki::signPath(bundle, R"({"server":true,"version":1})", signer_));
  script();
  DeviceServiceRecord r = recordOf(bundle);
  TamapiConnection *handle = nullptr;
  ASSERT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_OK);
  EXPECT_EQ(recorded().at(0), "argv --gui-hidden");
  wchar_t hint[8];
  uint32_t length = 8;
  EXPECT_EQ(tamapiGetHint(handle, hint, &length), DE_UNSUPPORTED_VERSION);  // the bundle's version
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
}

TEST_F(Connect, NoSignedServiceToStartIsNotFound) {
  std::string path = install("unsigned.app", "");
  script();
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_NOT_FOUND);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(Connect, AServiceThatDoesNotAuthenticateIsRefusedAndBothTunnelsClose) {
  std::string path = install("service.app");
  // The service answers normally but its greeting denies authentication, so the refusal comes
  // after both tunnels are open and both have to be closed again.
  script({{"greeting", {{"authenticated", false}}}});
  start(path);
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_ACCESS_DENIED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(waitRecorded("closed command"));
  EXPECT_TRUE(waitRecorded("closed event"));
}

TEST_F(Connect, AnEventTunnelHalfASecondLateIsStillAccepted) {
  // The tries for the event tunnel wait 100 ms each, so a delay of 500 ms is survived only if the
  // client keeps trying over several of them.
  TamapiConnection *handle = connected({{"eventDelay", 500}});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
}

TEST_F(Connect, AnEventTunnelThatNeverComesMovesTheSweepOnUntilTheTimeout) {
  std::string path = install("service.app");
  script({{"eventNever", true}});
  start(path);
  commonlibs_test::LogCapture log(1);
  commonlibs_test::FakeClock clock;
  // The elapsed time is read from the fake clock, which this test never advances itself. With
  // sleeps of 100 ms, a timeout of 2500 ms corresponds to 25 of them.
  uint64_t begin = clock.time();
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 2500), DE_RESOURCE_BUSY);
  EXPECT_GE(clock.time() - begin, 2500u);
  EXPECT_GE(countOf(log, "INFO Failed to create event tunnel for slot 0"), 1u);
  // The full lines, unlike the bare messages counted above, also carry the name of the logging
  // function, which is checked here.
  for (const std::string &line : log.lines())
    if (line.find("Failed to create event tunnel") != std::string::npos) {
      EXPECT_NE(line.find(":serverConnect"), std::string::npos) << line;
    }
  // Each try of the event tunnel waited 100 ms.
  for (uint32_t sleep : clock.sleeps()) EXPECT_EQ(sleep, 100u);
}

TEST_F(Connect, APeerThatIsNotSignedIsAnError) {
  script();
  start(FAKE_SERVICE);  // the emulator as built: no signature
  // The record names a properly signed program while an unsigned one is listening. The error shows
  // that the process at the other end is checked, not just the path in the record.
  DeviceServiceRecord r = recordOf(install("service.app"));
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_ERROR);
  EXPECT_TRUE(waitRecorded("closed command"));
}

TEST_F(Connect, APeerSignedWithoutTheServerPrivilegeIsAnError) {
  // The signature itself is valid here; only the "server" privilege is withheld, which isolates
  // that check from the one for a missing signature.
  std::string path = install("service.app", R"({"server":false,"version":3})");
  script();
  start(path);
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_ERROR);
}

TEST_F(Connect, TunnelsOfTwoProcessesAreRefused) {
  std::string path = install("service.app");
  // Both tunnels get opened, but the event tunnel is served by another process than the command
  // tunnel, and the client must not join the two into one connection.
  script({{"eventByOtherPid", true}});
  start(path);
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_DISCONNECTED);
  EXPECT_TRUE(waitRecorded("closed event"));
}

TEST_F(Connect, AServiceClosingBeforeItsGreetingIsDisconnected) {
  std::string path = install("service.app");
  script({{"closeBeforeGreeting", true}});
  start(path);
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_DISCONNECTED);
}

TEST_F(Connect, AGreetingThatNeverComesEndsTheConnectionAfterABoundedWait) {
  std::string path = install("service.app");
  script({{"noGreeting", true}});
  start(path);
  commonlibs_test::FakeClock clock;  // still until the test moves it
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  // -1 marks a call that has not returned yet. The value is atomic because the connecting thread
  // writes it while this one polls it.
  std::atomic<DeviceError> result{-1};
  std::thread connecting([&] { result = tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000); });
  // Waiting for the accepted tunnel first makes sure the call has got past finding the service
  // before the clock is moved.
  EXPECT_TRUE(waitRecorded("accepted"));
  EXPECT_EQ(result.load(), -1);
  // advanceUntil gives the time it had to move the clock. At least 5000 is more than the 3000
  // passed to the call, so the wait for the greeting has a bound of its own.
  EXPECT_GE(advanceUntil(clock, [&] { return result.load() != -1; }), 5000u);
  // The thread writes to locals of this test through references, so it must end before they are
  // read for the last time and go out of scope.
  connecting.join();
  EXPECT_EQ(result.load(), DE_DISCONNECTED);
  EXPECT_TRUE(waitRecorded("closed command"));
  EXPECT_TRUE(waitRecorded("closed event"));
}

TEST_F(Connect, TheServiceOfAHigherSlotIsFound) {
  std::string path = install("service.app");
  // The slot is given both to the script and to start, so that they agree. Slots are written in
  // hexadecimal in tunnel names, so 11 appears there as B.
  script({{"slot", 11}});
  start(path, 11);
  DeviceServiceRecord r = recordOf(path);
  TamapiConnection *handle = nullptr;
  ASSERT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 3000), DE_OK);
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
}

TEST_F(Connect, DisconnectingEndsWithTheServicesQuitEventWithoutCancelling) {
  TamapiConnection *handle = connected();
  ASSERT_NE(handle, nullptr);
  // The capture begins after connecting, so that the search for "cancelling" below covers the
  // disconnection only.
  commonlibs_test::LogCapture log(3);
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
  EXPECT_TRUE(wasRecorded("request {\"action\":\"quit\"}"));
  EXPECT_TRUE(waitRecorded("quit"));
  ASSERT_TRUE(events_.waitForCount(1));
  EXPECT_EQ(events_.entries().back().code, DEV_QUIT);
  // Without this message the reads ended because the service sent its quit event, not because the
  // client gave up waiting.
  for (const std::string &m : log.messages()) EXPECT_EQ(m.find("cancelling"), std::string::npos) << m;
}

TEST_F(Connect, DisconnectingFromASilentServiceCancelsTheReadsAfterTheWait) {
  TamapiConnection *handle = connected({{"silent", true}});
  ASSERT_NE(handle, nullptr);
  // The clock is replaced only once the connection stands, so connecting itself does not depend on
  // the test moving the time.
  commonlibs_test::FakeClock clock;  // still: the waits end only as the test moves it
  std::mutex lock;
  bool done = false;
  DeviceError result = DE_ERROR;
  std::thread disconnecting([&] {
    DeviceError r = tamapiDeviceDisconnect(handle);
    std::lock_guard<std::mutex> hold(lock);
    // The result is stored before the flag under the same lock, so whoever sees done set also
    // finds the final result.
    result = r;
    done = true;
  });
  EXPECT_TRUE(waitRecorded("request {\"action\":\"quit\"}"));
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_FALSE(done);  // the clock has not moved: the wait for the event thread cannot be over
  }
  // The event tunnel must still be open at this point; a client that cancelled its reads at once
  // would already have closed it.
  EXPECT_FALSE(wasRecorded("closed event"));
  // The reads are cancelled only once the wait for the event thread is over.
  EXPECT_GE(advanceUntil(clock,
                         [&] {
                           std::lock_guard<std::mutex> hold(lock);
                           return done;
                         }),
            1500u);
  disconnecting.join();
  // A service that never answers the quit request is not an error for the caller: the connection
  // is taken down and the result is still DE_OK.
  EXPECT_EQ(result, DE_OK);
  EXPECT_TRUE(waitRecorded("closed command"));
  EXPECT_TRUE(waitRecorded("closed event"));
}

TEST_F(Connect, EventsReachTheCallbackOnTheEventThreadAndUnknownOnesAreLogged) {
  // The scripted events can arrive as soon as the connection is made, so the capture has to exist
  // before connected is called.
  commonlibs_test::LogCapture log(1);
  TamapiConnection *handle = connected({{"events", json::array({
                                                       {{"event", "DEV_NOT_A_THING"}},
                                                       {{"event", "DEV_LOCKED"}, {"parameters", {{"flags", 2}}}},
                                                       {{"event", "DEV_ERROR"}, {"parameters", 11}},
                                                   })}});
  ASSERT_NE(handle, nullptr);
  // Three events are sent but two are awaited, since the unknown one is logged and never reaches
  // the callback. DEV_LOCKED is therefore the first entry.
  ASSERT_TRUE(events_.waitForCount(2));
  std::vector<EventLog::Entry> seen = events_.entries();
  EXPECT_EQ(seen[0].code, DEV_LOCKED);
  // The flags arrive as a 32-bit number, low byte first, while the number of DEV_ERROR below is
  // carried as a plain value without bytes.
  EXPECT_EQ(seen[0].bytes, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[1].code, DEV_ERROR);
  EXPECT_EQ(seen[1].value, 11);
  EXPECT_EQ(countOf(log, "INFO DEV_NOT_A_THING: unknown event"), 1u);
  for (const std::string &line : log.lines())
    if (line.find("unknown event") != std::string::npos) {
      EXPECT_NE(line.find(":onEvent"), std::string::npos);
    }
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
}

// This test only turns JSON into binary. The converter is here because registration refuses a
// mapper that has just some of its functions.
JSONValue *customToJson(void *, const void *, int32_t) { return jsonNumberCreate(1); }
// Doubling the number proves that this converter ran: n = 21 becomes 42. The buffer comes from
// malloc, so customFree has to release it with free.
void *customToBinary(void *, const JSONValue *parameters, int32_t *size) {
  *size = 4;
  auto *datum = static_cast<uint32_t *>(malloc(4));
  *datum = uint32_t(jsonNumberDef(jsonObjectGet(parameters, L"n"), 0)) * 2;
  return datum;
}
void customFree(void *, void *data) { free(data); }

TEST_F(Connect, AMapperRegisteredOnALiveConnectionConvertsTheEventsThatFollow) {
  // The event log is told the datum size for code 42, which must match the 4 bytes customToBinary
  // produces.
  events_.sizes[42] = 4;
  TamapiConnection *handle =
      connected({{"eventsOn", {{"MayWrite", json::array({{{"event", "APP_CUSTOM"}, {"parameters", {{"n", 21}}}}})}}}});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(tamapiEventMappersGet(nullptr), nullptr);
  // The custom event is scripted to follow the MayWrite request, so registering before
  // tamapiMayWrite guarantees that the mapper is known when the event arrives.
  ASSERT_EQ(tamapiEventMapperRegister(tamapiEventMappersGet(handle), L"APP_CUSTOM", 42, customToJson, customToBinary,
                                      customFree),
            1);
  EXPECT_EQ(tamapiMayWrite(handle), DE_OK);
  ASSERT_TRUE(events_.waitForCount(1));
  EXPECT_EQ(events_.entries()[0].code, 42);
  // The byte 42 is 21 doubled by the converter; that it equals the event code is a coincidence.
  EXPECT_EQ(events_.entries()[0].bytes, (std::vector<uint8_t>{42, 0, 0, 0}));
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
}

TEST_F(Connect, AfterTheQuitEventTheThreadEndsAndTheTunnelsAreClosed) {
  TamapiConnection *handle = connected({{"events", json::array({{{"event", "DEV_QUIT"}}})}});
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(events_.waitForCount(1));
  // Both tunnels close although nothing has called tamapiDeviceDisconnect yet: the quit event
  // alone ends the connection.
  EXPECT_TRUE(waitRecorded("closed command"));
  EXPECT_TRUE(waitRecorded("closed event"));
  wchar_t serial[8];
  uint32_t length = 8;
  EXPECT_EQ(tamapiGetSerial(handle, serial, &length), DE_INVALID_ARGUMENT);  // no command tunnel left
  // The handle outlives its tunnels and still has to be given back, which succeeds even with
  // nothing left to close.
  EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
}

}  // namespace
}  // namespace tamapitest
