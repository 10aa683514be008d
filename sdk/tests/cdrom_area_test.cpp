/*
 * Exercises the CD-ROM area functions of the SDK against an emulated drive: making keys, locking,
 * unlocking, opening a locked area for writing, and block reads and writes. The fixture attaches
 * the drive and starts the SDK. Tests then call the public functions, search the emulator's
 * command log for what was sent and in which order, and look at the drive's state or alter it.
 * Lock and unlock open mark 0 for their own commands and put it back as they found it, whereas
 * opening a locked area leaves the mark and the session open until the matching close. Waits run
 * on a virtual clock.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/tests/command_log.h"
#include "sdk/tests/wipe_recorder.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuCrypto.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;
using namespace std::chrono_literals;

constexpr TokenDriveIdentifier kCd = 1;  // sg1: the CD-ROM unit, LUN 1
constexpr uint8_t kCdLun = 1;
// A 2048-byte block covers four 512-byte sectors, so 4096 / 4 = 1024 blocks.
constexpr uint32_t kCdBlocks = 1024;  // 4096 sectors in its domain entry

const mvkemu::RsaPair& keyPair() {
  // Generated on first use and then shared, so that a lock and a later unlock in the same test
  // present the same key.
  static const mvkemu::RsaPair pair = mvkemu::generateRsa512();
  return pair;
}
const mvkemu::RsaPair& otherPair() {
  static const mvkemu::RsaPair pair = mvkemu::generateRsa512();
  return pair;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The i / 251 term makes the blocks differ. With i * 7 alone the bytes repeat every 256, so all
  // 2048-byte blocks would be equal and a read from the wrong block would pass. With seed 5, the
  // first block starts with 5 and the second with 5 + 8 = 13.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + i / 251);
  return b;
}

int lock(const mvkemu::RsaPair& k = keyPair()) {
  return Mvk_LockCDROM(kCd, k.modulus.data(), k.publicExponent.data(), k.privateExponent.data());
}
int unlock(const mvkemu::RsaPair& k = keyPair()) {
  return Mvk_UnlockCDROM(kCd, k.modulus.data(), k.publicExponent.data(), k.privateExponent.data());
}
int openLocked(Key& key, const mvkemu::RsaPair& k = keyPair()) {
  return Mvk_OpenLockedCDROM(kCd, k.modulus.data(), k.publicExponent.data(), k.privateExponent.data(), key.data());
}

// Mode 21: the secure unit (LUN 0) on sg0, the CD-ROM unit (LUN 1) on sg1, mark 0 closed.
class CdromArea : public ::testing::Test {
 protected:
  CdromArea() : backend(emu) {
    // The drive is attached before the SDK is started, so it is present from the first call.
    d = mvkemu::addSecureDrive(emu);
    uint32_t v = 0;
    Mvk_InitAPI(&v);
  }
  // In the test that closes the SDK itself, this close runs a second time.
  ~CdromArea() override { Mvk_CloseAPI(); }

  mvkemu::Drive& drive() { return emu.state().drives[size_t(d)]; }
  // The table starts with a count byte followed by 8-byte entries, so LUN 1 begins at offset 9.
  // Within an entry, byte 0 is the type, byte 1 the domain number, byte 2 the flags and bytes 4 to
  // 7 the little-endian size.
  uint8_t* cdEntry() { return &drive().domainTable[1 + 8 * size_t(kCdLun)]; }
  bool locked() { return (cdEntry()[2] & 0x08) != 0; }
  bool markOpen() { return drive().secure.marks[0].open; }
  void setMarkOpen(bool open) {
    // Changes the drive's state directly, without a logged command, and then brings the mark page
    // into line with the flag.
    drive().secure.marks[0].open = open;
    mvkemu::syncMarkPage(drive());
  }
  // The next command with this head fails at the transport, and the drive's error record reads record.
  void failNext(std::vector<uint8_t> head, mvkemu::ErrorRecord record) {
    backend.answer(std::move(head), 1, 1);
    // The record is set right away, not when the command fails, so it has to survive the commands
    // sent before that one.
    drive().lastError = record;
  }

  std::vector<size_t> indexesOf(std::initializer_list<uint8_t> head) const { return mvktest::indexesOf(emu, head); }
  size_t count(std::initializer_list<uint8_t> head) const { return indexesOf(head).size(); }
  // Commands of the F7 00 set with a code in [low, high].
  size_t countCodes(uint8_t low, uint8_t high) const {
    return size_t(std::count_if(emu.log().begin(), emu.log().end(), [&](const mvkemu::LoggedCommand& c) {
      return c.cdb[0] == 0xF7 && c.cdb[1] == 0x00 && c.cdb[2] >= low && c.cdb[2] <= high;
    }));
  }
  // True when the last command in the log is a configuration read, which means that a call was
  // refused on that data alone. It is false if no such read was sent.
  bool nothingAfterConfigurationRead() const {
    auto at = indexesOf({0xF7, 0x00, 0x21});
    return !at.empty() && at.back() + 1 == emu.log().size();
  }

  // Members are constructed in this order, and the backend takes the emulator by reference, so the
  // emulator must come first.
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int d = 0;
};

// Puts the modulus before the exponent, the 128-byte layout in which the lock command and the host
// key carry a public key.
Bytes joined(const mvkemu::Number& a, const mvkemu::Number& b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

TEST_F(CdromArea, EveryFunctionNeedsTheSdk) {
  Mvk_CloseAPI();
  // The buffers are all valid, so the only thing left to refuse is the closed SDK, and that has to
  // happen before any command is sent.
  unsigned char n[64] = {}, e[64] = {}, p[64] = {}, key[16] = {}, block[2048] = {};
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_Make_CDKey(n, e, p));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_LockCDROM(kCd, n, e, p));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_UnlockCDROM(kCd, n, e, p));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_OpenLockedCDROM(kCd, n, e, p, key));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_CloseLockedCDROM(kCd));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_WriteBlockCDROM(kCd, 0, 1, block, nullptr, 0));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ReadBlockCDROM(kCd, 0, 1, block));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_OpenContinuousAccess(kCd, 2));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_CloseContinuousAccess(kCd, 2));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(CdromArea, MadeKeyTriplesAreLittleEndianAndWork) {
  unsigned char n[64] = {}, e[64] = {}, p[64] = {};
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_Make_CDKey(nullptr, e, p));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_Make_CDKey(n, nullptr, p));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_Make_CDKey(n, e, nullptr));

  // The second round shows that key making can be repeated and that the first round left the drive
  // unlocked.
  for (int round = 0; round < 2; ++round) {
    mvkemu::Number modulus{}, exponent{}, secret{};
    ASSERT_EQ(MVK_OK, Mvk_Make_CDKey(modulus.data(), exponent.data(), secret.data()));
    // A 512-bit modulus (two 256-bit primes) read least significant byte first.
    EXPECT_NE(0, modulus[63]);
    // The product of two odd primes is odd, so the lowest bit sits in byte 0 only if the number is
    // little-endian.
    EXPECT_EQ(1, modulus[0] & 1);
    // OpenSSL: the self-test block and another value survive encryption and decryption.
    mvkemu::Number block{};
    block[32] = 0xFF;
    mvkemu::Number other{};
    // Byte 63 stays zero while the modulus has a non-zero byte there, so the value is below the
    // modulus. A larger one would not come back from encryption and decryption unchanged.
    for (size_t i = 0; i < 63; ++i) other[i] = uint8_t(i * 13 + 1);
    for (const auto& m : {block, other})
      EXPECT_EQ(m, mvkemu::modExp(mvkemu::modExp(m, exponent, modulus), secret, modulus));
    // The triple locks and unlocks the drive.
    mvkemu::RsaPair made{modulus, exponent, secret};
    ASSERT_EQ(0, lock(made));
    ASSERT_EQ(0, unlock(made));
  }
}

TEST_F(CdromArea, LockSendsModulusAndExponentInsideMarkZero) {
  // Without a private exponent there is nothing to test the pair with, and the lock goes ahead
  // with the public half alone.
  ASSERT_EQ(MVK_OK, Mvk_LockCDROM(kCd, keyPair().modulus.data(), keyPair().publicExponent.data(), nullptr));
  auto at = indexesOf({0xF7, 0x00, 0x40, kCdLun});
  ASSERT_EQ(1u, at.size());
  const auto& sent = emu.log()[at[0]];
  EXPECT_EQ(1, sent.direction);
  EXPECT_EQ(joined(keyPair().modulus, keyPair().publicExponent), sent.dataOut);
  EXPECT_EQ(sent.dataOut, drive().cdLock.key);
  EXPECT_TRUE(locked());
  // Mark 0 was closed: opened before the lock, closed after it.
  auto open = indexesOf({0xF7, 0x00, 0x8F, 0x02, 0x00});
  auto close = indexesOf({0xF7, 0x00, 0x8F, 0x03, 0x00});
  ASSERT_EQ(1u, open.size());
  ASSERT_EQ(1u, close.size());
  EXPECT_LT(open[0], at[0]);
  EXPECT_GT(close[0], at[0]);
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8B, 0x8F, 0x04}));
  EXPECT_FALSE(markOpen());
}

TEST_F(CdromArea, LockChecksItsKeyBeforeAnyCommand) {
  mvkemu::RsaPair mismatched = keyPair();
  // A private exponent from another pair cannot undo this public exponent, so the self-test fails
  // before mark 0 is opened or a lock is sent.
  mismatched.privateExponent = otherPair().privateExponent;
  EXPECT_EQ(MVK_ERR_CD_KEY_SELF_TEST, lock(mismatched));
  EXPECT_TRUE(nothingAfterConfigurationRead());
  EXPECT_EQ(0u, countCodes(0x80, 0x8F));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x40}));
  EXPECT_FALSE(locked());

  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_LockCDROM(kCd, nullptr, keyPair().publicExponent.data(), nullptr));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_LockCDROM(kCd, keyPair().modulus.data(), nullptr, nullptr));

  // Already locked: 35 before the private exponent is looked at; missing parts still 20.
  cdEntry()[2] |= 0x08;
  emu.clearLog();
  EXPECT_EQ(MVK_ERR_CD_LOCKED, lock(mismatched));
  EXPECT_TRUE(nothingAfterConfigurationRead());
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_LockCDROM(kCd, nullptr, keyPair().publicExponent.data(), nullptr));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
            Mvk_LockCDROM(kCd, keyPair().modulus.data(), nullptr, keyPair().privateExponent.data()));
}

TEST_F(CdromArea, RefusedLockMapsTheErrorRecord) {
  struct Case {
    mvkemu::ErrorRecord record;
    int status;
  };
  // A record counts as "already locked" only if both parts match: {2, 0x40} does, while another
  // number, or number 2 recorded for command 0x41, gives the general lock error.
  for (Case c : {Case{{2, 0x40}, MVK_ERR_CD_LOCKED}, Case{{4, 0x40}, MVK_ERR_CD_LOCK}, Case{{1, 0x40}, MVK_ERR_CD_LOCK},
                 Case{{2, 0x41}, MVK_ERR_CD_LOCK}}) {
    failNext({0xF7, 0x00, 0x40}, c.record);
    EXPECT_EQ(c.status, lock()) << c.record.number << " " << c.record.command;
    EXPECT_FALSE(markOpen());
    // The drive carried out the lock although the transport reported a failure. Without this reset
    // the next case would be refused as already locked and never reach its record.
    drive().cdLock.key.clear();
    cdEntry()[2] &= uint8_t(~0x08);
  }
}

TEST_F(CdromArea, UnlockRunsATypeTwoSessionWithTheTriple) {
  ASSERT_EQ(0, lock());
  emu.clearLog();
  ASSERT_EQ(0, unlock());
  EXPECT_FALSE(locked());
  EXPECT_TRUE(drive().cdLock.key.empty());

  EXPECT_TRUE(mvktest::sentOnceInOrder(
      emu, {{0xF7, 0x00, 0x8B, kCdLun, 0x02}, {0xF7, 0x00, 0x41, kCdLun}, {0xF7, 0x00, 0x89}}));
  // The session's host key is the locked pair.
  auto hostKeys = indexesOf({0xF7, 0x00, 0x82});
  // The last 82 command in the log is used, so a host key sent earlier for another session doesn't
  // disturb the check. Only the first 128 bytes, the public key, are compared.
  ASSERT_FALSE(hostKeys.empty());
  const auto& hostKey = emu.log()[hostKeys.back()].dataOut;
  EXPECT_EQ(joined(keyPair().modulus, keyPair().publicExponent), Bytes(hostKey.begin(), hostKey.begin() + 128));
  EXPECT_FALSE(markOpen());
}

TEST_F(CdromArea, UnlockChecksItsKey) {
  ASSERT_EQ(0, lock());
  // Unlike the lock, the unlock cannot do without the private exponent, so a missing one is a bad
  // argument.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
            Mvk_UnlockCDROM(kCd, keyPair().modulus.data(), keyPair().publicExponent.data(), nullptr));
  mvkemu::RsaPair mismatched = keyPair();
  mismatched.privateExponent = otherPair().privateExponent;
  emu.clearLog();
  EXPECT_EQ(MVK_ERR_CD_KEY_SELF_TEST, unlock(mismatched));
  EXPECT_TRUE(nothingAfterConfigurationRead());
  EXPECT_TRUE(locked());
}

TEST_F(CdromArea, UnlockFailuresMapFromTheDevice) {
  // The drive's own refusals: area not locked, locked to another key, a session step refused.
  EXPECT_EQ(MVK_ERR_CD_NOT_LOCKED, unlock());
  EXPECT_EQ((mvkemu::ErrorRecord{4, 0x8B}), drive().lastError);
  // The refused access led to three one-second waits, which the virtual clock counts without any
  // real delay.
  EXPECT_EQ(3u, clock.count(1s));
  ASSERT_EQ(0, lock(otherPair()));
  EXPECT_EQ(MVK_ERR_CD_UNLOCK_REFUSED, unlock());
  EXPECT_EQ((mvkemu::ErrorRecord{8, 0x8B}), drive().lastError);
  setMarkOpen(true);  // nothing of the mark's own opening to refuse
  drive().secure.refuse[0x85] = 6;
  EXPECT_EQ(MVK_ERR_CD_SESSION, unlock(otherPair()));
  drive().secure.refuse.clear();
  setMarkOpen(false);

  // Recorded errors of a failed unlock command.
  ASSERT_EQ(0, unlock(otherPair()));
  ASSERT_EQ(0, lock());
  struct Case {
    mvkemu::ErrorRecord record;
    int status;
  };
  // Records for 0x83 and 0x8F mean a failed session, but 0x8B is split by number: 4 is not locked,
  // 8 is refused, and 1 falls back to the general unlock error. Commands such as 0xA4 and 0x40
  // also end in the general error.
  for (Case c :
       {Case{{1, 0x41}, MVK_ERR_CD_KEY_REFUSED}, Case{{2, 0x41}, MVK_ERR_CD_UNLOCK},
        Case{{4, 0x8B}, MVK_ERR_CD_NOT_LOCKED}, Case{{8, 0x8B}, MVK_ERR_CD_UNLOCK_REFUSED},
        Case{{1, 0x8B}, MVK_ERR_CD_UNLOCK}, Case{{1, 0x83}, MVK_ERR_CD_SESSION}, Case{{2, 0x8F}, MVK_ERR_CD_SESSION},
        Case{{2, 0xA4}, MVK_ERR_CD_UNLOCK}, Case{{1, 0x40}, MVK_ERR_CD_UNLOCK}}) {
    failNext({0xF7, 0x00, 0x41}, c.record);
    EXPECT_EQ(c.status, unlock()) << c.record.number << " " << c.record.command;
    // The command ran on the drive; lock it again for the next case.
    ASSERT_EQ(0, lock());
  }
  // An unreadable error record.
  backend.answer({0xF7, 0x01, 0x02}, 1, 1);
  EXPECT_EQ(MVK_ERR_CD_UNLOCK, unlock(otherPair()));
  EXPECT_FALSE(markOpen());
}

TEST_F(CdromArea, UnlockTerminatesOnlyAfterTheUnlockCommandRan) {
  ASSERT_EQ(0, lock());
  setMarkOpen(true);
  emu.clearLog();
  failNext({0xF7, 0x00, 0x41}, {1, 0x41});
  EXPECT_EQ(MVK_ERR_CD_KEY_REFUSED, unlock());
  EXPECT_TRUE(mvktest::sentOnceInOrder(emu, {{0xF7, 0x00, 0x41}, {0xF7, 0x00, 0x89}}));
  EXPECT_TRUE(markOpen());  // found open, left open

  ASSERT_EQ(0, lock());
  emu.clearLog();
  // Mark 0 is still open, so the three 80 commands counted below belong to the unlock's own
  // session and not to an opening of the mark. Since that session never came up, neither the
  // unlock nor the terminate command follows.
  drive().secure.refuse[0x80] = 1;
  EXPECT_EQ(MVK_ERR_CD_SESSION, unlock());
  EXPECT_EQ(3u, count({0xF7, 0x00, 0x80}));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x41}));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x89}));
}

TEST_F(CdromArea, OpenLockedHandsOutTheSessionKeyAndWritesDecryptOnTheDrive) {
  Key key{};
  EXPECT_EQ(MVK_ERR_CD_NOT_LOCKED, openLocked(key));
  EXPECT_TRUE(nothingAfterConfigurationRead());
  ASSERT_EQ(0, lock());
  EXPECT_FALSE(markOpen());

  emu.clearLog();
  ASSERT_EQ(0, openLocked(key));
  // The caller gets the drive's own session key. The session is left running, with no 89 sent,
  // because later writes depend on it.
  EXPECT_EQ(drive().secure.session.key, key);
  EXPECT_TRUE(markOpen());
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8B, kCdLun, 0x02}));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x89}));

  Bytes plain = pattern(3 * 2048, 5), back(3 * 2048);
  ASSERT_EQ(MVK_OK, Mvk_WriteBlockCDROM(kCd, 7, 3, plain.data(), key.data(), 16));
  // The CDB carries the start block and the block count as big-endian 32-bit numbers, here 7 and
  // 3. The data leaves the host already encrypted with AES-128 in ECB mode under the session key.
  auto written = indexesOf({0xF7, 0x00, 0x42, kCdLun, 0, 0, 0, 7, 0, 0, 0, 3});
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(mvkemu::aes128Ecb(true, key, plain), emu.log()[written[0]].dataOut);
  ASSERT_EQ(MVK_OK, Mvk_ReadBlockCDROM(kCd, 7, 3, back.data()));
  EXPECT_EQ(plain, back);

  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_CloseLockedCDROM(kCd));
  // Closing reverses the opening: close the mark, ask for the session type with 8A, then terminate
  // with 89.
  EXPECT_TRUE(mvktest::sentOnceInOrder(emu, {{0xF7, 0x00, 0x8F, 0x03, 0x00}, {0xF7, 0x00, 0x8A}, {0xF7, 0x00, 0x89}}));
  EXPECT_FALSE(markOpen());
  EXPECT_FALSE(drive().secure.session.keyReady);

  // Without the session the locked area refuses the write: {1, 0x42}.
  EXPECT_EQ(MVK_ERR_CD_KEY_REFUSED, Mvk_WriteBlockCDROM(kCd, 7, 1, plain.data(), key.data(), 16));
}

TEST_F(CdromArea, CloseLockedTerminatesOnlyASession) {
  Key key{};
  ASSERT_EQ(0, lock());
  ASSERT_EQ(0, openLocked(key));
  // When the drive answers 8A with type 0 there is nothing to terminate, so 89 is left out and the
  // close still succeeds.
  drive().secure.sessionTypeAnswer = 0;
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_CloseLockedCDROM(kCd));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8A}));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x89}));
  EXPECT_FALSE(markOpen());
  // No session at all: the type cannot be read.
  drive().secure.session = {};
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_CloseLockedCDROM(kCd));
}

TEST_F(CdromArea, OpenLockedFailures) {
  Key key{};
  const auto& k = keyPair();
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
            Mvk_OpenLockedCDROM(kCd, k.modulus.data(), k.publicExponent.data(), k.privateExponent.data(), nullptr));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
            Mvk_OpenLockedCDROM(kCd, k.modulus.data(), nullptr, k.privateExponent.data(), key.data()));
  // Missing pointers are refused before even the configuration read.
  EXPECT_TRUE(emu.log().empty());

  ASSERT_EQ(0, lock());
  mvkemu::RsaPair mismatched = k;
  mismatched.privateExponent = otherPair().privateExponent;
  emu.clearLog();
  EXPECT_EQ(MVK_ERR_CD_KEY_SELF_TEST, openLocked(key, mismatched));
  EXPECT_TRUE(nothingAfterConfigurationRead());

  // Locked to another key: the drive refuses the access; one wait after the opening's own tries.
  EXPECT_EQ(MVK_ERR_CD_SESSION, openLocked(key, otherPair()));
  EXPECT_EQ(4u, clock.count(1s));
  // The caller's key buffer keeps its initial zeros when the session fails.
  EXPECT_EQ(Key{}, key);
  EXPECT_FALSE(markOpen());

  // The mark refused under the session.
  drive().personalisation.markZero[0] ^= 0x01;
  mvkemu::personaliseMarks(drive());
  struct Case {
    uint16_t error;
    int status;
  };
  for (Case c : {Case{1, 72}, Case{2, 73}, Case{5, 70}}) {
    drive().secure.markMismatchError = c.error;
    EXPECT_EQ(c.status, openLocked(key)) << c.error;
    EXPECT_FALSE(markOpen());
  }
}

TEST_F(CdromArea, BlockRangesAndArguments) {
  Bytes data = pattern(33 * 2048, 9), back(2 * 2048);
  // 4 x (start + count) = the domain's size fills it exactly; one block more is outside.
  EXPECT_EQ(MVK_OK, Mvk_WriteBlockCDROM(kCd, kCdBlocks - 2, 2, data.data(), nullptr, 0));
  EXPECT_EQ(MVK_OK, Mvk_ReadBlockCDROM(kCd, kCdBlocks - 2, 2, back.data()));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 2 * 2048), back);
  emu.clearLog();
  // 4 x (1023 + 2) = 4100 sectors, which is past the 4096 of the domain.
  EXPECT_EQ(MVK_ERR_CD_RANGE, Mvk_WriteBlockCDROM(kCd, kCdBlocks - 1, 2, data.data(), nullptr, 0));
  EXPECT_EQ(MVK_ERR_CD_RANGE, Mvk_ReadBlockCDROM(kCd, kCdBlocks - 1, 2, back.data()));
  // Products that wrap in 32 bits.
  EXPECT_EQ(MVK_ERR_CD_RANGE, Mvk_WriteBlockCDROM(kCd, 0x40000000u, 1, data.data(), nullptr, 0));
  EXPECT_EQ(MVK_ERR_CD_RANGE, Mvk_ReadBlockCDROM(kCd, 0x40000000u, 1, back.data()));
  EXPECT_EQ(MVK_ERR_CD_RANGE, Mvk_ReadBlockCDROM(kCd, 1, 0xFFFFFFFFu, back.data()));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x42}));
  EXPECT_EQ(0u, count({0x28}));

  // One block above the limit of 32. The buffer really holds 33 blocks, so the count is the only
  // thing wrong.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_WriteBlockCDROM(kCd, 0, 33, data.data(), nullptr, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_WriteBlockCDROM(kCd, 0, 1, nullptr, nullptr, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_WriteBlockCDROM(kCd, 0, 1, data.data(), nullptr, 16));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ReadBlockCDROM(kCd, 0, 1, nullptr));
  // The data doubles as a key here; its length of 10 is what the cipher refuses, before any write
  // is sent.
  EXPECT_EQ(MVK_ERR_CIPHER, Mvk_WriteBlockCDROM(kCd, 0, 1, data.data(), data.data(), 10));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x42}));
  // The most one write carries.
  EXPECT_EQ(MVK_OK, Mvk_WriteBlockCDROM(kCd, 0, 32, data.data(), nullptr, 0));
  // Reading blocks 30 and 31 shows that the largest write reached its end.
  ASSERT_EQ(MVK_OK, Mvk_ReadBlockCDROM(kCd, 30, 2, back.data()));
  EXPECT_EQ(Bytes(data.begin() + 30 * 2048, data.begin() + 32 * 2048), back);
}

TEST_F(CdromArea, RefusedWritesMapTheErrorRecord) {
  Bytes data = pattern(2048, 3);
  struct Case {
    mvkemu::ErrorRecord record;
    int status;
  };
  // Number 4 means an out-of-range write only when it was recorded for command 0x42; the same
  // number for 0x8B gives the general write error.
  for (Case c : {Case{{2, 0x42}, MVK_ERR_NOT_SUPPORTED}, Case{{4, 0x42}, MVK_ERR_CD_RANGE},
                 Case{{1, 0x42}, MVK_ERR_CD_KEY_REFUSED}, Case{{3, 0x42}, MVK_ERR_CD_WRITE},
                 Case{{4, 0x8B}, MVK_ERR_CD_WRITE}}) {
    failNext({0xF7, 0x00, 0x42}, c.record);
    EXPECT_EQ(c.status, Mvk_WriteBlockCDROM(kCd, 0, 1, data.data(), nullptr, 0))
        << c.record.number << " " << c.record.command;
  }
  backend.answer({0x28}, 1, 1);
  Bytes back(2048);
  EXPECT_EQ(MVK_ERR_CD_READ, Mvk_ReadBlockCDROM(kCd, 0, 1, back.data()));
}

TEST_F(CdromArea, DomainLookup) {
  Bytes data(2048);
  uint8_t* e = cdEntry();
  struct Case {
    uint8_t type, number;
    uint32_t size;
  };
  // Each case spoils one property of the entry: its type, its size, or its domain number in the
  // last two. All five calls must then report that there is no CD-ROM domain.
  for (Case c : {Case{2, 1, 4096}, Case{3, 1, 0}, Case{3, 9, 4096}, Case{3, 2, 4096}}) {
    e[0] = c.type;
    e[1] = c.number;
    for (int i = 0; i < 4; ++i) e[4 + i] = uint8_t(c.size >> (8 * i));
    EXPECT_EQ(34, lock()) << int(c.type) << " " << int(c.number);
    EXPECT_EQ(34, unlock()) << int(c.type) << " " << int(c.number);
    Key key{};
    EXPECT_EQ(34, openLocked(key));
    EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_WriteBlockCDROM(kCd, 0, 1, data.data(), nullptr, 0));
    EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_ReadBlockCDROM(kCd, 0, 1, data.data()));
  }
  // The entry is made valid again, so the failed configuration read is the only cause of the next
  // error.
  e[0] = 3;
  e[1] = 1;
  e[5] = 0x10;
  backend.answer({0xF7, 0x00, 0x21}, 1, 1);
  EXPECT_EQ(MVK_ERR_DEVICE_RECORD, Mvk_ReadBlockCDROM(kCd, 0, 1, data.data()));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x40}) + count({0xF7, 0x00, 0x42}) + count({0x28}));
}

TEST_F(CdromArea, TheLockFlagIsReadAtThePositionOfTheDomainNumber) {
  // A third entry describes the CD-ROM domain (number 1); the flag sits in the entry at position 1.
  auto& t = drive().domainTable;
  // The copy has to come first, since the original entry then changes its type and stops being the
  // CD-ROM domain. The lookup now finds the copy at position 2, whose domain number is still 1.
  std::copy_n(cdEntry(), 8, &t[1 + 16]);
  t[0] = 3;
  cdEntry()[0] = 2;
  cdEntry()[2] = 0x08;
  EXPECT_EQ(MVK_ERR_CD_LOCKED, lock());
  cdEntry()[2] = 0x00;
  // The flag now sits in the copied entry itself, yet the area counts as not locked, because only
  // the entry at position 1 is consulted for it.
  t[1 + 16 + 2] = 0x08;
  Key key{};
  EXPECT_EQ(MVK_ERR_CD_NOT_LOCKED, openLocked(key));
}

TEST_F(CdromArea, ContinuousAccessKeepsMarkZeroOpen) {
  // The second argument has to be 2; its neighbours 1 and 3 are refused without a command.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_OpenContinuousAccess(kCd, 1));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_CloseContinuousAccess(kCd, 3));
  EXPECT_TRUE(emu.log().empty());

  ASSERT_EQ(MVK_OK, Mvk_OpenContinuousAccess(kCd, 2));
  EXPECT_TRUE(markOpen());
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8B, 0x8F, 0x04}));
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_OpenContinuousAccess(kCd, 2));  // already open: untouched
  EXPECT_EQ(0u, countCodes(0x80, 0x8F));

  // Lock and unlock find the mark open here, so they must not close it behind the caller's back.
  ASSERT_EQ(0, lock());
  ASSERT_EQ(0, unlock());
  EXPECT_TRUE(markOpen());
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x8F, 0x03}));

  ASSERT_EQ(MVK_OK, Mvk_CloseContinuousAccess(kCd, 2));
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8F, 0x03, 0x00}));
  // A refused close is reported.
  setMarkOpen(true);
  drive().secure.closeMarkError = 2;
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_CloseContinuousAccess(kCd, 2));
}

TEST_F(CdromArea, AFailedMarkCloseReplacesTheResult) {
  drive().secure.closeMarkError = 2;
  // The lock itself succeeded, but the status reports the failed closing of the mark. An error
  // from this call therefore doesn't prove that the area is still unlocked.
  EXPECT_EQ(21, lock());
  EXPECT_TRUE(locked());
}

TEST_F(CdromArea, PrivateExponentAndSessionKeyCopiesAreWiped) {
  ASSERT_EQ(0, lock());
  Key key{};
  // Recording starts after the lock, so the wiped buffers seen here come from the opening and the
  // unlock.
  mvktest::WipeRecording recording;
  ASSERT_EQ(0, openLocked(key));
  ASSERT_EQ(0, unlock());
  const auto& wiped = recording.wiped();
  auto holds = [&](const Bytes& needle) {
    return std::any_of(wiped.begin(), wiped.end(), [&](const std::vector<uint8_t>& w) {
      // A secret may sit inside a larger wiped buffer, so it is searched for at any offset.
      return std::search(w.begin(), w.end(), needle.begin(), needle.end()) != w.end();
    });
  };
  const auto& secret = keyPair().privateExponent;
  EXPECT_TRUE(holds(Bytes(secret.begin(), secret.end())));
  EXPECT_TRUE(holds(Bytes(key.begin(), key.end())));
}

TEST_F(CdromArea, UnlockWrapperBoundsItsKeyMaterial) {
  CSCSIFunction f(1);
  // The buffer really has 513 bytes, so the length limit alone causes the refusal, and no command
  // reaches the drive.
  Bytes material(513, 1);
  EXPECT_EQ(1u, f.U3_SS_CD__Unlock(kCdLun, nullptr, 192));
  EXPECT_EQ(1u, f.U3_SS_CD__Unlock(kCdLun, material.data(), 513));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(CdromArea, WriteAccessNeedsMarkZeroOpen) {
  Key key{};
  ASSERT_EQ(0, lock());
  ASSERT_EQ(0, openLocked(key));
  // Closes only the mark and leaves the session alone. The write uses the right key and the drive
  // still has it ready, so the refusal is due to the closed mark.
  ASSERT_EQ(MVK_OK, Mvk_CloseContinuousAccess(kCd, 2));
  Bytes plain = pattern(2048, 1);
  EXPECT_EQ(MVK_ERR_CD_KEY_REFUSED, Mvk_WriteBlockCDROM(kCd, 0, 1, plain.data(), key.data(), 16));
  EXPECT_EQ((mvkemu::ErrorRecord{1, 0x42}), drive().lastError);
  EXPECT_TRUE(drive().secure.session.keyReady);
}
