// The device reset through a session of the test driver: a protected hidden area of 63 pages
// with a Reset function and a normal one of 1000 pages (page limit 256).
#include "cookie_session_fixture.h"

#include <algorithm>

namespace {

using Words = std::vector<intptr_t>;

// 255 x pages handled / 1063, truncated: 63 pages reset, then transfers of 256, 256, 256, 232.
const Words kClearing = {0x0001FF00, 0x0001FF0F, 0x0001FF4C, 0x0001FF89, 0x0001FFC7, 0x0001FFFF};

Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Words kFullReset = concat({{0}, kClearing, {0x0001FFFF, 0x0002FF00, 0x0002FF7F, 0x0002FFFF, 0x00030000}});

int readyCount(EventRecorder &events) {
  std::vector<DeviceEvent> seen = events.events();
  return static_cast<int>(std::count(seen.begin(), seen.end(), DEV_READY));
}

class ResetTest : public CookieSessionTest {
 protected:
  void SetUp() override {
    CookieSessionTest::SetUp();
    control_->initializedResult = DE_OK;
    events_.answer = [this](DeviceEvent event, void *data) {
      if (event != DEV_RESETTING) return 0;
      auto word = reinterpret_cast<intptr_t>(data);
      if ((word >> 16) == 3) {
        DeviceStatus status = -1;
        deviceGetStatus(events_.device, &status);
        statusAtEnd_ = status;
      }
      if (onWord) onWord(word);
      return word == 0 ? consent.load() : 0;
    };
  }
  void TearDown() override {
    if (session_) stop();
    events_.answer = nullptr;
    protected_.onReset(nullptr);
    normal_.onWrite(nullptr);
    CookieSessionTest::TearDown();
  }

  // Asks for a reset and waits for its last progress word.
  void resetAndWait() {
    size_t before = events_.dataOf(DEV_RESETTING).size();
    ASSERT_EQ(deviceReset(session_), DE_OK);
    ASSERT_TRUE(eventually([&] {
      Words words = events_.dataOf(DEV_RESETTING);
      return words.size() > before && (words.back() >> 16) == 3;
    }));
  }
  Words resetWords() { return events_.dataOf(DEV_RESETTING); }

  // Pages of an image that are not all zero.
  static std::vector<uint32_t> usedPages(const Bytes &image) {
    std::vector<uint32_t> used;
    for (uint32_t page = 0; page * 512 < image.size(); ++page) {
      auto from = image.begin() + static_cast<ptrdiff_t>(page) * 512;
      if (std::any_of(from, from + 512, [](uint8_t b) { return b != 0; })) used.push_back(page);
    }
    return used;
  }

  // A full reset, the normal area's image and the status as the last word was reported.
  void fullReset(bool userCookie) {
    ready();
    if (userCookie) {
      ASSERT_EQ(deviceCookieWrite(session_, L"App", L"key", L"value", 0), DE_OK);
      ASSERT_EQ(deviceCookiesFlush(session_), DE_OK);
    }
    onWord = [this](intptr_t word) {
      if (word == 0x00030000) imageAtEnd_ = normal_.image();
    };
    resetAndWait();
    EXPECT_EQ(resetWords(), kFullReset);
    EXPECT_EQ(statusAtEnd_.load(), DS_RESETTING);
    EXPECT_EQ(protected_.resets(), 1);
    EXPECT_EQ(normal_.resets(), 0);
    EXPECT_EQ(control_->beforeResetCalls.load(), 1);
    EXPECT_EQ(control_->resetCalls.load(), 1);
    EXPECT_EQ(control_->afterResetCalls.load(), 1);

    RamArea after(false, 1000, 512, 256);
    after.setImage(imageAtEnd_);
    TableSession table;
    StreamContainer *streams = streamContainerCreateFromArea(after.area());
    ASSERT_EQ(streamContainerRead(streams, table.get()), DE_OK);
    EXPECT_EQ(streams->streams, nullptr);
    streamContainerFree(streams);
  }

