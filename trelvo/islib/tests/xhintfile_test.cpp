/*
 * Tests the hint files, which hold fixed-size items behind a header of 8204 bytes. The header has
 * an id, its own size, a counter of growth at offset 6, a counter of changes at 8, the items per
 * page at 10, and from 12 on one byte per page of 4096 items. A writer moves the counters and page
 * bytes that belong to its update, and a reader compares them in Refresh to fetch only appended
 * items or changed pages. Some tests build the file by hand, and some let a peer alter it between
 * two refreshes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "logsink.h"
#include "peer_util.h"
#include "tempdir.h"
#include "xaccounthint.h"
#include "xgpchint.h"
#include "xgrouphint.h"
#include "xpchint.h"
#include "xx.h"

using cryptotest::Bytes;

namespace {

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

// Low byte first. The casts to uint8_t keep a byte above 0x7F from being sign-extended.
uint16_t U16(const std::string &b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// A hint file of n account items, item i holding the word i + 1.
void MakeAccountFile(const std::string &path, int n, uint16_t counters = 0) {
  // 12 bytes of fields and 8192 page bytes.
  std::string s(8204, '\0');
  const uint32_t id = CXAccountHint::mc_nId;
  std::memcpy(&s[0], &id, 4);
  // 0x200C is 8204, the header size, and 0x1000 is 4096, the items per page, both low byte first.
  s[4] = 0x0C, s[5] = 0x20, s[10] = 0x00, s[11] = 0x10;
  std::memcpy(&s[6], &counters, 2);
  std::memcpy(&s[8], &counters, 2);
  for (int i = 0; i < n; ++i) {
    // 0x41 is the packed form of the name A.
    CXAccountHintItem item{uint32_t(i + 1), i, 0x41};
    s.append(reinterpret_cast<const char *>(&item), sizeof item);
  }
  CTempDir::Write(path, s);
}

class HintFile : public ::testing::Test {
 protected:
  std::string Path() const { return m_xDir.File("Table__XACH.BIN"); }
  CTempDir m_xDir;
  CXX m_xRoot;
};

TEST_F(HintFile, NewFileIsTheBareHeader) {
  // true allows writing and creates the missing file; the readers in other tests pass false.
  CXAccountHint h(&m_xRoot, true);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(h.Open());
  const std::string b = CTempDir::Read(Path());
  ASSERT_EQ(b.size(), 8204u);
  // Read low byte first: id 0xA8A83A, size 0x200C, both counters 0, and 0x1000 items per page.
  EXPECT_EQ(cryptotest::ToHex(Bytes(b.begin(), b.begin() + 12)),
            "3aa8a8000c2000000000"
            "0010");
  EXPECT_EQ(std::string(b.begin() + 12, b.end()), std::string(8192, '\0'));
  EXPECT_EQ(int(CXGroupHint::mc_nId), 0xA8A83B);
  EXPECT_EQ(int(CXGPCHint::mc_nId), 0xA8A83C);
  EXPECT_EQ(int(CXPCHint::mc_nId), 0xA8A83D);
}

// The item sizes are part of the file format, as item n lies at 8204 plus n times the size. A
// group item keeps only word 0 of each GUID, then the number, then the packed name.
TEST_F(HintFile, ItemsFollowTheHeader) {
  EXPECT_EQ(sizeof(CXAccountHintItem), 12u);
  EXPECT_EQ(sizeof(CXGroupHintItem), 16u);
  EXPECT_EQ(sizeof(CXGPCHintItem), 12u);
  EXPECT_EQ(sizeof(CXPCHintItem), 4u);
  CXGroupHint h(&m_xRoot, true);
  h.SetName(Text(m_xDir.File("Table__XGRH.BIN")), CXGroupHint::mc_nId);
  ASSERT_TRUE(h.Open());
  CISGuidBase a, g;
  a.SetWord(0, 0x11223344);
  g.SetWord(0, 0x55667788);
  ASSERT_TRUE(h.Update(0, a, g, 7, Text("ab")));
  ASSERT_TRUE(h.Update(1, a, g, -2, Text("xyz")));
  const std::string b = CTempDir::Read(m_xDir.File("Table__XGRH.BIN"));
  ASSERT_EQ(b.size(), 8204u + 32);
  // -2 is stored as FEFFFFFF and xyz in upper case, with a zero byte for the absent fourth
  // character.
  EXPECT_EQ(cryptotest::ToHex(Bytes(b.begin() + 8204 + 16, b.end())),
            "4433221188776655feffffff"
            "58595a00");
  EXPECT_EQ(cryptotest::ToHex(Bytes(b.begin() + 8204, b.begin() + 8220)),
            "4433221188776655070000004142"
            "0000");
}

// Three items exist and index 10 is written, so items 3 to 9 are filled with zeros: 7 times 12 is
// 84 bytes, from 36 to 120 behind the header. The gap is reported, yet the update succeeds and the
// growth counts once.
TEST_F(HintFile, UpdateBeyondTheEndFillsWithZeroItems) {
  MakeAccountFile(Path(), 3);
  CXAccountHint h(&m_xRoot, true);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(h.Open());
  CISGuidBase g;
  g.SetWord(0, 99);
  CAssertProbe probe;
  EXPECT_TRUE(h.Update(10, g, 1, Text("z")));
  EXPECT_GE(probe.Count(), 1);
  const std::string b = CTempDir::Read(Path());
  ASSERT_EQ(b.size(), 8204u + 11 * 12);
  EXPECT_EQ(std::string(b.begin() + 8204 + 36, b.begin() + 8204 + 120), std::string(84, '\0'));
  EXPECT_EQ(U16(b, 6), 1);
  EXPECT_EQ(U16(b, 8), 0);
}

// Item 5000 lies on page 1 (5000 / 4096), whose byte is at 12 + 1. The item already exists, so the
// change counter moves and the growth counter does not.
TEST_F(HintFile, ChangeOfAnItemMovesItsPageByte) {
  MakeAccountFile(Path(), 5001);
  CXAccountHint h(&m_xRoot, true);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(h.Open());
  CISGuidBase g;
  g.SetWord(0, 1234);
  ASSERT_TRUE(h.Update(5000, g, 1, Text("n")));
  const std::string b = CTempDir::Read(Path());
  EXPECT_EQ(uint8_t(b[12]), 0);
  EXPECT_EQ(uint8_t(b[13]), 1);
  EXPECT_EQ(U16(b, 8), 1);
  EXPECT_EQ(U16(b, 6), 0);
  // Up to date before, so still up to date: no reload.
  const int reloads = h.GetReloadCounter();
  EXPECT_FALSE(h.Refresh());
  EXPECT_EQ(h.GetReloadCounter(), reloads);
}

// Item 8200 is on page 2, which starts at item 8192. With 9000 items that page has 808, and only
// those are read again.
TEST_F(HintFile, ReaderReloadsOnlyTheChangedPage) {
  MakeAccountFile(Path(), 9000);
  CXAccountHint h(&m_xRoot, false);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(h.Refresh());
  ASSERT_EQ(h.Items().size(), 9000u);
  const int items = h.GetReadMultiItems();
  const std::string out = peer::Run({"hint-change", Path(), "8200"});
  ASSERT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_TRUE(h.Refresh());
  EXPECT_EQ(h.GetReadMultiItems() - items, 9000 - 8192);
  EXPECT_EQ(h.Items()[8200].m_dwAccount, 0xC0FFEEu);
  const std::string b = CTempDir::Read(Path());
  // The reader takes over the page byte and the counter along with the items; otherwise the next
  // Refresh would find the same difference again.
  EXPECT_EQ(h.GetHeader().m_aucPages[2], uint8_t(b[12 + 2]));
  EXPECT_EQ(h.GetHeader().m_wChangeCounter, U16(b, 8));
  EXPECT_FALSE(h.Refresh());
}

// Growth needs no page reload: the items behind the old end are fetched in a single call.
TEST_F(HintFile, AppendedItemsComeInOneRangeRead) {
  MakeAccountFile(Path(), 4);
  CXAccountHint h(&m_xRoot, false);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(h.Refresh());
  const int calls = h.GetReadMultiCalls(), items = h.GetReadMultiItems();
  const std::string out = peer::Run({"hint-append", Path(), "3"});
  ASSERT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_TRUE(h.Refresh());
  EXPECT_EQ(h.GetReadMultiCalls() - calls, 1);
  EXPECT_EQ(h.GetReadMultiItems() - items, 3);
  ASSERT_EQ(h.Items().size(), 7u);
  EXPECT_EQ(h.Items()[6].m_dwAccount, 0x1002u);
}

// Both counters go from 65535 to 0, so Refresh has to test for a different value and not for a
// greater one.
TEST_F(HintFile, CountersWrapAndTheWrapIsAChange) {
  MakeAccountFile(Path(), 2, 65535);
  CXAccountHint reader(&m_xRoot, false);
  reader.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(reader.Refresh());
  ASSERT_NE(peer::Run({"hint-change", Path(), "1"}).find("OK"), std::string::npos);
  ASSERT_NE(peer::Run({"hint-append", Path(), "1"}).find("OK"), std::string::npos);
  const std::string b = CTempDir::Read(Path());
  EXPECT_EQ(U16(b, 6), 0);
  EXPECT_EQ(U16(b, 8), 0);
  EXPECT_TRUE(reader.Refresh());
  EXPECT_EQ(reader.Items().size(), 3u);
  EXPECT_EQ(reader.Items()[1].m_dwAccount, 0xC0FFEEu);
}

// Packs up to four characters in upper case, the first in the lowest byte: ab gives 0x41 + 0x42 *
// 256 = 0x4241. Longer names are cut, so Anna and Annabel cannot be told apart by their hints.
TEST(HintNames, Packing) {
  EXPECT_EQ(CXHintFileBase::PackNameToInt(CLBText("ab")), 0x00004241u);
  for (const char *n : {"Anna", "ANNA", "Annabel"})
    EXPECT_EQ(CXHintFileBase::PackNameToInt(CLBText(n)), 0x414E4E41u) << n;
  EXPECT_EQ(CXHintFileBase::PackNameToInt(CLBText("abc")) >> 24, 0u);
  // A character that does not fit in one byte, here 0x101, is packed as 0xFF.
  EXPECT_EQ(CXHintFileBase::PackNameToInt(CLBText(L"\u0101x")) & 0xFF, 0xFFu);
  EXPECT_EQ(CXHintFileBase::PackNameToInt(CLBText("")), 0u);
  const int annabel = int(CXHintFileBase::PackNameToInt(CLBText("Annabel")));
  // Only the characters present in the search value are compared: an matches ANNA, ab fails at the
  // second character, and 0 has none to compare and matches.
  EXPECT_TRUE(CXHintFileBase::IsWCNameMatch(annabel, int(CXHintFileBase::PackNameToInt(CLBText("an")))));
  EXPECT_FALSE(CXHintFileBase::IsWCNameMatch(annabel, int(CXHintFileBase::PackNameToInt(CLBText("ab")))));
  EXPECT_TRUE(CXHintFileBase::IsWCNameMatch(annabel, 0));
}

// Index 0 of an empty file is the next free place and raises no assert. Index 3 then skips 1 and
// 2, which is reported, but the item still lands at 3.
TEST_F(HintFile, DeviceItemsOnlyGrowAtTheEnd) {
  CXPCHint h(&m_xRoot, true);
  h.SetName(Text(m_xDir.File("Table__XPCH.BIN")), CXPCHint::mc_nId);
  ASSERT_TRUE(h.Open());
  CISGuidBase g;
  g.SetWord(0, 5);
  CAssertProbe probe;
  EXPECT_TRUE(h.Update(0, g));
  EXPECT_EQ(probe.Count(), 0);
  g.SetWord(0, 6);
  EXPECT_TRUE(h.Update(3, g));
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(h.FindNextIndex(-1, g), 3);
}

TEST_F(HintFile, ForeignHeadersAreRefused) {
  struct Case {
    const char *what;
    size_t at;
    uint16_t value;
  };
  // Each case overwrites two header bytes. The last one replaces the low half of the id, turning
  // 0xA8A83A into 0xA8A83B, the id of the group hints.
  const Case cases[] = {{"2048 items per page", 10, 2048}, {"header size", 4, 8200}, {"id", 0, 0xA83B}};
  for (const Case &c : cases) {
    MakeAccountFile(Path(), 1);
    std::string s = CTempDir::Read(Path());
    std::memcpy(&s[c.at], &c.value, 2);
    CTempDir::Write(Path(), s);
    CXAccountHint h(&m_xRoot, true);
    h.SetName(Text(Path()), CXAccountHint::mc_nId);
    CLogSink sink;
    CAssertProbe probe;
    EXPECT_FALSE(h.Open()) << c.what;
    bool logged = false;
    for (const auto &l : sink.LogLines())
      logged |= l.second == "Bad file header in bool CXHintFileBase::Open() - " + Path() + "\n";
    EXPECT_TRUE(logged) << c.what;
  }
}

// The 3 extra bytes are less than one 12-byte item, so they are reported and not counted as an
// item.
TEST_F(HintFile, PartialItemIsIgnoredAndReadOnlyNeverWrites) {
  MakeAccountFile(Path(), 2);
  CTempDir::Write(Path(), CTempDir::Read(Path()) + "xyz");
  const std::string before = CTempDir::Read(Path());
  CXAccountHint h(&m_xRoot, false);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  CAssertProbe probe;
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h.Items().size(), 2u);
  EXPECT_GE(probe.Count(), 1);
  // Returns 1 although nothing is written; the comparison at the end shows the file unchanged.
  EXPECT_EQ(h.__RawWrite(8204, "abcd", 4), 1);
  CISGuidBase g;
  g.SetWord(0, 3);
  EXPECT_FALSE(h.Update(0, g, 0, Text("q")));
  EXPECT_EQ(CTempDir::Read(Path()), before);
}

// The header lock has to be taken before item locks, since a fixed order keeps two processes from
// waiting for each other. Asking for the header while an item is locked is reported.
TEST_F(HintFile, HeaderComesBeforeItems) {
  CXAccountHint h(&m_xRoot, true);
  h.SetName(Text(Path()), CXAccountHint::mc_nId);
  ASSERT_TRUE(h.Open());
  h.LockMulti(0, 1);
  CAssertProbe probe;
  h.LockHeader();
  EXPECT_EQ(probe.Count(), 1);
  h.UnlockAll();
}

}  // namespace
