/*
 * Tests the session layer at two levels. The first test uses a recording backend and looks at the
 * exact command bytes, transfer lengths and argument checks of single commands. The others run
 * whole session openings on an emulated drive, compare the key handed out with the drive's own,
 * and check the status for each way an opening can fail. Retries and the closing 0x89 command are
 * checked through the log and the count of one-second waits on the fixture's clock.
 */
#include "api_fixture.h"

#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::EmulatedSdk;
using mvktest::RecordingBackend;

namespace {

using namespace std::chrono_literals;

TEST(SessionCommands, BlocksAndLengths) {
  RecordingBackend rec;
  CSCSICommander c(0);
  unsigned char buf[512] = {};
  EXPECT_EQ(0u, c.U3SS__Set_Current_Cipher_Suite());
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x80, 0x01}), rec.last().cdb);
  EXPECT_EQ(0u, rec.last().header.dxfer_len);

  // The answer has 128 bytes, so a buffer of 127 is refused, while one of 512 is accepted and
  // still transfers 128.
  EXPECT_EQ(1u, c.U3SS__RSA_Get_Device_Public_Key(buf, 127));
  size_t before = rec.openCount();
  EXPECT_EQ(0u, c.U3SS__RSA_Get_Device_Public_Key(buf, 512));
  EXPECT_EQ(before + 1, rec.openCount());
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x81}), rec.last().cdb);
  EXPECT_EQ(128u, rec.last().header.dxfer_len);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(10000u, rec.last().header.timeout);

  EXPECT_EQ(1u, c.U3SS__Get_Secure_Session_Type(buf, 7));
  EXPECT_EQ(1u, c.U3SS__RSA_Set_Host_Random_Challenge(nullptr, 64));
  // The short buffer and the null pointer were turned down before the device was opened, so the
  // count has not moved.
  EXPECT_EQ(before + 1, rec.openCount());

  for (int i = 0; i < 64; ++i) buf[i] = uint8_t(i);
  EXPECT_EQ(0u, c.PVC_Create_SecureMark(2, buf, 64));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x8F, 0x00, 0x02}), rec.last().cdb);
  EXPECT_EQ(Bytes(buf, buf + 64), rec.last().dataOut);
  // A change sends 128 bytes, twice the 64 of a creation, even when the caller offers 200.
  EXPECT_EQ(0u, c.PVC_Change_SecureMark(1, buf, 200));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x8F, 0x01, 0x01}), rec.last().cdb);
  EXPECT_EQ(128u, rec.last().header.dxfer_len);
  EXPECT_EQ(1u, c.PVC_Open(0, buf, 63));
  EXPECT_EQ(0u, c.PVC_Close(2));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x8F, 0x03, 0x02}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);

  EXPECT_EQ(0u, c.U3SS__Start_Secure_Access(3, 1));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x8B, 0x03, 0x01}), rec.last().cdb);
  EXPECT_EQ(0u, c.U3SS__Start_Secure_Access(0xF8, 4));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x8B, 0xF8, 0x04}), rec.last().cdb);
  EXPECT_EQ(0u, c.U3SS__Terminate_Secure_Session());
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x89}), rec.last().cdb);
}

// Runs each test on drive 0 of the emulated SDK. The key buffer starts as 0xAA bytes, so a test
// can tell a key that was cleared from one that was not touched.
class Session : public EmulatedSdk {
 protected:
  CSCSIFunction f{0};
  unsigned char key[16];
  int length = 0;

  Session() { std::memset(key, 0xAA, sizeof key); }
};

