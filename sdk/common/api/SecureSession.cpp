// The host side of the RSA-512 secure session.
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/secure_random.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/common/include/mvk_api.h"

#include <cstring>

namespace {

// Agrees a 16-byte session key between host and drive. Both sides prove they hold their private
// key by answering the other's random number, then exchange secrets under each other's public key;
// the XOR of the secrets is the key. The steps run in a fixed order, and the first that fails ends
// the attempt with its own status. The other entry points supply the host key triple (modulus,
// public exponent, private exponent, 64 little-endian bytes each), either freshly made or given by
// the caller.
constexpr size_t kNumber = 64;

// Only types 2, 3 and 4 start secure access after the exchange; with another type, such as 0, the
// key is still agreed and returned.
bool isSessionAccess(unsigned char type) { return type >= 2 && type <= 4; }

// Kept in one object so that a single wipe covers the secrets on every return path.
struct SessionBuffers {
  unsigned char challenge[kNumber] = {};
  unsigned char secret[kNumber] = {};
  unsigned char deviceKey[2 * kNumber] = {};
  unsigned char hostPublic[2 * kNumber] = {};
  unsigned char block[kNumber] = {};
  unsigned char check[kNumber] = {};
  unsigned char deviceSecret[kNumber] = {};
  unsigned char key[16] = {};
};

}  // namespace

// The result is cleared before the operands are read, so it must not overlap base, exponent or
// modulus.
void mvk::expMod(const unsigned char* base, const unsigned char* exponent, const unsigned char* modulus,
                 unsigned char* result) {
  std::memset(result, 0, kNumber);
  zuzIntegerToLE(udva_exp_b_mod_c(zuzIntegerFromLE(base), zuzIntegerFromLE(exponent), zuzIntegerFromLE(modulus)),
                 result, kNumber);
}

uint32_t CSCSIFunction::OpenSecureSession(unsigned char* key16, int* keyLength, unsigned char accessType,
                                          unsigned char area) {
  if (!key16 || !keyLength) return 1;
  std::memset(key16, 0, 16);
  unsigned char material[3 * kNumber] = {};
  mvk::WipeOnExit wipeMaterial(material);
  {
    // The inner scope destroys the key object before the exchange starts; material, wiped on exit,
    // carries the numbers on.
    zuzRSA rsa;
    if (rsa.RSA_MakeKey(512) != 1) return 1;
    zuzIntegerToLE(rsa.GetModulus(), material, kNumber);
    zuzIntegerToLE(rsa.GetPublicKey(), material + kNumber, kNumber);
    zuzIntegerToLE(rsa.GetPrivateKey(), material + 2 * kNumber, kNumber);
  }
  return OpenSecureSession(key16, keyLength, accessType, area, material, sizeof material);
}

uint32_t CSCSIFunction::OpenSecureSession(unsigned char* key16, int* keyLength, unsigned char accessType,
                                          unsigned char area, const unsigned char* hostKey, uint32_t hostKeyLength) {
  if (!key16 || !keyLength || !hostKey || hostKeyLength != 3 * kNumber) return 1;
  std::memset(key16, 0, 16);
  const unsigned char* hostModulus = hostKey;
  const unsigned char* hostPrivate = hostKey + 2 * kNumber;

  SessionBuffers b;
  mvk::WipeOnExit wipeBuffers(b);
  mvk::secureRandom(b.challenge, sizeof b.challenge);
  for (size_t i = 0; i < 32; i += 2) mvk::secureRandom(&b.secret[i], 1);

  if (U3SS__Set_Current_Cipher_Suite() != 0) return MVK_ERR_SESSION_CIPHER_SUITE;
  if (U3SS__RSA_Get_Device_Public_Key(b.deviceKey, sizeof b.deviceKey) != 0) return MVK_ERR_SESSION_DEVICE_KEY;
  const unsigned char* deviceModulus = b.deviceKey;
  const unsigned char* deviceExponent = b.deviceKey + kNumber;
  // RSA gives a number back unchanged only when it is below the modulus. A larger challenge would
  // come back reduced and fail the comparison further down, even with a genuine drive.
  if (GetSmallValue(deviceModulus, b.challenge, kNumber) == 1) return MVK_ERR_SESSION_DEVICE_KEY;
  if (GetSmallValue(deviceModulus, b.secret, kNumber) == 1) return MVK_ERR_SESSION_DEVICE_KEY;

  std::memcpy(b.hostPublic, hostKey, sizeof b.hostPublic);
  if (U3SS__RSA_Set_Host_Public_Key(b.hostPublic, sizeof b.hostPublic) != 0) return MVK_ERR_SESSION_HOST_KEY;
  std::memcpy(b.block, b.challenge, kNumber);
  if (U3SS__RSA_Set_Host_Random_Challenge(b.block, kNumber) != 0) return MVK_ERR_SESSION_HOST_CHALLENGE;

  if (U3SS__RSA_Verify_Device_Public_Key(b.block, kNumber) != 0) return MVK_ERR_SESSION_DEVICE_ANSWER;
  // The drive's answer raised to its public exponent must give the challenge back, which takes the
  // matching private exponent.
  mvk::expMod(b.block, deviceExponent, deviceModulus, b.check);
  if (std::memcmp(b.check, b.challenge, kNumber) != 0) return MVK_ERR_SESSION_DEVICE_ANSWER;

  if (U3SS__RSA_Get_Device_Random_Challenge(b.block, kNumber) != 0) return MVK_ERR_SESSION_DEVICE_CHALLENGE;
  // The host's turn to prove itself: it answers the drive's number with its private exponent.
  mvk::expMod(b.block, hostPrivate, hostModulus, b.check);
  if (U3SS__RSA_Verify_Host_Public_Key(b.check, kNumber) != 0) return MVK_ERR_SESSION_HOST_ANSWER;

  mvk::expMod(b.secret, deviceExponent, deviceModulus, b.block);
  if (U3SS__RSA_Set_Host_Secret_Number(b.block, kNumber) != 0) return MVK_ERR_SESSION_HOST_SECRET;

  if (U3SS__RSA_Get_Device_Secret_Number(b.block, kNumber) != 0) return MVK_ERR_SESSION_DEVICE_SECRET;
  mvk::expMod(b.block, hostPrivate, hostModulus, b.deviceSecret);
  // Only the first 16 bytes of both secrets count: 0x5A from the drive and 0x0F from the host give
  // key byte 0x55.
  for (size_t i = 0; i < sizeof b.key; ++i) b.key[i] = uint8_t(b.deviceSecret[i] ^ b.secret[i]);

  if (isSessionAccess(accessType)) {
    if (U3SS__Start_Secure_Access(area, accessType) != 0) return MVK_ERR_SESSION_ACCESS;
    unsigned char type = 0;
    // A successful start is not enough; the type read back must equal the one asked for.
    if (U3_Get_Secure_Session_Type(&type) != 0 || type != accessType) return MVK_ERR_SESSION_TYPE;
  }
  // Written last, so a failure in any step above leaves the caller's key at zero.
  std::memcpy(key16, b.key, sizeof b.key);
  *keyLength = 16;
  return 0;
}

