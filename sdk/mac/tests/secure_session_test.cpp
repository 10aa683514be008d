// The secure session, the secure marks, the PVC bracket and the secure-mark record against the
// emulated drive; expected values from OpenSSL and the emulator's own view.
#include "sdk/common/mvk_config.h"
#include "sdk/mac/SecureMarkRecord.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/tests/mac_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

using namespace zuzmactest;
using namespace zuzmac;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the whole input through one EVP update with padding off, so the output is as long as the
// input. The input must be a whole number of cipher blocks: there is no final call, and the bytes
// of a partial block would stay zero in the result.
Bytes opensslCipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const Bytes& in,
                    bool encrypt = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
  // Padding can only be switched off once the context has a cipher, so this follows the init. With
  // padding left on, a decryption would hold back its last block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The unnamed argument takes the key size in bits at the call sites, but it is ignored: the cipher
// is fixed to AES-128 and reads 16 key bytes.
Bytes opensslEcb(const uint8_t* key, int, const Bytes& in) {
  return opensslCipher(EVP_aes_128_ecb(), key, nullptr, in);
}

// The key pointer also serves as the IV, so the IV is the first 16 of the 32 key bytes.
Bytes opensslCbc256(const uint8_t* key, const Bytes& in) { return opensslCipher(EVP_aes_256_cbc(), key, key, in); }

TEST(Sha160, MatchesThePublishedVectorAndOpenSslForEveryShortLength) {
  PVC_SHA160 sha;
  uint8_t d[20];
  sha.SHA160(d, reinterpret_cast<const uint8_t*>("abc"), 3);
  char hex[41];
  // Each call writes two digits and a terminator that the next call overwrites. The last
  // terminator lands at index 40, hence the 41 characters.
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 130 bytes take the loop past each length where SHA-1 padding changes shape: 55 to 56 and 119
  // to 120, where the length field no longer fits the block, and the block edges at 64 and 128.
  Bytes data(130);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  for (size_t n = 0; n <= data.size(); ++n) {
    uint8_t ours[20], theirs[20];
    sha.SHA160(ours, data.data(), n);
    SHA1(data.data(), n, theirs);
    EXPECT_EQ(0, std::memcmp(ours, theirs, 20)) << "length " << n;
  }
  // A new object, so that the hashes above cannot count. 56 data bytes, the 0x80 marker and the
  // 8-byte length make 65 bytes, one more than a block, so two compressions are needed.
  PVC_SHA160 counted;
  counted.SHA160(d, data.data(), 56);
  EXPECT_EQ(counted.compressions(), 2u);
}

