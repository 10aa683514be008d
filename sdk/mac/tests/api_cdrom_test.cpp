// CD-ROM area, write protection, formatting and unit size of the Mac ZUZ_ interface against the
// emulated drive (LUN 0 secure disk, LUN 1 CD-ROM).
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/tests/api_fixture.h"

#include "macos/runloop.h"

#include <cstring>
#include <openssl/evp.h>

using namespace zuzmactest;

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the CD-ROM, write-protection, format and unit-size calls and compares the returned
// status with the commands the emulator logged and the flags or sectors it stored. CdromTest opens
// the disk unit and makes a key pair before a case runs. Locking and unlocking use the disk token,
// while block access uses token + 1 between ZUZ_MacInitCD and ZUZ_MacDoneCD, and that channel is
// closed before the disk token is used again. ecbEncrypt turns padding off, so its input must be a
// multiple of 16 bytes; it supplies the expected ciphertext for the HID writer.
Bytes ecbEncrypt(const uint8_t* key, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class CdromTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The HID block writer needs a nonzero value here: HidBlockWriterCodes sets the byte to 0 and
    // gets 49 without a write.
    d().luns[0].page("RD")[75] = 8;
    token = open();
    // Has to follow open(), because key making is refused with ZUZ_ERR_NOT_LISTED until a listing
    // has found a drive. A failed ASSERT in SetUp also keeps the test body from running with empty
    // keys.
    ASSERT_EQ(ZUZ_Make_CDKey(512, n, e, dExp), 0);
  }
  // The table is one count byte followed by 8-byte records, with the flags low byte first at
  // offset 2 of a record. For LUN 1 that is bytes 11 and 12.
  uint16_t flags(int lun) { return uint16_t(d().domainTable[1 + 8 * lun + 2] | d().domainTable[1 + 8 * lun + 3] << 8); }
  // Counts only commands whose byte 2 is 0x00. The HID sector commands carry 0x01 there and are
  // left out even if their code matches.
  size_t count(uint8_t code) {
    size_t k = 0;
    for (const auto& c : emu.log()) k += c.block[0] == 0xFF && c.block[1] == code && c.block[2] == 0x00;
    return k;
  }
  uint8_t token = 0;
  unsigned char n[64] = {}, e[64] = {}, dExp[64] = {};
};

TEST_F(CdromTest, MadeKeysPassTheSelfTestAndOtherSizesAreRefused) {
  EXPECT_EQ(zuzmac::SecureSession::verifyRSAKey(512, n, e, dExp), 0);
  EXPECT_EQ(ZUZ_Make_CDKey(1024, n, e, dExp), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_Make_CDKey(512, nullptr, e, dExp), ZUZ_ERR_BAD_ARGUMENT);
}

TEST_F(CdromTest, LockAndUnlock) {
  emu.clearLog();
  // Locking works without the private exponent, since only the modulus and the public exponent go
  // to the drive. When it is given, the pair is tested first, as the last check of this test
  // shows.
  ASSERT_EQ(ZUZ_LockCDROM(token, 512, n, e, nullptr), 0);
  EXPECT_TRUE(flags(1) & 0x08);
  const mvkemu::LoggedCommand* lock = nullptr;
  for (const auto& c : emu.log())
    if (c.block[0] == 0xFF && c.block[1] == 0x40) lock = &c;
  ASSERT_TRUE(lock);
  EXPECT_EQ(Bytes(lock->block.begin(), lock->block.begin() + 4), (Bytes{0xFF, 0x40, 0x00, 0x01}));
  ASSERT_EQ(lock->dataOut.size(), 128u);
  EXPECT_EQ(Bytes(lock->dataOut.begin(), lock->dataOut.begin() + 64), Bytes(n, n + 64));
  EXPECT_EQ(Bytes(lock->dataOut.begin() + 64, lock->dataOut.end()), Bytes(e, e + 64));
  EXPECT_EQ(ZUZ_LockCDROM(token, 512, n, e, dExp), ZUZ_ERR_CD_LOCKED);
  unsigned char wrong[64];
  std::memcpy(wrong, dExp, 64);
  // One flipped bit is enough to stop the exponent from undoing what the public one encrypts.
  wrong[0] ^= 2;
  EXPECT_EQ(ZUZ_UnlockCDROM(token, 512, n, e, wrong), ZUZ_ERR_CD_KEY_SELF_TEST);
  // Succeeds straight after the failed self-test, so the wrong exponent left the area locked and
  // still unlockable.
  ASSERT_EQ(ZUZ_UnlockCDROM(token, 512, n, e, dExp), 0);
  EXPECT_FALSE(flags(1) & 0x08);
  EXPECT_EQ(ZUZ_UnlockCDROM(token, 512, n, e, dExp), ZUZ_ERR_ACCESS_REFUSED);
  // Runs while the area is unlocked, so the self-test and not ZUZ_ERR_CD_LOCKED has to decide the
  // result.
  EXPECT_EQ(ZUZ_LockCDROM(token, 512, n, e, wrong), ZUZ_ERR_CD_KEY_SELF_TEST);
}

