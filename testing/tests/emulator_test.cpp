/*
 * Drives the emulator mostly through the SDK's own CSCSICommander, whose SG calls the fixture's
 * backend passes to the emulated drive. Tests prepare state directly on emu, send commands, then
 * check the return code, the reply bytes and the state left behind. Persistence tests save that
 * state and load it into a second emulator. The commander's results recur throughout: 0 is
 * success, 5 a node that cannot be opened and 6 a check condition.
 */
#include "sdk/common/CSCSICommander.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/Emulator.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;
using mvkemu::Emulator;

namespace {

// One drive with two units: node 2 is a CD-ROM with 2048-byte blocks and node 3 a disk whose
// sectors are 512 bytes. Both nodes reach the same drive, so driveAt(3) also covers what belongs
// to node 2.
class EmulatedDrive : public ::testing::Test {
 protected:
  EmulatedDrive() : backend(emu) {
    int d = emu.addDrive("SN-0001", 2);
    mvkemu::Lun& cd = emu.state().drives[size_t(d)].luns[0];
    // 0x05 is the SCSI device type for CD and DVD units.
    cd.peripheralType = 0x05;
    cd.blockSize = 2048;
    cd.blockCount = 4096;
    mvkemu::Lun& secure = emu.state().drives[size_t(d)].luns[1];
    secure.vendor = "VNDR";
    secure.product = "Secure Unit";
    secure.revision = "1.00";
    secure.vendorSpecific = "bNAND123";
    secure.blockCount = 2048;
    emu.mapNode(2, d, 0);
    emu.mapNode(3, d, 1);
  }

  std::string tempPath(const char* name) const {
    return ::testing::TempDir() + name + std::to_string(::getpid()) + ".json";
  }

