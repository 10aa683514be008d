/*
 * Checks the conversions between codes and their names, the matching of id patterns, and the
 * hardware list that maps one hardware id to another. The list is tested in two stages: loading
 * hwids.json from a temporary working folder, then building the mapping and applying it to a
 * session's public record. The later tests skip the file and parse their JSON straight into a bare
 * session that has no device thread. Many failures are told apart by their log text, so a reworded
 * message breaks these tests.
 */
#include "core/codes.h"
#include "hwdb.h"
#include "session.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The position in the table is the numeric value of the code, so DE_NOT_FOUND at index 7 must be
// 7. The order is part of what is tested.
const wchar_t *const kErrorNames[] = {L"DE_OK",
                                      L"DE_ERROR",
                                      L"DE_INVALID_ARGUMENT",
                                      L"DE_BUFFER_TOO_SMALL",
                                      L"DE_ACCESS_DENIED",
                                      L"DE_INTERRUPTED",
                                      L"DE_CAP_UNAVAILABLE",
                                      L"DE_NOT_FOUND",
                                      L"DE_NOT_MODIFIED",
                                      L"DE_RESOURCE_BUSY",
                                      L"DE_READ_ERROR",
                                      L"DE_WRITE_ERROR",
                                      L"DE_INVALID_PASSWORD",
                                      L"DE_CONFIGURATION_LOST",
                                      L"DE_INITIALIZE_FAILED",
                                      L"DE_FINALIZE_FAILED",
                                      L"DE_DISCONNECTED",
                                      L"DE_UNSUPPORTED_VERSION",
                                      L"DE_UNTRUSTED_PEER"};
const wchar_t *const kEventNames[] = {L"DEV_CONNECTED", L"DEV_READY",  L"DEV_DISCONNECTED",
                                      L"DEV_UNLOCKED",  L"DEV_LOCKED", L"DEV_PASSWORD_CHANGED",
                                      L"DEV_RESETTING", L"DEV_ERROR",  L"DEV_QUIT"};
const wchar_t *const kStatusNames[] = {L"DS_ABSENT",      L"DS_INITIALIZING", L"DS_LOCKED",   L"DS_OPEN",
                                       L"DS_NO_PASSWORD", L"DS_RESETTING",    L"DS_DISABLED", L"DS_INVALID"};

// The loop bounds are the last indexes of the three tables: 18, 8 and 7. A new code needs a new
// table entry, a higher bound here and a new first unknown value in the next test.
TEST(Codes, NamesOfEveryValueAndBack) {
  for (int i = 0; i <= 18; ++i) {
    EXPECT_STREQ(ertow(i), kErrorNames[i]);
    EXPECT_EQ(wtoer(kErrorNames[i]), i);
  }
  for (int i = 0; i <= 8; ++i) {
    EXPECT_STREQ(evtow(i), kEventNames[i]);
    EXPECT_EQ(wtoev(kEventNames[i]), i);
  }
  for (int i = 0; i <= 7; ++i) {
    EXPECT_STREQ(sttow(i), kStatusNames[i]);
    EXPECT_EQ(wtost(kStatusNames[i]), i);
  }
}

// Takes the values just outside both ends of each range. The result must be an empty string and
// not null, so callers can print it unchecked.
TEST(Codes, UnknownValuesGiveEmptyText) {
  for (const wchar_t *text : {ertow(19), ertow(-1), evtow(9), evtow(-1), sttow(8), sttow(-1)}) {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, L"");
  }
}

// Names must match whole and in case: a trailing blank or a bare prefix is unknown. An unknown or
// null error name gives 1, which is DE_ERROR, while events and statuses give -1, as 0 is a valid
// value there.
TEST(Codes, UnknownNames) {
  EXPECT_EQ(wtoer(L"DE_NOT_FOUND"), 7);
  EXPECT_EQ(wtoer(L"de_ok"), 1);
  EXPECT_EQ(wtoer(L""), 1);
  EXPECT_EQ(wtoer(L"DE_OK "), 1);
  EXPECT_EQ(wtoev(L"x"), -1);
  EXPECT_EQ(wtoev(L"dev_ready"), -1);
  EXPECT_EQ(wtost(L"DS_INVALID"), 7);
  EXPECT_EQ(wtost(L"DS"), -1);
  EXPECT_EQ(wtoer(nullptr), 1);
  EXPECT_EQ(wtost(nullptr), -1);
}

