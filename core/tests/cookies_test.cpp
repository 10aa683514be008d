// The device cookie API and the session's containers, through a session of the test driver whose
// hidden areas are in memory.
#include "cookie_session_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks what becomes of cookies in memory and on the pages of two hidden areas, by calling the
// API on a running session and then looking at containers, area images, events and log lines.
// Protected cookies are written to the container at index 0, over the protected area, and plain
// ones to the container at index 1, which lies on a cookie stream in the normal area. A write
// leaves its container dirty, and deviceCookiesFlush brings it to the area. Failures and area
// contents have to be prepared before the call or start that is to meet them. Two tests also run
// calls on a second thread while the device is unplugged.
constexpr intptr_t kInitializeFailed = DE_INITIALIZE_FAILED;

// ---- The cookie API ----

TEST_F(CookieSessionTest, WithoutContainers) {
  ready();
  deviceContainersRelease(session_);
  wchar_t text[8];
  uint8_t bytes[8];
  uint32_t length = 8;
  ListNode *list = nullptr;
  for (DeviceStatus status : {DS_OPEN, DS_LOCKED}) {
    setStatus(status);
    EXPECT_EQ(deviceCookiesFlush(session_), DE_OK);
    EXPECT_EQ(deviceCookiesListSections(session_, &list), DE_CAP_UNAVAILABLE);
    EXPECT_EQ(deviceCookiesList(session_, L"S", &list), DE_CAP_UNAVAILABLE);
    EXPECT_EQ(deviceCookiesClear(session_), DE_CAP_UNAVAILABLE);
    for (int isProtected : {0, 1}) {
      SCOPED_TRACE(std::to_string(status) + "/" + std::to_string(isProtected));
      // A write looks at the device status before it looks for a container, so a protected write
      // on a locked device is denied even here. Reads and deletes give DE_CAP_UNAVAILABLE in all
      // four combinations of status and protection.
      bool deniedWrite = isProtected && status != DS_OPEN;
      DeviceError write = deniedWrite ? DE_ACCESS_DENIED : DE_CAP_UNAVAILABLE;
      EXPECT_EQ(deviceCookieRead(session_, L"S", L"n", text, &length, isProtected), DE_CAP_UNAVAILABLE);
      EXPECT_EQ(deviceCookieReadBinary(session_, L"S", L"n", bytes, &length, isProtected), DE_CAP_UNAVAILABLE);
      EXPECT_EQ(deviceCookieDelete(session_, L"S", L"n", isProtected), DE_CAP_UNAVAILABLE);
      EXPECT_EQ(deviceCookieWrite(session_, L"S", L"n", L"v", isProtected), write);
      EXPECT_EQ(deviceCookieWriteBinary(session_, L"S", L"n", "v", 1, isProtected), write);
    }
  }
  Stream *stream = nullptr;
  EXPECT_EQ(deviceCookieStreamOpen(session_, &stream, L"a", 10), DE_CAP_UNAVAILABLE);
}

