/*
 * Runs a device session against a scripted driver, a fake device list and a fake change source,
 * then compares the events, log lines and driver call counts that result. A case sets up control_
 * and devices_, calls start(), waits for events and often ends with stop(). The session works on
 * its own thread, so results that may come late are polled with eventually() or waitFor() before
 * they are checked. When the device list changes under a running monitor, the list and the
 * driver's answers are set first and changes_.notify() follows, because the monitor looks at them
 * when it is notified. MonitorTest drives the monitor alone and reads the wake reason where a
 * device thread would.
 */
#include "commonlibs_test/build_paths.h"
#include "session.h"
#include "session_fixture.h"

#include "device_changes.h"
#include "fake_sysfs.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Typed as intptr_t to compare directly with the data recorded beside an event.
constexpr intptr_t kInitializeFailed = DE_INITIALIZE_FAILED;

TEST_F(SessionTest, DeviceBecomesReadyAndLocked) {
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_EQ(events_.entries()[0].data, 0);
  EXPECT_EQ(status(), DS_LOCKED);
  EXPECT_EQ(control_->initializeTimeout.load(), 30000u);
  EXPECT_STREQ(deviceGetPublicInfo(session_)->serial, L"A");
  EXPECT_TRUE(deviceGetPublicInfo(session_)->isPublic);
  EXPECT_STREQ(deviceGetProtectedInfo(session_)->path, L"/media/store-A");
  EXPECT_NE(deviceVTableGet(session_), nullptr);
  stop();
  // Stopping finalises the driver once and raises no event of its own: the list still holds the
  // two events from the start.
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
  EXPECT_EQ(control_->finalizeTimeout.load(), 30000u);
  EXPECT_EQ(events_.events().size(), 2u);
  EXPECT_TRUE(log_.has("Device prepared and initialized"));
  EXPECT_TRUE(log_.has("Locating driver for 1111:0001..."));
  EXPECT_TRUE(log_.has("Waking up device thread: WR_QUIT"));
}

TEST_F(SessionTest, LoadIsRetriedUntilATableComes) {
  // Three null answers make four Load calls with a sleep of 1000 after each failure. The log
  // counts down from 29, so the first call is already taken off a budget of 30.
  control_->loadNulls = 3;
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events()[1], DEV_READY);
  EXPECT_TRUE(
      log_.inOrder({"Failed to load driver; trying 29 times more", "Failed to load driver; trying 28 times more",
                    "Failed to load driver; trying 27 times more", "Driver loaded"}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_TRACE, "Driver loaded"));
  EXPECT_EQ(countOf(clock_.sleeps(), 1000), 3);
  EXPECT_EQ(control_->loadCalls.load(), 4);
}

TEST_F(SessionTest, ThirtyFailedLoadsWithTheDeviceStillThereStartANewCycle) {
  control_->loadNulls = 1000000;
  plugDevice(L"A");
  start();
  // A cycle gives up after 30 loads, so a 31st call can only come from a new cycle.
  ASSERT_TRUE(eventually([&] { return control_->loadCalls.load() > 30; }));
  stop();
  EXPECT_TRUE(log_.inOrder({"Device driver claimed that device was present, but failed to load",
                            "No devices found; retrying...", "Locating driver for 1111:0001..."}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Device driver claimed that device was present, but failed to load"));
  // While the device is still listed, running out of loads is not reported to the application as
  // an error.
  for (const auto &e : events_.entries()) EXPECT_NE(e.event, DEV_ERROR);
}

TEST_F(SessionTest, ThirtyFailedLoadsWithTheDeviceGoneEndTheThread) {
  control_->loadNulls = 1000000;
  plugDevice(L"A");
  // Runs inside Load, before its null is returned. The device is therefore already gone when the
  // session checks for it after the 30th failure, and the thread ends with an error instead of
  // starting again.
  control_->onLoad = [&](int calls) {
    if (calls == 30) devices_.removeSerial(L"A");
  };
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_ERROR}));
  EXPECT_EQ(events_.entries()[1].data, kInitializeFailed);
  EXPECT_TRUE(log_.inOrder(
      {"Device driver claimed that device was present, but failed to load", "Failed to load driver: DE_NOT_FOUND"}));
  EXPECT_EQ(control_->loadCalls.load(), 30);
  stop();
}