  // Declared before backend, which is built on it: members are constructed in this order and
  // destroyed in reverse, so the backend does not outlive the emulator.
  Emulator emu;
  mvkemu::EmuSgBackend backend;
};

// INQUIRY text is left-aligned and filled with spaces. s must not be longer than width, as the
// copy has no bound of its own.
Bytes padded(const std::string& s, size_t width) {
  Bytes b(width, ' ');
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

}  // namespace

TEST_F(EmulatedDrive, InquiryAnswersTheLunFields) {
  unsigned char buf[44] = {};
  CSCSICommander cmd(3);
  ASSERT_EQ(0u, cmd.Get_Inquiry(buf));
  EXPECT_EQ(0x00, buf[0]);
  EXPECT_EQ(padded("VNDR", 8), Bytes(buf + 8, buf + 16));
  EXPECT_EQ(padded("Secure Unit", 16), Bytes(buf + 16, buf + 32));
  EXPECT_EQ(padded("1.00", 4), Bytes(buf + 32, buf + 36));
  EXPECT_EQ(padded("bNAND123", 8), Bytes(buf + 36, buf + 44));

  CSCSICommander cd(2);
  ASSERT_EQ(0u, cd.Get_Inquiry(buf));
  EXPECT_EQ(0x05, buf[0]);
}

TEST_F(EmulatedDrive, NodesWithoutADriveCannotBeOpened) {
  unsigned char buf[44] = {};
  EXPECT_EQ(5u, CSCSICommander(4).Get_Inquiry(buf));
  EXPECT_EQ(5u, CSCSICommander(16).Get_Inquiry(buf));
  // Both attempts are logged although neither yields a descriptor.
  EXPECT_EQ((std::vector<int>{4, 16}), backend.opens());
  EXPECT_EQ(0u, backend.openDescriptors());
}

TEST_F(EmulatedDrive, ReadinessAndSense) {
  // Counts down with each readiness check: two refusals, then ready.
  emu.lunAt(3).notReadyCount = 2;
  CSCSICommander cmd(3);
  unsigned char sense[18];
  for (int i = 0; i < 2; ++i) {
    // Overwritten each round so that the first round's sense cannot satisfy the second round's
    // checks.
    std::memset(sense, 0xEE, sizeof sense);
    EXPECT_NE(0u, cmd.TestUnitReady(sense));
    EXPECT_EQ(0x70, sense[0]);
    // Sense 02/04/01 means not ready, in the process of becoming ready.
    EXPECT_EQ(0x02, sense[2]);
    EXPECT_EQ(0x04, sense[12]);
    EXPECT_EQ(0x01, sense[13]);
  }
  EXPECT_EQ(0u, cmd.TestUnitReady(sense));

  unsigned char rs[18];
  // Reading the sense also clears it, which is why the second request finds none.
  ASSERT_EQ(0u, cmd.Request_Sense(rs, 18));
  EXPECT_EQ(0x02, rs[2]);  // the last check condition's sense
  ASSERT_EQ(0u, cmd.Request_Sense(rs, 18));
  EXPECT_EQ(0x70, rs[0]);
  EXPECT_EQ(0x00, rs[2]);  // then no sense

  // 06/28 is a unit attention: the medium may have changed.
  emu.lunAt(3).pendingSense = mvkemu::Sense{0x06, 0x28, 0x00};
  ASSERT_EQ(0u, cmd.Request_Sense(rs, 18));
  EXPECT_EQ(0x06, rs[2]);
  EXPECT_EQ(0x28, rs[12]);

  // This value is not used up by the checks; twenty in a row still fail.
  emu.lunAt(3).notReadyCount = mvkemu::kNeverReady;
  for (int i = 0; i < 20; ++i) EXPECT_NE(0u, cmd.TestUnitReady(sense));
}

TEST_F(EmulatedDrive, CapacityAndModeSense) {
  unsigned char cap[8];
  ASSERT_EQ(0u, CSCSICommander(2).readDriveCapacity(cap));
  // READ CAPACITY gives the last block address, not the count: 4096 - 1 = 0x0FFF, then the block
  // size 2048 = 0x0800, both high byte first.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x08, 0x00}), Bytes(cap, cap + 8));

  emu.lunAt(3).modeSpecific = 0x80;
  unsigned char mode[8] = {};
  ASSERT_EQ(0u, CSCSICommander(3).FF01__Get_ModeSense(mode, 8));
  EXPECT_EQ(0x80, mode[3]);
}

TEST_F(EmulatedDrive, SectorsAreKeptPerLun) {
  std::vector<unsigned char> out(2 * 512), in(2 * 512, 0xEE);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 3);
  CSCSICommander cmd(3);
  ASSERT_EQ(0u, cmd.Write_Sectors(100, 2, out.data(), 0, 1));
  ASSERT_EQ(0u, cmd.Read_Sectors(100, 2, in.data(), 0));
  EXPECT_EQ(out, in);
  EXPECT_EQ(2u, emu.lunAt(3).sectors.size());
  // Units of one drive keep separate sectors.
  EXPECT_TRUE(emu.lunAt(2).sectors.empty());

  // A sector that was not written reads as zeros; the buffer still holds the earlier data, so the
  // zeros must come from the drive.
  ASSERT_EQ(0u, cmd.Read_Sectors(7, 1, in.data(), 0));
  EXPECT_EQ(std::vector<unsigned char>(512, 0), std::vector<unsigned char>(in.begin(), in.begin() + 512));
  // Sector 2047 exists, but 2047 + 2 passes the 2048 blocks, and the transfer is refused.
  EXPECT_EQ(6u, cmd.Read_Sectors(2047, 2, in.data(), 0));  // past the end
}

TEST_F(EmulatedDrive, TransfersWithAnotherMarkerAreRefused) {
  mvk::Config other = mvk::config();
  // Picks Z, or Y when the marker already starts with Z, so the result differs from the configured
  // marker.
  other.vendorMarker = {uint8_t(other.vendorMarker[0] == 'Z' ? 'Y' : 'Z'), other.vendorMarker[1]};
  std::vector<unsigned char> buf(512);
  {
    // The changed marker applies within these braces; the same read after them succeeds.
    mvktest::ScopedConfig marker(other);
    EXPECT_EQ(6u, CSCSICommander(3).Read_Sectors(0, 1, buf.data(), 0));
  }
  EXPECT_EQ(0u, CSCSICommander(3).Read_Sectors(0, 1, buf.data(), 0));
}