  std::atomic<int> consent{1};
  std::function<void(intptr_t)> onWord;
  Bytes imageAtEnd_;
  // The status as the last word of a reset was reported.
  std::atomic<DeviceStatus> statusAtEnd_{-1};
};

TEST_F(ResetTest, OnlyReservedCookiesLeaveTheWholeAreaZero) {
  fullReset(false);
  EXPECT_EQ(usedPages(imageAtEnd_), std::vector<uint32_t>{});
}

TEST_F(ResetTest, ADroppedUserCookieLeavesTheMarkerImageOnTheStreamsFirstPage) {
  fullReset(true);
  ASSERT_EQ(usedPages(imageAtEnd_), std::vector<uint32_t>{2});
  RamArea after(false, 1000, 512, 256);
  after.setImage(imageAtEnd_);
  TableSession table;
  // The cookie stream took the largest gap, pages 2 to 999.
  CookieContainer *c = cookieContainerCreateFromRun(after.area(), 2, 998);
  EXPECT_EQ(cookieContainerRead(c, table.get()), DE_OK);
  std::vector<std::string> cookies = contents(c);
  cookieContainerFree(c);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("Quelm/status/2:", 0), 0u) << cookies[0];
  EXPECT_NE(cookies[0].find("7265736574"), std::string::npos) << cookies[0];  // "reset"
}

// A finished reset takes the device up again at once; its set-up finds no stream and makes a new
// cookie stream.
TEST_F(ResetTest, TheNextSetUpCreatesANewCookieStream) {
  fullReset(true);
  ASSERT_TRUE(eventually([&] { return readyCount(events_) == 2; }));
  EXPECT_EQ(log_.count("Inserted stream for unowned cookies"), 2);
  EXPECT_EQ(readText(L"App", L"key", 0, DE_NOT_FOUND), L"");
  EXPECT_EQ(status(), DS_LOCKED);
}

// A reset of an open device ends its cycle without a log out; the key specs go with the cycle.
TEST_F(ResetTest, KeySpecsDoNotOutliveTheCycleOfAResetOpenDevice) {
  ready();
  ASSERT_EQ(deviceLogin(session_, L"pw", 0), DE_OK);
  ASSERT_FALSE(allZero(session_->keySpec));
  resetAndWait();
  ASSERT_TRUE(eventually([&] { return readyCount(events_) == 2; }));
  LockedSession lock(session_);
  EXPECT_TRUE(allZero(session_->keySpec));
  EXPECT_TRUE(allZero(session_->saltedKeySpec));
}

TEST_F(ResetTest, RefusalLeavesTheDeviceAlone) {
  ready();
  ASSERT_EQ(deviceCookieWrite(session_, L"App", L"key", L"value", 0), DE_OK);
  ASSERT_EQ(deviceCookiesFlush(session_), DE_OK);
  Bytes before = normal_.image();
  normal_.clearLog();
  consent = 0;
  resetAndWait();
  EXPECT_EQ(resetWords(), (Words{0, 0x00030005}));
  EXPECT_EQ(status(), DS_LOCKED);
  EXPECT_TRUE(normal_.writes().empty());
  EXPECT_EQ(normal_.image(), before);
  EXPECT_EQ(protected_.resets(), 0);
  EXPECT_EQ(control_->beforeResetCalls.load(), 0);
  EXPECT_EQ(readText(L"App", L"key", 0), L"value");
  EXPECT_EQ(control_->finalizeCalls.load(), 0);
  // The session keeps the device: a second request is served.
  consent = 1;
  resetAndWait();
  EXPECT_EQ(resetWords().back(), 0x00030000);
}

TEST_F(ResetTest, WithoutContainersTheClearingIsDoneAtOnce) {
  ready();
  deviceContainersRelease(session_);
  resetAndWait();
  EXPECT_EQ(resetWords(), (Words{0, 0x0001FF00, 0x0001FFFF, 0x0002FF00, 0x0002FF7F, 0x0002FFFF, 0x00030000}));
}

// A failed step ends the reset with its code; the device is then given up as a lost one.
TEST_F(ResetTest, FailingDriverSlots) {
  struct Case {
    DeviceError before, reset, after;
    Words tail;
  };
  const Case cases[] = {
      {DE_WRITE_ERROR, DE_OK, DE_OK, {0x0001FFFF, 0x0003000B}},
      {DE_OK, DE_ERROR, DE_OK, {0x0001FFFF, 0x0002FF00, 0x0002FF7F, 0x0002FFFF, 0x00030001}},
      {DE_OK, DE_ERROR, DE_ACCESS_DENIED, {0x0001FFFF, 0x0002FF00, 0x0002FF7F, 0x00030001}},
      {DE_OK, DE_OK, DE_ACCESS_DENIED, {0x0001FFFF, 0x0002FF00, 0x0002FF7F, 0x00030004}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.tail.back());
    control_->beforeResetResult = k.before;
    control_->resetResult = k.reset;
    control_->afterResetResult = k.after;
    control_->finalizeCalls = 0;
    ready();
    size_t first = resetWords().size();
    resetAndWait();
    Words words = resetWords();
    EXPECT_EQ(Words(words.begin() + static_cast<ptrdiff_t>(first), words.end()), concat({{0}, kClearing, k.tail}));
    EXPECT_EQ(statusAtEnd_.load(), DS_RESETTING);
    ASSERT_TRUE(eventually([&] { return events_.events().back() == DEV_DISCONNECTED; }));
    EXPECT_EQ(status(), DS_ABSENT);
    EXPECT_TRUE(eventually([&] { return control_->finalizeCalls.load() == 1; }));
    stop();
  }
}