TEST_F(SessionTest, DeviceWithOnlyAPublicVolumeIsAnError) {
  // Only the public volume is listed. The session looks for the protected one again after each of
  // 20 sleeps of 50, then gives up without having called Load.
  devices_.add(fakeVolume(0x1111, 1, L"A", L"/media/cd-A", true, L"cd-A"));
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_ERROR}));
  EXPECT_EQ(events_.entries()[1].data, kInitializeFailed);
  EXPECT_EQ(countOf(clock_.sleeps(), 50), 20);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Failed to update device cache: DE_NOT_FOUND"));
  EXPECT_TRUE(log_.has("Currently selected device has 1 entries"));
  EXPECT_EQ(control_->loadCalls.load(), 0);
}

TEST_F(SessionTest, FailedInitialisationFinalisesAndClearsTheTable) {
  control_->initializeResult = DE_ERROR;
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_ERROR}));
  EXPECT_EQ(events_.entries()[1].data, kInitializeFailed);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Failed to initialise device: DE_ERROR"));
  // The finalise is polled because DEV_ERROR alone does not show that the clean-up has run.
  ASSERT_TRUE(eventually([&] { return control_->finalizeCalls.load() == 1; }));
  EXPECT_EQ(control_->finalizeTimeout.load(), 30000u);
  // The test driver frees its table in finalize, so a pointer left in the session would dangle.
  ASSERT_TRUE(eventually([&] { return deviceVTableGet(session_) == nullptr; }));
}

TEST_F(SessionTest, UnplugAndReplug) {
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  ASSERT_TRUE(monitorWatching(0));
  // Remembers how many subscriptions there have been, so that monitorWatching(before) further down
  // waits for the next monitor and is not satisfied by the one running now.
  size_t before = changes_.subscriptions();
  devices_.removeSerial(L"A");
  // A removal counts only if the volume has left the list and the driver no longer reaches the
  // device, so both are arranged before the notification.
  control_->presentResult = DE_NOT_FOUND;
  changes_.notify();
  ASSERT_TRUE(events_.waitFor(3));
  EXPECT_EQ(events_.events()[2], DEV_DISCONNECTED);
  ASSERT_TRUE(eventually([&] { return status() == DS_ABSENT; }));
  // The replug has to wait for the new monitor, which looks for arrivals; the one that saw the
  // removal has ended.
  ASSERT_TRUE(monitorWatching(before));
  control_->presentResult = DE_OK;
  plugDevice(L"A");
  changes_.notify();
  ASSERT_TRUE(events_.waitFor(5));
  EXPECT_EQ(events_.events(),
            (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY, DEV_DISCONNECTED, DEV_CONNECTED, DEV_READY}));
  // Only the table of the unplugged device has been finalised; the second one is still in use.
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
}

TEST_F(SessionTest, ChangeForAnotherDeviceLeavesTheDeviceInUse) {
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  ASSERT_TRUE(monitorWatching(0));
  // Each look at the device list calls the driver's Prepare, so a rise in this counter shows that
  // the monitor has dealt with the notification. Without it, the check that nothing happened could
  // pass too early.
  int prepared = control_->prepareCalls.load();
  plugDevice(L"B");
  changes_.notify();
  ASSERT_TRUE(eventually([&] { return control_->prepareCalls.load() > prepared; }));
  control_->presentResult = DE_NOT_FOUND;  // not consulted while the device is listed
  prepared = control_->prepareCalls.load();
  changes_.notify();
  ASSERT_TRUE(eventually([&] { return control_->prepareCalls.load() > prepared; }));
  // The same monitor is still subscribed, and no event has followed the two from the start.
  EXPECT_EQ(changes_.active(), 1u);
  EXPECT_EQ(events_.events().size(), 2u);
}

TEST_F(SessionTest, SelectionWaitsForItsOwnSerial) {
  // Vendor and product are zero and the paths empty, so the serial is what tells B from A here.
  DeviceInfo selection = fakeVolume(0, 0, L"B", L"", true, L"");
  start(&selection);
  ASSERT_TRUE(monitorWatching(0));
  int prepared = control_->prepareCalls.load();
  plugDevice(L"A");
  changes_.notify();
  ASSERT_TRUE(eventually([&] { return control_->prepareCalls.load() > prepared; }));
  // A was seen and passed over: the monitor is still waiting and the application has heard
  // nothing.
  EXPECT_EQ(changes_.active(), 1u);
  EXPECT_TRUE(events_.events().empty());
  plugDevice(L"B");
  changes_.notify();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_STREQ(deviceGetPublicInfo(session_)->serial, L"B");
}

