// Password hashing with the device's salt cookie, the session salt hash and the key specs of
// protected cookies.
#include "cookies_internal.h"

#include "data/utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

// Derives password hashes, the optional session salt hash and the key specs that encrypt protected
// cookies. The driver does the hashing, over the password followed by the "salt" cookie; the
// session salt hash is then XORed onto the result. Updating or removing that salt also changes the
// password on the device, so the session copy is altered only after the driver has agreed.
// Temporary hashes and password text are wiped when their scope ends.
constexpr size_t kPasswordBuffer = 320;
constexpr uint32_t kMaxHash = 32;

// Wipes a buffer when the scope ends.
class Wiped {
 public:
  Wiped(void *data, size_t size) : data_(data), size_(size) {}
  ~Wiped() { OPENSSL_cleanse(data_, size_); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;

 private:
  void *data_;
  size_t size_;
};

// Both hashes share one length, so callers make sure they match. A driver without the slot gives
// DE_ERROR.
DeviceError changePassword(DeviceSession *s, const uint8_t *oldHash, const uint8_t *newHash, uint32_t length) {
  LockedSession lock(s);
  DeviceError rc = s->table->ProtectedAreaChangePassword
                       ? s->table->ProtectedAreaChangePassword(s, oldHash, length, newHash, length)
                       : DE_ERROR;
  if (rc != DE_OK) CORE_ERROR("Failed to change password: %ls", ertow(rc));
  return rc;
}

}  // namespace

// Reports the size needed including the terminator, whether or not the text fits. For "abc" a
// length of 4 succeeds, while 3 or a null buffer gives DE_BUFFER_TOO_SMALL; the length becomes 4
// in each case. Null or empty text gives DE_NOT_FOUND and leaves the length alone.
DeviceError deviceTextResult(const wchar_t *text, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(length, DE_INVALID_ARGUMENT);
  if (!text || !*text) return DE_NOT_FOUND;
  size_t n = std::wcslen(text);
  DeviceError rc = buffer && n < *length ? DE_OK : DE_BUFFER_TOO_SMALL;
  if (rc == DE_OK) std::wmemcpy(buffer, text, n + 1);
  *length = static_cast<uint32_t>(n + 1);
  return rc;
}

// Writes 32 bytes to keySpec: a 16-byte AES-128 key, then a 16-byte IV. The input is the 16-byte
// MD5 of the serial in UTF-8 followed by the hash, so a 32-byte hash makes 48 bytes. Changing the
// digest, the round count or the order of the input would make stored cookies unreadable.
void deviceKeyspecInitialize(uint8_t *keySpec, DeviceSession *session, const uint8_t *hash, uint32_t length) {
  if (!LOG_ASSERT(keySpec) || !LOG_ASSERT_TEXT(session, "device")) return;
  wchar_t serial[256] = {};
  uint32_t serialLength = 256;
  deviceGetSerial(session, serial, &serialLength);
  char utf8[256] = {};
  wcharToUTF8(utf8, sizeof utf8, serial);
  uint8_t input[16 + kMaxHash];
  Wiped wipe(input, sizeof input);
  unsigned int digest = 0;
  EVP_Digest(utf8, std::strlen(utf8), input, &digest, EVP_md5(), nullptr);
  // No hash means a spec from the serial alone. A longer hash is cut to 32 bytes, the room left in
  // the input buffer.
  if (!hash) length = 0;
  length = std::min(length, kMaxHash);
  if (length) std::memcpy(input + 16, hash, length);
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), nullptr, input, static_cast<int>(16 + length), 4, keySpec, keySpec + 16);
}

extern "C" {

DeviceError deviceGetSerial(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  wchar_t serial[sizeof device->pub.serial / sizeof(wchar_t)];
  {
    LockedSession lock(device);
    std::wmemcpy(serial, device->pub.serial, sizeof serial / sizeof(wchar_t));
  }
  // The field is copied whole, so a serial filling it to the end would otherwise have no
  // terminator for the length count.
  serial[sizeof serial / sizeof(wchar_t) - 1] = L'\0';
  return deviceTextResult(serial, buffer, length);
}

DeviceError devicePasswordHash(DeviceSession *device, const wchar_t *password, uint8_t *hash, uint32_t *hashLength) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_ERROR;
  CORE_CHECK(password, DE_INVALID_ARGUMENT);
  CORE_CHECK(hash, DE_INVALID_ARGUMENT);
  CORE_CHECK(hashLength, DE_INVALID_ARGUMENT);
  size_t n = wcsnlen(password, kPasswordBuffer);
  // The driver reads a terminated text: the password and the salt fit 320 characters.
  CORE_CHECK(n < kPasswordBuffer, DE_INVALID_ARGUMENT);
  wchar_t buffer[kPasswordBuffer] = {};
  Wiped wipe(buffer, sizeof buffer);
  std::wmemcpy(buffer, password, n);
  // The salt goes directly behind the password, over its terminator: 8 password characters leave
  // room for 312, including the salt's own terminator. If the read fails the tail is zeroed, and
  // the driver gets the password alone.
  uint32_t room = static_cast<uint32_t>(kPasswordBuffer - n);
  if (deviceCookieRead(device, kReservedSectionW, L"salt", buffer + n, &room, 0) != DE_OK)
    std::wmemset(buffer + n, 0, kPasswordBuffer - n);
  LockedSession lock(device);
  // Checked again because the first test was made without the lock, and the cookie read lies in
  // between.
  if (!device->table || !device->table->ProtectedAreaPasswordHash) return DE_ERROR;
  return device->table->ProtectedAreaPasswordHash(device, buffer, hash, hashLength);
}

