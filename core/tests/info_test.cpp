// Device information texts, control exports and the status derivation through a session of the
// test driver.
#include "cookie_session_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The controls belong to the test driver, not to this fixture, so they are set afresh before each
// test: no capabilities, and 0 of 10 attempts used.
class InfoTest : public CookieSessionTest {
 protected:
  void SetUp() override {
    CookieSessionTest::SetUp();
    control_->capabilities = 0;
    control_->attemptsCurrent = 0;
    control_->attemptsMax = 10;
    control_->initializedResult = DE_OK;
    control_->loadMode = kLoadNormal;
  }
  void TearDown() override {
    // A test may end with another load mode set; it is put back before the base class tears the
    // session down.
    control_->loadMode = kLoadNormal;
    CookieSessionTest::TearDown();
  }
};

TEST_F(InfoTest, TextConvention) {
  ready();
  wchar_t buffer[16];
  // Lengths count characters with the terminator, so 12 is one short. The failed call stores the
  // needed 13, which the second call passes straight back.
  uint32_t length = 12;  // "Test product" has 12 characters
  EXPECT_EQ(deviceGetProductName(session_, buffer, &length), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(deviceGetProductName(session_, buffer, &length), DE_OK);
  EXPECT_STREQ(buffer, L"Test product");
  length = 16;
  // The filler shows that a missing text leaves both the buffer and the length untouched.
  std::wmemset(buffer, L'#', 16);
  EXPECT_EQ(deviceGetHardwareName(session_, buffer, &length), DE_NOT_FOUND);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(buffer[0], L'#');
  wchar_t path[32];
  length = 32;
  EXPECT_EQ(deviceGetPublicPath(session_, path, &length), DE_OK);
  EXPECT_STREQ(path, L"/media/cd-SN0001");
}

TEST_F(InfoTest, ProtectedPathQuestionMarkIsAbsent) {
  devices_.add(fakeVolume(0x1111, 1, L"Q", L"/media/cd-Q", true, L"cd-Q"));
  // The protected volume shares serial Q with the public one, but its path is only a question
  // mark. That must be reported as no path, not returned as text.
  devices_.add(fakeVolume(0x1111, 1, L"Q", L"?", false, L"store-Q"));
  plugged_ = true;
  start();
  ASSERT_TRUE(events_.waitFor(2));
  wchar_t buffer[64];
  uint32_t length = 64;
  EXPECT_EQ(deviceGetProtectedPath(session_, buffer, &length), DE_NOT_FOUND);
}

TEST_F(InfoTest, ProductNameBeforeTheTableIsTheDriversName) {
  wchar_t buffer[32];
  uint32_t length = 32;
  start();
  EXPECT_EQ(deviceGetProductName(session_, buffer, &length), DE_NOT_FOUND);
  stop();
  // This mode holds the driver inside its load call, so the name can be asked for while a driver
  // is chosen but its table is not there yet. The driver's own name then stands in for the product
  // name.
  control_->loadMode = kLoadCancelAware;
  // The counter keeps running across loads, so the wait compares it with its earlier value.
  int entered = control_->loadEntered.load();
  plugDevice(L"SN0001");
  plugged_ = true;
  start();
  ASSERT_TRUE(eventually([&] { return control_->loadEntered.load() > entered; }));
  EXPECT_EQ(deviceGetProductName(session_, buffer, &length), DE_OK);
  EXPECT_STREQ(buffer, L"Good driver");
}

TEST_F(InfoTest, CapabilitiesGateTheControls) {
  ready();
  EXPECT_EQ(deviceMayWrite(session_), DE_OK);
  // Without the capability bit the call is refused before it reaches the driver, as the unchanged
  // disable counter shows.
  EXPECT_EQ(deviceSetWriteProtection(session_, 1), DE_CAP_UNAVAILABLE);
  EXPECT_EQ(deviceDisable(session_), DE_CAP_UNAVAILABLE);
  EXPECT_EQ(control_->disableCalls.load(), 0);
  // Capabilities form a bit mask indexed by the DC_ values. The counter is set to 10 of 10 as
  // well, because the status is derived from the attempts.
  control_->capabilities = 1u << DC_DISABLE;
  control_->attemptsCurrent = 10;
  EXPECT_EQ(deviceDisable(session_), DE_OK);
  EXPECT_EQ(status(), DS_DISABLED);
}

TEST_F(InfoTest, FreshDeviceWithoutPasswordGetsAnEmptyStatus) {
  control_->initializedResult = DE_ERROR;
  ready();
  EXPECT_EQ(status(), DS_NO_PASSWORD);
  // The status cookie exists but is empty, which is the stored form of DS_NO_PASSWORD.
  EXPECT_EQ(readText(L"Quelm", L"status", 0), L"");
}

TEST_F(InfoTest, StatusCookieAndCounters) {
  struct Case {
    const wchar_t *cookie;
    uint32_t current, maximum;
    DeviceStatus expected;
  };
  // Used-up attempts outrank the cookie: 11 of 10 gives DS_DISABLED even with an empty one. A
  // maximum of 0 means no limit, so 0 of 0 stays DS_LOCKED although 0 is not below 0.
  const Case cases[] = {
      {L"reset", 0, 10, DS_RESETTING}, {L"", 0, 10, DS_NO_PASSWORD}, {L"OK", 0, 10, DS_LOCKED},
      {L"OK", 10, 10, DS_DISABLED},    {L"", 11, 10, DS_DISABLED},   {L"OK", 0, 0, DS_LOCKED},
  };
  ready();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.expected);
    // Starts each case from the same status, so that DS_DISABLED from one row cannot carry over
    // into the next.
    setStatus(DS_LOCKED);
    ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", L"status", k.cookie, 0), DE_OK);
    control_->attemptsCurrent = k.current;
    control_->attemptsMax = k.maximum;
    deviceSetVirtualStatus(session_, 1);
    EXPECT_EQ(status(), k.expected);
  }
}

}  // namespace