TEST_F(SessionTest, StopWhileWaitingForADevice) {
  start();
  ASSERT_TRUE(monitorWatching(0));
  stop();
  // A stop during the wait is logged as a cancellation at INFO level and raises no event, not even
  // DEV_ERROR.
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Did not receive device connected event; the operation was cancelled"));
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(changes_.active(), 0u);
}

TEST_F(SessionTest, StopCancelsALoadThatWatchesTheCancelEvent) {
  control_->loadMode = kLoadCancelAware;
  plugDevice(L"A");
  start();
  // loadEntered rises just before Load blocks, so the stop is sure to arrive while a load is under
  // way.
  ASSERT_TRUE(eventually([&] { return control_->loadEntered.load() == 1; }));
  stop();
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_TRACE, "Driver loading cancelled"));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED}));
}

TEST_F(SessionTest, StopEndsALoadThatIgnoresTheCancelEvent) {
  control_->loadMode = kLoadIgnoreCancel;
  plugDevice(L"A");
  start();
  ASSERT_TRUE(eventually([&] { return control_->loadEntered.load() == 1; }));
  stop();
  // The table that came back after the stop was finalised as the session's own.
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
  EXPECT_EQ(control_->finalizeForeign.load(), 0);
  // Although Load handed out a table, DEV_READY is not raised once a stop is pending.
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED}));
}

TEST_F(SessionTest, CallbackMayCallExportsOfItsSession) {
  std::atomic<int> done{0};
  // Taken before the start, as a baseline for the one logout that preparing the device makes.
  int logouts = control_->logoutCalls.load();
  events_.onEvent = [&](DeviceSession *device, DeviceEvent event) {
    if (event != DEV_READY) return;
    DeviceStatus s;
    EXPECT_EQ(deviceGetStatus(device, &s), DE_OK);
    EXPECT_EQ(s, DS_LOCKED);
    EXPECT_EQ(deviceLogout(device, 0), DE_OK);
    // Set last, so it stays 0 if the callback did not run or did not get through its calls.
    done = 1;
  };
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(done.load(), 1);
  // The device was locked as it was prepared; a log out of a locked device calls no slot.
  EXPECT_EQ(control_->logoutCalls.load(), logouts + 1);
}

TEST_F(SessionTest, ResetAndReinsertNeedATable) {
  start();
  ASSERT_TRUE(monitorWatching(0));
  // Without a driver table there is nothing to reset: the call is refused and the waiting thread
  // is not woken.
  EXPECT_EQ(deviceReset(session_), DE_INVALID_ARGUMENT);
  deviceReinsert(session_);
  EXPECT_FALSE(log_.has("Waking up device thread: WR_RESET"));
  EXPECT_FALSE(log_.has("Waking up device thread: WR_REINSERT"));
  // The connect monitor is undisturbed by both calls.
  EXPECT_EQ(changes_.active(), 1u);
}

TEST_F(SessionTest, ResetWakesTheDeviceThread) {
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  // Refused by the callback: the device stays as it is.
  EXPECT_EQ(deviceReset(session_), DE_OK);
  // The wait names the data as well as the event, because a DEV_RESETTING with null data is also
  // raised, as the question that the callback answers.
  ASSERT_TRUE(events_.waitFor(DEV_RESETTING, 0x00030005));
  EXPECT_TRUE(log_.has("Waking up device thread: WR_RESET"));
  EXPECT_EQ(control_->finalizeCalls.load(), 0);
  EXPECT_EQ(status(), DS_LOCKED);
  // Accepted and done: the device is taken up again at once, without a device change.
  events_.answer = [](DeviceEvent event, void *data) { return event == DEV_RESETTING && !data ? 1 : 0; };
  // The callback now answers 1, but only to a DEV_RESETTING with null data, which is how it
  // accepts the reset.
  EXPECT_EQ(deviceReset(session_), DE_OK);
  ASSERT_TRUE(eventually([&] {
    std::vector<DeviceEvent> seen = events_.events();
    // The first DEV_READY came from the start, so the second one marks the end of the reset.
    return std::count(seen.begin(), seen.end(), DEV_READY) == 2;
  }));
  std::vector<DeviceEvent> all = events_.events();
  // Only the last three events are compared, since the refused reset has left its own
  // DEV_RESETTING entries before them.
  EXPECT_EQ(std::vector<DeviceEvent>(all.end() - 3, all.end()),
            (std::vector<DeviceEvent>{DEV_RESETTING, DEV_CONNECTED, DEV_READY}));
  // One finalise and one driver reset for two requests: the refused one reached neither.
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
  EXPECT_EQ(control_->resetCalls.load(), 1);
}

