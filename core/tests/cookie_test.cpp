// Cookie records and the cookie container: list operations, the on-device image, the reader's
// checks of device data and interrupted writes.
#include "cookie_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Checks the cookie container from its list operations down to the bytes on the device. A test
// fills a container, writes it to an area in memory, then compares the image or reads it back into
// a second container. The image is a chain of records, each with the distance to the next, closed
// by a 13-byte end record that carries a checksum of the records before it. Each 512-byte page
// begins with 4 status bytes, which leaves 508 for this chain. Further tests damage the image or
// make a write fail and check that a bad image yields no cookies.
struct ContainerDeleter {
  void operator()(CookieContainer *c) const { cookieContainerFree(c); }
};
using ContainerPtr = std::unique_ptr<CookieContainer, ContainerDeleter>;

class CookieContainerTest : public ::testing::Test {
 protected:
  // With pages left at 0 the run gets the page count of the whole area. That count is not reduced
  // by first, so a run that starts later needs its own page count.
  ContainerPtr over(RamArea &area, uint32_t first = 0, uint32_t pages = 0) {
    return ContainerPtr(
        cookieContainerCreateFromRun(area.area(), first, pages ? pages : area.area()->PageCount(area.area())));
  }
  DeviceError read(CookieContainer *c) { return cookieContainerRead(c, session_.get()); }
  DeviceError write(CookieContainer *c) { return cookieContainerWrite(c, session_.get()); }

  LogCapture log_{3};
  TableSession session_;
  RamArea area_{false, 2, 512, 16};
};

TEST_F(CookieContainerTest, FreshEmptyContainerIsCleanAndWritesNothing) {
  ContainerPtr c = over(area_);
  // A container that has not been changed is clean, and writing a clean one is a successful no-op
  // without a transfer.
  EXPECT_EQ(cookieContainerIsDirty(c.get()), 0);
  EXPECT_EQ(write(c.get()), DE_OK);
  EXPECT_TRUE(area_.transfers().empty());
}

TEST_F(CookieContainerTest, EmptyDirtyContainerWritesTheEndRecordAlone) {
  ContainerPtr c = over(area_);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"n", L"v"), DE_OK);
  // Adding a cookie and deleting it again leaves the list empty but the container dirty, which is
  // what makes the write happen.
  ASSERT_EQ(cookieContainerDeleteCookie(c.get(), L"S", L"n"), DE_OK);
  ASSERT_EQ(write(c.get()), DE_OK);
  EXPECT_EQ(area_.transfers(), (std::vector<RamArea::Transfer>{{true, 0, 1}}));
  // After the 4 page status bytes comes the end record. Its distance 0x3F8 = 1016 covers the whole
  // payload of 2 * 508 bytes, and its last 4 bytes, the checksum of no records, are 0.
  EXPECT_EQ(slice(area_.page(0), 0, 17), hex("00 00 00 00 F8 03 00 10 03 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(cookieContainerIsDirty(c.get()), 0);
}

TEST_F(CookieContainerTest, TextCookieImage) {
  ContainerPtr c = over(area_);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"n", L"v"), DE_OK);
  ASSERT_EQ(write(c.get()), DE_OK);
  // The text record is 0x0B = 11 bytes: a 3-byte distance, a status byte, type 2, then section,
  // name and value, each with its NUL. The end record's distance is the rest of the run, 1016 - 11
  // = 1005 = 0x3ED.
  EXPECT_EQ(slice(payloadOf(area_, 0, 2), 0, 24),
            hex("0B 00 00 20 02 53 00 6E 00 76 00 ED 03 00 10 03 00 00 00 00 22 D0 4E 65"));
}

