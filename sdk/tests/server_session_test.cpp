/*
 * Runs the server-backed key exchange and the CD-ROM calls that depend on it against an emulated
 * drive. A ServerPeer plays the server: it supplies the public key, answers the drive's challenge
 * and derives the session key from the secret the last step hands out. The exchange has four calls
 * in a fixed order, and its position belongs to the process and not to a test, so the fixture
 * forces it back to idle before each test. After the fourth call the position is step 4, which the
 * CD-ROM calls require. Tests then compare the returned status, the emulator's state and its
 * command log.
 */
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/command_log.h"
#include "sdk/tests/scoped_config.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuCrypto.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"
#include "testing/server/ServerPeer.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;
using mvkemu::Number;

constexpr TokenDriveIdentifier kCd = 1;  // sg1: the CD-ROM unit, LUN 1
constexpr uint8_t kCdLun = 1;
constexpr int kWrongStep = MVK_ERR_WRONG_STEP;

// The peer is built once, on the first call, which comes from idle() in the fixture's constructor.
// It keeps the host secret configured at that moment, so a ScopedConfig installed later changes
// what the SDK sends but not what this server knows.
const mvkemu::ServerPeer& server() {
  static const mvkemu::ServerPeer peer(mvk::config().serverHostSecret);
  return peer;
}

// Little-endian: the listed bytes are the lowest and the rest stay zero, so number({0, 0x01}) is
// 256. The list must not be longer than a Number.
Number number(std::initializer_list<uint8_t> low) {
  Number n{};
  std::copy(low.begin(), low.end(), n.begin());
  return n;
}

// Statuses of the four steps of one exchange, and what they handed out.
struct Exchange {
  std::array<int, 4> status{};
  Number deviceModulus{}, deviceExponent{}, challenge{}, secret{};
  Key key{};
};

// Mode 21: the secure unit (LUN 0) on sg0, the CD-ROM unit (LUN 1) on sg1; mark 0 of type 1, closed.
class ServerSession : public ::testing::Test {
 protected:
  // The drive has to exist before idle(), because secure() looks it up through d. Initialisation
  // comes before idle() too, since the first exchange step is refused without it.
  ServerSession() : backend(emu) {
    d = mvkemu::addSecureDrive(emu);
    uint32_t v = 0;
    Mvk_InitAPI(&v);
    idle();
  }
  // Runs before the members are destroyed, so the API closes while the emulator and its backend
  // still exist.
  ~ServerSession() override { Mvk_CloseAPI(); }

  mvkemu::Drive& drive() { return emu.state().drives[size_t(d)]; }
  mvkemu::SecureState& secure() { return drive().secure; }
  // The table has one leading byte and then 8 bytes for each unit, so the entry of LUN 1 starts at
  // 1 + 8 * 1 = 9. In an entry, bit 0x08 of byte 2 is the lock, byte 0 is the domain type and
  // bytes 4 to 7 hold the sectors.
  uint8_t* cdEntry() { return &drive().domainTable[1 + 8 * size_t(kCdLun)]; }
  bool cdLocked() { return (cdEntry()[2] & 0x08) != 0; }
  void setMarkClosed() {
    // The flag and the mark page are two copies of one state. Changing the flag alone would leave
    // the page showing the mark as open.
    secure().marks[0].open = false;
    mvkemu::syncMarkPage(drive());
  }

  // The exchange is process-wide: a refused first device step returns it to idle.
  void idle() {
    // 0x80 is the first command of the exchange. The refusal is removed and the log cleared
    // afterwards, so a test starts with a willing drive and an empty log.
    secure().refuse[0x80] = 1;
    Number n{}, e{};
    EXPECT_EQ(MVK_ERR_SERVER_STEP_CIPHER_SUITE,
              Mvk_RS_Set_Server_PublicKey(kCd, server().key().modulus.data(), server().key().publicExponent.data(),
                                          n.data(), e.data()));
    secure().refuse.erase(0x80);
    emu.clearLog();
  }

