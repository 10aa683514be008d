/*
 * Tests how the SDK opens, closes and changes the secure mark of an emulated drive, both through
 * the Check_ functions and through the CSCSIFunction calls that return finer codes. A test
 * prepares the mark in the drive's state, makes the call, then compares the status, the logged
 * commands and the session key with what the drive kept. The proofs sent with an open are rebuilt
 * independently from that key and the configured mark value. Direct edits of the mark are followed
 * by syncMarkPage where the call reads the mark's status from its page.
 */
#include "api_fixture.h"

#include "sdk/common/api/SecureMark.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using mvktest::EmulatedSdk;

namespace {

using namespace std::chrono_literals;

// The outputs start at -1, a value no test expects back, so an output the call failed to write
// shows up in the checks.
class Marks : public EmulatedSdk {
 protected:
  CSCSIFunction f{0};
  unsigned char key[32] = {};
  int length = -1, status = -1, type = -1;

  const mvk::Config& config() const { return mvk::config(); }
  mvkemu::MarkState& mark0() { return secure().marks[0]; }
  void setMarkType(uint8_t t) {
    // The mark type follows from the page version: 24 gives type 2 and 23 gives type 1. The pages
    // must be rebuilt afterwards for the new version to be reported.
    theDrive().info.pageVersion = t == 2 ? 24 : 23;
    mvkemu::buildInfoPages(theDrive());
  }
  void openMark0() {
    mark0().open = true;
    mvkemu::syncMarkPage(theDrive());
  }
  // Commands after the "RD" page read.
  size_t commandsAfterStatusRead() const {
    const auto& log = emu.log();
    auto it = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.cdb[0] == 0xC6; });
    // Counts from the first 0xC6 command. The result is also 0 when no such command was logged, so
    // the tests check the returned status as well.
    return it == log.end() ? 0 : size_t(log.end() - it - 1);
  }
};

TEST_F(Marks, NoMarkGivesSeventyTwo) {
  mark0().exists = false;
  mvkemu::syncMarkPage(theDrive());
  EXPECT_EQ(72, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, commandsAfterStatusRead());
  EXPECT_EQ(72, mvk::Check_ClosePVC0(f));
}

// The second argument is 0 here, so a mark that is already open is accepted as it is. No key is
// agreed, and length goes from -1 to 0.
TEST_F(Marks, OpenMarkWithoutReopenSendsNothing) {
  openMark0();
  EXPECT_EQ(0, mvk::Check_OpenPVC0(f, 0, key, &length, &status, &type, 3, 0));
  EXPECT_EQ(2, status);
  EXPECT_EQ(0u, commandsAfterStatusRead());
  EXPECT_EQ(0, length);
}

// With 1 as the second argument an open mark is opened again under a fresh session, and the caller
// receives that session's 16-byte key.
TEST_F(Marks, ReopenRunsANewSessionAndTheOpen) {
  openMark0();
  ASSERT_EQ(0, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x80}));
  const mvkemu::LoggedCommand* open = find({0xF7, 0x00, 0x8F, 0x02, 0x00});
  ASSERT_NE(nullptr, open);
  EXPECT_EQ(64u, open->dataOut.size());
  EXPECT_EQ(16, length);
  EXPECT_TRUE(std::equal(secure().session.key.begin(), secure().session.key.end(), key));
}