// Hashes the salt text the way a password is hashed and keeps the result in the session only; the
// password on the device does not change.
DeviceError devicePasswordSaltUse(DeviceSession *device, const wchar_t *salt) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(salt, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  uint8_t hash[kMaxHash];
  Wiped wipe(hash, sizeof hash);
  uint32_t length = kMaxHash;
  DeviceError rc = devicePasswordHash(device, salt, hash, &length);
  if (rc == DE_OK && length > kMaxHash) rc = DE_INVALID_ARGUMENT;
  if (rc != DE_OK) {
    CORE_ERROR("Failed to hash password salt: %ls", ertow(rc));
    return rc;
  }
  LockedSession lock(device);
  std::memcpy(device->saltHash, hash, length);
  device->saltHashSize = length;
  return DE_OK;
}

// Without a session salt the hash stays as it is and the call succeeds, though a length of 0 is
// refused even then.
DeviceError devicePasswordSaltApply(DeviceSession *device, uint8_t *hash, uint32_t hashLength) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  LockedSession lock(device);
  uint32_t size = device->saltHashSize;
  if (!LOG_ASSERT_TEXT(hashLength && (!size || size == hashLength),
                       "hashLength && (!device->saltHash.size || device->saltHash.size == hashLength)"))
    return DE_INVALID_ARGUMENT;
  CORE_CHECK(hash, DE_INVALID_ARGUMENT);
  // XOR undoes itself: 0x5A with salt byte 0x0F gives 0x55, and 0x55 with 0x0F gives 0x5A again.
  // Applying the salt twice therefore removes it.
  for (uint32_t i = 0; i < size; ++i) hash[i] ^= device->saltHash[i];
  return DE_OK;
}

// The given hash goes to the driver as the old password and its salted form as the new one. On
// failure the session keeps its previous salt hash, matching the unchanged device.
DeviceError devicePasswordSaltUpdate(DeviceSession *device, const uint8_t *hash, uint32_t hashLength,
                                     const wchar_t *salt) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  if (!LOG_ASSERT_TEXT(hash, "hashBuffer")) return DE_INVALID_ARGUMENT;
  CORE_CHECK(salt, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  uint8_t saltHash[kMaxHash], salted[kMaxHash];
  Wiped wipeSalt(saltHash, sizeof saltHash), wipeSalted(salted, sizeof salted);
  uint32_t length = kMaxHash;
  DeviceError rc = devicePasswordHash(device, salt, saltHash, &length);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to hash password salt: %ls", ertow(rc));
    return rc;
  }
  if (length != hashLength || length > kMaxHash) {
    CORE_ERROR("Invalid hash length: %d", static_cast<int>(hashLength));
    return DE_INVALID_ARGUMENT;
  }
  for (uint32_t i = 0; i < length; ++i) salted[i] = hash[i] ^ saltHash[i];
  rc = changePassword(device, hash, salted, length);
  if (rc == DE_OK) {
    LockedSession lock(device);
    std::memcpy(device->saltHash, saltHash, length);
    device->saltHashSize = length;
  }
  return rc;
}

DeviceError devicePasswordSaltRemove(DeviceSession *device, const uint8_t *hash, uint32_t hashLength) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  if (!LOG_ASSERT_TEXT(hash, "hashBuffer")) return DE_INVALID_ARGUMENT;
  if (!device->table) return DE_INVALID_ARGUMENT;
  uint8_t salted[kMaxHash];
  Wiped wipe(salted, sizeof salted);
  {
    LockedSession lock(device);
    if (!LOG_ASSERT_TEXT(device->saltHashSize, "device->saltHash.size")) return DE_NOT_MODIFIED;
    // The match also bounds the loop below: the stored size is at most 32, so salted cannot be
    // overrun.
    if (!LOG_ASSERT_TEXT(device->saltHashSize == hashLength, "device->saltHash.size == hashLength"))
      return DE_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < hashLength; ++i) salted[i] = hash[i] ^ device->saltHash[i];
  }
  // The reverse of the update: the salted hash is the old password and the plain one becomes the
  // new.
  DeviceError rc = changePassword(device, salted, hash, hashLength);
  if (rc == DE_OK) {
    LockedSession lock(device);
    OPENSSL_cleanse(device->saltHash, sizeof device->saltHash);
    device->saltHashSize = 0;
  }
  return rc;
}

}  // extern "C"