// The type is byte 0 of the 8-byte reply; on failure the caller's variable keeps its old value.
uint32_t CSCSIFunction::U3_Get_Secure_Session_Type(unsigned char* type) {
  if (!type) return 1;
  unsigned char block[8] = {};
  uint32_t status = U3SS__Get_Secure_Session_Type(block, sizeof block);
  if (status == 0) *type = block[0];
  return status;
}

bool mvk::keyTripleMatches(const unsigned char* modulus, const unsigned char* publicExponent,
                           const unsigned char* privateExponent) {
  unsigned char block[kNumber] = {};
  // The test number is 255 * 2^256, below any modulus that uses its full 512 bits, so a matching
  // triple must return it unchanged.
  block[32] = 0xFF;
  unsigned char encrypted[kNumber], result[kNumber];
  mvk::expMod(block, publicExponent, modulus, encrypted);
  mvk::expMod(encrypted, privateExponent, modulus, result);
  bool same = std::memcmp(block, result, kNumber) == 0;
  mvk::wipe(encrypted, sizeof encrypted);
  mvk::wipe(result, sizeof result);
  return same;
}

uint32_t mvk::openSessionWithTriple(CSCSIFunction& f, unsigned char* key16, int* keyLength, unsigned char accessType,
                                    unsigned char area, const unsigned char* modulus,
                                    const unsigned char* publicExponent, const unsigned char* privateExponent) {
  unsigned char material[3 * kNumber];
  mvk::WipeOnExit wipeMaterial(material);
  std::memcpy(material, modulus, kNumber);
  std::memcpy(material + kNumber, publicExponent, kNumber);
  std::memcpy(material + 2 * kNumber, privateExponent, kNumber);
  // A further attempt repeats the whole exchange with new random numbers but the same host key.
  return withSessionRetries(
      [&] { return f.OpenSecureSession(key16, keyLength, accessType, area, material, sizeof material); });
}

uint32_t CSCSIFunction::openSecureSession_by_RSAKeyPair(unsigned char* key16, int* keyLength, unsigned char accessType,
                                                        unsigned char area, const unsigned char* modulus,
                                                        const unsigned char* publicExponent,
                                                        const unsigned char* privateExponent) {
  if (!key16 || !keyLength || !modulus || !publicExponent || !privateExponent) return 1;
  if (!mvk::keyTripleMatches(modulus, publicExponent, privateExponent)) return 2;
  // A local key keeps the caller's buffer untouched when 2 or 3 is returned.
  unsigned char key[16] = {};
  mvk::WipeOnExit wipeKey(key);
  int length = 0;
  uint32_t status =
      mvk::openSessionWithTriple(*this, key, &length, accessType, area, modulus, publicExponent, privateExponent);
  if (status != 0) {
    uint16_t error = 0, command = 0;
    // Read before the terminate call, which is a drive command too and could replace the last
    // error.
    uint32_t read = U3AUX__Get_Error_Code(&error, &command);
    U3SS__Terminate_Secure_Session();
    if (read == 0 && command >= 0x80 && command <= 0x8F) return 3;
  }
  std::memcpy(key16, key, sizeof key);
  *keyLength = 16;
  return status;
}