  // The four steps in order, the server answering with its own key; the key it derives.
  Exchange exchange(bool wrongAnswer = false) {
    // All four calls are made even when an early one fails, which lets a test see how the later
    // ones react to the step that is left. The key is computed in any case, but means something
    // only when the fourth status is 0.
    Exchange x;
    const mvkemu::RsaPair& k = server().key();
    x.status[0] = Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), k.publicExponent.data(), x.deviceModulus.data(),
                                              x.deviceExponent.data());
    x.status[1] = Mvk_RS_Get_Device_RandomChallenge(kCd, x.challenge.data());
    Number answer = server().answer(x.challenge);
    // One flipped bit is enough to make the drive reject the answer.
    if (wrongAnswer) answer[0] ^= 0x01;
    x.status[2] = Mvk_RS_Verify_Server_Public_Key(kCd, answer.data(), x.deviceModulus.data(), x.deviceExponent.data());
    x.status[3] = Mvk_RS_Get_Device_Secret_Number(kCd, x.secret.data());
    x.key = server().sessionKey(x.secret);
    return x;
  }
  Key openExchange() {
    // Leaves the process at step 4 with an empty log, so commands counted afterwards belong to the
    // calls under test. The check is an EXPECT because gtest allows ASSERT only in functions
    // returning void.
    Exchange x = exchange();
    EXPECT_EQ((std::array<int, 4>{0, 0, 0, 0}), x.status);
    emu.clearLog();
    return x.key;
  }
  // The CD-ROM area locked to the server's public key.
  void lockToServer() {
    ASSERT_EQ(MVK_OK, Mvk_LockCDROM(kCd, server().key().modulus.data(), server().key().publicExponent.data(), nullptr));
    ASSERT_TRUE(cdLocked());
    emu.clearLog();
  }

  std::vector<size_t> indexesOf(std::initializer_list<uint8_t> head) const { return mvktest::indexesOf(emu, head); }
  const mvkemu::LoggedCommand& logged(std::initializer_list<uint8_t> head) const {
    // Gives the first logged command that starts with these bytes. If there is none the test is
    // marked failed and index 0 is used, so that a reference can still be returned. The reference
    // points into the emulator's log and must not be used after clearLog().
    auto at = indexesOf(head);
    EXPECT_FALSE(at.empty());
    return emu.log()[at.empty() ? 0 : at.front()];
  }

  // The order of these members matters: the backend is constructed from the emulator, so emu must
  // come first and be destroyed last.
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int d = 0;
};

}  // namespace