TEST_F(CookieContainerTest, NewBinaryCookieGoesBeforeTheTextCookies) {
  ContainerPtr c = over(area_);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"n", L"v"), DE_OK);
  const uint8_t data[] = {1, 2};
  ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", L"b", data, 2, 0), DE_OK);
  ASSERT_EQ(write(c.get()), DE_OK);
  // The binary record comes first although it was added second. It is 15 bytes long because its
  // value has a 4-byte length in front of the data, and the end record's distance becomes 1016 -
  // 15 - 11 = 990 = 0x3DE.
  EXPECT_EQ(slice(payloadOf(area_, 0, 2), 0, 39), hex("0F 00 00 20 03 53 00 62 00 02 00 00 00 01 02 "
                                                      "0B 00 00 20 02 53 00 6E 00 76 00 "
                                                      "DE 03 00 10 03 00 00 00 00 8E B1 8B ED"));
}

TEST(CookieChecksum, PublishedValues) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  // The values are those of the reflected CRC-32 with a start value of 0 and no final inversion.
  // The common variant gives CBF43926 for "123456789", so a library's ready-made CRC-32 cannot
  // simply be put in its place. Empty input gives 0, as in the image of an empty container.
  for (const Case &c : {Case{"abc", 0xCA6598D0}, Case{"123456789", 0x2DFD2D88}, Case{"", 0}})
    EXPECT_EQ(cookieContainerChecksum(c.text.data(), c.text.size()), c.crc) << c.text;
}

TEST_F(CookieContainerTest, CapacityIsTheRunLessTheEndRecord) {
  ContainerPtr c = over(area_);
  std::vector<uint8_t> data(991, 0xAB);
  // The run has 2 * 508 = 1016 bytes. Less 13 for the end record and 13 for this record's header,
  // names and length field, 990 are left for data.
  ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", L"b", data.data(), 990, 0), DE_OK);
  // One byte too many is refused before the old cookie is touched: the container still holds the
  // 990-byte value.
  EXPECT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", L"b", data.data(), 991, 0), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(contents(c.get()).size(), 1u);
  EXPECT_EQ(cookieBinaryLength(cookieContainerFindCookie(c.get(), L"S", L"b", CAT_BIN)), 990u);

  ContainerPtr other = over(area_);
  EXPECT_EQ(cookieContainerSetBinaryCookie(other.get(), L"S", L"b", data.data(), 991, 0), DE_BUFFER_TOO_SMALL);
  EXPECT_TRUE(contents(other.get()).empty());
  // A refused insertion must not mark the container dirty, or the next flush would write for
  // nothing.
  EXPECT_EQ(cookieContainerIsDirty(other.get()), 0);
}

TEST_F(CookieContainerTest, TextsAndNamesMustFitTwoHundredFiftyFiveBytes) {
  ContainerPtr c = over(area_);
  std::wstring max(255, L'a'), over256(256, L'a');
  // The limit counts the bytes without the NUL, so 255 characters of one byte each just fit.
  EXPECT_EQ(cookieContainerSetCookie(c.get(), L"S", L"t", max.c_str()), DE_OK);
  EXPECT_EQ(cookieContainerSetCookie(c.get(), L"S", L"u", over256.c_str()), DE_BUFFER_TOO_SMALL);
  // 128 two-byte characters are 256 UTF-8 bytes.
  std::wstring wide(128, L'\u00e9');
  EXPECT_EQ(cookieContainerSetCookie(c.get(), L"S", L"w", wide.c_str()), DE_BUFFER_TOO_SMALL);
  // An overlong section or name is an invalid argument, whereas an overlong value is reported as
  // too large for the buffer.
  EXPECT_EQ(cookieContainerSetCookie(c.get(), over256.c_str(), L"n", L"v"), DE_INVALID_ARGUMENT);
  EXPECT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", over256.c_str(), "x", 1, 0), DE_INVALID_ARGUMENT);
  EXPECT_EQ(contents(c.get()).size(), 1u);
}