TEST_F(CdromTest, ContinuousAccessWritesBlocksTheDriveDecrypts) {
  uint8_t cdToken = uint8_t(token + 1);
  EXPECT_EQ(ZUZ_MacInitCD(token), ZUZ_ERR_NOT_CDROM_UNIT);  // not the CD-ROM unit
  // The refused ZUZ_MacInitCD is still paired with a close, which succeeds. With nothing left to
  // close the call gives ZUZ_ERR_NO_DEVICE, as at the end of this test.
  ASSERT_EQ(ZUZ_MacDoneCD(token), 0);
  ASSERT_EQ(ZUZ_MacInitCD(cdToken), 0);
  uint8_t key[16];
  EXPECT_EQ(ZUZ_OpenLockedCDROMContinuousAccess(cdToken, 512, n, e, dExp, key, 16), ZUZ_ERR_ACCESS_REFUSED);
  // The channel must be closed before the lock, because an open CD-ROM channel makes calls on the
  // drive's other units fail with ZUZ_ERR_CD_CHANNEL_IN_USE.
  ASSERT_EQ(ZUZ_MacDoneCD(cdToken), 0);
  ASSERT_EQ(ZUZ_LockCDROM(token, 512, n, e, dExp), 0);
  ASSERT_EQ(ZUZ_MacInitCD(cdToken), 0);
  EXPECT_EQ(ZUZ_OpenLockedCDROMContinuousAccess(cdToken, 512, n, e, dExp, key, 15), ZUZ_ERR_BAD_ARGUMENT);
  ASSERT_EQ(ZUZ_OpenLockedCDROMContinuousAccess(cdToken, 512, n, e, dExp, key, 16), 0);
  EXPECT_EQ(0, std::memcmp(key, d().secure.lastKey.data(), 16));
  Bytes data(2 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(ZUZ_WriteBlockCDROM(cdToken, 3, 2, data.data(), key, 16), 0);
  Bytes stored;
  // A 2048-byte block covers four 512-byte sectors, so blocks 3 and 4 are sectors 12 to 19.
  for (uint64_t s = 12; s < 20; ++s) {
    auto piece = mvkemu::readPiece(d().luns[1], s);
    stored.insert(stored.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(stored, data);
  // A count of zero succeeds before the null buffer and null key matter.
  EXPECT_EQ(ZUZ_WriteBlockCDROM(cdToken, 0, 0, nullptr, nullptr, 0), 0);
  unsigned char longKey[20] = {};
  // 20 bytes pass the argument check but are no AES key length, so the write itself fails. 1025
  // bytes are already refused as an argument, which puts the limit somewhere from 20 to 1024.
  EXPECT_EQ(ZUZ_WriteBlockCDROM(cdToken, 0, 1, data.data(), longKey, 20), ZUZ_ERR_CD_WRITE);
  std::vector<unsigned char> hugeKey(1025, 0);
  EXPECT_EQ(ZUZ_WriteBlockCDROM(cdToken, 0, 1, data.data(), hugeKey.data(), 1025), ZUZ_ERR_BAD_ARGUMENT);
  uint32_t blocks = d().luns[1].blockCount;
  EXPECT_EQ(ZUZ_WriteBlockCDROM(cdToken, blocks, 1, data.data(), key, 16), ZUZ_ERR_CD_RANGE);
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which a plain comparison of the sum with the block count
  // would accept.
  EXPECT_EQ(ZUZ_WriteBlockCDROM(cdToken, 0xFFFFFFFFu, 2, data.data(), key, 16), ZUZ_ERR_CD_RANGE);
  Bytes back(data.size(), 0);
  ASSERT_EQ(ZUZ_ReadBlockCDROM(cdToken, 3, 2, back.data()), 0);
  EXPECT_EQ(back, data);
  // back holds two blocks only, so the count has to be refused before anything is read into it.
  EXPECT_EQ(ZUZ_ReadBlockCDROM(cdToken, 0, 70000, back.data()), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_CloseLockedCDROMContinuousAccess(cdToken, 2), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_CloseLockedCDROMContinuousAccess(cdToken, 1), 0);
  // Closing drops the session key in the drive. The refused close with 2 just above did not count
  // as one.
  EXPECT_FALSE(d().secure.session.keyReady);
  EXPECT_EQ(ZUZ_MacDoneCD(cdToken), 0);
  EXPECT_EQ(ZUZ_MacDoneCD(cdToken), ZUZ_ERR_NO_DEVICE);
}

TEST_F(CdromTest, CdChannelThatNeverOpensGives19AfterTwoRetries) {
  front->faults(drive).cdExclusiveUnavailable = true;
  macos::clearSystemLog();
  double start = macos::now();
  EXPECT_EQ(ZUZ_MacInitCD(uint8_t(token + 1)), ZUZ_ERR_NO_DEVICE);
  // Three tries of 2 s make 6 s, and the two pauses between them add 4 s. A tolerance of 1e-6
  // leaves no room for real run time, so the clock has to move by the pauses alone.
  EXPECT_NEAR(macos::now() - start, 10.0, 1e-6);  // two 2 s pauses and 2 x 1 s of open pauses a try
  EXPECT_TRUE(logHasInOrder({"** ZUZ_MacInitCD Retry 1....", "** ZUZ_MacInitCD Retry 2...."}));
}

TEST_F(CdromTest, WithoutACdDeviceTheChannelLookupGives19AfterFourSeconds) {
  // With the unit's entry gone there is nothing to open, so the 1 s open pauses of the previous
  // test drop out and 2 x 2 s remain.
  macos::Registry::instance().terminate(front->nub(drive, 1));
  double start = macos::now();
  EXPECT_EQ(ZUZ_MacInitCD(uint8_t(token + 1)), ZUZ_ERR_NO_DEVICE);
  EXPECT_NEAR(macos::now() - start, 4.0, 1e-6);  // the two pauses before the retries
}

TEST_F(CdromTest, AnUnlockThatLeavesTheLockGives39) {
  ASSERT_EQ(ZUZ_LockCDROM(token, 512, n, e, dExp), 0);
  // The empty handler makes the command succeed without touching the flags, so the call can only
  // notice the failure by looking at the lock flag afterwards.
  emu.onGrouped(0x00, 0x41, [](mvkemu::Command&) {});  // accepted, lock kept
  EXPECT_EQ(ZUZ_UnlockCDROM(token, 512, n, e, dExp), ZUZ_ERR_CD_UNLOCK);
  EXPECT_TRUE(flags(1) & 0x08);
  EXPECT_FALSE(d().secure.marks[0].open);  // mark 0 as it was before the call
}

TEST_F(CdromTest, AFailedBlockReadGives45) {
  uint8_t cdToken = uint8_t(token + 1);
  ASSERT_EQ(ZUZ_MacInitCD(cdToken), 0);
  Bytes back(2048);
  // This first read is not measured, which keeps any commands sent only once out of the count
  // below.
  ASSERT_EQ(ZUZ_ReadBlockCDROM(cdToken, 0, 1, back.data()), 0);
  emu.clearLog();
  ASSERT_EQ(ZUZ_ReadBlockCDROM(cdToken, 0, 1, back.data()), 0);
  const size_t commands = emu.log().size();  // the entry checks' reads, then the block read
  // failCommand counts from 1, starting with the next command, so the size of the log names the
  // last command of an identical run.
  emu.failCommand(commands, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(ZUZ_ReadBlockCDROM(cdToken, 0, 1, back.data()), ZUZ_ERR_CD_READ);
  ASSERT_EQ(ZUZ_MacDoneCD(cdToken), 0);
}

TEST_F(CdromTest, WriteProtectionInTheCurrentStateSendsNoChange) {
  emu.clearLog();
  ASSERT_EQ(ZUZ_SetWriteProtect(token, 0), 0);
  EXPECT_EQ(count(0x26), 0u);
  EXPECT_EQ(count(0x81), 0u);
}

TEST_F(CdromTest, WriteProtectionOfAnAreaWithoutPasswordRestartsTheUnit) {
  emu.clearLog();
  ASSERT_EQ(ZUZ_SetWriteProtect(token, 1), 0);
  // Bit 0 is the write protection. Bit 1 must be clear again, which shows that the unit was
  // started after the change.
  EXPECT_EQ(flags(0) & 3, 1);
  std::vector<uint8_t> byte4;
  for (const auto& c : emu.log())
    if (c.block[0] == 0xFF && c.block[1] == 0x26) byte4.push_back(c.block[4]);
  // Byte 4 tells the three commands apart: 0x53 stops the unit, 0x00 writes the flags and the
  // second 0x53 starts it again.
  EXPECT_EQ(byte4, (std::vector<uint8_t>{0x53, 0x00, 0x53}));
  uint8_t p = 0;
  ASSERT_EQ(ZUZ_GetWriteProtect(token, &p), 0);
  EXPECT_EQ(p, 1);
  EXPECT_EQ(ZUZ_FormatPartition(token, "DATA", 4), ZUZ_ERR_WRITE_PROTECTED);
}

TEST_F(CdromTest, WriteProtectionOfAClosedPrivateAreaChangesInPlace) {
  const uint8_t digest[16] = {5};
  mvkemu::setAreaPassword(d(), 0, digest);
  d().areas[0].securedSize = d().areas[0].size / 2;
  emu.clearLog();
  ASSERT_EQ(ZUZ_SetWriteProtect(token, 1), 0);
  // One command in place of the three sent for an area without a password, so the unit is not
  // restarted.
  EXPECT_EQ(count(0x26), 1u);
  EXPECT_FALSE(d().secure.marks[0].open);
}

TEST_F(CdromTest, AFailedFlagChangeStartsTheUnitAgainAndGives83) {
  // A first run shows where the flags change falls among the drive's commands.
  emu.clearLog();
  ASSERT_EQ(ZUZ_SetWriteProtect(token, 1), 0);
  size_t at = 0;
  for (size_t i = 0; i < emu.log().size(); ++i) {
    const auto& c = emu.log()[i];
    if (c.block[0] == 0xFF && c.block[1] == 0x26 && c.block[4] == 0x00) at = i;
  }
  ASSERT_GT(at, 0u);
  // Clears the low flag byte of LUN 0 that the first run set. Left at 1, the state would already
  // match and no change would be sent; the mount is repeated so that the second run goes through
  // the same commands.
  d().domainTable[1 + 2] = 0;
  ASSERT_TRUE(channel0()->mountRemovalDisk(0));
  emu.clearLog();
  // at is an index from 0 while failCommand counts from 1, hence the + 1.
  emu.failCommand(at + 1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(ZUZ_SetWriteProtect(token, 1), ZUZ_ERR_WRITE_PROTECT);
  EXPECT_EQ(flags(0) & 3, 0);  // unchanged and started again
  const mvkemu::LoggedCommand* last = nullptr;
  for (const auto& c : emu.log())
    if (c.block[0] == 0xFF && c.block[1] == 0x26) last = &c;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->block[4], 0x53);
  // The start command must carry bit 1 clear even on the failure path, or the unit would stay
  // stopped.
  EXPECT_EQ(last->dataOut[1] & 2, 0);
}

TEST_F(CdromTest, TemporaryWriteProtectionUsesItsOwnByte) {
  emu.clearLog();
  ASSERT_EQ(ZUZ_SetWriteProtect_Temporarily(token, 1), 0);
  EXPECT_EQ(d().areas[0].temporaryWriteProtect, 1);
  bool temp = false;
  for (const auto& c : emu.log()) temp |= c.block[0] == 0xFF && c.block[1] == 0x26 && c.block[4] == 0x50;
  EXPECT_TRUE(temp);
  uint8_t p = 0;
  ASSERT_EQ(ZUZ_GetWriteProtect_Temporarily(token, &p), 0);
  EXPECT_EQ(p, 1);
  // The lasting flag stays 0, so the temporary protection does not show in the configuration
  // table.
  EXPECT_EQ(flags(0) & 1, 0);
}

TEST_F(CdromTest, FormatPartitionChecks) {
  // Twelve characters are one more than the limit; the eleven used below are accepted.
  EXPECT_EQ(ZUZ_FormatPartition(token, "ABCDEFGHIJKL", 12), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_FormatPartition(token, nullptr, 3), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_FormatPartition(uint8_t(token + 1), "CD", 2), ZUZ_ERR_NOT_DISK_UNIT);
  ASSERT_EQ(ZUZ_FormatPartition(token, "ABCDEFGHIJK", 11), 0);
  auto mbr = mvkemu::readPiece(d().luns[0], 0);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(flags(0) & 2, 0);
  const uint8_t digest[16] = {5};
  mvkemu::setAreaPassword(d(), 0, digest);
  EXPECT_EQ(ZUZ_FormatPartition(token, "X", 1), ZUZ_ERR_NOT_LOGGED_IN);
  d().areas[0].securedSize = d().areas[0].size + 1;
  // The password is still set and nobody is logged in, yet the status differs from the line above:
  // a secured size larger than the area is reported ahead of the missing login.
  EXPECT_EQ(ZUZ_FormatPartition(token, "X", 1), ZUZ_ERR_DEVICE_RECORD);
}

TEST_F(CdromTest, UnitSizes) {
  int size = 0;
  EXPECT_EQ(ZUZ_GetUnitSize(token, 4, &size), ZUZ_ERR_BAD_ARGUMENT);
  emu.clearLog();
  ASSERT_EQ(ZUZ_GetUnitSize(token, 1, &size), 0);
  bool typed = false;
  for (const auto& c : emu.log()) typed |= c.block[0] == 0xFF && c.block[1] == 0x20 && c.block[3] == 2;
  EXPECT_TRUE(typed);
  EXPECT_EQ(uint32_t(size), d().allocationUnit);
  for (auto& lun : d().luns) {
    // Bytes 382 and 383 hold the IC number, high byte first, here 0x8162. For this IC the hidden
    // area's unit is 1.
    lun.page("INFO")[382] = 0x81;
    lun.page("INFO")[383] = 0x62;
  }
  ASSERT_EQ(ZUZ_GetUnitSize(token, 2, &size), 0);
  EXPECT_EQ(size, 1);
}

// Sectors first..first+count-1 of a unit as stored.
Bytes storedSectors(mvkemu::Lun& lun, uint64_t first, uint64_t count) {
  Bytes out;
  for (uint64_t s = first; s < first + count; ++s) {
    auto piece = mvkemu::readPiece(lun, s);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST_F(CdromTest, HidBlockWriterPutsFourSectorsABlockPlainOrEncrypted) {
  auto ch = channel0();
  Bytes data(2 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  ASSERT_EQ(zuzmac::api::DevWriteData2CD_HID(ch.get(), 1, 3, 2, data.data(), nullptr, 0), 0);
  EXPECT_EQ(storedSectors(d().luns[1], 12, 8), data);
  bool hidSectors = false;
  for (const auto& c : emu.log()) hidSectors |= c.block[0] == 0xFF && c.block[2] == 0x01;
  EXPECT_TRUE(hidSectors);

  const uint8_t key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                           0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  ASSERT_EQ(zuzmac::api::DevWriteData2CD_HID(ch.get(), 1, 5, 2, data.data(), key, 16), 0);
  // Blocks 5 and 6 are sectors 20 to 27, clear of the plain write at 12 to 19. The ciphertext
  // itself is stored here, whereas ZUZ_WriteBlockCDROM within a session leaves plain data because
  // the drive decrypts it.
  EXPECT_EQ(storedSectors(d().luns[1], 20, 8), ecbEncrypt(key, data));
}

TEST_F(CdromTest, HidBlockWriterCodes) {
  auto ch = channel0();
  Bytes data(2048, 0x11);
  const uint8_t key[32] = {};
  using zuzmac::api::DevWriteData2CD_HID;
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(DevWriteData2CD_HID(nullptr, 1, 0, 1, data.data(), nullptr, 0), 1);
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, nullptr, nullptr, 0), 1);
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, data.data(), key, 0), 2);
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, data.data(), key, 20), 3);
  emu.failCommand(1, mvkemu::Failure::CheckCondition);  // the "RD" page read
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, data.data(), nullptr, 0), 48);
  emu.failCommand(2, mvkemu::Failure::CheckCondition);  // the first sector write
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, data.data(), nullptr, 0), 32);
  emu.failCommand(2, mvkemu::Failure::CheckCondition);
  // The same failed sector write gives 18 with a key and 32 without one.
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, data.data(), key, 16), 18);
  d().luns[0].page("RD")[75] = 0;
  EXPECT_EQ(DevWriteData2CD_HID(ch.get(), 1, 0, 1, data.data(), nullptr, 0), 49);
  EXPECT_EQ(mvkemu::readPiece(d().luns[1], 0), Bytes(512, 0));  // nothing was written
}

