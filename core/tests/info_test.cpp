// Device information texts, control exports and the status derivation through a session of the
// test driver.
#include "cookie_session_fixture.h"

namespace {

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
    control_->loadMode = kLoadNormal;
    CookieSessionTest::TearDown();
  }
};

TEST_F(InfoTest, TextConvention) {
  ready();
  wchar_t buffer[16];
  uint32_t length = 12;  // "Test product" has 12 characters
  EXPECT_EQ(deviceGetProductName(session_, buffer, &length), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(deviceGetProductName(session_, buffer, &length), DE_OK);
  EXPECT_STREQ(buffer, L"Test product");
  length = 16;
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
  control_->loadMode = kLoadCancelAware;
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
  EXPECT_EQ(deviceSetWriteProtection(session_, 1), DE_CAP_UNAVAILABLE);
  EXPECT_EQ(deviceDisable(session_), DE_CAP_UNAVAILABLE);
  EXPECT_EQ(control_->disableCalls.load(), 0);
  control_->capabilities = 1u << DC_DISABLE;
  control_->attemptsCurrent = 10;
  EXPECT_EQ(deviceDisable(session_), DE_OK);
  EXPECT_EQ(status(), DS_DISABLED);
}

TEST_F(InfoTest, FreshDeviceWithoutPasswordGetsAnEmptyStatus) {
  control_->initializedResult = DE_ERROR;
  ready();
  EXPECT_EQ(status(), DS_NO_PASSWORD);
  EXPECT_EQ(readText(L"Quelm", L"status", 0), L"");
}

TEST_F(InfoTest, StatusCookieAndCounters) {
  struct Case {
    const wchar_t *cookie;
    uint32_t current, maximum;
    DeviceStatus expected;
  };
  const Case cases[] = {
      {L"reset", 0, 10, DS_RESETTING}, {L"", 0, 10, DS_NO_PASSWORD}, {L"OK", 0, 10, DS_LOCKED},
      {L"OK", 10, 10, DS_DISABLED},    {L"", 11, 10, DS_DISABLED},   {L"OK", 0, 0, DS_LOCKED},
  };
  ready();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.expected);
    setStatus(DS_LOCKED);
    ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", L"status", k.cookie, 0), DE_OK);
    control_->attemptsCurrent = k.current;
    control_->attemptsMax = k.maximum;
    deviceSetVirtualStatus(session_, 1);
    EXPECT_EQ(status(), k.expected);
  }
}

}  // namespace