// Builds encrypted 128-byte records from two fixed keys and keeps them in a directory of its own.
// It needs no emulated drive, so it does not derive from the drive fixture.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 32; ++i) recordKey[i] = uint8_t(0xA0 + i);
    for (int i = 0; i < 64; ++i) markKey[i] = uint8_t(i * 3);
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("mac-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stored form of a record whose digest was taken over `digested` key bytes.
  Bytes record(const uint8_t* key32, bool changeKeyAfterDigest = false) {
    // Plain layout: magic from 0, SHA-1 at 12 to 31, mark key at 32 to 95, zeros to 127. The
    // digest is written after the magic, so a magic longer than 12 bytes would be partly
    // overwritten.
    Bytes plain(128, 0);
    const auto& magic = mvk::config().recordMagic;
    std::copy(magic.begin(), magic.end(), plain.begin());
    std::copy(markKey, markKey + 64, plain.begin() + 32);
    // The digest covers the 64 key bytes alone. A change in the magic or in the zero tail would
    // not show in it.
    SHA1(plain.data() + 32, 64, plain.data() + 12);
    // Offset 40 is byte 8 of the mark key. The flip comes after hashing and before encryption, so
    // the record still decrypts with a good magic and only the digest disagrees.
    if (changeKeyAfterDigest) plain[40] ^= 0x01;
    return opensslCbc256(key32, plain);
  }
  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the path is returned. Each call replaces the file of the call before.
  std::string write(const Bytes& b) {
    auto p = (dir / "record.bin").string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  uint8_t recordKey[32];
  uint8_t markKey[64];
  std::filesystem::path dir;
};

TEST_F(RecordTest, FileAndBufferFormsGiveTheirCodesAndTouchTheOutputOnlyOnSuccess) {
  uint8_t otherKey[32];
  std::memset(otherKey, 0x11, 32);
  Bytes good = record(recordKey);
  Bytes shortRecord(good.begin(), good.end() - 1), longRecord = good;
  longRecord.push_back(0);
  struct Case {
    const char* name;
    // No value means that no file is written, and the loader gets a path that was never created.
    std::optional<Bytes> file;
    int expected;
  };
  // The rows follow the checks from the outside in: file present (1), length exactly 128 (2),
  // magic readable after decryption (3), digest right (4). Each bad row passes the checks before
  // its own.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, 1},
      {"127 bytes", shortRecord, 2},
      {"129 bytes", longRecord, 2},
      {"another record key", record(otherKey), 3},
      {"key changed after the digest", record(recordKey, true), 4},
      {"good record", good, 0},
  };
  for (const auto& c : cases) {
    uint8_t out[64];
    // The mark key holds multiples of 3 up to 189, so the filler 0xEE (238) cannot be mistaken for
    // key data. A failing load must leave all 64 filler bytes in place.
    std::memset(out, 0xEE, 64);
    std::string path = c.file ? write(*c.file) : (dir / "none.bin").string();
    EXPECT_EQ(loadSecureMark_PVC_0_fromFile(path.c_str(), out, recordKey), c.expected) << c.name;
    Bytes expected = c.expected == 0 ? Bytes(markKey, markKey + 64) : Bytes(64, 0xEE);
    EXPECT_EQ(Bytes(out, out + 64), expected) << c.name;
  }
  uint8_t out[64];
  // The buffer really holds 128 bytes. The stated length of 129 has to be refused by its value,
  // before the data are used.
  EXPECT_EQ(loadSecureMark_PVC_0_fromBuffer(good.data(), 129, out, recordKey), 2);
  EXPECT_EQ(loadSecureMark_PVC_0_fromBuffer(good.data(), 128, out, recordKey), 0);
}

TEST(SessionCrypto, MarkKeyEncryptionOfType1Is256EcbPasses) {
  uint8_t markKey[64], session[16], out[64];
  for (int i = 0; i < 64; ++i) markKey[i] = uint8_t(i);
  for (int i = 0; i < 16; ++i) session[i] = uint8_t(0x40 + i);
  ASSERT_EQ(encryptPVCKey(1, markKey, 64, out, 64, session, 16), 0);
  Bytes x(markKey, markKey + 64);
  // Each pass encrypts the result of the pass before. ECB keeps the four 16-byte blocks of the key
  // independent of each other.
  for (int pass = 0; pass < 256; ++pass) x = opensslEcb(session, 128, x);
  EXPECT_EQ(Bytes(out, out + 64), x);

  struct Case {
    uint8_t type;
    uint32_t keyLength, sessionLength;
    int expected;
  };
  // Each row changes one argument of the call that succeeded above. Type 0 has a code of its own,
  // 17, while type 3 and the two wrong lengths share code 1.
  for (const Case& c : std::vector<Case>{{0, 64, 16, 17}, {3, 64, 16, 1}, {1, 63, 16, 1}, {1, 64, 15, 1}})
    EXPECT_EQ(encryptPVCKey(c.type, markKey, c.keyLength, out, 64, session, c.sessionLength), c.expected)
        << int(c.type) << " " << c.keyLength << " " << c.sessionLength;
}

TEST(SessionCrypto, PayloadEncryptionPadsToWholeBlocks) {
  uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Bytes data(17, 0x5A);
  auto out = SecureSession::getEncryptData(data, key, 16);
  ASSERT_TRUE(out);
  Bytes padded = data;
  // 17 bytes grow to 32: one full block, then one data byte followed by 15 zeros.
  padded.resize(32, 0);
  EXPECT_EQ(*out, opensslEcb(key, 128, padded));
  auto empty = SecureSession::getEncryptData({}, key, 16);
  ASSERT_TRUE(empty);
  // Empty input still gives one block, not an empty result.
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_FALSE(SecureSession::getEncryptData(data, key, 15));
}