TEST_F(EmulatedDrive, InformationPagesByName) {
  emu.lunAt(3).page("INFO")[172] = 21;
  emu.lunAt(3).page("RD")[74] = 0x30;
  CSCSICommander cmd(3);
  unsigned char page[528];
  // A block without a page name gets the INFO page, the same as naming it in the next request.
  ASSERT_EQ(0u, cmd.sendInCopied(mvk::Cdb{0xC6, 0x05}, page, 528, 528));
  EXPECT_EQ(21, page[172]);
  ASSERT_EQ(0u, cmd.sendInCopied(mvk::Cdb{0xC6, 0x05, 'I', 'N', 'F', 'O'}, page, 528, 528));
  EXPECT_EQ(21, page[172]);
  ASSERT_EQ(0u, cmd.sendInCopied(mvk::Cdb{0xC6, 0x05, 'R', 'D'}, page, 528, 528));
  EXPECT_EQ(0x30, page[74]);
  // This test gives the unit no IF2F page, so the request is refused.
  EXPECT_EQ(6u, cmd.sendInCopied(mvk::Cdb{0xC6, 0x05, 'I', 'F', '2', 'F'}, page, 528, 528));
}

TEST_F(EmulatedDrive, HandlersAndTheLastErrorRecord) {
  // A handler for one grouped code answers both forms of the block.
  int calls = 0;
  // Registered once for the pair 0x00, 0xA4. The grouped block and the direct 0xFF block below
  // both have to reach it, making calls 2.
  emu.onGrouped(0x00, 0xA4, [&](mvkemu::Command& c) {
    ++calls;
    c.refuse(3);
  });
  CSCSICommander cmd(3);
  EXPECT_EQ(6u, cmd.send(mvk::Cdb::grouped(0x00, 0xA4), MVK_DIR_NONE, nullptr, 0));
  EXPECT_EQ(6u, cmd.send(mvk::Cdb{0xFF, 0xA4, 0x00}, MVK_DIR_NONE, nullptr, 0));
  EXPECT_EQ(2, calls);
  // The refusal code is stored together with the code of the refused command.
  EXPECT_EQ((mvkemu::ErrorRecord{3, 0xA4}), emu.driveAt(3).lastError);

  unsigned char record[4];
  ASSERT_EQ(0u, cmd.sendInCopied(mvk::Cdb::grouped(0x01, 0x02), record, 4));
  // The record comes back as two values, low byte first: 3 as 03 00 and 0xA4 as A4 00.
  EXPECT_EQ((Bytes{0x03, 0x00, 0xA4, 0x00}), Bytes(record, record + 4));

  EXPECT_EQ(6u, cmd.send(mvk::Cdb{0xEE}, MVK_DIR_NONE, nullptr, 0));  // unknown command
  unsigned char rs[18];
  ASSERT_EQ(0u, cmd.Request_Sense(rs, 18));
  // 05/20 is an illegal request with an invalid operation code.
  EXPECT_EQ(0x05, rs[2]);
  EXPECT_EQ(0x20, rs[12]);
}

TEST_F(EmulatedDrive, CommandsCanBeFailedOnPurpose) {
  unsigned char buf[44];
  CSCSICommander cmd(3);
  // The number counts commands ahead: with 2 the next inquiry passes and the one after it fails.
  emu.failCommand(2, mvkemu::Failure::IoctlError);
  EXPECT_EQ(0u, cmd.Get_Inquiry(buf));
  // The kinds of failure give different results: 1 for the ioctl, 7 for the driver and 6 for a
  // check condition.
  EXPECT_EQ(1u, cmd.Get_Inquiry(buf));
  emu.failCommand(1, mvkemu::Failure::DriverError);
  EXPECT_EQ(7u, cmd.Get_Inquiry(buf));
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(6u, cmd.Get_Inquiry(buf));
  // A planned failure is used once, so this command works again.
  EXPECT_EQ(0u, cmd.Get_Inquiry(buf));
  // Failed commands are logged too: five inquiries, five entries.
  EXPECT_EQ(5u, emu.log().size());
  EXPECT_EQ(0x12, emu.log().back().cdb[0]);
}