// Lengths count characters, so "value" needs 5 + 1 = 6. A null buffer asks for the size, and a
// buffer one character short fails in the same way; both calls store the needed length in the
// caller's variable.
TEST_F(CookieSessionTest, TextLengthsIncludeTheTerminator) {
  ready();
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"n", L"value", 0), DE_OK);
  uint32_t length = 0;
  EXPECT_EQ(deviceCookieRead(session_, L"S", L"n", nullptr, &length, 0), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  wchar_t buffer[6];
  length = 5;
  EXPECT_EQ(deviceCookieRead(session_, L"S", L"n", buffer, &length, 0), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  // The length is still the 6 that the failed call stored, which is exactly the buffer's size. The
  // fill makes a missing terminator show in the string comparison below.
  std::wmemset(buffer, L'#', 6);
  EXPECT_EQ(deviceCookieRead(session_, L"S", L"n", buffer, &length, 0), DE_OK);
  EXPECT_STREQ(buffer, L"value");
  readText(L"S", L"missing", 0, DE_NOT_FOUND);
}

// The refusal has to come before the container is touched: after both attempts it must be empty
// and not dirty, or a later flush would write a change the caller was told had failed.
TEST_F(CookieSessionTest, ProtectedWriteNeedsAnOpenDevice) {
  ready();
  setKeys(1, 1);
  EXPECT_EQ(deviceCookieWriteBinary(session_, L"S", L"p", "x", 1, 1), DE_ACCESS_DENIED);
  EXPECT_EQ(deviceCookieWrite(session_, L"S", L"p", L"x", 1), DE_ACCESS_DENIED);
  EXPECT_TRUE(contents(containerAt(session_, 0)).empty());
  EXPECT_EQ(deviceContainersHasDirty(session_), DE_OK);  // the new cookie stream's container only
  EXPECT_EQ(cookieContainerIsDirty(containerAt(session_, 0)), 0);
  EXPECT_TRUE(log_.has("Wrote cookie b:S/p: device is not unlocked"));
}

// Reading the value back would not notice a change of key or cipher made to encryption and
// decryption alike, so the stored bytes are also compared with a result worked out separately from
// the session's key.
TEST_F(CookieSessionTest, ProtectedValuesAreAesUnderTheKeySpec) {
  openWithKeys(0x11);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"secret text", 1), DE_OK);
  Cookie *stored = cookieContainerFindCookie(containerAt(session_, 0), L"S", L"p", CAT_PRO);
  ASSERT_NE(stored, nullptr);
  Bytes cipher = storedValue(stored);
  EXPECT_EQ(cipher, aes(session_->keySpec, bytesOf("secret text")));
  EXPECT_EQ(readText(L"S", L"p", 1), L"secret text");

  ASSERT_EQ(deviceCookiesFlush(session_), DE_OK);
  // This second container over the same area starts without the session's cookies, so what it
  // finds after reading comes from the pages the flush wrote. Reads of the protected area have to
  // be given DE_OK first.
  CookieContainer *fromDevice = cookieContainerCreateFromArea(protected_.area());
  protected_.failReads(DE_OK);
  ASSERT_EQ(cookieContainerRead(fromDevice, session_), DE_OK);
  Cookie *onDevice = cookieContainerFindCookie(fromDevice, L"S", L"p", CAT_PRO);
  ASSERT_NE(onDevice, nullptr);
  EXPECT_EQ(storedValue(onDevice), cipher);
  cookieContainerFree(fromDevice);
}

// A value of exactly 512 bytes passes through the binary calls unchanged, while reading the same
// cookie as text ends in DE_BUFFER_TOO_SMALL.
TEST_F(CookieSessionTest, ProtectedTextOfFiveHundredTwelveBytesIsBinaryOnly) {
  openWithKeys(2);
  Bytes value(512, 'a');
  ASSERT_EQ(deviceCookieWriteBinary(session_, L"S", L"big", value.data(), 512, 1), DE_OK);
  Bytes back(512);
  uint32_t length = 512;
  EXPECT_EQ(deviceCookieReadBinary(session_, L"S", L"big", back.data(), &length, 1), DE_OK);
  EXPECT_EQ(back, value);
  readText(L"S", L"big", 1, DE_BUFFER_TOO_SMALL);
}

TEST_F(CookieSessionTest, CookieUnderTheSaltedKeyIsReadAndReencrypted) {
  openWithKeys(0x22);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"salted", 1), DE_OK);
  // The first argument is the current key, the second the salted one. The cookie was stored under
  // 0x22, so decryption with 0x33 fails, the salted key succeeds, and the read stores the value
  // again under 0x33.
  setKeys(0x33, 0x22);
  EXPECT_EQ(readText(L"S", L"p", 1), L"salted");
  EXPECT_TRUE(log_.has("Read cookie b:S/p: failed to decrypt"));
  EXPECT_TRUE(log_.has("Read cookie b:S/p: decrypted with salted hash, recrypting..."));
  Cookie *stored = cookieContainerFindCookie(containerAt(session_, 0), L"S", L"p", CAT_PRO);
  EXPECT_EQ(storedValue(stored), aes(session_->keySpec, bytesOf("salted")));
  ASSERT_EQ(deviceCookiesFlush(session_), DE_OK);
  // The log is cleared so that a second failure message could only come from the next read, which
  // must succeed with the current key at once.
  log_.clear();
  EXPECT_EQ(readText(L"S", L"p", 1), L"salted");
  EXPECT_FALSE(log_.has("Read cookie b:S/p: failed to decrypt"));

  // The cookie is now under 0x33, which neither pair contains. Whether the two keys are equal or
  // different, the read must fail with DE_ERROR and not return undecrypted bytes.
  setKeys(0x44, 0x44);
  readText(L"S", L"p", 1, DE_ERROR);
  setKeys(0x44, 0x55);
  readText(L"S", L"p", 1, DE_ERROR);
}