TEST(SessionCrypto, KeyPairSelfTestCodes) {
  const auto& c = mvk::config();
  uint8_t zero[64] = {};
  Bytes wrong(c.hostPrivateExponent.begin(), c.hostPrivateExponent.end());
  // A single flipped bit leaves a full-size exponent that no longer matches the modulus, so the
  // pair can only fail when it is put to use (16), not for its size (1) or a zero modulus (3).
  wrong[0] ^= 0x02;
  EXPECT_EQ(
      SecureSession::verifyRSAKey(768, c.hostModulus.data(), c.hostPublicExponent.data(), c.hostPrivateExponent.data()),
      1);
  EXPECT_EQ(SecureSession::verifyRSAKey(512, zero, c.hostPublicExponent.data(), c.hostPrivateExponent.data()), 3);
  EXPECT_EQ(SecureSession::verifyRSAKey(512, c.hostModulus.data(), c.hostPublicExponent.data(), wrong.data()), 16);
  EXPECT_EQ(
      SecureSession::verifyRSAKey(512, c.hostModulus.data(), c.hostPublicExponent.data(), c.hostPrivateExponent.data()),
      0);
  for (int n = 1; n < 3; ++n) {
    // The blob holds three 64-byte numbers in a row: modulus at 0, public exponent at 64, private
    // exponent at 128.
    auto k = builtInHostKey(n);
    EXPECT_EQ(SecureSession::verifyRSAKey(512, k.data(), k.data() + 64, k.data() + 128), 0) << "pair " << n;
  }
}

// Words are 32 bits, each printed as eight upper-case digits with leading zeros.
// 123456789ABCDEF01h has 17 digits and so takes three words: 00000001, 23456789, ABCDEF01. Zero
// has no words and leaves just the line end.
TEST(SessionCrypto, PrintedNumbersShowTheirWordsFromTheMostSignificant) {
  struct Case {
    const char* number;
    const char* printed;
  } cases[] = {{"123456789ABCDEF01h", "0000000123456789ABCDEF01\n"},
               {"-10h", "-00000010\n"},
               {"89ABCDEFh", "89ABCDEF\n"},
               {"0", "\n"}};
  for (const Case& c : cases) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    PrintInteger(CryptoPP::Integer(c.number), file);
    // The same stream was just written, and C requires a reposition before it may be read.
    std::rewind(file);
    char text[64] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, n), c.printed) << c.number;
  }
}

TEST(SessionCrypto, BigNumberCopyRefusesAShortBuffer) {
  // The log is shared by the whole process and this test has no fixture to clear it, so lines from
  // earlier tests would spoil the count below.
  macos::clearSystemLog();
  CryptoPP::Integer v = CryptoPP::Integer::Power2(64) - 1;  // 8 bytes, two words
  uint8_t buf[8];
  EXPECT_EQ(intMemcpy(v, buf, 8), 0);
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0xFF));
  // 2^64 needs a ninth byte, one more than the buffer has. The null buffer further down gets code
  // 1 and adds no such log line.
  EXPECT_EQ(intMemcpy(CryptoPP::Integer::Power2(64), buf, 8), 2);
  EXPECT_EQ(logCount("over buf size"), 1u);
  EXPECT_EQ(intMemcpy(v, nullptr, 8), 1);
}