TEST_F(ServerSession, StepAndInitialisationChecks) {
  // Undoes the initialisation done by the fixture; the step is still idle.
  Mvk_CloseAPI();
  unsigned char buffer[64] = {}, n[64] = {}, e[64] = {};
  // The step is checked before initialisation here.
  EXPECT_EQ(kWrongStep, Mvk_RS_Get_Device_RandomChallenge(kCd, buffer));
  EXPECT_EQ(kWrongStep, Mvk_RS_Verify_Server_Public_Key(kCd, buffer, n, e));
  EXPECT_EQ(kWrongStep, Mvk_RS_Get_Device_Secret_Number(kCd, buffer));
  // This call opens the exchange and fits any step, so the missing initialisation is what it
  // reports. The CD-ROM calls below also report it, although their step is wrong as well.
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_Set_Server_PublicKey(kCd, n, e, n, e));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_Start_Update_lockedCDROM(kCd));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_UnlockCDROM(kCd));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_openLockedCdrom(kCd, buffer, nullptr, 64));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_RSA512_Exponent(n, e, buffer, buffer));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_EncryptData(buffer, 16, buffer, 16, n, 16));
  EXPECT_TRUE(emu.log().empty());

  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  // With the API initialised and the exchange idle, the step becomes the reason for the refusal.
  EXPECT_EQ(kWrongStep, Mvk_RS_Start_Update_lockedCDROM(kCd));
  EXPECT_EQ(kWrongStep, Mvk_RS_UnlockCDROM(kCd));
  EXPECT_EQ(kWrongStep, Mvk_RS_openLockedCdrom(kCd, buffer, nullptr, 64));
  openExchange();
  // At step 4 the other exchange steps do not fit; without initialisation the CD-ROM steps are 75.
  EXPECT_EQ(kWrongStep, Mvk_RS_Get_Device_RandomChallenge(kCd, buffer));
  EXPECT_EQ(kWrongStep, Mvk_RS_Get_Device_Secret_Number(kCd, buffer));
  Mvk_CloseAPI();
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_Start_Update_lockedCDROM(kCd));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_UnlockCDROM(kCd));
  // The length 32 would be a bad argument, yet the missing initialisation is reported first.
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_RS_openLockedCdrom(kCd, buffer, nullptr, 32));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(ServerSession, FullExchangeGivesTheServerTheDrivesKey) {
  Exchange x = exchange();
  EXPECT_EQ((std::array<int, 4>{0, 0, 0, 0}), x.status);
  EXPECT_EQ(secure().deviceKey.modulus, x.deviceModulus);
  EXPECT_EQ(secure().deviceKey.publicExponent, x.deviceExponent);
  EXPECT_EQ(secure().lastKey, x.key);
  // The drive holds the server's key as the host key and decrypted the configured host secret.
  EXPECT_EQ(server().key().modulus, secure().session.hostModulus);
  EXPECT_EQ(server().key().publicExponent, secure().session.hostExponent);
  EXPECT_EQ(server().hostSecret(), secure().session.hostSecret);
  std::vector<uint8_t> codes;
  // Keeps the exchange and session codes and drops page reads and other commands. The list that
  // follows proves that no access was started (0x8B) and no session type was asked for (0x8A).
  for (const auto& c : emu.log())
    if (c.cdb[0] == 0xF7 && c.cdb[1] == 0x00 && c.cdb[2] >= 0x80) codes.push_back(c.cdb[2]);
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88}), codes);
  EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x89}).empty());

  // Another host secret in the configuration: the drive decrypts that one.
  mvk::Config other = mvk::config();
  other.serverHostSecret[0] ^= 0x5A;
  {
    // Covers just this exchange; the former configuration is back at the closing brace.
    mvktest::ScopedConfig secret(other);
    x = exchange();
  }
  EXPECT_EQ((std::array<int, 4>{0, 0, 0, 0}), x.status);
  EXPECT_EQ(other.serverHostSecret[0], secure().session.hostSecret[0]);
  // The drive now works with the changed secret while the server still derives its key from the
  // old one, so the exchange succeeds but the keys differ.
  EXPECT_NE(secure().lastKey, x.key);
}

TEST_F(ServerSession, HostChallengeIsRandomAndBelowTheDeviceModulus) {
  std::vector<Bytes> challenges;
  for (int run = 0; run < 2; ++run) {
    // Without this, logged() would find the challenge of the first run again in the second.
    emu.clearLog();
    Number n{}, e{};
    ASSERT_EQ(MVK_OK, Mvk_RS_Set_Server_PublicKey(kCd, server().key().modulus.data(),
                                                  server().key().publicExponent.data(), n.data(), e.data()));
    const Bytes& sent = logged({0xF7, 0x00, 0x83}).dataOut;
    ASSERT_EQ(64u, sent.size());
    // The two top bytes are fixed: 0x00 and one less than the top byte of the modulus. With a
    // modulus ending in 0xC3 the challenge ends in 0xC2, so it is smaller whatever the lower bytes
    // are.
    EXPECT_EQ(0x00, sent[62]);
    EXPECT_EQ(uint8_t(n[63] - 1), sent[63]);
    Number value{};
    std::copy(sent.begin(), sent.end(), value.begin());
    EXPECT_EQ(value, secure().session.hostChallenge);
    EXPECT_LT(mvkemu::compare(value, n), 0);
    // Only the 62 lower bytes are compared, as the top byte changes with the modulus and could
    // hide a repeated challenge.
    challenges.push_back(Bytes(sent.begin(), sent.begin() + 62));
  }
  EXPECT_NE(challenges[0], challenges[1]);
}