namespace {

TEST_F(InfoTest, PublicAreaWithoutTheCapability) {
  ready();
  EXPECT_EQ(deviceGetPublicAreaBlockSize(session_), 0u);
  EXPECT_EQ(deviceGetPublicAreaBlockCount(session_), 0u);
  // Ending access succeeds even without the capability, yet no close reaches the driver.
  EXPECT_EQ(deviceEndAccessToPublicArea(session_), DE_OK);
  uint8_t block[2048] = {};
  EXPECT_EQ(deviceBeginAccessToPublicArea(session_, nullptr, 0), DE_CAP_UNAVAILABLE);
  EXPECT_EQ(deviceWriteToPublicArea(session_, 0, block, 1), DE_CAP_UNAVAILABLE);
  EXPECT_TRUE(control_->publicOpens.empty());
  EXPECT_EQ(control_->publicCloses.load(), 0);
  EXPECT_TRUE(control_->publicWrites.empty());
}

TEST_F(InfoTest, PublicAreaWithoutATable) {
  start();
  ASSERT_TRUE(monitorWatching(0));
  uint8_t block[2048] = {};
  EXPECT_EQ(deviceGetPublicAreaBlockSize(session_), 0u);
  EXPECT_EQ(deviceGetPublicAreaBlockCount(session_), 0u);
  // With no driver table the error is DE_INVALID_ARGUMENT, distinct from DE_CAP_UNAVAILABLE for a
  // device that lacks the feature. Here ending access fails too.
  EXPECT_EQ(deviceBeginAccessToPublicArea(session_, nullptr, 0), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceEndAccessToPublicArea(session_), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceWriteToPublicArea(session_, 0, block, 1), DE_INVALID_ARGUMENT);

  EXPECT_EQ(deviceGetPublicAreaBlockSize(nullptr), 0u);
  EXPECT_EQ(deviceGetPublicAreaBlockCount(nullptr), 0u);
  EXPECT_EQ(deviceBeginAccessToPublicArea(nullptr, nullptr, 0), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceEndAccessToPublicArea(nullptr), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceWriteToPublicArea(nullptr, 0, block, 1), DE_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.has("Assertion 'device' failed"));
}

// The public-area calls of an application thread while the device goes away: each finds the
// driver's table whole or gone, never one being finalised.
TEST_F(InfoTest, PublicAreaCallsRunThroughADisconnect) {
  control_->capabilities = 1u << DC_PUBLIC_AREA;
  control_->publicWhileFinalizing = 0;
  // Finalising is stretched to 200 ms so that the thread's calls really fall into it.
  control_->finalizeHoldMs = 200;
  ready();
  std::atomic<bool> quit{false};
  std::atomic<int> rounds{0};
  // Only the thread writes this, and it is read after the join, so it needs no lock.
  std::vector<std::string> unclean;
  std::thread app([&] {
    const uint8_t block[2048] = {};
    while (!quit.load()) {
      const uint32_t count = deviceGetPublicAreaBlockCount(session_);
      // 4096 is the count with a table and 0 the one without; another value would mean a call saw
      // the table half gone.
      if (count != 4096u && count != 0u) unclean.push_back("count " + std::to_string(count));
      const DeviceError rc = deviceWriteToPublicArea(session_, 0, block, 1);
      if (rc != DE_OK && rc != DE_INVALID_ARGUMENT) unclean.push_back("write " + std::to_string(rc));
      rounds++;
    }
  });
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 3; }));
  unplug();
  ASSERT_TRUE(eventually([&] { return control_->finalizeCalls.load() == 1 && deviceVTableGet(session_) == nullptr; }));
  const int after = rounds.load();
  // One round may already be running when the baseline is taken, so three more guarantee full
  // rounds after the table has gone.
  ASSERT_TRUE(eventually([&] { return rounds.load() >= after + 3; }));
  quit = true;
  app.join();
  control_->finalizeHoldMs = 0;
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(unclean.empty()) << unclean.front();
  EXPECT_EQ(control_->publicWhileFinalizing.load(), 0);
  EXPECT_EQ(deviceGetPublicAreaBlockCount(session_), 0u);
  control_->presentResult = DE_OK;
}