TEST(VidPid, Patterns) {
  // A question mark stands for any digit, letter case is ignored and characters after the fourth
  // do not count, as BEEFX shows. The id is compared as hex text of at least four digits, from the
  // left: 0x10001 reads 10001, so it matches 1000 and not 0001.
  struct Case {
    const wchar_t *pattern;
    uint32_t id;
    int expected;
  } cases[] = {
      {L"09?a", 0x091A, 1},  {L"09?a", 0x09FA, 1},  {L"09?a", 0x091B, 0},  {L"????", 0xBEEF, 1}, {L"beef", 0xBEEF, 1},
      {L"BEEFX", 0xBEEF, 1}, {L"0001", 0x10001, 0}, {L"1000", 0x10001, 1}, {L"00?0", 0x0010, 1}, {L"0010", 0x0011, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(vidpidMatches(c.pattern, c.id), c.expected) << c.id;
}

// A pattern that is null or shorter than four characters gives no match and a logged assertion;
// the program goes on.
TEST(VidPid, BadPatternsAreAssertions) {
  LogCapture log(2);
  EXPECT_EQ(vidpidMatches(L"123", 0x1230), 0);
  EXPECT_TRUE(log.has("Assertion 'wcslen(pattern) >= 4' failed"));
  EXPECT_EQ(vidpidMatches(nullptr, 0x1230), 0);
  EXPECT_TRUE(log.has("Assertion 'pattern' failed"));
}

class Database : public ::testing::Test {
 protected:
  // The order of the members matters: cwd_ is built from folder_ and is destroyed before it.
  TempFolder folder_;
  WorkingFolder cwd_{folder_.path()};
  LogCapture log_{3};

  void write(const std::string &text) { writeFile(folder_.path() + "/hwids.json", text); }
};

// Nothing is written first, so the folder has no hwids.json.
TEST_F(Database, MissingFile) {
  EXPECT_EQ(deviceLoadDeviceDatabase(), nullptr);
  EXPECT_TRUE(log_.has("Unable to open the hardware list JSON file: No such file or directory"));
}

// Valid JSON of the wrong kind has its own message, distinct from that of text that does not
// parse.
TEST_F(Database, NotAnObject) {
  write("[1]");
  EXPECT_EQ(deviceLoadDeviceDatabase(), nullptr);
  EXPECT_TRUE(log_.has("Device Database is not a JSON object"));
}

TEST_F(Database, Garbage) {
  write("{\"P\": [");
  EXPECT_EQ(deviceLoadDeviceDatabase(), nullptr);
  EXPECT_TRUE(log_.has("Failed to parse device database"));
}

// Holds a session with just a mutex and a database. DeviceSession frees neither by itself, so the
// destructor does. The text is widened character by character, which suits the plain ASCII used
// here.
struct SessionWithDatabase {
  DeviceSession session;
  SessionWithDatabase(const std::string &text) {
    session.mutex = lmutexCreate();
    session.database = jsonValueParseWcs(std::wstring(text.begin(), text.end()).c_str(), nullptr, 0);
  }
  ~SessionWithDatabase() {
    jsonValueFree(session.database);
    lmutexFree(session.mutex);
  }
};

// The key is VID plus HID, 1A2B0020. The value is VID plus admin with the question mark turned
// into 0, so 0?10 gives 1A2B0010.
const char *const kOneProduct = R"({"P":{"VID":"1A2B","PIDs":[{"admin":"0?10","HID":"0020"}]}})";

TEST_F(Database, ReadsAnObject) {
  write(kOneProduct);
  JSONValue *db = deviceLoadDeviceDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(jsonObjectGet(db, L"P"), L"VID"), L""), L"1A2B");
  jsonValueFree(db);
}

TEST_F(Database, MappingFromHidToAdmin) {
  SessionWithDatabase s(kOneProduct);
  HardwareMapping mapping = deviceGetHardwareMapping(s.session.database);
  ASSERT_EQ(mapping.size(), 1u);
  EXPECT_EQ(mapping.at(L"1A2B0020"), L"1A2B0010");
}