TEST_F(CookieContainerTest, WriteThenReadGivesTheSameCookiesInOrder) {
  // Six pages with at most 2 per transfer: the 1200-byte blob makes the image longer than one
  // transfer, so the write has to be split.
  RamArea area(false, 6, 512, 2);
  ContainerPtr c = over(area);
  std::vector<uint8_t> big(1200, 0x5A);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"App", L"one", L"first"), DE_OK);
  ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"App", L"blob", big.data(), 1200, 0), DE_OK);
  ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"App", L"secret", "\x01\x02\x03", 3, 1), DE_OK);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"Quelm", L"status", L"OK"), DE_OK);
  // The name holds a character above U+FFFF, which takes four bytes in UTF-8, so the conversion is
  // tested in both directions beyond the simple cases.
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"App", L"\u00fc\U0001F600", L"\u20ac"), DE_OK);
  ASSERT_EQ(write(c.get()), DE_OK);
  ContainerPtr fresh = over(area);
  ASSERT_EQ(read(fresh.get()), DE_OK);
  EXPECT_EQ(contents(fresh.get()), contents(c.get()));
  EXPECT_EQ(cookieContainerIsDirty(fresh.get()), 0);
  ListNode *names = nullptr;
  ASSERT_EQ(cookieContainerListCookies(fresh.get(), L"App", &names), DE_OK);
  // Index 3 follows from the order: the two binary cookies stand before the texts, then comes
  // "one", then this name. The cookie of the other section is not counted.
  EXPECT_STREQ(static_cast<wchar_t *>(listGet(names, 3)), L"\u00fc\U0001F600");
  listRelease(names, std::free);
}

TEST_F(CookieContainerTest, ReplacingATextKeepsItsPlace) {
  ContainerPtr c = over(area_);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"a", L"long value"), DE_OK);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"b", L"x"), DE_OK);
  Cookie *a = cookieContainerFindCookie(c.get(), L"S", L"a", CAT_TXT);
  // Remembers the size of the allocation. A shorter value is stored in the same record, so the
  // pointer stays usable and the capacity stays the same while the record length shrinks to 11.
  uint32_t capacity = a->capacity;
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"a", L"y"), DE_OK);
  EXPECT_EQ(a->capacity, capacity);
  EXPECT_EQ(cookieGetRecordLength(a), 8u + 1 + 1 + 1);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"a", L"a much longer value than before"), DE_OK);
  // Looks the cookie up again, since a value that outgrows the capacity may have moved it to
  // another record and the old pointer must not be used.
  EXPECT_GT(cookieContainerFindCookie(c.get(), L"S", L"a", CAT_TXT)->capacity, capacity);
  ASSERT_EQ(write(c.get()), DE_OK);
  ContainerPtr fresh = over(area_);
  ASSERT_EQ(read(fresh.get()), DE_OK);
  // The cookie "a" is still ahead of "b" after both replacements, and the stored value ends with
  // its NUL.
  EXPECT_EQ(contents(fresh.get()),
            (std::vector<std::string>{"S/a/2:61206D756368206C6F6E6765722076616C7565207468616E206265666F726500",
                                      "S/b/2:7800"}));
}

TEST_F(CookieContainerTest, TextAndBinaryOfOneNameAreTwoCookies) {
  ContainerPtr c = over(area_);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"n", L"text"), DE_OK);
  ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", L"n", "b", 1, 0), DE_OK);
  // The category is part of the lookup, so a text and a binary cookie can share section and name
  // without replacing each other.
  EXPECT_NE(cookieContainerFindCookie(c.get(), L"S", L"n", CAT_TXT), nullptr);
  EXPECT_NE(cookieContainerFindCookie(c.get(), L"S", L"n", CAT_BIN), nullptr);
  EXPECT_EQ(cookieContainerFindCookie(c.get(), L"S", L"n", CAT_PRO), nullptr);
  // The binary one is first in the list, so a delete removes it.
  ASSERT_EQ(cookieContainerDeleteCookie(c.get(), L"S", L"n"), DE_OK);
  EXPECT_EQ(contents(c.get()), (std::vector<std::string>{"S/n/2:7465787400"}));
  EXPECT_EQ(cookieContainerDeleteCookie(c.get(), L"S", L"x"), DE_NOT_FOUND);
}