// An update as the updater writes it: open with the driver's key, runs of 32 blocks, close.
TEST_F(InfoTest, PublicAreaWritesGoToTheDriverInBlocks) {
  control_->capabilities = 1u << DC_PUBLIC_AREA;
  ready();
  EXPECT_EQ(deviceGetPublicAreaBlockSize(session_), 2048u);
  EXPECT_EQ(deviceGetPublicAreaBlockCount(session_), 4096u);
  ASSERT_EQ(deviceBeginAccessToPublicArea(session_, nullptr, 0), DE_OK);
  std::vector<uint8_t> image(40 * 2048);
  // Every byte holds its block's index, 0 to 39, so a swapped or shifted block shows up in the
  // final comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i / 2048);
  EXPECT_EQ(deviceWriteToPublicArea(session_, 100, image.data(), 32), DE_OK);
  // The second run continues where the first ended: 100 + 32 = 132, with the remaining 40 - 32 = 8
  // blocks.
  EXPECT_EQ(deviceWriteToPublicArea(session_, 132, image.data() + 32 * 2048, 8), DE_OK);
  EXPECT_EQ(deviceEndAccessToPublicArea(session_), DE_OK);
  const uint8_t key[3] = {1, 2, 3};
  // The driver's refusal is passed on to the caller. The attempt still counts as an open, but has
  // no close: two opens, one close.
  control_->publicResult = DE_INVALID_ARGUMENT;
  EXPECT_EQ(deviceBeginAccessToPublicArea(session_, key, 3), DE_INVALID_ARGUMENT);

  std::lock_guard lock(control_->mutex);
  EXPECT_EQ(control_->publicOpens, (std::vector<std::vector<uint8_t>>{{}, {1, 2, 3}}));
  EXPECT_EQ(control_->publicOpenLengths, (std::vector<uint32_t>{0, 3}));
  ASSERT_EQ(control_->publicWrites.size(), 2u);
  EXPECT_EQ(control_->publicWrites[0].first, 100u);
  EXPECT_EQ(control_->publicWrites[0].count, 32u);
  EXPECT_EQ(control_->publicWrites[1].first, 132u);
  EXPECT_EQ(control_->publicWrites[1].count, 8u);
  std::vector<uint8_t> written = control_->publicWrites[0].data;
  written.insert(written.end(), control_->publicWrites[1].data.begin(), control_->publicWrites[1].data.end());
  EXPECT_EQ(written, image);
  EXPECT_EQ(control_->publicCloses.load(), 1);
}

}  // namespace
