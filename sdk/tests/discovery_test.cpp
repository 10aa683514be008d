/*
 * Exercises the search for drives at the command layer: which nodes are probed, which units
 * qualify, and how they are grouped into records or a flat list. An emulated drive is set up, one
 * property is usually spoiled or changed, and the result is compared with the expected slots and
 * status codes. Position in a record follows the LUN and not the node number, so a missing unit
 * leaves a gap. Where the order or absence of commands matters, the emulator's log is inspected as
 * well.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/tests/emu_drive.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using mvktest::EmuDrive;

namespace {

// The cast turns an empty slot of -1 into 255, whether or not the slot type is signed.
std::vector<int> slots(const _Mvk_DL& r) {
  return {uint8_t(r.units[0]), uint8_t(r.units[1]), uint8_t(r.units[2]), uint8_t(r.units[3])};
}

// Leaves the filters off except the product text, and returns the number of drives found.
int discover(_Mvk_DL* records, const char* product = nullptr, uint32_t n = 0) {
  return CSCSIFunction().find_Device_for_DL(records, nullptr, 0, nullptr, 0, nullptr, 0, product, n, nullptr, nullptr,
                                            0);
}

}  // namespace

TEST(Discovery, OneDriveWithTwoUnits) {
  EmuDrive e;
  e.addDrive("SN-ONE", 2, 3, 21);
  e.emu.lunAt(3).page("INFO")[172] = 22;  // the mode comes from the first qualifying unit
  _Mvk_DL records[16];
  EXPECT_EQ(1, discover(records));
  EXPECT_EQ((std::vector<int>{2, 3, 255, 255}), slots(records[0]));
  EXPECT_EQ(21u, records[0].mode);
  EXPECT_EQ(0, records[0].u3);
  // The record after the last drive is expected to have empty slots, though the return value
  // already gives the count.
  EXPECT_EQ((std::vector<int>{255, 255, 255, 255}), slots(records[1]));
}

TEST(Discovery, NoDriveLeavesTheCallersRecords) {
  EmuDrive e;
  _Mvk_DL records[16];
  records[0].mode = 77;
  EXPECT_EQ(0, discover(records));
  EXPECT_EQ(77u, records[0].mode);
}

TEST(Discovery, DrivesAreOrderedByTheirLowestNode) {
  EmuDrive e;
  int a = e.addDrive("SN-A", 5, 9, 21);
  // The lowest node of this drive is 1, on its disk unit, so it comes before SN-A with 5. Its
  // slots still read 7, 1 because LUN 0 is on node 7.
  int b = e.addDrive("SN-B", 7, 1, 7);
  e.drive(b).info.u3Capable = true;
  mvkemu::buildInfoPages(e.drive(b));
  (void)a;
  _Mvk_DL records[16];
  EXPECT_EQ(2, discover(records));
  EXPECT_EQ((std::vector<int>{7, 1, 255, 255}), slots(records[0]));
  EXPECT_EQ(7u, records[0].mode);
  EXPECT_EQ(1, records[0].u3);
  EXPECT_EQ((std::vector<int>{5, 9, 255, 255}), slots(records[1]));
  EXPECT_EQ(21u, records[1].mode);
}

TEST(Discovery, OnlyNodesZeroToFifteenAreProbed) {
  EmuDrive e;
  e.addDrive("SN-ONE", 14, 15);
  _Mvk_DL records[16];
  EXPECT_EQ(1, discover(records));
  EXPECT_EQ((std::vector<int>{14, 15, 255, 255}), slots(records[0]));
  const auto& opens = e.backend.opens();
  EXPECT_TRUE(std::all_of(opens.begin(), opens.end(), [](int n) { return n >= 0 && n < 16; }));
  // Together with the range check above, this shows that the whole range is tried even though the
  // drive sits on the last two nodes.
  for (int n = 0; n < 16; ++n) EXPECT_NE(opens.end(), std::find(opens.begin(), opens.end(), n)) << n;
}

TEST(Discovery, UnitsThatAnswerBadlyAreSkipped) {
  EmuDrive e;
  int d = e.addDrive("SN-ONE", 1, 3);
  e.addDrive("SN-TWO", 4, 6);
  e.addDrive("SN-THREE", 8, 10);
  // SN-ONE disappears entirely: node 3 claims LUN 4 here and node 1 fails its INQUIRY below. The
  // other two drives lose their LUN 0 unit but stay listed through nodes 6 and 10, with 255 kept
  // in slot 0.
  e.emu.lunAt(3).page("INFO")[385] = 4;  // LUN number beyond the four slots
  e.emu.lunAt(4).pages.erase("INFO");    // no information page
  e.emu.lunAt(8).vendorSpecific = "XXXX";
  e.emu.lunAt(8).revision = "OTHR";                   // not one of the controller's units
  e.emu.failCommand(1, mvkemu::Failure::IoctlError);  // INQUIRY of sg1
  (void)d;
  _Mvk_DL records[16];
  EXPECT_EQ(2, discover(records));
  EXPECT_EQ((std::vector<int>{255, 6, 255, 255}), slots(records[0]));
  EXPECT_EQ((std::vector<int>{255, 10, 255, 255}), slots(records[1]));
}

TEST(Discovery, UnitWithLunFourIsNotRecorded) {
  EmuDrive e;
  e.addDrive("SN-ONE", 2, 3);
  e.emu.lunAt(3).page("INFO")[385] = 4;
  _Mvk_DL records[16];
  EXPECT_EQ(1, discover(records));
  EXPECT_EQ((std::vector<int>{2, 255, 255, 255}), slots(records[0]));
}

// Status 0 accepts the unit, 3 rejects it and 5 means the node has no device. The product text is
// compared over n characters, so "Secure" with 6 fits "Secure Unit" and "Other" does not. A vendor
// field starting with "bNAND" or "01.0" is accepted despite the wrong product, while "PMAP" is
// not.
TEST(Discovery, InquiryPatterns) {
  struct Case {
    const char* vendorField;
    const char* revision;
    const char* product;
    uint32_t n;
    uint32_t expected;
  };
  const Case cases[] = {
      {"PMAP1234", "PMAP", nullptr, 0, 0}, {"PMAP1234", "PMAP", "Secure", 6, 0},
      {"PMAP1234", "XXXX", "Other", 5, 3},  // falls through to the revision test
      {"PMAP1234", "PMAP", "Other", 5, 3},  // and on to the product test
      {"bNAND123", "XXXX", "Other", 5, 0}, {"01.0abcd", "", "Other", 5, 0},
      {"XYZ", "", nullptr, 0, 3},      // empty revision
      {"XYZ", "ABCD", nullptr, 0, 3},  // revision other than "PMAP"
      {"", "PMAP", nullptr, 0, 0},         {"", "PMAP", "Secure", 6, 0},
      {"", "PMAP", "Other", 5, 3},
  };
  for (const Case& c : cases) {
    EmuDrive e;
    e.addDrive("SN", 2, 3);
    mvkemu::Lun& lun = e.emu.lunAt(3);
    lun.product = "Secure Unit";
    lun.vendorSpecific = c.vendorField;
    lun.revision = c.revision;
    EXPECT_EQ(c.expected, CSCSIFunction().checkInquiry(3, c.product, c.n)) << c.vendorField << "/" << c.revision;
  }
  EmuDrive none;
  EXPECT_EQ(5u, CSCSIFunction().checkInquiry(3, nullptr, 0));
}

TEST(Discovery, VendorCommandsAreUnlockedBeforeAcceptance) {
  EmuDrive e;
  e.addDrive("SN-OLD", 2, 3);
  e.emu.lunAt(2).vendorSpecific = "FFAP1234";
  e.emu.lunAt(3).vendorSpecific = "FFAP1234";
  _Mvk_DL records[16];
  EXPECT_EQ(1, discover(records));
  EXPECT_EQ((std::vector<int>{2, 3, 255, 255}), slots(records[0]));
  const auto& log = e.emu.log();
  // Looks at node 3 alone, since the log mixes commands for both units. The unlock must come
  // before the first page read, and that read must succeed.
  auto unlock = std::find_if(log.begin(), log.end(),
                             [](const auto& c) { return c.node == 3 && c.cdb[0] == 0x06 && c.cdb[1] == 0x1D; });
  auto firstPage = std::find_if(log.begin(), log.end(),
                                [](const auto& c) { return c.node == 3 && c.cdb[0] == 0xC6 && c.cdb[1] == 0x05; });
  ASSERT_NE(log.end(), unlock);
  EXPECT_LT(unlock - log.begin(), firstPage - log.begin());
  EXPECT_EQ(0, firstPage->status);
}

namespace {
uint32_t checkWith(int node, unsigned char* accepted, const uint32_t* ic, uint32_t icCount,
                   const uint32_t* modes = nullptr, uint32_t modeCount = 0) {
  return CSCSIFunction().checkDevice(node, accepted, ic, icCount, nullptr, 0, modes, modeCount, nullptr, 0, nullptr,
                                     nullptr, 0);
}
}  // namespace

// The return value and the flag are separate: a filter that does not match still returns 0 with
// the flag cleared, whereas an unreadable page returns 1. Callers have to look at both.
TEST(Discovery, DeviceCheckFilters) {
  EmuDrive e;
  int d = e.addDrive("SN", 2, 3, 21);
  e.drive(d).info.icType = 0x7416;
  mvkemu::buildInfoPages(e.drive(d));
  const uint32_t ic = 0x7415, otherIc = 0x7416, mode21 = 21, mode7 = 7;
  // Neither 0 nor 1, so a call that failed to write the flag would be noticed.
  unsigned char accepted = 9;
  EXPECT_EQ(0u, checkWith(3, &accepted, &ic, 1));
  EXPECT_EQ(0, accepted);
  EXPECT_EQ(0u, checkWith(3, &accepted, &otherIc, 1));
  EXPECT_EQ(1, accepted);
  EXPECT_EQ(0u, checkWith(3, &accepted, nullptr, 0, &mode7, 1));
  EXPECT_EQ(0, accepted);
  EXPECT_EQ(0u, checkWith(3, &accepted, &otherIc, 1, &mode21, 1));
  EXPECT_EQ(1, accepted);

  const uint32_t firmware = 0xFF09;
  const uint16_t vid = 0x1B1C, pid = 0x0E10, wrongPid = 0x0E11;
  EXPECT_EQ(0u,
            CSCSIFunction().checkDevice(3, &accepted, nullptr, 0, &firmware, 1, nullptr, 0, nullptr, 0, &vid, &pid, 1));
  EXPECT_EQ(1, accepted);
  EXPECT_EQ(0u, CSCSIFunction().checkDevice(3, &accepted, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &vid,
                                            &wrongPid, 1));
  EXPECT_EQ(0, accepted);

  // Drops the page reads of the filtered calls above, so the empty log below speaks for the
  // unfiltered call alone.
  e.emu.clearLog();
  accepted = 9;
  EXPECT_EQ(0u, checkWith(3, &accepted, nullptr, 0));
  EXPECT_EQ(1, accepted);
  EXPECT_TRUE(e.emu.log().empty());  // no page read without a filter

  accepted = 9;
  EXPECT_EQ(0u, checkWith(3, &accepted, nullptr, 1));  // a filter without its list matches nothing
  EXPECT_EQ(0, accepted);

  e.emu.lunAt(3).pages.erase("INFO");
  accepted = 9;
  EXPECT_EQ(1u, checkWith(3, &accepted, &otherIc, 1));
  EXPECT_EQ(0, accepted);
}

TEST(Discovery, FlatListing) {
  EmuDrive e;
  e.addDrive("SN-A", 2, 3, 21);
  int b = e.addDrive("SN-B", 5, -1, 7);
  e.drive(b).info.u3Capable = true;
  mvkemu::buildInfoPages(e.drive(b));
  signed char list[16];
  std::fill(std::begin(list), std::end(list), 99);
  uint32_t modes[16] = {};
  unsigned char u3[16] = {};
  CSCSIFunction f;
  EXPECT_EQ(2, f.findDevice(list, 16, modes, u3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0));
  // Each drive takes four slots by LUN, with -2 for an empty one, then a closing -1; one more -1
  // ends the list. Two drives need 2 * 5 + 1 = 11 entries, so element 11 keeps its 99 and a
  // capacity of 10 is refused below.
  const std::vector<int> expected = {2, 3, -2, -2, -1, 5, -2, -2, -2, -1, -1};
  EXPECT_EQ(expected, std::vector<int>(list, list + expected.size()));
  EXPECT_EQ(99, list[11]);
  EXPECT_EQ(21u, modes[0]);
  EXPECT_EQ(7u, modes[1]);
  EXPECT_EQ(0, u3[0]);
  EXPECT_EQ(1, u3[1]);
  EXPECT_EQ(-32768,
            f.findDevice(list, 10, modes, u3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0));
  EXPECT_EQ(-32768,
            f.listToken(list, 4, modes, u3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0));
}

// Starts from any node of a drive and asks for the unit with a given LUN. Status 1 covers a system
// without drives and a null output pointer, and 2 covers an unknown node or a LUN outside 0 to 3.
TEST(Discovery, UnitOfTheSameDrive) {
  EmuDrive e;
  CSCSIFunction f;
  signed char entry = 99;
  EXPECT_EQ(1u, f.getDriveLetter_forLUN(2, 0, &entry));  // no drive at all
  EXPECT_EQ(1u, f.getDriveLetter_forDriveType(2, 5, &entry));
  e.addDrive("SN-A", 2, 3, 21);
  e.addDrive("SN-B", 5, -1, 7);
  struct Case {
    signed char identifier;
    int lun;
    uint32_t status;
    signed char entry;
  };
  // A known drive without the requested unit still succeeds and yields -2, as for node 5 with LUN
  // 1. An identifier of -2 is refused, so the marker for an empty slot never matches as a node. On
  // status 2 the output keeps its 99.
  const Case cases[] = {
      {2, 0, 0, 2},  {2, 1, 0, 3},  {3, 0, 0, 2},   {3, 1, 0, 3},  {3, 2, 0, -2},  {5, 0, 0, 5},
      {5, 1, 0, -2}, {4, 0, 2, 99}, {-2, 2, 2, 99}, {2, 4, 2, 99}, {2, -1, 2, 99},
  };
  for (const Case& c : cases) {
    entry = 99;
    EXPECT_EQ(c.status, f.getDriveLetter_forLUN(c.identifier, c.lun, &entry)) << int(c.identifier) << " " << c.lun;
    EXPECT_EQ(c.entry, entry) << int(c.identifier) << " " << c.lun;
  }
  EXPECT_EQ(1u, f.getDriveLetter_forLUN(2, 0, nullptr));
  // Linux knows no drive types: no unit of a found drive fits, whatever the type asked.
  for (int type : {0, 2, 3, 5}) {
    entry = 99;
    EXPECT_EQ(2u, f.getDriveLetter_forDriveType(2, type, &entry));
    EXPECT_EQ(99, entry);
  }
  // Node 4 belongs to no drive and gives the same status as a type that does not fit, so the two
  // cannot be told apart by the caller.
  EXPECT_EQ(2u, f.getDriveLetter_forDriveType(4, 5, &entry));
}
