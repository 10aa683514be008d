// Password hashes with the device's salt cookie, the session salt hash and key specs, through a
// session of the test driver (its hash: MD5 of the UTF-16LE password).
#include "cookie_support.h"
#include "cookies_internal.h"
#include "session_fixture.h"

#include <openssl/evp.h>

namespace {

// Gives two lowercase digits per byte, so 0x0A becomes "0a" and the text compares directly with
// the literals in the tests.
std::string hexOf(const uint8_t *bytes, size_t n) {
  std::string out;
  char digits[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

// Each test starts with the session running on device SN0001 and DEV_READY reported, no recorded
// password changes and the salt cookie deleted.
class PasswordTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    {
      std::lock_guard lock(control_->mutex);
      control_->changes.clear();
    }
    plugDevice(L"SN0001");
    start();
    // The second event must have arrived before index 1 is read.
    ASSERT_TRUE(events_.waitFor(2));
    ASSERT_EQ(events_.events()[1], DEV_READY);
    // A remaining salt cookie would be appended to each password and alter the expected hashes.
    // The result is not checked.
    deviceCookieDelete(session_, L"Quelm", L"salt", 0);
  }
  // Offers 32 bytes and cuts the result to the length the call reports. When a failure is expected
  // the result is empty.
  Bytes hash(const wchar_t *password, DeviceError expected = DE_OK) {
    Bytes out(32);
    uint32_t length = 32;
    EXPECT_EQ(devicePasswordHash(session_, password, out.data(), &length), expected);
    out.resize(expected == DE_OK ? length : 0);
    return out;
  }
  std::vector<Bytes> changes() {
    std::lock_guard lock(control_->mutex);
    return control_->changes;
  }
};

TEST_F(PasswordTest, HashAppendsTheSaltCookie) {
  EXPECT_EQ(hexOf(hash(L"pw").data(), 16), "d29e9e1676c2b9d01b1e10adce084822");
  ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", L"salt", L"SN", 0), DE_OK);
  // The cookie's text follows the password without a separator: "pw" and "SN" are hashed as
  // "pwSN".
  EXPECT_EQ(hash(L"pw"), md5Utf16(u"pwSN"));
  // A salt that does not fit behind the password is left out.
  std::wstring long319(319, L'x');
  // 319 characters is the longest password accepted here, since 320 are refused in the next test.
  // "SN" has no room, and the hash is that of the password alone.
  EXPECT_EQ(hash(long319.c_str()), md5Utf16(std::u16string(319, u'x')));
}

TEST_F(PasswordTest, PasswordsMustBeTerminatedWithinTheBuffer) {
  // An unchanged call count shows that both passwords are refused before the driver is asked to
  // hash.
  int before = control_->hashCalls.load();
  hash(nullptr, DE_INVALID_ARGUMENT);
  hash(std::wstring(320, L'x').c_str(), DE_INVALID_ARGUMENT);
  EXPECT_EQ(control_->hashCalls.load(), before);
}

TEST_F(PasswordTest, SaltApply) {
  Bytes buffer = hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  Bytes original = buffer;
  EXPECT_EQ(devicePasswordSaltApply(session_, buffer.data(), 16), DE_OK);
  EXPECT_EQ(buffer, original);
  {
    LockedSession lock(session_);
    session_->saltHashSize = 32;
    std::memset(session_->saltHash, 0x5A, 32);
  }
  // A stored salt hash of 32 bytes does not match a 16-byte buffer, so the call is refused and the
  // buffer stays untouched.
  EXPECT_EQ(devicePasswordSaltApply(session_, buffer.data(), 16), DE_INVALID_ARGUMENT);
  EXPECT_TRUE(
      log_.has("Assertion 'hashLength && (!device->saltHash.size || device->saltHash.size == hashLength)' failed"));
  EXPECT_EQ(buffer, original);
  {
    LockedSession lock(session_);
    // Only the size changes; the first 16 bytes of the salt hash are still 0x5A.
    session_->saltHashSize = 16;
  }
  EXPECT_EQ(devicePasswordSaltApply(session_, buffer.data(), 16), DE_OK);
  EXPECT_NE(buffer, original);
  // A second application undoes the first, as XOR does: 0x0F ^ 0x5A = 0x55 and 0x55 ^ 0x5A = 0x0F.
  EXPECT_EQ(devicePasswordSaltApply(session_, buffer.data(), 16), DE_OK);
  EXPECT_EQ(buffer, original);
}

TEST_F(PasswordTest, SaltUpdateAndRemove) {
  Bytes h = hash(L"user");
  EXPECT_EQ(devicePasswordSaltRemove(session_, h.data(), 16), DE_NOT_MODIFIED);
  EXPECT_TRUE(changes().empty());

  ASSERT_EQ(devicePasswordSaltUpdate(session_, h.data(), 16, L"pepper"), DE_OK);
  Bytes salt = md5Utf16(u"pepper");
  Bytes salted(16);
  // The device's new password hash is the old one XORed byte by byte with the hash of the salt
  // text.
  for (int i = 0; i < 16; ++i) salted[i] = h[i] ^ salt[i];
  EXPECT_EQ(changes(), (std::vector<Bytes>{h, salted}));
  EXPECT_EQ(session_->saltHashSize, 16u);
  // The session keeps the hash of the salt itself, not the salted password hash.
  EXPECT_EQ(Bytes(session_->saltHash, session_->saltHash + 16), salt);

  EXPECT_EQ(devicePasswordSaltRemove(session_, h.data(), 8), DE_INVALID_ARGUMENT);
  ASSERT_EQ(devicePasswordSaltRemove(session_, h.data(), 16), DE_OK);
  // Removal is the same change with old and new swapped. The refused 8-byte call left no entry.
  EXPECT_EQ(changes(), (std::vector<Bytes>{h, salted, salted, h}));
  EXPECT_EQ(session_->saltHashSize, 0u);

  // A failed change keeps the session salt as it was.
  control_->changeResult = DE_INVALID_PASSWORD;
  EXPECT_EQ(devicePasswordSaltUpdate(session_, h.data(), 16, L"pepper"), DE_INVALID_PASSWORD);
  EXPECT_EQ(session_->saltHashSize, 0u);
  control_->changeResult = DE_OK;
}

TEST_F(PasswordTest, SaltUseHashesLikeAPassword) {
  ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", L"salt", L"SN", 0), DE_OK);
  ASSERT_EQ(devicePasswordSaltUse(session_, L"s"), DE_OK);
  // The salt text gets the cookie appended as a password does: "s" becomes "sSN".
  EXPECT_EQ(Bytes(session_->saltHash, session_->saltHash + session_->saltHashSize), md5Utf16(u"sSN"));
}

TEST_F(PasswordTest, KeySpecsFromTheSerial) {
  uint8_t spec[32];
  deviceKeyspecInitialize(spec, session_, nullptr, 0);
  EXPECT_EQ(hexOf(spec, 16), "d4d77147652a9d9f8243134591381fe2");
  EXPECT_EQ(hexOf(spec + 16, 16), "0d7cbffca1a795761270ddcc1c56de1b");
  Bytes h = hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  // With the same serial, adding a password hash changes both 16-byte halves of the key spec.
  deviceKeyspecInitialize(spec, session_, h.data(), 16);
  EXPECT_EQ(hexOf(spec, 16), "81b472099c456b97b5c548da063a7d6c");
  EXPECT_EQ(hexOf(spec + 16, 16), "45515c36c81aab351bb9622163b7b937");
}

TEST_F(PasswordTest, SerialText) {
  wchar_t buffer[8];
  // Six characters leave no room for the terminator. The failed call stores the needed 7 in
  // length, which lets the second call succeed.
  uint32_t length = 6;
  EXPECT_EQ(deviceGetSerial(session_, buffer, &length), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(deviceGetSerial(session_, buffer, &length), DE_OK);
  EXPECT_STREQ(buffer, L"SN0001");
}

}  // namespace