// The record is saved whole before its id is replaced, which is why the serial is checked in the
// copy as well.
TEST_F(Database, NormalisingKeepsTheOriginal) {
  SessionWithDatabase s(kOneProduct);
  std::wcscpy(s.session.pub.hardwareId, L"1A2B0020");
  std::wcscpy(s.session.pub.serial, L"S1");
  deviceNormalizeHardwareID(&s.session);
  EXPECT_STREQ(s.session.pub.hardwareId, L"1A2B0010");
  EXPECT_STREQ(s.session.unmappedPublic.hardwareId, L"1A2B0020");
  EXPECT_STREQ(s.session.unmappedPublic.serial, L"S1");
}

// 1A2B0010 is a value of the mapping but not a key, so it is not mapped again. The saved record of
// an earlier device must not survive.
TEST_F(Database, UnmappedIdStaysAndRecordIsCleared) {
  SessionWithDatabase s(kOneProduct);
  std::wcscpy(s.session.pub.hardwareId, L"1A2B0010");
  std::wcscpy(s.session.unmappedPublic.hardwareId, L"stale");
  deviceNormalizeHardwareID(&s.session);
  EXPECT_STREQ(s.session.pub.hardwareId, L"1A2B0010");
  EXPECT_TRUE(allZero(s.session.unmappedPublic));
}

// An entry that would map an id to itself is left out, and a product without PIDs is passed over
// without an error.
TEST_F(Database, EqualPatternsAddNothing) {
  SessionWithDatabase s(R"({"P":{"VID":"1A2B","PIDs":[{"admin":"0020","HID":"0020"}]},"Q":{"VID":"3C4D"}})");
  EXPECT_TRUE(deviceGetHardwareMapping(s.session.database).empty());
}

// Both products give the key 1A2B0020; the second value wins, and the message names the new value
// before the old one.
TEST_F(Database, DuplicateKeepsTheLaterEntry) {
  SessionWithDatabase s(R"({"P":{"VID":"1A2B","PIDs":[{"admin":"0010","HID":"0020"}]},)"
                        R"( "Q":{"VID":"1A2B","PIDs":[{"admin":"0030","HID":"0020"}]}})");
  HardwareMapping mapping = deviceGetHardwareMapping(s.session.database);
  EXPECT_EQ(mapping.at(L"1A2B0020"), L"1A2B0030");
  EXPECT_TRUE(log_.has("Found duplicate hardware mapping: 1A2B0020 => [1A2B0030, 1A2B0010]"));
}

// The mapping accepts the id of 4 + 60 = 64 characters; it is normalising that refuses it. The id
// then stays as it was and no original is saved, as if there were no mapping.
TEST_F(Database, TooLongMappedIdIsRefused) {
  std::string admin(60, 'A');
  SessionWithDatabase s(R"({"P":{"VID":"1A2B","PIDs":[{"admin":")" + admin + R"(","HID":"0020"}]}})");
  HardwareMapping mapping = deviceGetHardwareMapping(s.session.database);
  std::wstring expected = L"1A2B" + std::wstring(60, L'A');
  EXPECT_EQ(mapping.at(L"1A2B0020"), expected);
  std::wcscpy(s.session.pub.hardwareId, L"1A2B0020");
  deviceNormalizeHardwareID(&s.session);
  EXPECT_STREQ(s.session.pub.hardwareId, L"1A2B0020");
  EXPECT_TRUE(allZero(s.session.unmappedPublic));
  EXPECT_TRUE(log_.has("Unable to use mapped hardware ID " + std::string(expected.begin(), expected.end()) +
                       " because it is too long"));
}

// A null database, which is what a failed load gives, leaves the id unchanged and is logged.
TEST_F(Database, WithoutDatabaseNothingIsMapped) {
  DeviceSession session;
  session.mutex = lmutexCreate();
  std::wcscpy(session.pub.hardwareId, L"1A2B0020");
  deviceNormalizeHardwareID(&session);
  EXPECT_STREQ(session.pub.hardwareId, L"1A2B0020");
  EXPECT_TRUE(log_.has("No hwids map"));
  lmutexFree(session.mutex);
}

}  // namespace