TEST_F(Session, OpensInOrderAndAgreesOnTheKey) {
  ASSERT_EQ(0u, f.OpenSecureSession(key, &length, 3, 1));
  EXPECT_EQ(16, length);
  // 0x8B starts the access and 0x8A then asks for the type, so the order of the last two codes is
  // not numeric.
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8B, 0x8A}), sessionCodes());
  const mvkemu::SessionState& s = secure().session;
  ASSERT_TRUE(s.keyReady);
  EXPECT_TRUE(std::equal(s.key.begin(), s.key.end(), key));
  // The key is the XOR of the first 16 bytes of the two secrets.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uint8_t(s.deviceSecret[i] ^ s.hostSecret[i]), key[i]);
  EXPECT_EQ(3, s.accessType);
  EXPECT_EQ(1, s.area);

  const mvkemu::Number& modulus = secure().deviceKey.modulus;
  // In the host secret the odd bytes below 32 and the bytes 32 to 62 are zero. The top byte is one
  // less than that of the modulus, which keeps the number below the modulus as RSA requires.
  for (int i = 1; i < 32; i += 2) EXPECT_EQ(0, s.hostSecret[i]) << i;
  for (int i = 32; i < 63; ++i) EXPECT_EQ(0, s.hostSecret[i]) << i;
  EXPECT_EQ(uint8_t(modulus[63] - 1), s.hostSecret[63]);
  EXPECT_LT(mvkemu::compare(s.hostSecret, modulus), 0);
  EXPECT_EQ(uint8_t(modulus[63] - 1), s.hostChallenge[63]);
  EXPECT_TRUE(s.hostVerified);
}

TEST_F(Session, ChallengesDifferBetweenOpenings) {
  ASSERT_EQ(0u, f.OpenSecureSession(key, &length, 0, 0));
  mvkemu::Number first = secure().session.hostChallenge;
  ASSERT_EQ(0u, f.OpenSecureSession(key, &length, 0, 0));
  EXPECT_NE(first, secure().session.hostChallenge);
}

TEST_F(Session, AnswerThatDoesNotVerify) {
  secure().corruptDeviceAnswer = true;
  // 132 is 0x84, the command that fetches the device's answer. The key buffer must come back as
  // zeros and not with its old fill.
  EXPECT_EQ(132u, f.OpenSecureSession(key, &length, 3, 1));
  EXPECT_TRUE(std::all_of(key, key + 16, [](unsigned char b) { return b == 0; }));
}

TEST_F(Session, WrongSessionTypeReported) {
  // The drive claims type 2 although type 3 was requested. The status 138 is 0x8A, the command
  // that asks for the type.
  secure().sessionTypeAnswer = 2;
  EXPECT_EQ(138u, f.OpenSecureSession(key, &length, 3, 1));
}

TEST_F(Session, AccessTypeZeroStartsNoAccess) {
  EXPECT_EQ(0u, f.OpenSecureSession(key, &length, 0, 1));
  auto codes = sessionCodes();
  EXPECT_EQ(0, std::count(codes.begin(), codes.end(), 0x8B));
  EXPECT_EQ(0, std::count(codes.begin(), codes.end(), 0x8A));
  // The key is complete after 0x88, so it is handed out even though no access follows.
  EXPECT_TRUE(std::equal(secure().session.key.begin(), secure().session.key.end(), key));
}

TEST_F(Session, EachStepFailureHasItsStatus) {
  const std::pair<uint8_t, uint32_t> table[] = {
      {0x80, MVK_ERR_SESSION_CIPHER_SUITE},  {0x81, MVK_ERR_SESSION_DEVICE_KEY},
      {0x82, MVK_ERR_SESSION_HOST_KEY},      {0x83, MVK_ERR_SESSION_HOST_CHALLENGE},
      {0x84, MVK_ERR_SESSION_DEVICE_ANSWER}, {0x85, MVK_ERR_SESSION_DEVICE_CHALLENGE},
      {0x86, MVK_ERR_SESSION_HOST_ANSWER},   {0x87, MVK_ERR_SESSION_HOST_SECRET},
      {0x88, MVK_ERR_SESSION_DEVICE_SECRET}, {0x8B, MVK_ERR_SESSION_ACCESS},
      {0x8A, MVK_ERR_SESSION_TYPE}};
  for (auto [code, status] : table) {
    // The assignment replaces the whole map, so exactly one command is refused in each round.
    secure().refuse = {{code, 1}};
    EXPECT_EQ(status, f.OpenSecureSession(key, &length, 3, 1)) << int(code);
  }
}