TEST_F(ServerSession, FailedDeviceStepsReturnToIdle) {
  struct Case {
    uint8_t refused;  // 0: none
    bool corruptAnswer, wrongServerAnswer;
    std::array<int, 4> status;
  };
  // The table shows which call sends which command: the first sends 0x80 to 0x84, the second 0x85,
  // the third 0x86 and 0x87, the fourth 0x88. Calls before the failure give 0, the failing call
  // gives its own status, and those after it find the exchange idle. Refusing 0x85, for example,
  // gives 0, the device challenge error, then two wrong steps.
  const Case cases[] = {
      {0x80, false, false, {MVK_ERR_SERVER_STEP_CIPHER_SUITE, kWrongStep, kWrongStep, kWrongStep}},
      {0x81, false, false, {MVK_ERR_SERVER_STEP_DEVICE_KEY, kWrongStep, kWrongStep, kWrongStep}},
      {0x82, false, false, {MVK_ERR_SERVER_STEP_SERVER_KEY, kWrongStep, kWrongStep, kWrongStep}},
      {0x83, false, false, {MVK_ERR_SERVER_STEP_CHALLENGE, kWrongStep, kWrongStep, kWrongStep}},
      {0x84, false, false, {MVK_ERR_SERVER_STEP_DEVICE_ANSWER, kWrongStep, kWrongStep, kWrongStep}},
      {0, true, false, {MVK_ERR_SERVER_STEP_DEVICE_ANSWER, kWrongStep, kWrongStep, kWrongStep}},
      {0x85, false, false, {0, MVK_ERR_SERVER_STEP_DEVICE_CHALLENGE, kWrongStep, kWrongStep}},
      {0x86, false, false, {0, 0, MVK_ERR_SERVER_STEP_SERVER_ANSWER, kWrongStep}},
      {0, false, true, {0, 0, MVK_ERR_SERVER_STEP_SERVER_ANSWER, kWrongStep}},
      {0x87, false, false, {0, 0, MVK_ERR_SERVER_STEP_HOST_SECRET, kWrongStep}},
      {0x88, false, false, {0, 0, 0, MVK_ERR_SERVER_STEP_DEVICE_SECRET}},
  };
  for (const Case& c : cases) {
    if (c.refused) secure().refuse[c.refused] = 2;
    secure().corruptDeviceAnswer = c.corruptAnswer;
    emu.clearLog();
    Exchange x = exchange(c.wrongServerAnswer);
    EXPECT_EQ(c.status, x.status) << int(c.refused);
    unsigned char buffer[64] = {};
    // For the 0x88 row this is the only proof of the return to idle, because no later call of the
    // exchange is left to show it.
    EXPECT_EQ(kWrongStep, Mvk_RS_Get_Device_RandomChallenge(kCd, buffer));
    if (c.status[2] == MVK_ERR_SERVER_STEP_SERVER_ANSWER) {
      // The refusal of the answer reads the drive's last error.
      auto verify = indexesOf({0xF7, 0x00, 0x86});
      auto error = indexesOf({0xF7, 0x01, 0x02});
      // Exactly one of each, with the error read directly after the verification; a command in
      // between could replace the drive's last error.
      ASSERT_EQ(1u, verify.size());
      ASSERT_EQ(1u, error.size());
      EXPECT_EQ(verify[0] + 1, error[0]);
    }
    EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x89}).empty());
    // The settings outlast an exchange and would spoil the next row.
    secure().refuse.clear();
    secure().corruptDeviceAnswer = false;
  }
}