TEST_F(CookieContainerTest, ReservedSection) {
  ContainerPtr c = over(area_);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"Quelm", L"salt", L"SN"), DE_OK);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"B", L"n", L"1"), DE_OK);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"A", L"n", L"1"), DE_OK);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"B", L"m", L"1"), DE_OK);
  ListNode *list = nullptr;
  // The section "Quelm" is reserved: listing its cookies is denied and the list pointer stays
  // null. Setting a cookie in it works at this level.
  EXPECT_EQ(cookieContainerListCookies(c.get(), L"Quelm", &list), DE_ACCESS_DENIED);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(cookieContainerListSections(c.get(), &list), DE_OK);
  // Sections come in the order of their first cookie and without duplicates, so B, A, B gives B
  // and A. The reserved section is left out.
  ASSERT_EQ(listCount(list), 2u);
  EXPECT_STREQ(static_cast<wchar_t *>(listGet(list, 0)), L"B");
  EXPECT_STREQ(static_cast<wchar_t *>(listGet(list, 1)), L"A");
  listRelease(list, std::free);

  // The write resets the dirty flag, so that the 1 checked below can come only from clearing the
  // cookies.
  ASSERT_EQ(write(c.get()), DE_OK);
  ASSERT_EQ(cookieContainerClearCookies(c.get()), DE_OK);
  EXPECT_EQ(contents(c.get()), (std::vector<std::string>{"Quelm/salt/2:534E00"}));
  EXPECT_EQ(cookieContainerIsDirty(c.get()), 1);
  ASSERT_EQ(write(c.get()), DE_OK);
  // Clearing spares the reserved section. Now only its cookie is left, so this second clear
  // removes nothing and the container stays clean.
  ASSERT_EQ(cookieContainerClearCookies(c.get()), DE_OK);
  EXPECT_EQ(cookieContainerIsDirty(c.get()), 0);
}

TEST_F(CookieContainerTest, AllZeroFirstPageIsNotFound) {
  ContainerPtr c = over(area_);
  // A header with distance 0 and status 0 at the very start means that there is no container here.
  // That is told apart from a damaged one, which gives DE_CONFIGURATION_LOST.
  EXPECT_EQ(read(c.get()), DE_NOT_FOUND);
  EXPECT_TRUE(log_.inOrder({"Invalid cookie header encountered: distance: 000000; status:   0; type:     0;",
                            "Last cookie header not found", "Failed to read cookie container data: DE_NOT_FOUND"}));
}

// A container of two good cookies on the area, and the offset of the second cookie's value.
class StoredContainerTest : public CookieContainerTest {
 protected:
  // Also called directly by a test to restore the image between cases. The binary cookie is added
  // last but is stored first, so it fills bytes 0 to 15 and the text record bytes 16 to 30.
  void SetUp() override {
    ContainerPtr c = over(area_);
    ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"n", L"value"), DE_OK);
    ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", L"b", "\x01\x02\x03", 3, 0), DE_OK);
    ASSERT_EQ(write(c.get()), DE_OK);
    log_.clear();
  }
  // Byte of the payload stream at offset, within the 2-page run.
  uint8_t &payload(size_t offset) { return area_.at(offset / 508 * 512 + 4 + offset % 508); }
  // The end record follows the binary (16 bytes) and the text record (15 bytes).
  static constexpr size_t kEndRecord = 31;
  // Stores the checksum of the records as they now stand, so that only the record checks can
  // refuse them.
  void reseal() {
    // The checksum covers the 31 record bytes only. It is stored little-endian at offset 9 of the
    // end record, which is payload byte 40.
    Bytes records(kEndRecord);
    for (size_t i = 0; i < kEndRecord; ++i) records[i] = payload(i);
    uint32_t crc = cookieContainerChecksum(records.data(), records.size());
    for (size_t i = 0; i < 4; ++i) payload(kEndRecord + 9 + i) = static_cast<uint8_t>(crc >> (8 * i));
  }
};