TEST_F(EmulatedDrive, StateSurvivesSaveAndLoad) {
  std::vector<unsigned char> data(512, 0x5C);
  ASSERT_EQ(0u, CSCSICommander(3).Write_Sectors(9, 1, data.data(), 0, 1));
  emu.lunAt(3).page("INFO")[385] = 1;
  emu.lunAt(3).notReadyCount = 4;
  emu.lunAt(3).pendingSense = mvkemu::Sense{0x02, 0x3A, 0x00};
  emu.driveAt(3).lastError = {0x20, 0x86};
  emu.driveAt(3).personalisation.unlockGuard = {0x12, 0x34};
  std::string path = tempPath("emu_state_");
  ASSERT_TRUE(emu.save(path));

  Emulator other;
  ASSERT_TRUE(other.load(path));
  ASSERT_TRUE(other.nodeExists(3));
  ASSERT_TRUE(other.nodeExists(2));
  EXPECT_FALSE(other.nodeExists(4));
  const mvkemu::Lun& lun = other.lunAt(3);
  EXPECT_EQ(Bytes(512, 0x5C), lun.sectors.at(9));
  EXPECT_EQ(1, lun.pages.at("INFO")[385]);
  // One byte was set, yet the whole 528-byte page is restored.
  EXPECT_EQ(528u, lun.pages.at("INFO").size());
  EXPECT_EQ(4u, lun.notReadyCount);
  EXPECT_EQ((mvkemu::Sense{0x02, 0x3A, 0x00}), lun.pendingSense);
  EXPECT_EQ("Secure Unit", lun.product);
  EXPECT_EQ(2048u, other.lunAt(2).blockSize);
  EXPECT_EQ("SN-0001", other.driveAt(3).serial);
  EXPECT_EQ((mvkemu::ErrorRecord{0x20, 0x86}), other.driveAt(3).lastError);
  EXPECT_EQ((std::array<uint8_t, 2>{0x12, 0x34}), other.driveAt(3).personalisation.unlockGuard);
  // Not set by this test: the drive takes it from the configuration, and the file must carry it.
  EXPECT_EQ(mvk::config().markZero, other.driveAt(3).personalisation.markZero);

  EXPECT_FALSE(other.load(path + ".missing"));
  ::unlink(path.c_str());
}

TEST(SgPath, OnlyScsiGenericNodes) {
  EXPECT_EQ(3, mvkemu::parseSgPath("/dev/sg3"));
  EXPECT_EQ(15, mvkemu::parseSgPath("/dev/sg15"));
  // Numbers above 15 are valid, while a missing number or trailing text gives -1.
  EXPECT_EQ(16, mvkemu::parseSgPath("/dev/sg16"));
  EXPECT_EQ(-1, mvkemu::parseSgPath("/dev/sg"));
  EXPECT_EQ(-1, mvkemu::parseSgPath("/dev/sg3x"));
  EXPECT_EQ(-1, mvkemu::parseSgPath("/dev/sda"));
  EXPECT_EQ(-1, mvkemu::parseSgPath(nullptr));
}