TEST_F(SessionTest, DeviceTakenByAnotherUserIsNotUsed) {
  auto other = std::make_unique<MutexHolder>(MUTEX_HOLDER, "A");
  // Waiting for this answer ensures that the mutex is taken before the session tries for it.
  ASSERT_EQ(other->answer(), "held\n");
  plugDevice(L"A");
  start();
  ASSERT_TRUE(eventually([&] { return log_.has("Device A taken"); }));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Device A taken"));
  // No busy loop: the thread waits for the next device change.
  ASSERT_TRUE(monitorWatching(0));
  EXPECT_EQ(log_.count("Device A taken"), 1);
  // Releasing the mutex does not wake the session by itself; the notification after it makes the
  // thread look again.
  other.reset();
  changes_.notify();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
}

TEST_F(SessionTest, NullArguments) {
  // A null session is logged as a failed assertion and the call returns, where the functions with
  // a result give DE_INVALID_ARGUMENT.
  deviceStopSession(nullptr);
  EXPECT_TRUE(log_.has("Assertion 'device' failed"));
  DeviceStatus s;
  EXPECT_EQ(deviceGetStatus(nullptr, &s), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceReset(nullptr), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceLogout(nullptr, 0), DE_INVALID_ARGUMENT);
  deviceReinsert(nullptr);
}

}  // namespace

namespace {

// The monitor on its own, over a session record that no device thread runs.
class MonitorTest : public SessionTest {
 protected:
  // The monitor needs a lock and a wake event in the record; here the fixture creates them, as no
  // session start does it.
  void SetUp() override {
    SessionTest::SetUp();
    record_.mutex = lmutexCreate();
    record_.wakeEvent = eventCreate(0);
  }
  // The monitor is stopped first because its thread uses the event, the mutex and the table freed
  // after it. Cases that never call useDevice() leave the table null, which free accepts.
  void TearDown() override {
    deviceConnectionMonitorStop(&record_);
    eventFree(record_.wakeEvent);
    lmutexFree(record_.mutex);
    std::free(record_.table);
    SessionTest::TearDown();
  }

  // Notifies one change and waits until the monitor has applied its rules to it.
  void change() {
    int prepared = control_->prepareCalls.load();
    changes_.notify();
    // A monitor that wakes the thread also ends, so having no active subscription counts as done
    // too.
    ASSERT_TRUE(eventually([&] { return control_->prepareCalls.load() > prepared || changes_.active() == 0; }));
  }
  // Polls without waiting. -1 means not signalled, which differs from 0, a signal without a
  // reason. The exchange clears the reason, so a later call sees only a new one.
  WakeUpReason woken() {
    if (!eventWait(record_.wakeEvent, 0)) return -1;
    return record_.wakeReason.exchange(0);
  }
  // Makes the record look like a session in use: the public volume that the monitor searches for,
  // and a table in which only DevicePresent is filled.
  void useDevice(const wchar_t *serial) {
    record_.pub = fakeVolume(0x1111, 1, serial, L"/media/cd", true, (std::wstring(L"cd-") + serial).c_str());
    record_.table = static_cast<DeviceVTable *>(std::calloc(1, sizeof(DeviceVTable)));
    record_.table->DevicePresent = [](DeviceSession *) { return g_present.load(); };
  }

  // Static because the lambda stored in the table is a plain function pointer and cannot capture
  // the fixture. It outlives a case, so a case that changes it sets it back to DE_OK.
  static inline std::atomic<DeviceError> g_present{DE_OK};
  DeviceSession record_;
};

TEST_F(MonitorTest, ConnectModeWakesOnce) {
  // The second argument picks the mode: 1 waits for a device to arrive, 0 for the one in the
  // record to go.
  ASSERT_TRUE(deviceConnectionMonitorStart(&record_, 1));
  ASSERT_TRUE(monitorWatching(0));
  change();
  EXPECT_EQ(woken(), -1);  // nothing listed yet
  plugDevice(L"A");
  changes_.notify();
  // After waking the thread the monitor unsubscribes by itself, so the next notification has no
  // listener and adds no second wake.
  ASSERT_TRUE(eventually([&] { return changes_.active() == 0; }));
  EXPECT_EQ(woken(), WR_CONNECT);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_TRACE, "Waking up device thread: WR_CONNECT"));
  changes_.notify();
  EXPECT_EQ(woken(), -1);
  EXPECT_EQ(log_.count("Waking up device thread: WR_CONNECT"), 1);
}