TEST_F(ServerSession, ArgumentAndDeviceFailuresKeepTheStep) {
  Key key = openExchange();
  const mvkemu::RsaPair& k = server().key();
  Number n{}, e{};
  unsigned char buffer[64] = {};
  // These calls would normally restart the exchange. Each is turned down before the first command
  // goes out, so the step and the key agreed above must survive all of them.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
            Mvk_RS_Set_Server_PublicKey(kCd, nullptr, k.publicExponent.data(), n.data(), e.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), nullptr, n.data(), e.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
            Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), k.publicExponent.data(), nullptr, e.data()));
  EXPECT_EQ(21,
            Mvk_RS_Set_Server_PublicKey(MVK_NO_DRIVE, k.modulus.data(), k.publicExponent.data(), n.data(), e.data()));
  backend.answer({0xF7, 0x00, 0x21}, 1, 1);
  EXPECT_EQ(MVK_ERR_DEVICE_RECORD,
            Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), k.publicExponent.data(), n.data(), e.data()));
  // The next cases edit the entry in place, so the table is copied first and put back afterwards.
  const std::vector<uint8_t> table = drive().domainTable;
  cdEntry()[0] = 2;  // no CD-ROM domain left
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED,
            Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), k.publicExponent.data(), n.data(), e.data()));
  cdEntry()[0] = 3;
  std::fill(cdEntry() + 4, cdEntry() + 8, 0);  // a CD-ROM domain without sectors
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED,
            Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), k.publicExponent.data(), n.data(), e.data()));
  // No 0x80 was sent, so the drive's own session was not disturbed either.
  EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x80}).empty());
  drive().domainTable = table;
  // Still at step 4.
  EXPECT_EQ(kWrongStep, Mvk_RS_Get_Device_RandomChallenge(kCd, buffer));
  // Succeeds only if both sides still hold the key from the start of the test.
  EXPECT_EQ(MVK_OK, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 64));

  // Null buffers of the later steps: 20, step kept.
  idle();
  ASSERT_EQ(MVK_OK, Mvk_RS_Set_Server_PublicKey(kCd, k.modulus.data(), k.publicExponent.data(), n.data(), e.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_Get_Device_RandomChallenge(kCd, nullptr));
  // The same call succeeds once it gets a buffer, which shows that the null pointer did not use up
  // the step.
  EXPECT_EQ(MVK_OK, Mvk_RS_Get_Device_RandomChallenge(kCd, buffer));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_Verify_Server_Public_Key(kCd, nullptr, n.data(), e.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_Verify_Server_Public_Key(kCd, buffer, nullptr, e.data()));
  Number challenge{};
  std::copy(buffer, buffer + 64, challenge.begin());
  // The temporary answer lives until the call returns, so passing its data() is valid.
  EXPECT_EQ(MVK_OK, Mvk_RS_Verify_Server_Public_Key(kCd, server().answer(challenge).data(), n.data(), e.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_Get_Device_Secret_Number(kCd, nullptr));
  EXPECT_EQ(MVK_OK, Mvk_RS_Get_Device_Secret_Number(kCd, buffer));
}

TEST_F(ServerSession, OpenLockedCdromThroughTheMarks) {
  lockToServer();
  // Mark type 0 ("RD" byte 511 below 23) takes the same 256-pass proof as type 1.
  drive().info.pageVersion = 22;
  mvkemu::buildInfoPages(drive());
  Key key = openExchange();
  EXPECT_EQ(MVK_OK, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 64));
  EXPECT_TRUE(secure().marks[0].open);
  drive().info.pageVersion = 23;
  mvkemu::buildInfoPages(drive());
  // The first opening left the mark open. It is closed again so that the second opening has to
  // prove the key anew.
  setMarkClosed();
  key = openExchange();
  EXPECT_EQ(MVK_OK, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 64));
  // Length 64 starts access type 4 on area 0x8F, confirms the session type, and then opens mark 0
  // with the proof.
  EXPECT_TRUE(mvktest::sentOnceInOrder(
      emu, {{0xF7, 0x00, 0x8B, 0x8F, 0x04}, {0xF7, 0x00, 0x8A}, {0xF7, 0x00, 0x8F, 0x02, 0x00}}));
  EXPECT_EQ(4, secure().session.accessType);
  // The proof: the mark-0 value encrypted 256 times under the key.
  Bytes proof = logged({0xF7, 0x00, 0x8F, 0x02, 0x00}).dataOut;
  ASSERT_EQ(64u, proof.size());
  // Decrypting 256 times undoes the passes one by one and must end at the configured mark value.
  for (int pass = 0; pass < 256; ++pass) proof = mvkemu::aes128Ecb(false, key, proof);
  EXPECT_EQ(Bytes(mvk::config().markZero.begin(), mvk::config().markZero.end()), proof);
  EXPECT_TRUE(secure().marks[0].open);
  EXPECT_EQ(0x01, emu.lunAt(0).page("RD")[74] & 0x03);  // mark 0 reads open
  EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x89}).empty());
}