TEST_F(StoredContainerTest, OneChangedValueByteLosesTheContainer) {
  payload(14) ^= 0x01;  // last data byte of the binary record
  ContainerPtr c = over(area_);
  // Puts a cookie in memory first, to show that a failed read leaves the container empty and not
  // with its earlier content.
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"X", L"y", L"z"), DE_OK);
  // The changed byte is among the data bytes 13 to 15, so the record structure stays valid and
  // only the checksum can reveal the change.
  EXPECT_EQ(read(c.get()), DE_CONFIGURATION_LOST);
  EXPECT_TRUE(contents(c.get()).empty());
  EXPECT_TRUE(log_.has("Failed to read cookie container data: DE_CONFIGURATION_LOST"));
}

TEST_F(StoredContainerTest, DamagedPageIsLeftOutAndReported) {
  // Byte 0 belongs to the page's 4 status bytes, not to its payload. A status other than 0 marks
  // the page as damaged, and its records are left out.
  area_.at(0) = 1;
  ContainerPtr c = over(area_);
  EXPECT_NE(read(c.get()), DE_OK);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Encountered 1 damaged page(s)"));
  EXPECT_TRUE(contents(c.get()).empty());
}

TEST_F(StoredContainerTest, DamagedRecordsLoseTheContainer) {
  // The binary record comes first: 10 00 00 20 03 'S' 00 'b' 00 03 00 00 00 01 02 03, then the text record.
  struct Case {
    const char *what;
    size_t offset;
    uint8_t value;
  };
  // Offsets in the binary record: 0 to 2 distance, 5 and 6 section, 7 and 8 name, 9 to 12 value
  // length. Setting byte 2 to 0x10 gives a distance of 0x100010, far beyond the 1016 bytes of the
  // run. Offset 16 + 14 is the last byte of the text record, its closing NUL.
  const Case cases[] = {
      {"distance 1", 0, 1},
      {"distance 7", 0, 7},
      {"distance beyond the run", 2, 0x10},
      {"no NUL after the section", 6, 'x'},
      {"no NUL after the name", 8, 'x'},
      {"value length beyond the record", 9, 4},
      {"value shorter than the record", 9, 2},
      {"text without its NUL", 16 + 14, 'x'},
  };
  for (const Case &k : cases) {
    // Each damage is tried with the old checksum and with one that matches the damaged bytes.
    // Without the second round the checksum alone could make the cases pass and hide a missing
    // record check.
    for (bool sealed : {false, true}) {
      // Writes a whole new image, so that the damage of the previous round does not carry over.
      SetUp();
      // Byte 3 of a record is its status, 0x10 for the end record. If the record sizes change,
      // this stops the test before it patches the wrong bytes.
      ASSERT_EQ(payload(kEndRecord + 3), 0x10) << "end record moved";
      payload(k.offset) = k.value;
      if (sealed) reseal();
      ContainerPtr c = over(area_);
      EXPECT_EQ(read(c.get()), DE_CONFIGURATION_LOST) << k.what << (sealed ? ", checksum valid" : "");
      EXPECT_TRUE(contents(c.get()).empty()) << k.what << (sealed ? ", checksum valid" : "");
    }
  }
}

TEST_F(StoredContainerTest, ResealedUndamagedRecordsStillRead) {
  // The counterpart to the damage cases: recomputing the checksum over intact records must change
  // nothing, so the failures there come from the damage and not from reseal.
  reseal();
  ContainerPtr c = over(area_);
  ASSERT_EQ(read(c.get()), DE_OK);
  // The value of a binary cookie includes its 4-byte length, hence 03000000 before the three data
  // bytes.
  EXPECT_EQ(contents(c.get()), (std::vector<std::string>{"S/b/3:03000000010203", "S/n/2:76616C756500"}));
}