TEST_F(Session, GivenMaterialMustBeComplete) {
  const auto& c = mvk::config();
  unsigned char material[192];
  std::memcpy(material, c.hostModulus.data(), 64);
  std::memcpy(material + 64, c.hostPublicExponent.data(), 64);
  std::memcpy(material + 128, c.hostPrivateExponent.data(), 64);
  // The material is the modulus, the public and the private exponent of 64 bytes each, 192 in all.
  // One byte less is refused before a command is sent.
  EXPECT_EQ(1u, f.OpenSecureSession(key, &length, 3, 1, material, 191));
  EXPECT_EQ(1u, f.OpenSecureSession(nullptr, &length, 3, 1, material, 192));
  EXPECT_TRUE(emu.log().empty());
  EXPECT_EQ(0u, f.OpenSecureSession(key, &length, 3, 1, material, 192));
  EXPECT_EQ(mvkemu::Number(c.hostModulus), secure().session.hostModulus);
}

TEST_F(Session, KeyPairThatDoesNotBelongTogether) {
  const auto& c = mvk::config();
  auto wrong = c.hostPrivateExponent;
  // Flipping bit 1 keeps the exponent odd, so only its relation to the other two numbers is
  // broken. The status 2 comes before any command.
  wrong[0] ^= 0x02;
  EXPECT_EQ(2u, f.openSecureSession_by_RSAKeyPair(key, &length, 3, 1, c.hostModulus.data(), c.hostPublicExponent.data(),
                                                  wrong.data()));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(Session, RefusedSessionCommandGivesThreeAfterTerminating) {
  const auto& c = mvk::config();
  secure().refuse = {{0x83, 1}};
  // This form reports 3 for a refused command and not the status of the single step. It still ends
  // the session with 0x89, after three waits of one second.
  EXPECT_EQ(3u, f.openSecureSession_by_RSAKeyPair(key, &length, 3, 1, c.hostModulus.data(), c.hostPublicExponent.data(),
                                                  c.hostPrivateExponent.data()));
  auto codes = sessionCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(0x89, codes.back());
  EXPECT_EQ(3u, clock.count(1s));
}

TEST_F(Session, KeyPairFormHandsOutTheKey) {
  const auto& c = mvk::config();
  // Access type 4 on area 0x8F, another pair than the 3 and 1 used above, gives the same key on
  // both sides.
  EXPECT_EQ(0u, f.openSecureSession_by_RSAKeyPair(key, &length, 4, 0x8F, c.hostModulus.data(),
                                                  c.hostPublicExponent.data(), c.hostPrivateExponent.data()));
  EXPECT_EQ(16, length);
  EXPECT_TRUE(std::equal(secure().session.key.begin(), secure().session.key.end(), key));
}

TEST_F(Session, ApiCheck) {
  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  // The second argument 1 is refused, while 2 runs a complete session and closes it with 0x89.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_TestSecureSession(0, 1));
  EXPECT_EQ(MVK_OK, Mvk_TestSecureSession(0, 2));
  EXPECT_EQ(0x89, sessionCodes().back());
  // Clears the commands of the successful run, so the count below covers only the failing call.
  emu.clearLog();
  secure().refuse = {{0x80, 1}};
  EXPECT_EQ(MVK_ERR_SESSION_CIPHER_SUITE, Mvk_TestSecureSession(0, 2));
  // The opening is tried three times with one wait for each attempt. The status is that of the
  // refused step, and the session is terminated at the end.
  EXPECT_EQ(3u, count({0xF7, 0x00, 0x80}));
  EXPECT_EQ(3u, clock.count(1s));
  EXPECT_EQ(0x89, sessionCodes().back());
  EXPECT_EQ(MVK_OK, Mvk_CloseAPI());
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_TestSecureSession(0, 2));
}

}  // namespace