TEST_F(ServerSession, OpenLockedCdromForWritesThenUpdate) {
  lockToServer();
  Key key = openExchange();
  EXPECT_EQ(MVK_OK, Mvk_RS_Start_Update_lockedCDROM(kCd));
  // Here the access is of type 2 on the CD-ROM unit itself, and no mark is touched.
  EXPECT_TRUE(mvktest::sentOnceInOrder(emu, {{0xF7, 0x00, 0x8B, kCdLun, 0x02}, {0xF7, 0x00, 0x8A}}));
  EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x89}).empty());
  emu.clearLog();
  EXPECT_EQ(MVK_OK, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 0));
  // Length 0 also opens mark 0, but under the access that allows writes instead of type 4 on area
  // 0x8F.
  EXPECT_TRUE(mvktest::sentOnceInOrder(
      emu, {{0xF7, 0x00, 0x8B, kCdLun, 0x02}, {0xF7, 0x00, 0x8A}, {0xF7, 0x00, 0x8F, 0x02, 0x00}}));
  ASSERT_TRUE(secure().marks[0].open);
  // The session stays open for writes encrypted under the server's key.
  Bytes block(2048);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 31 + 7);
  EXPECT_EQ(MVK_OK, Mvk_WriteBlockCDROM(kCd, 2, 1, block.data(), key.data(), 16));
  Bytes back(2048, 0);
  // The read takes no key and returns the plain block, so the drive removed the encryption when it
  // stored the data.
  EXPECT_EQ(MVK_OK, Mvk_ReadBlockCDROM(kCd, 2, 1, back.data()));
  EXPECT_EQ(block, back);
}

TEST_F(ServerSession, CdromStepRefusals) {
  lockToServer();
  Key key = openExchange();
  struct Case {
    uint8_t refused;
    int sessionType;
    uint16_t markError;
    bool wrongKey;
    int status;
  };
  // The first three rows fail while the session is being set up: access refused, type query
  // refused, and a type other than the requested one. The other three send a proof made with a
  // wrong key, and the drive's error number 1, 2 or 5 selects the status. A sessionType of -1
  // leaves the emulator's normal answer in place.
  const Case cases[] = {
      {0x8B, -1, 1, false, MVK_ERR_SESSION_ACCESS}, {0x8A, -1, 1, false, MVK_ERR_SESSION_TYPE},
      {0, 3, 1, false, MVK_ERR_SESSION_TYPE},       {0, -1, 1, true, MVK_ERR_MARK_MISSING},
      {0, -1, 2, true, MVK_ERR_MARK_REFUSED},       {0, -1, 5, true, MVK_ERR_MARK_OPEN},
  };
  for (const Case& c : cases) {
    // All rows run on the one exchange opened above, which works because a refusal keeps step 4.
    // Only the mark has to be closed again.
    setMarkClosed();
    if (c.refused) secure().refuse[c.refused] = 1;
    secure().sessionTypeAnswer = c.sessionType;
    secure().markMismatchError = c.markError;
    Key used = key;
    if (c.wrongKey) used[0] ^= 0x01;
    EXPECT_EQ(c.status, Mvk_RS_openLockedCdrom(kCd, used.data(), nullptr, 64)) << int(c.refused) << " " << c.status;
    // The other two CD-ROM calls set up the same kind of session and fail alike. The mark errors
    // concern only the call that opens a mark.
    if (c.status == MVK_ERR_SESSION_ACCESS || c.status == MVK_ERR_SESSION_TYPE) {
      EXPECT_EQ(c.status, Mvk_RS_Start_Update_lockedCDROM(kCd));
      EXPECT_EQ(c.status, Mvk_RS_UnlockCDROM(kCd));
      EXPECT_TRUE(cdLocked());
    }
    secure().refuse.clear();
    secure().sessionTypeAnswer = -1;
    secure().markMismatchError = 1;
  }
  // An unreadable error record after a refused mark: 21.
  Key wrong = key;
  wrong[0] ^= 0x01;
  // Makes reading the last error fail, so the reason for the refused mark cannot be told and the
  // general device error is returned.
  backend.answer({0xF7, 0x01, 0x02}, 1, 1);
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_RS_openLockedCdrom(kCd, wrong.data(), nullptr, 64));

  // A mode without a CD-ROM unit: 34, nothing sent after the page read.
  for (int node = 0; node < 2; ++node) emu.lunAt(node).page("INFO")[172] = 3;
  emu.clearLog();
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_RS_Start_Update_lockedCDROM(kCd));
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_RS_UnlockCDROM(kCd));
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 0));
  EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x8B}).empty());
  // Still step 4: the steps still fit.
  for (int node = 0; node < 2; ++node) emu.lunAt(node).page("INFO")[172] = 21;
  EXPECT_EQ(MVK_OK, Mvk_RS_Start_Update_lockedCDROM(kCd));
}