TEST_F(CookieSessionTest, ProtectedReadsNeedAnOpenDevice) {
  openWithKeys(7);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"x", 1), DE_OK);
  setStatus(DS_LOCKED);
  readText(L"S", L"p", 1, DE_ACCESS_DENIED);
  uint8_t bytes[16];
  uint32_t length = 16;
  EXPECT_EQ(deviceCookieReadBinary(session_, L"S", L"p", bytes, &length, 1), DE_ACCESS_DENIED);
  // The cookie is looked up before the device status is checked, so a missing name gives
  // DE_NOT_FOUND on a locked device too, and DE_ACCESS_DENIED tells the caller that the cookie
  // exists.
  readText(L"S", L"missing", 1, DE_NOT_FOUND);
}

TEST_F(CookieSessionTest, ListingClearingAndDeleting) {
  openWithKeys(9);
  ASSERT_EQ(deviceCookieWrite(session_, L"A", L"y", L"1", 1), DE_OK);  // protected container
  ASSERT_EQ(deviceCookieWrite(session_, L"B", L"z", L"1", 1), DE_OK);
  ASSERT_EQ(deviceCookieWrite(session_, L"A", L"x", L"plain", 0), DE_OK);  // cookie stream container
  ASSERT_EQ(deviceCookieWrite(session_, L"A", L"y", L"plain", 0), DE_OK);
  for (const wchar_t *name : {L"salt", L"hint", L"status"})
    ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", name, L"kept", 0), DE_OK);
  ListNode *list = nullptr;
  ASSERT_EQ(deviceCookiesListSections(session_, &list), DE_OK);
  // Section A has cookies in both containers but is listed once, and Quelm is left out.
  EXPECT_EQ(texts(list), (std::vector<std::wstring>{L"B", L"A"}));
  ASSERT_EQ(deviceCookiesList(session_, L"A", &list), DE_OK);
  // Names are not merged as sections are: y appears twice, once for the protected cookie and once
  // for the plain one.
  EXPECT_EQ(texts(list), (std::vector<std::wstring>{L"y", L"x", L"y"}));
  EXPECT_EQ(deviceCookiesList(session_, L"Quelm", &list), DE_ACCESS_DENIED);
  EXPECT_EQ(list, nullptr);

  // A text and a protected cookie of one name are two cookies.
  EXPECT_EQ(readText(L"A", L"y", 0), L"plain");
  EXPECT_EQ(readText(L"A", L"y", 1), L"1");
  EXPECT_EQ(deviceCookieDelete(session_, L"A", L"y", 0), DE_OK);
  EXPECT_EQ(readText(L"A", L"y", 1), L"1");
  readText(L"A", L"y", 0, DE_NOT_FOUND);
  // The protection flag is part of the lookup. A/x exists only as a plain cookie, so deleting it
  // as protected finds nothing and leaves it for the clearing below.
  EXPECT_EQ(deviceCookieDelete(session_, L"A", L"x", 1), DE_NOT_FOUND);
  EXPECT_EQ(deviceCookieDelete(session_, L"A", L"y", 1), DE_OK);
  readText(L"A", L"y", 1, DE_NOT_FOUND);

  // At this point A/x and B/z remain, one in each container, beside the three Quelm cookies.
  // Clearing has to empty both containers of ordinary cookies and still keep salt, hint and
  // status.
  ASSERT_EQ(deviceCookiesClear(session_), DE_OK);
  for (const wchar_t *name : {L"salt", L"hint", L"status"}) EXPECT_EQ(readText(L"Quelm", name, 0), L"kept");
  readText(L"A", L"x", 0, DE_NOT_FOUND);
  readText(L"B", L"z", 1, DE_NOT_FOUND);
}