// An RSA-512 pair whose modulus lies in [0x8080 << 496, 0x8081 << 496): p random, q the next prime
// above the target divided by p.
mvkemu::RsaPair pairWithTopByte0x80() {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *target = BN_new(), *rem = BN_new(), *e = BN_new(),
         *phi = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *d = BN_new();
  BN_set_word(e, 65537);
  mvkemu::RsaPair pair;
  for (;;) {
    // OpenSSL sets the two top bits of p, so p is at least 0.75 * 2^256. The quotient q then lies
    // between about 0.50 and 0.67 * 2^256 and is a 256-bit number as well.
    BN_generate_prime_ex(p, 256, 0, nullptr, nullptr, nullptr);
    BN_set_word(target, 0x8080);
    BN_lshift(target, target, 496);
    BN_div(q, rem, target, p, ctx);
    do {
      // The division rounds down, so adding 1 before the first test puts p * q above the target.
      // The few steps to the next prime add far less than 2^496 and leave the top two bytes at
      // 0x80 0x80.
      BN_add_word(q, 1);
    } while (BN_check_prime(q, ctx, nullptr) != 1);
    BN_mul(n, p, q, ctx);
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mul(phi, p1, q1, ctx);
    // The inverse does not exist when 65537 divides p - 1 or q - 1. The loop then starts again
    // with a new p.
    if (BN_num_bits(n) == 512 && BN_mod_inverse(d, e, phi, ctx)) break;
  }
  // Numbers are stored little-endian and padded to 64 bytes, which makes index 63 the most
  // significant byte.
  BN_bn2lebinpad(n, pair.modulus.data(), 64);
  BN_bn2lebinpad(e, pair.publicExponent.data(), 64);
  BN_bn2lebinpad(d, pair.privateExponent.data(), 64);
  for (BIGNUM* b : {p, q, n, target, rem, e, phi, p1, q1, d}) BN_free(b);
  BN_CTX_free(ctx);
  return pair;
}

class SessionTest : public MacDriveTest {
 protected:
  void SetUp() override {
    MacDriveTest::SetUp();
    startChannel(hidProfile());
    // Commands sent while the channel started must not appear in the lists that the tests compare.
    emu.clearLog();
  }
  mvkemu::Drive& d() { return emu.state().drives[size_t(drive)]; }
  std::vector<uint8_t>& rdPage() { return d().luns[0].page("RD"); }
  // The codes of the commands the drive received since the log was cleared.
  std::vector<uint8_t> codes() {
    std::vector<uint8_t> out;
    for (const auto& c : emu.log()) out.push_back(c.block[1]);
    return out;
  }
  // Finds the latest vendor command with this code, or null when there was none. The pointer leads
  // into the emulator's log, so use it before the log is cleared or more commands are sent.
  const mvkemu::LoggedCommand* last(uint8_t code) {
    const mvkemu::LoggedCommand* found = nullptr;
    for (const auto& c : emu.log())
      if (c.block[0] == 0xFF && c.block[1] == code) found = &c;
    return found;
  }
};

TEST_F(SessionTest, HandshakeAgreesOnTheKeyWithTheDrive) {
  uint8_t key[16];
  ASSERT_EQ(SecureSession::openSecureSession_Key(channel.get(), nullptr, key, 0, 0), 0);
  EXPECT_EQ(0, std::memcmp(key, d().secure.lastKey.data(), 16));
  auto k = builtInHostKey(2);
  ASSERT_EQ(SecureSession::openSecureSession_Key(channel.get(), k.data(), key, 3, 0), 0);
  EXPECT_EQ(0, std::memcmp(key, d().secure.lastKey.data(), 16));
  EXPECT_EQ(d().secure.session.accessType, 3);
  // Both handshakes are in the log. The first, with access type 0, stops at 0x88; the second, with
  // type 3, adds 0x8B.
  EXPECT_EQ(codes(), (std::vector<uint8_t>{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x81, 0x82, 0x83, 0x84, 0x85,
                                           0x86, 0x87, 0x88, 0x8B}));
}

TEST_F(SessionTest, ChallengeAndSecretAreBroughtBelowADeviceModulusWithTopByte0x80) {
  mvkemu::RsaPair pair = pairWithTopByte0x80();
  ASSERT_EQ(pair.modulus[63], 0x80);
  d().secure.deviceKey = pair;
  uint8_t key[16];
  ASSERT_EQ(SecureSession::openSecureSession_Key(channel.get(), nullptr, key, 0, 0), 0);
  // RSA needs a value smaller than the modulus. With 0x7F in the top byte the number is below a
  // modulus starting with 0x80, whatever its lower bytes are.
  EXPECT_EQ(last(0x83)->dataOut[63], 0x7F);
  EXPECT_EQ(d().secure.session.hostSecret[63], 0x7F);
}