TEST_F(ServerSession, LengthOtherThanZeroOr64SendsNothing) {
  lockToServer();
  Key key = openExchange();
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 32));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_openLockedCdrom(kCd, nullptr, nullptr, 64));
  EXPECT_TRUE(emu.log().empty());
  idle();
  // The step is checked before the arguments: at idle the same length 32 gives the wrong step
  // instead of a bad argument.
  EXPECT_EQ(kWrongStep, Mvk_RS_openLockedCdrom(kCd, key.data(), nullptr, 32));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(ServerSession, UnlockCdromInsideTheExchange) {
  lockToServer();
  openExchange();
  EXPECT_EQ(MVK_OK, Mvk_RS_UnlockCDROM(kCd));
  // Unlike the other CD-ROM calls, a successful unlock also ends the session, with 0x89 as the
  // last command.
  EXPECT_TRUE(mvktest::sentOnceInOrder(
      emu, {{0xF7, 0x00, 0x8B, kCdLun, 0x02}, {0xF7, 0x00, 0x8A}, {0xF7, 0x00, 0x41, kCdLun}, {0xF7, 0x00, 0x89}}));
  EXPECT_FALSE(cdLocked());
  EXPECT_EQ(0, secure().session.lastStep);  // session ended
}

TEST_F(ServerSession, RefusedUnlockIsMappedFromTheLastError) {
  lockToServer();
  openExchange();
  struct Case {
    mvkemu::ErrorRecord record;
    bool unreadable;
    int status;
  };
  // Both the error number and the command in the record decide. Number 1 gives 38 for command
  // 0x41, 40 for 0x85 and 39 for 0x42; 39 is also the result when the record cannot be read, as in
  // the last row.
  const Case cases[] = {
      {{1, 0x41}, false, 38}, {{3, 0x41}, false, 39}, {{4, 0x8B}, false, 41}, {{8, 0x8B}, false, 80},
      {{2, 0x8B}, false, 39}, {{1, 0x85}, false, 40}, {{1, 0x42}, false, 39}, {{1, 0x41}, true, 39},
  };
  const std::vector<uint8_t> table = drive().domainTable;
  const mvkemu::CdLock lock = drive().cdLock;
  for (const Case& c : cases) {
    emu.clearLog();
    // The drive carries out the unlock but the transport reports a failure: locked again after.
    backend.answer({0xF7, 0x00, 0x41}, 1, 1);
    // Information page, 8B, 8A, 41, then the error record.
    if (c.unreadable) emu.failCommand(5, mvkemu::Failure::IoctlError);
    drive().lastError = c.record;
    EXPECT_EQ(c.status, Mvk_RS_UnlockCDROM(kCd)) << c.record.number << " " << c.record.command;
    EXPECT_TRUE(indexesOf({0xF7, 0x00, 0x89}).empty());
    // Puts the lock back for the next row. The session needs no renewal because a failed unlock
    // does not end it.
    drive().domainTable = table;
    drive().cdLock = lock;
  }
}