TEST_F(CookieContainerTest, RunWithoutEndRecordIsLost) {
  // Records of an unknown status that cover the whole run, none of them an end record.
  Bytes payload;
  // Each record has distance 8, and 127 * 8 = 1016 is exactly the payload of two pages. The chain
  // therefore ends at the end of the run without an end record, and the reader must report a loss
  // instead of reading on.
  for (int i = 0; i < 127; ++i) {
    Bytes record = hex("08 00 00 30 02 53 00 00");
    payload.insert(payload.end(), record.begin(), record.end());
  }
  ASSERT_EQ(payload.size(), 1016u);
  for (uint32_t p = 0; p < 2; ++p) {
    // The 4 zero status bytes mark the page as undamaged, so the records themselves are what is
    // judged.
    Bytes page(4, 0);
    page.insert(page.end(), payload.begin() + p * 508, payload.begin() + (p + 1) * 508);
    area_.setPage(p, page);
  }
  ContainerPtr c = over(area_);
  EXPECT_EQ(read(c.get()), DE_CONFIGURATION_LOST);
}

TEST_F(CookieContainerTest, TransfersFollowThePageLimit) {
  RamArea area(false, 40, 512, 16);
  ContainerPtr c = over(area);
  ASSERT_EQ(cookieContainerSetCookie(c.get(), L"S", L"n", L"v"), DE_OK);
  ASSERT_EQ(write(c.get()), DE_OK);
  area.clearLog();
  ContainerPtr fresh = over(area);
  ASSERT_EQ(read(fresh.get()), DE_OK);
  // The reader fetches as much as one transfer allows, 16 pages, and stops there because the end
  // record is already among them; the other 24 pages are not read.
  EXPECT_EQ(area.transfers(), (std::vector<RamArea::Transfer>{{false, 0, 16}}));

  // 3000 image bytes: five whole payloads, then the rest alone.
  std::vector<uint8_t> data(3000 - 13 - 13, 7);
  ContainerPtr big = over(area);
  // The record takes 13 + 2974 = 2987 bytes, and 13 more for the end record make 3000.
  ASSERT_EQ(cookieContainerSetBinaryCookie(big.get(), L"S", L"b", data.data(), static_cast<uint32_t>(data.size()), 0),
            DE_OK);
  area.clearLog();
  ASSERT_EQ(write(big.get()), DE_OK);
  // Five full pages hold 5 * 508 = 2540 bytes. The remaining 460 do not fill a page and go out in
  // a transfer of their own.
  EXPECT_EQ(area.transfers(), (std::vector<RamArea::Transfer>{{true, 0, 5}, {true, 5, 1}}));
  area.clearLog();
  // The successful write left the container clean, so writing again sends nothing.
  EXPECT_EQ(write(big.get()), DE_OK);
  EXPECT_TRUE(area.transfers().empty());
}

TEST_F(CookieContainerTest, EndRecordAcrossATransferIsReadWhole) {
  // The end record starts 8 bytes before the end of the first 16-page transfer.
  RamArea area(false, 40, 512, 16);
  ContainerPtr c = over(area);
  // The cookie record fills 8120 of the 8128 payload bytes in the first transfer. The 13-byte end
  // record thus has 8 bytes there and 5, with the checksum, in the next one, so the reader has to
  // join the two parts before checking it.
  uint32_t total = 16 * 508 - 8;
  std::vector<uint8_t> data(total - 13, 3);
  ASSERT_EQ(cookieContainerSetBinaryCookie(c.get(), L"S", L"b", data.data(), static_cast<uint32_t>(data.size()), 0),
            DE_OK);
  ASSERT_EQ(write(c.get()), DE_OK);
  ContainerPtr fresh = over(area);
  ASSERT_EQ(read(fresh.get()), DE_OK);
  EXPECT_EQ(contents(fresh.get()), contents(c.get()));
}