TEST_F(CookieSessionTest, FlushReportsEveryFailureAndReturnsTheFirst) {
  openWithKeys(5);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"x", 1), DE_OK);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"t", L"y", 0), DE_OK);
  // Both containers fail, each with its own code: the protected one is written first.
  protected_.failWrite(protected_.writeCalls());
  // Write calls are numbered from zero, so the count so far is the number of the next call. Each
  // area thus fails one write only, and the second flush below can succeed.
  normal_.failWrite(normal_.writeCalls(), 0, 0, DE_RESOURCE_BUSY);
  int normalWrites = normal_.writeCalls();
  EXPECT_EQ(deviceCookiesFlush(session_), DE_WRITE_ERROR);
  EXPECT_GT(normal_.writeCalls(), normalWrites);
  ASSERT_TRUE(events_.waitFor(4));
  // Entries 0 and 1 come from the start of the session, so the two failures are entries 2 and 3,
  // in the order in which the containers were written.
  EXPECT_EQ(events_.entries()[2].event, DEV_ERROR);
  EXPECT_EQ(events_.entries()[2].data, DE_WRITE_ERROR);
  EXPECT_EQ(events_.entries()[3].event, DEV_ERROR);
  EXPECT_EQ(events_.entries()[3].data, DE_RESOURCE_BUSY);
  EXPECT_TRUE(log_.has("Failed to write to cookie container p1@0: b"));
  EXPECT_TRUE(log_.has("Failed to write to cookie container p0@2: 9"));
  // A failed write must leave its container dirty. If the mark were dropped, the next flush would
  // skip the container and the cookie would never reach the area.
  EXPECT_EQ(cookieContainerIsDirty(containerAt(session_, 0)), 1);
  EXPECT_EQ(cookieContainerIsDirty(containerAt(session_, 1)), 1);
  EXPECT_EQ(deviceCookiesFlush(session_), DE_OK);
  // DE_NOT_FOUND is the answer when no container is dirty; DE_OK would mean that at least one
  // still waits to be written.
  EXPECT_EQ(deviceContainersHasDirty(session_), DE_NOT_FOUND);
}

// Flush passes over a protected container on a locked device and reports success, so DE_OK does
// not prove that everything was written. The container stays dirty and can be written by a flush
// once the device is open.
TEST_F(CookieSessionTest, ProtectedContainersAreWrittenOnlyWhenOpen) {
  openWithKeys(5);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"x", 1), DE_OK);
  setStatus(DS_LOCKED);
  int before = protected_.writeCalls();
  EXPECT_EQ(deviceCookiesFlush(session_), DE_OK);
  EXPECT_EQ(protected_.writeCalls(), before);
  EXPECT_EQ(cookieContainerIsDirty(containerAt(session_, 0)), 1);
}

// ---- Cookie calls while the device goes away ----