TEST_F(EmulatedDrive, HiddenPagesHiddenSectorsAndTheCdLockSurviveSaveAndLoad) {
  mvkemu::Drive& d = emu.driveAt(3);
  mvkemu::HiddenPage& page = d.hiddenPages[7];
  page.data = Bytes(512, 0x42);
  page.readPassword = {'r', 'e', 'a', 'd', 'p', 'w', 'd'};
  page.writePassword = {'w', 'r', 'i', 't', 'e', 'p', 'w'};
  // The two counters differ so that a mix-up of read and write would show.
  page.readAttempts = 2;
  page.writeAttempts = 1;
  page.secureBlock = Bytes(16, 0x33);
  page.secureOpen = true;
  d.hiddenSectors[12] = Bytes(512, 0x24);
  d.cdLock.key = Bytes(128, 0x77);
  std::string path = tempPath("emu_hidden_");
  ASSERT_TRUE(emu.save(path));

  Emulator other;
  ASSERT_TRUE(other.load(path));
  const mvkemu::Drive& o = other.driveAt(3);
  const mvkemu::HiddenPage& p = o.hiddenPages.at(7);
  EXPECT_EQ(page.data, p.data);
  EXPECT_EQ(page.readPassword, p.readPassword);
  EXPECT_EQ(page.writePassword, p.writePassword);
  EXPECT_EQ(2, p.readAttempts);
  EXPECT_EQ(1, p.writeAttempts);
  EXPECT_EQ(page.secureBlock, p.secureBlock);
  EXPECT_TRUE(p.secureOpen);
  EXPECT_EQ(Bytes(512, 0x24), o.hiddenSectors.at(12));
  EXPECT_EQ(Bytes(128, 0x77), o.cdLock.key);
  ::unlink(path.c_str());
}

TEST_F(EmulatedDrive, ImageExportKeepsHoles) {
  mvkemu::Lun& lun = emu.lunAt(3);
  lun.sectors[5] = Bytes(512, 0x11);
  lun.sectors[2000] = Bytes(512, 0x22);
  std::string path = tempPath("emu_image_");
  // Starts at sector 4 and takes 1996, so it covers 4 to 1999. Sector 5 lands at byte offset 512.
  ASSERT_TRUE(mvkemu::exportImage(lun, path, 4, 1996));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  std::vector<uint8_t> image(1996 * 512);
  EXPECT_EQ(image.size(), std::fread(image.data(), 1, image.size(), f));
  // The file must be exactly the requested length, even though the range ends in a hole.
  EXPECT_EQ(EOF, std::fgetc(f));
  std::fclose(f);
  EXPECT_EQ(Bytes(512, 0), Bytes(image.begin(), image.begin() + 512));
  EXPECT_EQ(Bytes(512, 0x11), Bytes(image.begin() + 512, image.begin() + 1024));
  EXPECT_EQ(Bytes(image.size() - 1024, 0), Bytes(image.begin() + 1024, image.end()));  // 2000 lies beyond the range
  ::unlink(path.c_str());

  mvkemu::Lun& cd = emu.lunAt(2);
  cd.sectors[1] = Bytes(2048, 0x55);
  // Start and count are in 512-byte pieces whatever the unit's block size. A 2048-byte block holds
  // four, so block 1 is pieces 4 to 7, and 5 to 7 lie inside it.
  ASSERT_TRUE(mvkemu::exportImage(cd, path, 5, 3));
  f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  std::vector<uint8_t> pieces(3 * 512);
  EXPECT_EQ(pieces.size(), std::fread(pieces.data(), 1, pieces.size(), f));
  std::fclose(f);
  EXPECT_EQ(Bytes(3 * 512, 0x55), pieces);
  ::unlink(path.c_str());
}