TEST_F(Marks, UnreadablePageGivesTwentyOne) {
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(21, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  // Positions count from the failCommand call, not from the start of the log, so 1 again means the
  // next command sent.
  emu.failCommand(1, mvkemu::Failure::IoctlError);
  EXPECT_EQ(21, mvk::Check_ClosePVC0(f));
}

// The plain proofs, rebuilt with OpenSSL from what the drive keeps.
TEST_F(Marks, RepeatedEncryptionProof) {
  setMarkType(1);
  ASSERT_EQ(0, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  EXPECT_EQ(1, type);
  const mvkemu::LoggedCommand* open = find({0xF7, 0x00, 0x8F, 0x02, 0x00});
  ASSERT_NE(nullptr, open);
  mvkemu::Bytes expected(config().markZero.begin(), config().markZero.end());
  // Each pass encrypts the output of the one before, 256 times in all under the session key, so a
  // single pass more or less would give different data.
  for (int i = 0; i < 256; ++i) expected = mvkemu::aes128Ecb(true, secure().session.key, expected);
  EXPECT_EQ(expected, open->dataOut);
  EXPECT_TRUE(mark0().open);
}

TEST_F(Marks, DigestProofWithFreshNonce) {
  setMarkType(2);
  mvkemu::Bytes plains[2];
  for (auto& plain : plains) {
    // Clearing the log makes find return this round's open instead of the first round's.
    emu.clearLog();
    mark0().open = false;
    mvkemu::syncMarkPage(theDrive());
    ASSERT_EQ(0, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
    EXPECT_EQ(2, type);
    const mvkemu::LoggedCommand* open = find({0xF7, 0x00, 0x8F, 0x02, 0x00});
    ASSERT_NE(nullptr, open);
    plain = mvkemu::aes128Ecb(false, secure().session.key, open->dataOut);
    ASSERT_EQ(64u, plain.size());
    // The first 32 bytes are SHA-256 over the mark's own SHA-256 followed by the session key, that
    // is 32 + 16 = 48 bytes of input.
    auto inner = mvkemu::sha256(config().markZero);
    mvkemu::Bytes joined(inner.begin(), inner.end());
    joined.insert(joined.end(), secure().session.key.begin(), secure().session.key.end());
    auto outer = mvkemu::sha256(joined);
    EXPECT_TRUE(std::equal(outer.begin(), outer.end(), plain.begin()));
  }
  // The virtual clock does not move: both opens fall in the same second.
  EXPECT_FALSE(std::equal(plains[0].begin() + 32, plains[0].end(), plains[1].begin() + 32));
}

TEST_F(Marks, SessionKeyFormChecksItsArguments) {
  EXPECT_EQ(1u, f.openPVCSecureMark_by_SessionKey(0, config().markZero.data(), key, 15, 2));
  EXPECT_EQ(1u, f.openPVCSecureMark_by_SessionKey(0, nullptr, key, 16, 2));
  EXPECT_TRUE(emu.log().empty());
}

// The return code tells where the call stopped: 2 for a key pair that does not match, before any
// command; 3 for a refused session; 5, 6 or 7 for a refused mark, by the drive's error; 8 when the
// error record names another command; 4 when the record cannot be read.
TEST_F(Marks, KeyPairFormResults) {
  const auto& c = config();
  auto call = [&](const unsigned char* privateExponent) {
    return f.openPVCSecureMark_by_RSAKeyPair(0, c.markZero.data(), key, &length, 4, 0x8F, 2, c.hostModulus.data(),
                                             c.hostPublicExponent.data(), privateExponent);
  };
  auto wrong = c.hostPrivateExponent;
  wrong[1] ^= 0x10;
  EXPECT_EQ(2u, call(wrong.data()));
  EXPECT_TRUE(emu.log().empty());

  secure().refuse = {{0x85, 1}};
  EXPECT_EQ(3u, call(c.hostPrivateExponent.data()));
  secure().refuse.clear();

  auto wrongMark = c.markZero;
  // One changed bit lets the session complete, so only the open itself is refused. The session
  // must still be terminated, which the 0x89 check covers.
  wrongMark[5] ^= 1;
  struct Case {
    uint16_t error;
    uint32_t expected;
  };
  for (Case k : {Case{1, 5}, Case{2, 6}, Case{9, 7}}) {
    secure().markMismatchError = k.error;
    EXPECT_EQ(k.expected,
              f.openPVCSecureMark_by_RSAKeyPair(0, wrongMark.data(), key, &length, 4, 0x8F, 2, c.hostModulus.data(),
                                                c.hostPublicExponent.data(), c.hostPrivateExponent.data()));
    EXPECT_EQ(0x89, sessionCodes().back());
  }
  // The open fails at the transport; the error record names another command.
  theDrive().lastError = mvkemu::ErrorRecord{1, 0x22};
  emu.failCommand(12, mvkemu::Failure::CheckCondition);  // 11 session commands, then the open
  // Error 1 would give 5 if it belonged to the open; 8 shows that the command named in the record
  // is compared too.
  EXPECT_EQ(8u, call(c.hostPrivateExponent.data()));
  emu.failCommand(12, mvkemu::Failure::CheckCondition);
  emu.failCommand(13, mvkemu::Failure::IoctlError);  // the error record cannot be read
  EXPECT_EQ(4u, call(c.hostPrivateExponent.data()));
}

TEST_F(Marks, MappingOfARefusedMark) {
  struct Case {
    uint16_t error;
    int expected;
  };
  for (Case k : {Case{1, 72}, Case{2, 73}, Case{5, 70}}) {
    secure().markMismatchError = k.error;
    mvk::Config c = config();
    c.markZero[0] ^= 0xFF;
    // The override has to end with each pass. If it stayed, the next pass would flip the same byte
    // back and the mark would match again.
    mvktest::ScopedConfig other(c);
    EXPECT_EQ(k.expected, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0)) << k.error;
  }
}

TEST_F(Marks, HostTripleMismatchIsRefusedAtASessionCommand) {
  secure().requireHostKey = true;
  EXPECT_EQ(0, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  mark0().open = false;
  mvkemu::syncMarkPage(theDrive());
  // Only the drive's copy of the modulus changes, so the host's own key pair stays consistent and
  // it is the drive that refuses, at 0x82, before the mark is reached.
  theDrive().personalisation.hostModulus[0] ^= 0x04;
  EXPECT_EQ(70, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  EXPECT_EQ(0x82, theDrive().lastError.command);
}

TEST_F(Marks, ConfiguredValuesPersonaliseTheDrive) {
  mvk::Config other = mvk::config();
  for (size_t i = 0; i < other.markZero.size(); ++i) other.markZero[i] = uint8_t(0x5A ^ i);
  auto pair = mvkemu::generateRsa512();
  std::copy(pair.modulus.begin(), pair.modulus.end(), other.hostModulus.begin());
  std::copy(pair.publicExponent.begin(), pair.publicExponent.end(), other.hostPublicExponent.begin());
  std::copy(pair.privateExponent.begin(), pair.privateExponent.end(), other.hostPrivateExponent.begin());
  // The configuration must be in place before addDrive, since the new drive takes its mark and
  // host key from it.
  mvktest::ScopedConfig configured(other);
  mvkemu::Emulator personalised;
  mvkemu::EmuSgBackend route(personalised);
  int d = personalised.addDrive("SN-OTHER", 1);
  personalised.mapNode(0, d, 0);
  personalised.state().drives[0].secure.requireHostKey = true;
  EXPECT_EQ(0, mvk::Check_OpenPVC0(f, 1, key, &length, &status, &type, 3, 0));
  EXPECT_TRUE(personalised.state().drives[0].secure.marks[0].open);
}

TEST_F(Marks, ChangeThenOpenWithTheNewValue) {
  setMarkType(2);
  mvkemu::Number fresh{};
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(0u, f.changePVCSecureMark(0, config().markZero.data(), fresh.data(), 2));
  const mvkemu::LoggedCommand* change = find({0xF7, 0x00, 0x8F, 0x01, 0x00});
  ASSERT_NE(nullptr, change);
  // A change carries 128 bytes, twice the 64 of a type 2 open.
  ASSERT_EQ(128u, change->dataOut.size());
  EXPECT_EQ(0x89, sessionCodes().back());

  EXPECT_EQ(0u, f.openPVCSecureMark(0, fresh.data(), key, &length, 2, 4, 0x8F));
  EXPECT_TRUE(mark0().open);
  mark0().open = false;
  // The old value must stop working: it gives 228 and the mark stays closed.
  EXPECT_EQ(228u, f.openPVCSecureMark(0, config().markZero.data(), key, &length, 2, 4, 0x8F));
  EXPECT_FALSE(mark0().open);
}

TEST_F(Marks, ChangeOfARepeatedEncryptionMark) {
  setMarkType(1);
  mvkemu::Number fresh{};
  fresh.fill(0x33);
  ASSERT_EQ(0u, f.changePVCSecureMark(0, config().markZero.data(), fresh.data(), 1));
  // The drive ends up with the plain new value, so it could recover it from what was sent.
  EXPECT_EQ(mvkemu::Bytes(fresh.begin(), fresh.end()), mark0().value);
}

// Closing a closed mark succeeds after the status read alone; an open one needs the close command,
// and an error from that command gives 21.
TEST_F(Marks, Close) {
  EXPECT_EQ(0, mvk::Check_ClosePVC0(f));  // closed already
  EXPECT_EQ(0u, commandsAfterStatusRead());
  openMark0();
  EXPECT_EQ(0, mvk::Check_ClosePVC0(f));
  EXPECT_NE(nullptr, find({0xF7, 0x00, 0x8F, 0x03, 0x00}));
  EXPECT_FALSE(mark0().open);
  openMark0();
  secure().closeMarkError = 3;
  EXPECT_EQ(21, mvk::Check_ClosePVC0(f));  // a refused close is not success
}

}  // namespace