TEST_F(CookieSessionTest, CookieCallsRunThroughADisconnect) {
  openWithKeys(5);
  ASSERT_TRUE(monitorWatching(0));
  std::atomic<bool> quit{false};
  std::atomic<int> rounds{0};
  // Only the application thread adds to this vector, and the test reads it after join(), so it
  // needs no lock. The flag and the counter are used by both threads at once and are therefore
  // atomic.
  std::vector<std::string> unclean;
  std::thread app([&] {
    // These are the answers a call may give before, during and after the tear-down. A read or
    // write error would mean that a call had reached a device already going away.
    const std::vector<DeviceError> clean = {DE_OK, DE_NOT_FOUND, DE_CAP_UNAVAILABLE, DE_INVALID_ARGUMENT,
                                            DE_ACCESS_DENIED};
    auto check = [&](const char *call, DeviceError rc) {
      if (std::find(clean.begin(), clean.end(), rc) == clean.end())
        unclean.push_back(std::string(call) + " " + std::to_string(rc));
    };
    while (!quit.load()) {
      wchar_t text[64];
      uint8_t bytes[64];
      uint32_t length = 64;
      ListNode *list = nullptr;
      check("write", deviceCookieWrite(session_, L"S", L"t", L"text", 0));
      check("write protected", deviceCookieWrite(session_, L"S", L"p", L"secret", 1));
      check("read", deviceCookieRead(session_, L"S", L"t", text, &length, 0));
      length = 64;
      check("read protected", deviceCookieReadBinary(session_, L"S", L"p", bytes, &length, 1));
      check("sections", deviceCookiesListSections(session_, &list));
      // The caller owns the list and frees it in each round. The pointer is reset so that a
      // refused second listing cannot lead to the first list being released twice.
      listRelease(list, std::free);
      list = nullptr;
      check("list", deviceCookiesList(session_, L"S", &list));
      listRelease(list, std::free);
      check("flush", deviceCookiesFlush(session_));
      check("delete", deviceCookieDelete(session_, L"S", L"t", 0));
      check("clear", deviceCookiesClear(session_));
      rounds++;
    }
  });
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 3; }));
  unplug();
  // The driver counts the finalisation before the session lets its table go.
  ASSERT_TRUE(eventually([&] { return control_->finalizeCalls.load() == 1 && deviceVTableGet(session_) == nullptr; }));
  // Three more rounds are awaited because the one in progress may have begun before the tear-down.
  // The later ones run wholly without the driver's table, and they have to return rather than
  // hang.
  int after = rounds.load();
  ASSERT_TRUE(eventually([&] { return rounds.load() >= after + 3; }));
  quit = true;
  app.join();
  EXPECT_TRUE(unclean.empty()) << unclean.front();
  // With the driver's table gone every call is refused.
  readText(L"S", L"t", 0, DE_INVALID_ARGUMENT);
  control_->presentResult = DE_OK;
}

// The flush is held inside its own error callback while another thread finalises the driver. The
// plain cookie leaves the second container dirty, so the flush still has containers to deal with
// when the callback returns.
TEST_F(CookieSessionTest, AFlushReportingAFailureDuringADisconnectTouchesNoFreedContainer) {
  openWithKeys(5);
  ASSERT_TRUE(monitorWatching(0));
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"x", 1), DE_OK);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"t", L"y", 0), DE_OK);
  protected_.failWrite(protected_.writeCalls());
  std::atomic<std::thread::id> app{};
  std::atomic<bool> told{false};
  // The application's callback, told of the failed write, waits until the device thread has torn
  // the session down.
  events_.onEventData = [&](DeviceEvent event, void *) {
    // The callback also runs for events raised on other threads. Waiting there could block the
    // very thread that has to do the tear-down, so only the flushing thread waits.
    if (event != DEV_ERROR || std::this_thread::get_id() != app.load()) return;
    told = true;
    eventually([&] { return control_->finalizeCalls.load() == 1; });
  };
  DeviceError flushed = DE_OK;
  std::thread flusher([&] {
    // The thread records its id before it flushes, since the callback compares against it during
    // the flush.
    app = std::this_thread::get_id();
    flushed = deviceCookiesFlush(session_);
  });
  ASSERT_TRUE(eventually([&] { return told.load(); }));
  unplug();
  flusher.join();
  EXPECT_EQ(flushed, DE_WRITE_ERROR);
  // The callback ignores whether its wait timed out, so this checks that the tear-down really
  // happened. The flush must still return the failure it met before it.
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
  // The callback holds references to this test's local variables and has to be removed before they
  // go out of scope.
  events_.onEventData = nullptr;
  control_->presentResult = DE_OK;
}

// ---- The session's containers ----