TEST_F(ServerSession, ModularExponentOfLittleEndianNumbers) {
  struct Case {
    Number modulus, exponent, base, result;
  };
  Number big = number({0x01});
  big[4] = 0x01;  // 2^32 + 1: more exponent words than the modulus has
  // 2^3 is 8, already below 11. Powers of 2 modulo 11 repeat every 10 and 2^32 + 1 ends in 7, so
  // the second result is 2^7 = 128 = 11 * 11 + 7. An exponent of zero gives 1.
  const Case cases[] = {
      {number({11}), number({3}), number({2}), number({8})},
      {number({11}), big, number({2}), number({7})},
      {number({11}), number({0}), number({5}), number({1})},
  };
  for (const Case& c : cases) {
    Number out;
    // The whole array is compared, so the fill proves that the unused high bytes are written as
    // zeros.
    out.fill(0xEE);
    EXPECT_EQ(MVK_OK, Mvk_RS_RSA512_Exponent(c.modulus.data(), c.exponent.data(), c.base.data(), out.data()));
    EXPECT_EQ(c.result, out);
    EXPECT_EQ(mvkemu::modExp(c.base, c.exponent, c.modulus), out);
  }
  // Full-size numbers agree with OpenSSL.
  Number base{}, exponent{};
  mvkemu::randomBytes(base);
  mvkemu::randomBytes(exponent);
  Number out{};
  EXPECT_EQ(MVK_OK, Mvk_RS_RSA512_Exponent(server().key().modulus.data(), exponent.data(), base.data(), out.data()));
  EXPECT_EQ(mvkemu::modExp(base, exponent, server().key().modulus), out);

  // A zero or even modulus, or a missing number: 20, result untouched.
  const Number refused[] = {number({0}), number({10}), number({0, 0x01})};
  for (const Number& m : refused) {
    out.fill(0xEE);
    EXPECT_EQ(MVK_ERR_BAD_ARGUMENT,
              Mvk_RS_RSA512_Exponent(m.data(), number({3}).data(), number({2}).data(), out.data()));
    EXPECT_EQ(0xEE, out[0]);
  }
  Number m = number({11});
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_RSA512_Exponent(nullptr, m.data(), m.data(), out.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_RSA512_Exponent(m.data(), nullptr, m.data(), out.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_RSA512_Exponent(m.data(), m.data(), nullptr, out.data()));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_RSA512_Exponent(m.data(), m.data(), m.data(), nullptr));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(ServerSession, EncryptDataIsAesEcb) {
  Bytes key(16), plain(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 9);
  Bytes out(48, 0xEE);
  // An output buffer longer than the input is accepted. Two blocks are written, and the last 16
  // bytes must keep their fill.
  EXPECT_EQ(MVK_OK, Mvk_RS_EncryptData(key.data(), 16, plain.data(), 32, out.data(), 48));
  Bytes expected = mvkemu::aes128Ecb(true, key, plain);
  ASSERT_EQ(32u, expected.size());
  EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + 32));
  EXPECT_EQ(Bytes(16, 0xEE), Bytes(out.begin() + 32, out.end()));

  struct Case {
    const unsigned char* key;
    uint32_t keyLength;
    const unsigned char* input;
    uint32_t inputLength;
    bool output;
    uint32_t outputLength;
  };
  // Each row breaks one rule: the key has 16 bytes, the input is a nonzero number of whole 16-byte
  // blocks, the output length is also whole blocks and not below the input, and no pointer is
  // null. The length 17 fails although 16 bytes would fit.
  const Case cases[] = {
      {key.data(), 16, plain.data(), 15, true, 16},  // input not whole blocks
      {key.data(), 15, plain.data(), 16, true, 16},  // key length
      {key.data(), 32, plain.data(), 16, true, 16},
      {key.data(), 16, plain.data(), 32, true, 16},  // output shorter than the input
      {key.data(), 16, plain.data(), 16, true, 17},
      {key.data(), 16, plain.data(), 0, true, 16},
      {key.data(), 16, plain.data(), 16, true, 0},
      {key.data(), 0, plain.data(), 16, true, 16},
      {nullptr, 16, plain.data(), 16, true, 16},
      {key.data(), 16, nullptr, 16, true, 16},
      {key.data(), 16, plain.data(), 16, false, 16},
  };
  for (const Case& c : cases) {
    Bytes o(48, 0xEE);
    EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_RS_EncryptData(c.key, c.keyLength, c.input, c.inputLength,
                                                       c.output ? o.data() : nullptr, c.outputLength));
    // A refused call must not have written anything, not even a first block.
    EXPECT_EQ(Bytes(48, 0xEE), o);
  }
  EXPECT_TRUE(emu.log().empty());
}