TEST_F(EmulatedDrive, DetachAttachIsCountedWithItsParameters) {
  // Builds the SG header by hand and calls the emulator directly, so the data length can be varied
  // freely.
  auto send = [&](size_t length) {
    uint8_t cdb[12] = {0xFF, 0x01, 0x01};
    Bytes data{0x32, 0, 0, 0, 0xD0, 0x07, 0, 0, 1, 0, 0, 0};
    data.resize(length);
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_TO_DEV;
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.dxferp = data.data();
    h.dxfer_len = unsigned(data.size());
    h.timeout = 10000;
    // The ioctl succeeds even for the refused command; the refusal appears in the SCSI status.
    EXPECT_EQ(0, emu.execute(2, &h));
    return h.status;
  };
  EXPECT_EQ(0x02, send(4));  // too little data: check condition, not counted
  EXPECT_EQ(0u, emu.lunAt(2).reinserts);
  EXPECT_EQ(0, send(12));
  std::string path = tempPath("emu_reinsert_");
  ASSERT_TRUE(emu.save(path));
  Emulator other;
  ASSERT_TRUE(other.load(path));
  ::unlink(path.c_str());
  EXPECT_EQ(1u, other.lunAt(2).reinserts);
  EXPECT_EQ((Bytes{0x32, 0, 0, 0, 0xD0, 0x07, 0, 0, 1, 0, 0, 0}), other.lunAt(2).reinsertParameters);
  // The timeout is taken from the SG header, not from the data.
  EXPECT_EQ(10000u, other.lunAt(2).reinsertTimeout);
  EXPECT_EQ(0u, other.lunAt(3).reinserts);
}

TEST_F(EmulatedDrive, NewDomainTableResizesTheUnits) {
  emu.lunAt(2).sectors[3000] = Bytes(2048, 0x11);  // past the CD-ROM unit's new end
  emu.lunAt(2).sectors[10] = Bytes(2048, 0x22);
  TDeviceConfiguration table{};
  table.ucCount = 2;
  // Table sizes are in 512-byte sectors: 8192 of them make 2048 CD-ROM blocks. The old total was
  // 4096 × 4 + 2048 = 18432.
  table.media[0] = {3, 0, 0, 8192};
  table.media[1] = {2, 1, 0, 10240};  // 18432 sectors in all, as before
  // Equal to the unit's old size; the area is expected to grow with the unit to 10240.
  emu.driveAt(3).areas[1].size = 2048;
  ASSERT_EQ(0u, CSCSICommander(3).U3CFG__Set_Device_Configuration(&table));
  EXPECT_EQ(2048u, emu.lunAt(2).blockCount);
  EXPECT_EQ(10240u, emu.lunAt(3).blockCount);
  EXPECT_EQ(10240u, emu.driveAt(3).areas[1].size);
  // Block 3000 lies past the new end and is dropped, while block 10 is kept.
  EXPECT_EQ(0u, emu.lunAt(2).sectors.count(3000));
  EXPECT_EQ(1u, emu.lunAt(2).sectors.count(10));

  // 8192 + 10241 = 18433, one sector too many.
  table.media[1].dwSize = 10241;  // more than the units share
  EXPECT_NE(0u, CSCSICommander(3).U3CFG__Set_Device_Configuration(&table));
  EXPECT_EQ((mvkemu::ErrorRecord{1, 0x22}), emu.driveAt(3).lastError);
  // A refused table leaves the sizes as they were.
  EXPECT_EQ(10240u, emu.lunAt(3).blockCount);
}

TEST_F(EmulatedDrive, SizesAreRoundedToTheAllocationUnit) {
  uint32_t closest = 0;
  ASSERT_EQ(0u, CSCSICommander(3).U3CFG__Calculate_Closest(3, 101, 1, &closest));
  // The same argument 1 rounds down below, but here the size is less than one unit and the answer
  // is 2048, not 0.
  EXPECT_EQ(2048u, closest);
  emu.driveAt(3).allocationUnit = 4;
  ASSERT_EQ(0u, CSCSICommander(3).U3CFG__Calculate_Closest(3, 101, 1, &closest));
  // With units of 4, 101 lies between 25 × 4 = 100 and 26 × 4 = 104; argument 1 picks the lower
  // and 2 the upper.
  EXPECT_EQ(100u, closest);
  ASSERT_EQ(0u, CSCSICommander(3).U3CFG__Calculate_Closest(3, 101, 2, &closest));
  EXPECT_EQ(104u, closest);

  std::string path = tempPath("emu_unit_");
  ASSERT_TRUE(emu.save(path));
  Emulator other;
  ASSERT_TRUE(other.load(path));
  EXPECT_EQ(4u, other.driveAt(3).allocationUnit);
  ::unlink(path.c_str());
}