TEST_F(CookieSessionTest, FirstStartInsertsTheCookieStream) {
  ready();
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Inserted stream for unowned cookies"));
  EXPECT_TRUE(log_.inOrder({"Initializing protected hidden area 0...", "Initializing normal hidden area 1..."}));
  Bytes directory = slice(normal_.page(0), 0, 32);
  // Read as little-endian, bytes 8 to 11 give first page 2 and bytes 12 to 15 give 0x03E6 = 998
  // pages, the same run that the container reports below.
  EXPECT_EQ(directory, hex("00 00 00 00 00 00 00 00 02 00 00 00 E6 03 00 00 00 00 00 00 03 00 00 00 "
                           "00 00 00 00 00 00 00 00"));
  ASSERT_EQ(listCount(session_->cookieContainers), 2u);
  CookieContainer *last = containerAt(session_, 1);
  EXPECT_EQ(last->firstPage, 2u);
  EXPECT_EQ(last->pageCount, 998u);
  EXPECT_EQ(cookieContainerIsDirty(last), 1);
  uint32_t max = 1;
  EXPECT_EQ(deviceCookieStreamSizeGetMax(session_, &max), DE_OK);
  // The cookie stream ends at page 2 + 998 = 1000 and leaves no pages for other streams. Starting
  // from 1 shows that the call really stored the zero.
  EXPECT_EQ(max, 0u);

  // The next start finds the stream, still without a container image, and keeps it empty.
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"n", L"v", 0), DE_OK);
  stop();
  log_.clear();
  start();
  ASSERT_TRUE(events_.waitFor(4));
  EXPECT_EQ(events_.events()[3], DEV_READY);
  EXPECT_FALSE(log_.has("Inserted stream for unowned cookies"));
  readText(L"S", L"n", 0, DE_NOT_FOUND);
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"n", L"v", 0), DE_OK);
  ASSERT_EQ(deviceCookiesFlush(session_), DE_OK);
  stop();
  start();
  ASSERT_TRUE(events_.waitFor(6));
  EXPECT_EQ(readText(L"S", L"n", 0), L"v");
}

TEST_F(CookieSessionTest, ReadableProtectedCookiesMoveToTheNormalContainer) {
  storeCookies(protected_, 0, 63, {{L"a", L"1"}, {L"b", L"2"}});
  protected_.failReads(DE_OK);
  ready();
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Successfully read a protected cookie container"));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "2 Cookie(s) moved"));
  EXPECT_EQ(readText(L"Old", L"a", 0), L"1");
  EXPECT_EQ(readText(L"Old", L"b", 0), L"2");
  EXPECT_TRUE(contents(containerAt(session_, 0)).empty());
  // Both areas were written: the cookies on the cookie stream, the protected area empty.
  TableSession table;
  CookieContainer *onProtected = cookieContainerCreateFromArea(protected_.area());
  ASSERT_EQ(cookieContainerRead(onProtected, table.get()), DE_OK);
  EXPECT_TRUE(contents(onProtected).empty());
  cookieContainerFree(onProtected);
  CookieContainer *onStream = cookieContainerCreateFromRun(normal_.area(), 2, 998);
  ASSERT_EQ(cookieContainerRead(onStream, table.get()), DE_OK);
  EXPECT_EQ(contents(onStream).size(), 2u);
  cookieContainerFree(onStream);
}

TEST_F(CookieSessionTest, FailedMoveLeavesTheCookiesWhereTheyWere) {
  storeCookies(protected_, 0, 63, {{L"a", L"1"}});
  protected_.failReads(DE_OK);
  Bytes before = protected_.image();
  normal_.failWrite(1);  // the cookie stream's first image; the directory (write 0) succeeds
  ready();
  EXPECT_TRUE(log_.has("Failed to moved unowned cookies to new container: DE_WRITE_ERROR"));
  CookieContainer *prot = containerAt(session_, 0);
  // The move is undone completely: the cookie is back in the protected container, which is not
  // dirty, so that a later flush does not rewrite an area that never changed.
  EXPECT_EQ(contents(prot), (std::vector<std::string>{"Old/a/2:3100"}));
  EXPECT_EQ(cookieContainerIsDirty(prot), 0);
  EXPECT_TRUE(contents(containerAt(session_, 1)).empty());
  EXPECT_EQ(protected_.image(), before);
}

