/*
 * Pins down the bytes that CSCSIFunction sends for its older-firmware calls. Most tests create a
 * RecordingBackend, call a method and compare the command, length, direction or data block in
 * rec.last() with hand-written bytes. Replies and failures are queued with rec.script() before the
 * call that consumes them. One test talks to an emulated drive instead, where an unlock must come
 * before an information page can be read.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/emu_drive.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstring>
#include <gtest/gtest.h>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::EmuDrive;
using mvktest::RecordingBackend;
using mvktest::SgReply;

namespace {
// Guards with distinct values so that their places show in the blocks.
struct Guards {
  // Filled in before the constructor body runs, so it holds the configuration as it was before the
  // guards change.
  mvk::Config saved = mvk::config();
  Guards() {
    mvk::Config c = saved;
    c.unlockGuard = {0x55, 0x4C};
    c.writeProtectGuard = {0x57, 0x50};
    c.passwordGuard = {0x50, 0x57};
    c.queryGuard = {0x51, 0x47};
    mvk::setConfig(c);
  }
  // The configuration is shared by the whole process; without this, later tests would see these
  // guard values.
  ~Guards() { mvk::setConfig(saved); }
};
}  // namespace

TEST(OlderFirmware, SixForms) {
  Guards g;
  RecordingBackend rec;
  CSCSIFunction f(3);
  struct Case {
    uint32_t (*run)(CSCSIFunction&);
    Bytes cdb;
  };
  // Arguments land in bytes 2 and 3, and the temporary form adds a 1 in byte 4. The ForSpecMode
  // pair carries its argument in byte 2 and the write-protect guard in bytes 8 and 9.
  const Case cases[] = {
      {[](CSCSIFunction& x) { return x.FF01__SetMediaChanged(); }, cdb12({0x06, 0x30})},
      {[](CSCSIFunction& x) { return x.FF02__Unlock_VendorCommand(); }, cdb12({0x06, 0x1D, 0, 0, 0x55, 0x4C})},
      {[](CSCSIFunction& x) { return x.FF01__Set_WriteProtect(2, 3); }, cdb12({0x06, 0x31, 2, 3})},
      {[](CSCSIFunction& x) { return x.FF01__Set_WriteProtect_Temporarily(2, 3); }, cdb12({0x06, 0x31, 2, 3, 1})},
      {[](CSCSIFunction& x) { return x.FF01__Set_WriteProtect_Temporarily_ForSpecMode(1); },
       cdb12({0x06, 0x10, 0x01, 0, 0, 0, 0, 0, 0x57, 0x50})},
      {[](CSCSIFunction& x) { return x.FF01__Set_WriteProtect_Temporarily_ForSpecMode(0); },
       cdb12({0x06, 0x10, 0x00, 0, 0, 0, 0, 0, 0x57, 0x50})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0u, c.run(f));
    EXPECT_EQ(c.cdb, rec.last().cdb);
    EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
    // The sg timeout is in milliseconds, so this is ten seconds.
    EXPECT_EQ(10000u, rec.last().header.timeout);
  }
}

// Three calls share opcode 0x0D and differ in bytes 4 and 5: 8,0 then 0,1 then 0,2.
TEST(OlderFirmware, PasswordStatusFamily) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  unsigned char a = 0xEE, b = 0xEE;
  rec.script(SgReply{.dataIn = {4, 5}});
  EXPECT_EQ(0u, f.FF01__Get_PasswordStatus(&a, &b));
  EXPECT_EQ(cdb12({0x0D, 0x00, 0x00, 0x00, 0x08, 0x00}), rec.last().cdb);
  EXPECT_EQ(8u, rec.last().header.dxfer_len);
  EXPECT_EQ(4, a);
  EXPECT_EQ(5, b);
  EXPECT_EQ(0u, f.FF01__ClearSecureDiskFAT(&a, &b));
  EXPECT_EQ(cdb12({0x0D, 0x00, 0x00, 0x00, 0x00, 0x01}), rec.last().cdb);
  // The number goes out least significant byte first: 0x11223344 becomes 44 33 22 11 in bytes 6 to
  // 9.
  EXPECT_EQ(0u, f.FF01__Tuning_Disk_and_Get_PasswordStatus(0x11223344, &a, &b));
  EXPECT_EQ(cdb12({0x0D, 0x00, 0x00, 0x00, 0x00, 0x02, 0x44, 0x33, 0x22, 0x11}), rec.last().cdb);
  rec.script(SgReply{.openFails = true});
  // Set again because the calls above may have written both; a failed open must leave them as they
  // are.
  a = b = 0xEE;
  EXPECT_EQ(5u, f.FF01__Get_PasswordStatus(&a, &b));
  EXPECT_EQ(0xEE, a);
  EXPECT_EQ(0xEE, b);
}

TEST(OlderFirmware, ChangePasswordBlocks) {
  Guards g;
  RecordingBackend rec;
  CSCSIFunction f(3);
  // The first array has 20 bytes so that the length of 20 passed below stays within it.
  unsigned char one[20], two[16], three[16];
  std::memset(one, 0x11, sizeof one);
  std::memset(two, 0x22, sizeof two);
  std::memset(three, 0x33, sizeof three);
  // A null first or third block is refused with 1 before the device is opened.
  EXPECT_EQ(1u, f.FF01__ChangePassword(one, 16, two, 16, nullptr, 16, 0));
  EXPECT_EQ(1u, f.FF01__ChangePassword(nullptr, 16, two, 16, three, 16, 0));
  EXPECT_EQ(0u, rec.openCount());

  EXPECT_EQ(0u, f.FF01__ChangePassword(one, 20, two, 5, three, 16, 0));  // 20 is cut to the field
  EXPECT_EQ(cdb12({0x0E, 0x00, 0x01, 0x50, 0x57}), rec.last().cdb);
  // Fields sit at fixed offsets 0, 16 and 32. The 5-byte second block leaves bytes 21 to 31 zero
  // and does not pull the third forward.
  Bytes expected(512, 0);
  std::fill_n(expected.begin(), 16, 0x11);
  std::fill_n(expected.begin() + 16, 5, 0x22);
  std::fill_n(expected.begin() + 32, 16, 0x33);
  EXPECT_EQ(expected, rec.last().dataOut);

  // With a last argument of 1 the guard bytes stay out of the command, and a null second block of
  // length 0 is accepted.
  EXPECT_EQ(0u, f.FF01__ChangePassword(one, 16, nullptr, 0, three, 16, 1));
  EXPECT_EQ(cdb12({0x0E, 0x00, 0x01}), rec.last().cdb);

  EXPECT_EQ(1u, f.FF01__Lock_Unlock_Partition(nullptr, 16, 0));
  EXPECT_EQ(0u, f.FF01__Lock_Unlock_Partition(three, 16, 0));
  EXPECT_EQ(cdb12({0x0E, 0x00, 0x00, 0x50, 0x57}), rec.last().cdb);
  EXPECT_EQ(Bytes(three, three + 16), Bytes(rec.last().dataOut.begin(), rec.last().dataOut.begin() + 16));
}

TEST(OlderFirmware, FlashIdentifierAndHiddenDiskSize) {
  Guards g;
  RecordingBackend rec;
  CSCSIFunction f(3);
  // Sized for the longer of the two forms, which transfers 512 bytes; the other asks for 10.
  unsigned char id[512];
  EXPECT_EQ(0u, f.Get_FlashExtend_ID(0, id));
  EXPECT_EQ(cdb12({0xC6, 0x04}), rec.last().cdb);
  EXPECT_EQ(10u, rec.last().header.dxfer_len);
  EXPECT_EQ(0u, f.Get_FlashExtend_ID(1, id));
  EXPECT_EQ(cdb12({0xC6, 0x04, 0x00, 0x00, 0x5A}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);

  // The size is read from the end of the 20-byte reply, high byte first: bytes 16 to 19 are 00 01
  // 00 00, which is 65536.
  Bytes reply(20, 0);
  reply[17] = 0x01;
  rec.script(SgReply{.dataIn = reply});
  uint32_t size = 0;
  EXPECT_EQ(0u, f.Vendor_Read_HiddenDisk_Size_FF03(&size));
  EXPECT_EQ((Bytes{0xF7, 0x00, 0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x47, 0x00}), rec.last().cdb);
  EXPECT_EQ(20u, rec.last().header.dxfer_len);
  EXPECT_EQ(65536u, size);
  // A failed open, a failed ioctl and a reply with sense data all give 1 and leave the caller's
  // value at 7.
  for (SgReply r :
       {SgReply{.openFails = true}, SgReply{.ioctlResult = -1}, SgReply{.driverStatus = 0x08, .sense = {0x70, 0, 5}}}) {
    rec.script(r);
    size = 7;
    EXPECT_EQ(1u, f.Vendor_Read_HiddenDisk_Size_FF03(&size));
    EXPECT_EQ(7u, size);
  }

  // The same four bytes mean 256 here, because this form reads them low byte first.
  rec.script(SgReply{.dataIn = {0x00, 0x01, 0x00, 0x00}});
  EXPECT_EQ(0u, f.Vendor_Read_HiddenDisk_Size_FF01(&size));
  EXPECT_EQ(cdb12({0xC6, 0x0C}), rec.last().cdb);
  EXPECT_EQ(4u, rec.last().header.dxfer_len);
  EXPECT_EQ(256u, size);
  rec.script(SgReply{.openFails = true});
  EXPECT_EQ(1u, f.Vendor_Read_HiddenDisk_Size_FF01(&size));
}

// No Guards here, so the unlock goes out with the configuration already in force. The same page
// read gives 6 before the unlock and 0 after it.
TEST(OlderFirmware, UnlockAgainstTheEmulatedDrive) {
  EmuDrive e;
  int d = e.addDrive("SN-OLD", 2, 3);
  e.drive(d).luns[1].vendorSpecific = "FFAP1234";
  CSCSIFunction f(3);
  unsigned char page[528];
  EXPECT_EQ(6u, f.Get_Info_Page("INFO", page));  // vendor commands locked
  EXPECT_EQ(0u, f.FF02__Unlock_VendorCommand());
  EXPECT_EQ(0u, f.Get_Info_Page("INFO", page));
  EXPECT_EQ(0u, f.FF01__Set_WriteProtect(1, 0));
  unsigned char wp = 0;
  EXPECT_EQ(0u, f.FF01__Get_WriteProtect(&wp));
  EXPECT_EQ(1, wp);
}

// Of 600 bytes, 512 are sent. The last argument of 1 also drops the password guard, as for
// FF01__ChangePassword.
TEST(OlderFirmware, LockUnlockBlockIsCutToTheDataBlock) {
  Guards g;
  RecordingBackend rec;
  std::vector<unsigned char> block(600, 0x44);
  EXPECT_EQ(0u, CSCSIFunction(3).FF01__Lock_Unlock_Partition(block.data(), 600, 1));
  EXPECT_EQ(cdb12({0x0E, 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(Bytes(512, 0x44), rec.last().dataOut);
}