TEST_F(MonitorTest, DisconnectModeNeedsTheVolumeGoneAndTheDeviceSilent) {
  plugDevice(L"A");
  useDevice(L"A");
  g_present = DE_NOT_FOUND;
  ASSERT_TRUE(deviceConnectionMonitorStart(&record_, 0));
  ASSERT_TRUE(monitorWatching(0));
  change();  // still listed
  EXPECT_EQ(woken(), -1);
  // The two conditions are met one at a time: listed but silent, then unlisted but reachable.
  // Neither wakes the thread; only unlisted and silent together do.
  devices_.removeSerial(L"A");
  g_present = DE_OK;
  change();  // gone from the list, but the driver still reaches it
  EXPECT_EQ(woken(), -1);
  g_present = DE_NOT_FOUND;
  changes_.notify();
  ASSERT_TRUE(eventually([&] { return changes_.active() == 0; }));
  EXPECT_EQ(woken(), WR_DISCONNECT);
  g_present = DE_OK;
}

TEST_F(MonitorTest, FailedRegistrationWakesWithNoReason) {
  changes_.failSubscriptions(true);
  // A reason left over from before, so that reading 0 below proves that the failure path replaced
  // it.
  record_.wakeReason = WR_CONNECT;
  ASSERT_TRUE(deviceConnectionMonitorStart(&record_, 1));
  ASSERT_TRUE(eventually([&] { return log_.has("Waking up device thread: (WakeUpReason)0"); }));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_TRACE, "Waking up device thread: (WakeUpReason)0"));
  // The line is traced just before the reason is set and the thread signalled.
  WakeUpReason reason = -1;
  ASSERT_TRUE(eventually([&] { return (reason = woken()) != -1; }));
  EXPECT_EQ(reason, 0);
}

TEST_F(MonitorTest, StartingAgainReplacesTheRunningMonitor) {
  ASSERT_TRUE(deviceConnectionMonitorStart(&record_, 1));
  ASSERT_TRUE(monitorWatching(0));
  ASSERT_TRUE(deviceConnectionMonitorStart(&record_, 1));
  // Waits for a second subscription, as the first start already accounts for one. A single active
  // subscription then shows that the old monitor ended.
  ASSERT_TRUE(monitorWatching(1));
  EXPECT_EQ(changes_.active(), 1u);
  deviceConnectionMonitorStop(&record_);
  EXPECT_EQ(changes_.active(), 0u);
}

TEST_F(MonitorTest, QuitIsNeverOverwritten) {
  // The stop request comes first, and the two later wakes must leave its reason in place, or the
  // device thread would miss the stop.
  deviceWake(&record_, WR_QUIT);
  deviceWake(&record_, WR_CONNECT);
  deviceWake(&record_, WR_DISCONNECT);
  EXPECT_EQ(woken(), WR_QUIT);
}

TEST_F(SessionTest, StopWinsOverALaterWakeReason) {
  // The callback of DEV_READY still runs when the stop has been requested, and asks for a reset:
  // the pending stop stays the wake reason.
  std::atomic<DeviceError> reset{DE_ERROR};
  std::atomic<WakeUpReason> after{0};
  events_.onEvent = [&](DeviceSession *device, DeviceEvent event) {
    if (event != DEV_READY) return;
    while (device->wakeReason.load() != WR_QUIT) std::this_thread::yield();
    reset = deviceReset(device);
    after = device->wakeReason.load();
  };
  plugDevice(L"A");
  start();
  // Stopping only after the driver has been initialised lets DEV_READY still be raised; its
  // callback then spins until the stop is recorded.
  ASSERT_TRUE(eventually([&] { return control_->initializeCalls.load() == 1; }));
  stop();
  // The request is accepted even though its reason gives way to the pending stop.
  EXPECT_EQ(reset.load(), DE_OK);
  EXPECT_EQ(after.load(), WR_QUIT);
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
}