TEST_F(CookieSessionTest, MovedCookiesNeedRoomForTheEndRecord) {
  // A cookie stream of 2 pages holds 1016 bytes: a record of 1004 bytes and the end record do not fit.
  for (uint32_t length : {991u, 990u}) {
    SCOPED_TRACE(length);
    storeCookieStream(2);
    TableSession table;
    CookieContainer *c = cookieContainerCreateFromArea(protected_.area());
    Bytes data(length, 1);
    cookieContainerSetBinaryCookie(c, L"S", L"b", data.data(), length, 0);
    ASSERT_EQ(cookieContainerWrite(c, table.get()), DE_OK);
    cookieContainerFree(c);
    protected_.failReads(DE_OK);
    log_.clear();
    ready();
    bool fits = length == 990;
    EXPECT_EQ(log_.has("Failed to moved unowned cookies to new container: DE_NOT_FOUND"), !fits);
    EXPECT_EQ(contents(containerAt(session_, 0)).size(), fits ? 0u : 1u);
    uint8_t back[1000];
    uint32_t size = sizeof back;
    // The cookie has to be readable either way, from the cookie stream when it was moved and from
    // the protected container when it was not.
    EXPECT_EQ(deviceCookieReadBinary(session_, L"S", L"b", back, &size, 0), DE_OK);
    stop();
  }
}

TEST_F(CookieSessionTest, StreamExports) {
  // The area has to be in place before the session starts. It is a local object, so the session
  // must also be stopped before the test returns.
  RamArea large(false, 3000, 512, 256);
  control_->hiddenAreas[1] = large.area();
  ready();
  uint32_t max = 0;
  ASSERT_EQ(deviceCookieStreamSizeGetMax(session_, &max), DE_OK);
  // The cookie stream takes 2048 pages here instead of all the rest. After the first 2 pages that
  // leaves 3000 - 2 - 2048 = 950 pages, or 486400 bytes, and the first application stream starts
  // at page 2050.
  EXPECT_EQ(max, (3000u - 2 - 2048) * 512);
  Stream *s = nullptr;
  ASSERT_EQ(deviceCookieStreamOpen(session_, &s, L"app", 1000), DE_OK);
  EXPECT_EQ(reinterpret_cast<CookieStream *>(s)->entry.firstPage, 2050u);
  EXPECT_EQ(s->Write(s, "data", 4), 4u);
  EXPECT_EQ(s->Close(s), DE_OK);
  EXPECT_EQ(deviceCookieStreamDelete(session_, L"nothing"), DE_NOT_FOUND);
  EXPECT_EQ(deviceCookieStreamDelete(session_, L"app"), DE_OK);
  // A stream still open at tear-down stays valid until its Close.
  ASSERT_EQ(deviceCookieStreamOpen(session_, &s, L"late", 10), DE_OK);
  stop();
  EXPECT_EQ(s->Write(s, "x", 1), 0u);
  EXPECT_EQ(s->GetError(s), DE_WRITE_ERROR);
  EXPECT_EQ(s->Close(s), DE_OK);
}

// An area that cannot be read ends the set-up with an error event in place of DEV_READY. Taking it
// for an empty area would let a new cookie stream be inserted over existing data.
TEST_F(CookieSessionTest, StreamContainerReadFailureFailsTheSetUp) {
  normal_.failReads(DE_READ_ERROR);
  startDevice();
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_ERROR}));
  EXPECT_EQ(events_.entries()[1].data, kInitializeFailed);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Failed to read stream container: DE_READ_ERROR"));
}

TEST_F(CookieSessionTest, LostCookieStreamFailsTheSetUp) {
  storeCookieStream(4);
  storeCookies(normal_, 2, 4, {{L"a", L"1"}});
  // The container starts at page 2, so this is byte 13 of its image. One flipped bit must be
  // noticed and fail the set-up, unlike a stream that has no image yet, which is accepted as
  // empty.
  normal_.at(2 * 512 + 4 + 9) ^= 1;  // a value byte
  startDevice();
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_ERROR}));
  EXPECT_EQ(events_.entries()[1].data, kInitializeFailed);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Failed to read cookie container: DE_CONFIGURATION_LOST"));
}

}  // namespace