TEST_F(SessionTest, EachFailingHandshakeStepGivesItsCode) {
  struct Case {
    uint8_t code;
    int expected;
  };
  // Access type 3 is used in the loop because type 0 never sends 0x8B, and the last row would then
  // find nothing to refuse.
  for (const Case& c : std::vector<Case>{{0x81, step::kDeviceKey},
                                         {0x82, step::kHostKey},
                                         {0x83, step::kHostChallenge},
                                         {0x84, step::kDeviceAnswer},
                                         {0x85, step::kDeviceChallenge},
                                         {0x86, step::kHostAnswer},
                                         {0x87, step::kHostSecret},
                                         {0x88, step::kDeviceSecret},
                                         {0x8B, step::kSecureAccess}}) {
    d().secure.refuse = {{c.code, 1}};
    uint8_t key[16];
    EXPECT_EQ(SecureSession::openSecureSession_Key(channel.get(), nullptr, key, 3, 0), c.expected)
        << std::hex << int(c.code);
  }
  d().secure.refuse.clear();
  // Here no command is refused, but the answer to the host's challenge is wrong. The expected code
  // is the one that a refused 0x85 gives, not kDeviceAnswer.
  d().secure.corruptDeviceAnswer = true;
  uint8_t key[16];
  EXPECT_EQ(SecureSession::openSecureSession_Key(channel.get(), nullptr, key, 0, 0), step::kDeviceChallenge);
}

TEST_F(SessionTest, AFailedFirstHandshakeIsTriedOnceMore) {
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  uint8_t key[16];
  EXPECT_EQ(SecureSession::openSecureSession(channel.get(), true, key, 0, 0), 0);
  EXPECT_EQ(0, std::memcmp(key, d().secure.lastKey.data(), 16));
}

TEST_F(SessionTest, MarkStatusAndTypeComeFromTheRdPage) {
  struct Status {
    uint8_t b511, b74, mark;
    uint8_t expected;
  };
  // Byte 74 holds two bits for each mark, mark 0 lowest. 0x0C is binary 1100: mark 0 reads 00 and
  // gives status 1, mark 1 reads 11 and gives 0. With 22 in byte 511 the status is 0.
  for (const Status& s : std::vector<Status>{{22, 0x00, 0, 0},
                                             {23, 0x01, 0, 2},
                                             {23, 0x02, 0, 3},
                                             {23, 0x03, 0, 0},
                                             {23, 0x00, 0, 1},
                                             {23, 0x0C, 0, 1},
                                             {23, 0x0C, 1, 0}}) {
    rdPage()[511] = s.b511;
    rdPage()[74] = s.b74;
    uint8_t status = 0;
    ASSERT_EQ(PVCGetSecureMarkStatus(channel.get(), s.mark, &status), 0);
    EXPECT_EQ(status, s.expected) << int(s.b511) << " " << int(s.b74) << " mark " << int(s.mark);
  }
  uint8_t status = 0;
  // Four marks of two bits fill the byte, so mark 4 is the first one out of range.
  EXPECT_EQ(PVCGetSecureMarkStatus(channel.get(), 4, &status), 2);
  struct Type {
    uint8_t b511;
    int result;
    uint8_t type;
  };
  for (const Type& t : std::vector<Type>{{23, 0, 1}, {24, 0, 2}, {22, 16, 255}}) {
    rdPage()[511] = t.b511;
    uint8_t type = 0;
    EXPECT_EQ(PVCGetSecureMarkType(channel.get(), &type), t.result) << int(t.b511);
    EXPECT_EQ(type, t.type) << int(t.b511);
  }
}

TEST_F(SessionTest, CheckOpenSendsOnlyThePageReadWhenTheDriveHasNoMarks) {
  rdPage()[511] = 22;
  // Starts at a value that is no status, to show that the call writes the 0 itself.
  uint8_t previous = 9;
  EXPECT_EQ(Check_OpenPVC0(channel.get(), 0, nullptr, nullptr, &previous), 0);
  EXPECT_EQ(previous, 0);
  ASSERT_EQ(emu.log().size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(emu.log()[0].block.begin(), emu.log()[0].block.begin() + 3),
            (std::vector<uint8_t>{0xFF, 0x04, 0x01}));
}