TEST_F(CookieContainerTest, LockedAreaReadFailsQuietly) {
  area_.failReads(DE_INVALID_PASSWORD);
  ContainerPtr c = over(area_);
  // The caller gets DE_READ_ERROR for a locked area as for a real read failure; only the log tells
  // them apart.
  EXPECT_EQ(read(c.get()), DE_READ_ERROR);
  // This check has to precede the second read, because the messages accumulate and that read does
  // log the text looked for here.
  for (const std::string &m : log_.messages()) EXPECT_EQ(m.find("from cookie area"), std::string::npos) << m;
  EXPECT_TRUE(log_.has("Failed to read 2 pages at offset 00000000"));

  area_.failReads(DE_READ_ERROR);
  EXPECT_EQ(read(c.get()), DE_READ_ERROR);
  EXPECT_TRUE(log_.has("Failed to read 2 pages at 0 from cookie area: DE_READ_ERROR"));
}

TEST_F(CookieContainerTest, SessionWithoutTableIsRefused) {
  ContainerPtr c = over(area_);
  session_.session.table = nullptr;
  EXPECT_EQ(read(c.get()), DE_INVALID_ARGUMENT);
  // The table is checked even for a clean container, which would otherwise have nothing to write
  // and return DE_OK.
  EXPECT_EQ(write(c.get()), DE_INVALID_ARGUMENT);
}

TEST(CookieContainerCreation, CapacityMustStayBelowTwentyFourBits) {
  struct Fixed {
    static uint32_t pageSize(HiddenArea *) { return 4100; }
    static uint32_t one(HiddenArea *) { return 1; }
  };
  // Only these two functions are set and the other pointers are null, so creating a container may
  // call nothing else on the area.
  HiddenArea area{};
  area.PageSize = Fixed::pageSize;
  area.PageLimit = Fixed::one;
  LogCapture log(3);
  // A page of 4100 bytes carries 4096 of payload. 4095 pages give 16773120 bytes, just below 2^24
  // = 16777216, the first value that a 3-byte distance cannot hold; 4096 pages reach it exactly.
  CookieContainer *below = cookieContainerCreateFromRun(&area, 0, 4095);
  EXPECT_NE(below, nullptr);
  cookieContainerFree(below);
  EXPECT_EQ(cookieContainerCreateFromRun(&area, 0, 4096), nullptr);  // 4096 x 4096 bytes
}