#ifndef CORE_WINDOWS
// Kernel uevents from a test socket in place of netlink.
TEST_F(SessionTest, UeventWakesAConnectModeMonitor) {
  int fds[2];
  // Datagram sockets keep message boundaries, so one send arrives as one uevent, as it would from
  // netlink.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  struct Source {
    int fd;
    static void *subscribe(void *context, Event *changed) {
      // Each subscription gets its own descriptor through dup, so fds[0] stays open for the
      // monitors that follow.
      auto *b = new platform_linux::ChangeBroadcaster(dup(static_cast<Source *>(context)->fd), -1, nullptr);
      b->subscribe([changed] { eventSignal(changed); });
      return b;
    }
    static void unsubscribe(void *, void *subscription) {
      delete static_cast<platform_linux::ChangeBroadcaster *>(subscription);
    }
  } source{fds[0]};
  DeviceChangeSource uevents{&Source::subscribe, &Source::unsubscribe, &source};
  deviceSetChangeSource(&uevents);
  start();
  plugDevice(L"A");
  const char message[] = "add@/devices/pci0000:00/usb1/1-1/block/sdb\0ACTION=add\0SUBSYSTEM=block";
  // Sent until the monitor has subscribed and seen one.
  ASSERT_TRUE(eventually([&] {
    // The length leaves out the literal's final NUL but keeps the ones inside, which separate the
    // uevent's fields. MSG_DONTWAIT keeps a full queue from blocking the test.
    send(fds[1], message, sizeof message - 1, MSG_DONTWAIT);
    return !events_.events().empty();
  }));
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  stop();
  // Unset only after the stop, when no monitor uses it, and before the local source and its
  // sockets go away.
  deviceSetChangeSource(nullptr);
  close(fds[0]);
  close(fds[1]);
}
#endif

}  // namespace

namespace {

TEST_F(SessionTest, StaleRequestDoesNotEndTheWaitForADevice) {
  start();
  ASSERT_TRUE(monitorWatching(0));
  // A reset request with no device present. It wakes the thread, which must go back to waiting and
  // not take the wake for a cancellation.
  deviceWake(session_, WR_RESET);
  plugDevice(L"A");
  changes_.notify();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_FALSE(log_.has("Did not receive device connected event; the operation was cancelled"));
}

}  // namespace

namespace {

#ifndef CORE_WINDOWS
// The system's provider and change source over a fake sysfs tree (polled, as any other root is).
TEST_F(SessionTest, DeviceArrivingInTheSystemTreeIsTakenUp) {
  FakeSysfs fs;
  // Set before the provider is made and the session starts, so that both provider and change
  // source see the fake tree.
  setenv("TAMRIK_SYSFS_ROOT", fs.root().c_str(), 1);
  SystemDeviceProvider provider = linuxSystemDeviceProvider();
  deviceSetSystemDeviceProvider(&provider);
  // Static for the lambda without captures; zeroed for each run of the case in a process.
  static std::atomic<int> subscribed{0};
  subscribed = 0;
  DeviceChangeSource counting{[](void *, Event *changed) -> void * {
                                DeviceChangeSource system = linuxDeviceChangeSource();
                                void *subscription = system.subscribe(system.context, changed);
                                // Counted after the system source has subscribed, so the tree is
                                // filled only when a watcher is in place and the device counts as
                                // an arrival.
                                ++subscribed;
                                return subscription;
                              },
                              [](void *, void *subscription) {
                                DeviceChangeSource system = linuxDeviceChangeSource();
                                system.unsubscribe(system.context, subscription);
                              },
                              nullptr};
  deviceSetChangeSource(&counting);
  // The driver manages a single vendor at a time; it has to match the device added below.
  control_->manageVid = 0x1A2B;

  start();
  ASSERT_TRUE(eventually([&] { return subscribed.load() > 0; }));
  fs.addUsbDevice("1-1", 0x1a2b, 0x0020, "SER1");
  fs.addUnit("1-1", 0, "sr1", 5, "11:1");
  fs.addUnit("1-1", 1, "sdb", 0, "8:16");
  fs.mount("11:1", "/media/user/CD");
  fs.mount("8:16", "/media/user/STORE");
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_STREQ(deviceGetPublicInfo(session_)->path, L"/media/user/CD");
  EXPECT_STREQ(deviceGetProtectedInfo(session_)->path, L"/media/user/STORE");
  // Vendor and product as four upper-case hex digits each: 0x1a2b and 0x0020 give 1A2B0020.
  EXPECT_STREQ(deviceGetPublicInfo(session_)->hardwareId, L"1A2B0020");
  stop();
  // The environment belongs to the whole process, so later cases would otherwise inherit the fake
  // root.
  unsetenv("TAMRIK_SYSFS_ROOT");
}
#endif

}  // namespace