TEST_F(SessionTest, CheckOpenOpensAClosedMarkAndReopensOnlyWhenForced) {
  uint8_t key[16];
  uint32_t length = 16;
  uint8_t previous = 0;
  ASSERT_EQ(Check_OpenPVC0(channel.get(), 0, key, &length, &previous), 0);
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(length, 16u);
  EXPECT_TRUE(d().secure.marks[0].open);
  EXPECT_EQ(0, std::memcmp(key, d().secure.lastKey.data(), 16));
  emu.clearLog();
  ASSERT_EQ(Check_OpenPVC0(channel.get(), 0, nullptr, nullptr, &previous), 0);
  EXPECT_EQ(previous, 2);
  // An open mark costs one page read: no handshake and no opening command. The log still starts
  // there, so the 0x8F found below can only come from the forced call.
  EXPECT_EQ(codes(), std::vector<uint8_t>{0x04});
  ASSERT_EQ(Check_OpenPVC0(channel.get(), 1, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(last(0x8F));
  ASSERT_EQ(Check_ClosePVC0(channel.get()), 0);
  EXPECT_FALSE(d().secure.marks[0].open);
  // The mark has just been closed, so this call has an opening to do and cannot end early on an
  // open mark. A key buffer one byte short gives code 20.
  length = 15;
  EXPECT_EQ(Check_OpenPVC0(channel.get(), 0, key, &length, nullptr), 20);
}

TEST_F(SessionTest, CheckOpenMapsTheDeviceErrorOfAFailedOpening) {
  struct Case {
    uint8_t refusedCode;
    uint16_t error;
    int expected;
  };
  // Errors 1 and 2 have codes of their own when the opening command 0x8F is refused. The same
  // error 1 from the handshake's 0x81 gives the general code 70.
  for (const Case& c : std::vector<Case>{{0x8F, 1, 72}, {0x8F, 2, 73}, {0x8F, 4, 70}, {0x81, 1, 70}}) {
    d().secure.refuse = {{c.refusedCode, c.error}};
    EXPECT_EQ(Check_OpenPVC0(channel.get(), 0, nullptr, nullptr, nullptr), c.expected)
        << std::hex << int(c.refusedCode) << " " << c.error;
  }
}

TEST_F(SessionTest, TheBracketEncryptsTheOpenPayloadAndEndsTheSessionAfterIt) {
  const uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  mvkemu::setAreaPassword(d(), 0, digest);
  ASSERT_EQ(SetVendorInterfacePVC0(channel.get()), 0);
  uint8_t buffer[32] = {};
  std::memcpy(buffer, digest, 16);
  ASSERT_EQ(channel->NTU_PVC_Open(0, buffer, 32, 0, 0, 0), 0);
  EXPECT_EQ(d().areas[0].open, 1u);
  auto c = codes();
  auto a4 = std::find(c.begin(), c.end(), 0xA4);
  ASSERT_NE(a4, c.end());
  EXPECT_EQ(*(a4 + 1), 0x89);
  const auto* open = last(0xA4);
  Bytes sent(open->dataOut.begin(), open->dataOut.begin() + 16);
  // No handshake has followed the opening, so the drive's last key is still the one that encrypted
  // this payload.
  EXPECT_EQ(sent, opensslEcb(d().secure.lastKey.data(), 128, Bytes(digest, digest + 16)));
  EXPECT_EQ(open->block[3], 0);

  emu.clearLog();
  ASSERT_EQ(channel->NTU_PVC_Close(0), 0);
  c = codes();
  auto a5 = std::find(c.begin(), c.end(), 0xA5);
  ASSERT_NE(a5, c.end());
  // On closing, the session ends before the command goes out, the reverse of the opening: 0x89
  // must occur ahead of 0xA5 and not after it.
  EXPECT_NE(std::find(c.begin(), a5, 0x89), a5);
  EXPECT_EQ(std::find(a5, c.end(), 0x89), c.end());
  EXPECT_EQ(d().areas[0].open, 0u);
}

// Each area command, sent plainly inside an area session: refused as out of order (error 3) while
// mark 0 is closed, past that check once the mark is open. The log-in then opens the area.
TEST_F(SessionTest, AreaCommandsAreRefusedWhileMarkZeroIsClosed) {
  const uint8_t digest[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  struct Case {
    uint8_t code;
    std::function<int(VendorInterface*, uint8_t*)> send;
  };
  const std::vector<Case> cases = {
      {0xA2, [](VendorInterface* ch, uint8_t* b) { return ch->NTU_Configure_Private_Area(0, b, 20); }},
      {0xA4, [](VendorInterface* ch, uint8_t* b) { return ch->NTU_Open(0, b, 16, 0, 0, 0); }},
      {0xA5, [](VendorInterface* ch, uint8_t*) { return ch->NTU_Close(0); }},
      {0xA6, [](VendorInterface* ch, uint8_t* b) { return ch->NTU_Change_Password(0, b, 32, 0); }},
      {0xA7, [](VendorInterface* ch, uint8_t* b) { return ch->NTU_Make_SecureDisk_Public(0, b, 16); }},
      {0xA8, [](VendorInterface* ch, uint8_t* b) { return ch->NTU_ReAssign_The2ndPassword(0, b, 32, 0); }},
  };
  auto lastError = [&] {
    uint16_t op = 0, error = 0;
    EXPECT_EQ(channel->NTU_Get_Error_Code_OP(&op, &error), 0);
    return std::pair<int, int>(op, error);
  };
  for (const Case& c : cases) {
    // The previous row may have changed the password or opened the area, so each row sets both
    // again.
    mvkemu::setAreaPassword(d(), 0, digest);
    d().areas[0].open = 0;
    ASSERT_FALSE(d().secure.marks[0].open);
    uint8_t key[16];
    ASSERT_EQ(SecureSession::openSecureSession_Key(channel.get(), nullptr, key, 3, 0), 0);
    Bytes block = opensslEcb(key, 128, Bytes(digest, digest + 16));
    // The block is one encrypted digest followed by 16 zeros, long enough for the commands that
    // take 32 bytes.
    block.resize(32);
    EXPECT_NE(c.send(channel.get(), block.data()), 0) << std::hex << int(c.code);
    EXPECT_EQ(lastError(), std::make_pair(int(c.code), 3)) << std::hex << int(c.code);
    EXPECT_EQ(d().areas[0].open, 0u);

    ASSERT_EQ(Check_OpenPVC0(channel.get(), 0, nullptr, nullptr, nullptr), 0);
    // Opening the mark ran a handshake of its own. The area session is therefore set up again, and
    // the digest is encrypted anew with the key of that session.
    ASSERT_EQ(SecureSession::openSecureSession_Key(channel.get(), nullptr, key, 3, 0), 0);
    block = opensslEcb(key, 128, Bytes(digest, digest + 16));
    block.resize(32);
    // An open mark does not make each payload valid, so a command may still fail. It just must not
    // fail with error 3.
    if (c.send(channel.get(), block.data()) != 0) {
      EXPECT_NE(lastError(), std::make_pair(int(c.code), 3)) << std::hex << int(c.code);
    }
    if (c.code == 0xA4) {
      EXPECT_EQ(d().areas[0].open, 1u);
    }
    // The next row begins by asserting that the mark is closed.
    ASSERT_EQ(Check_ClosePVC0(channel.get()), 0);
  }
}

// SetVendorInterfacePVC0 was not called here, so the bracket adds neither a handshake before the
// command nor a 0x89 after it.
TEST_F(SessionTest, WithoutAnInstalledKeyOnlyThePlainCommandIsSent) {
  EXPECT_NE(channel->NTU_PVC_Close(0), 0);  // the area has no password: the drive refuses
  EXPECT_EQ(codes(), std::vector<uint8_t>{0xA5});
}

}  // namespace