// Flushes a change into an area that fails at one write (after storing part of it); the next read
// gives the old or the new cookies, or an error, and the cookies stay in memory for a later flush.
TEST_F(CookieContainerTest, InterruptedFlushNeverMixesImages) {
  // The first function builds the cookies that are stored as the old image, and the second turns
  // them into the new set. Both run again for each failure, so they must give the same result
  // every time.
  struct Scenario {
    const char *what;
    std::function<void(CookieContainer *)> before, change;
  };
  std::vector<uint8_t> block(700, 0x11), other(300, 0x22);
  const Scenario scenarios[] = {
      {"growing", [&](CookieContainer *c) { cookieContainerSetCookie(c, L"S", L"a", L"old"); },
       [&](CookieContainer *c) {
         cookieContainerSetBinaryCookie(c, L"S", L"big", block.data(), 700, 0);
         cookieContainerSetCookie(c, L"S", L"a", L"new");
         cookieContainerSetBinaryCookie(c, L"S", L"more", other.data(), 300, 1);
       }},
      {"shrinking",
       [&](CookieContainer *c) {
         cookieContainerSetBinaryCookie(c, L"S", L"big", block.data(), 700, 0);
         cookieContainerSetBinaryCookie(c, L"S", L"more", other.data(), 300, 0);
         cookieContainerSetCookie(c, L"S", L"a", L"old");
       },
       [&](CookieContainer *c) {
         cookieContainerDeleteCookie(c, L"S", L"more");
         cookieContainerSetCookie(c, L"S", L"a", L"new");
       }},
      {"same size", [&](CookieContainer *c) { cookieContainerSetBinaryCookie(c, L"S", L"big", block.data(), 700, 0); },
       [&](CookieContainer *c) {
         std::vector<uint8_t> changed(block);
         // Data byte 650 is at payload byte 13 + 650 = 663, in the second page along with the end
         // record, so the first page is the same in both images.
         changed[650] = 0x12;
         cookieContainerSetBinaryCookie(c, L"S", L"big", changed.data(), 700, 0);
       }},
  };
  for (const Scenario &s : scenarios) {
    // With one page per transfer each page is a write call of its own, so a failure can be placed
    // between two pages.
    RamArea area(false, 6, 512, 1);
    ContainerPtr original = over(area);
    s.before(original.get());
    ASSERT_EQ(write(original.get()), DE_OK);
    const Bytes oldImage = area.image();
    const std::vector<std::string> oldCookies = contents(original.get());
    s.change(original.get());
    const std::vector<std::string> newCookies = contents(original.get());
    ASSERT_NE(oldCookies, newCookies);
    // A complete flush is run first to count its write calls, which sets the range of the loop
    // below. At least two are needed, or there would be no state between an old and a new page.
    int before = area.writeCalls();
    ASSERT_EQ(write(original.get()), DE_OK);
    int calls = area.writeCalls() - before;
    ASSERT_GE(calls, 2) << s.what;

    for (int failing = 0; failing < calls; ++failing) {
      // Number of bytes that the failing write still stores: none, a part, or all but the last of
      // the 512.
      for (uint32_t torn : {0u, 100u, 511u}) {
        SCOPED_TRACE(std::string(s.what) + ", write " + std::to_string(failing) + ", torn " + std::to_string(torn));
        // Each round starts from the old image and a new container that has read it, so no earlier
        // failure has an influence.
        area.setImage(oldImage);
        ContainerPtr c = over(area);
        ASSERT_EQ(read(c.get()), DE_OK);
        s.change(c.get());
        // The index is absolute, so the calls already made on this area are added to the position
        // within the flush.
        area.failWrite(area.writeCalls() + failing, 0, torn);
        EXPECT_EQ(write(c.get()), DE_WRITE_ERROR);
        // The failed write must leave the container dirty and its cookies unchanged, or the later
        // flush would do nothing or lose the change.
        EXPECT_EQ(cookieContainerIsDirty(c.get()), 1);
        EXPECT_EQ(contents(c.get()), newCookies);

        ContainerPtr next = over(area);
        DeviceError rc = read(next.get());
        if (rc == DE_OK) {
          std::vector<std::string> got = contents(next.get());
          // A read that succeeds has to give one complete set. A mixture, such as the new "a"
          // beside the deleted "more", fails here.
          EXPECT_TRUE(got == oldCookies || got == newCookies);
        } else {
          // Losing the image is accepted after an interrupted write, but only with these two
          // results and without any cookies left in the container.
          EXPECT_TRUE(rc == DE_NOT_FOUND || rc == DE_CONFIGURATION_LOST) << ertow(rc);
          EXPECT_TRUE(contents(next.get()).empty());
        }

        // Turns the failure off. The same container then writes again and has to repair whatever
        // the torn write left on the area.
        area.failWrite(-1);
        ASSERT_EQ(write(c.get()), DE_OK);
        ContainerPtr again = over(area);
        ASSERT_EQ(read(again.get()), DE_OK);
        EXPECT_EQ(contents(again.get()), newCookies);
      }
    }
  }
}

}  // namespace