// A failed wipe does not stop the wiping; the reset ends with the first failure and DS_INVALID.
TEST_F(ResetTest, FailedWipesAreReported) {
  struct Case {
    bool protectedResetFails;
    intptr_t last;
  };
  for (const Case &k : {Case{false, 0x0003000B}, Case{true, 0x00030001}}) {
    SCOPED_TRACE(k.last);
    ready();
    normal_.clearLog();
    if (k.protectedResetFails)
      protected_.failResets(DE_ERROR);
    else
      normal_.failPage(300);
    size_t first = resetWords().size();
    resetAndWait();
    Words words = resetWords();
    EXPECT_EQ(Words(words.begin() + static_cast<ptrdiff_t>(first), words.end()), concat({{0}, kClearing, {k.last}}));
    EXPECT_EQ(statusAtEnd_.load(), DS_INVALID);
    std::vector<RamArea::Transfer> zeroWrites;
    for (const RamArea::Transfer &t : normal_.writes())
      if (t.count >= 232) zeroWrites.push_back(t);
    EXPECT_EQ(zeroWrites,
              (std::vector<RamArea::Transfer>{{true, 0, 256}, {true, 256, 256}, {true, 512, 256}, {true, 768, 232}}));
    EXPECT_EQ(control_->beforeResetCalls.load(), 0);
    ASSERT_TRUE(eventually([&] { return events_.events().back() == DEV_DISCONNECTED; }));
    stop();
    protected_.failResets(DE_OK);
    normal_.failPage(-1);
  }
}

// The marker reaches the device before the first zero write: a reset cut short after that and
// before the normal area's directory is wiped is carried out again at the next start.
// A reset cut short, either inside the protected area's reset or at the normal area's first
// transfer, leaves the device in the state the next start finds.
class ResetCutShortTest : public ResetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetCutShortTest, IsRecognisedAtTheNextStart) {
  const bool cutAtProtectedReset = GetParam();
  const DeviceStatus next = cutAtProtectedReset ? DS_RESETTING : DS_LOCKED;
  ready();
  ASSERT_EQ(deviceCookieWrite(session_, L"App", L"key", L"value", 0), DE_OK);
  // What the device holds when the run ends there.
  Bytes cut;
  if (cutAtProtectedReset) {
    protected_.onReset([&] { cut = normal_.image(); });
  } else {
    normal_.onWrite([&](uint32_t firstPage, uint32_t count) {
      if (firstPage == 0 && count == 256 && cut.empty()) cut = normal_.image();
    });
  }
  resetAndWait();
  stop();
  protected_.onReset(nullptr);
  normal_.onWrite(nullptr);
  ASSERT_FALSE(cut.empty());
  normal_.setImage(cut);

  std::atomic<DeviceStatus> atReady{-1};
  events_.onEvent = [&](DeviceSession *device, DeviceEvent event) {
    DeviceStatus s = -1;
    if (event != DEV_READY) return;
    deviceGetStatus(device, &s);
    // The first DEV_READY of the start; a finished reset reports another one.
    DeviceStatus unset = -1;
    atReady.compare_exchange_strong(unset, s);
  };
  size_t first = resetWords().size();
  ready();
  EXPECT_EQ(atReady.load(), next);
  if (next == DS_RESETTING) {
    ASSERT_TRUE(eventually([&] { return resetWords().size() > first && (resetWords().back() >> 16) == 3; }));
    Words words = resetWords();
    EXPECT_EQ(Words(words.begin() + static_cast<ptrdiff_t>(first), words.end()), kFullReset);
  } else {
    EXPECT_EQ(readText(kReservedSectionW, L"status", 0, DE_NOT_FOUND), L"");
    EXPECT_EQ(resetWords().size(), first);
  }
  stop();
  events_.onEvent = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ResetCutShortTest, ::testing::Bool());

}  // namespace