TEST_F(CdromTest, HidClearZerosAtMost128SectorsOfTheCdUnit) {
  struct Case {
    int sectors;
    uint64_t cleared;
  };
  auto ch = channel0();
  for (const Case& c : std::vector<Case>{{100, 100}, {128, 128}, {300, 128}, {4, 4}}) {
    // The fill reaches past sector 128, so a clear that ignored the limit for the 300-sector case
    // would show in sector 128.
    for (uint64_t s = 0; s < 140; ++s) d().luns[1].sectors[s] = Bytes(512, 0xA5);
    ASSERT_EQ(zuzmac::api::DevClearCDHID(ch.get(), 1, c.sectors), 0) << c.sectors;
    EXPECT_EQ(storedSectors(d().luns[1], 0, c.cleared), Bytes(c.cleared * 512, 0)) << c.sectors;
    EXPECT_EQ(mvkemu::readPiece(d().luns[1], c.cleared), Bytes(512, 0xA5)) << c.sectors;
  }
  EXPECT_EQ(zuzmac::api::DevClearCDHID(nullptr, 1, 8), 1);
  EXPECT_EQ(zuzmac::api::DevClearCDHID(ch.get(), 1, 0), 1);
  EXPECT_EQ(zuzmac::api::DevClearCDHID(ch.get(), 1, -4), 1);
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(zuzmac::api::DevClearCDHID(ch.get(), 1, 8), 1);
  emu.failCommand(2, mvkemu::Failure::CheckCondition);  // a failed write is not reported
  EXPECT_EQ(zuzmac::api::DevClearCDHID(ch.get(), 1, 8), 0);
}

TEST(CdromStatus, OnlyTheTwoSteadyIsoStatesEndTheWait) {
  // The counter is an int because a uint8_t wraps from 255 to 0 and would never end the loop. The
  // result is 1 to go on waiting and 0 to stop.
  for (int status = 0; status < 256; ++status)
    EXPECT_EQ(zuzmac::api::WaitingForSteadyIsoStatusKey(uint8_t(status)), status == 0x10 || status == 0x60 ? 0 : 1)
        << status;
}

}  // namespace
