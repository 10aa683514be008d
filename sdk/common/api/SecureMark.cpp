// PVC secure marks: proofs sent inside a secure session, and the mark-0 helpers of the API.
#include "sdk/common/api/SecureMark.h"

#ifdef MVK_SDK_WINDOWS
#include "sdk/windows/WindowsOnly.h"
#endif

#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/api/inner_status.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/crypto/ZUZ_AES.h"
#include "sdk/common/crypto/secure_random.h"
#include "sdk/common/mvk_config.h"

#include <cstring>

namespace {

// Proves to the device that the host knows a 64-byte mark, sending the proof encrypted under a
// session key, and offers helpers that open mark 0 for an operation and put it back afterwards.
// The two openPVCSecureMark variants that start a session both pass its key to
// openPVCSecureMark_by_SessionKey, which builds and sends the payload. Check_OpenPVC0 uses the RSA
// variant and reports the mark's earlier state through markStatus; callers hand that value to
// restorePVC0 when they finish. Mark type 2 sends a digest in place of the mark, and other types
// send the mark itself under 256 passes.
constexpr size_t kMark = 64;

// Encrypts the blocks in place, passes times over; false when the AES object refuses.
bool encryptPasses(ZUZ_AES& aes, unsigned char* data, size_t length, int passes) {
  unsigned char out[16];
  // A pass covers the whole buffer before the next begins, and length must be a multiple of 16. A
  // 64-byte mark at 256 passes takes 1024 block encryptions.
  for (int pass = 0; pass < passes; ++pass)
    for (size_t at = 0; at < length; at += 16) {
      if (aes.crypt_ECB(0, data + at, out) != 0) return false;
      std::memcpy(data + at, out, 16);
    }
  mvk::wipe(out, sizeof out);
  return true;
}

// SHA-256(SHA-256(mark) || key): the proof of a mark bound to one session.
void boundDigest(const unsigned char* mark, const unsigned char* key, unsigned char* out32) {
  unsigned char joined[32 + 16];
  ZUZ_SHA2().sha2(mark, kMark, joined);
  // Mixing the session key into the second hash makes the proof of one mark differ from session to
  // session.
  std::memcpy(joined + 32, key, 16);
  ZUZ_SHA2().sha2(joined, sizeof joined, out32);
  mvk::wipe(joined, sizeof joined);
}

int passesFor(int markType) { return markType == 2 ? 1 : 256; }

}  // namespace

uint32_t CSCSIFunction::openPVCSecureMark_by_SessionKey(unsigned char index, const unsigned char* mark,
                                                        const unsigned char* key, int keyLength, int markType) {
  if (!mark || !key || keyLength != 16) return 1;
  ZUZ_AES aes;
  if (aes.setAESKey(key, 16) != 0) return mvk::kCipherFailed;
  unsigned char payload[kMark] = {};
  mvk::WipeOnExit wipePayload(payload);
  // Type 2 fills bytes 0 to 31 with the bound digest and 32 to 63 with random bytes, so the mark
  // itself is not sent.
  if (markType == 2) {
    boundDigest(mark, key, payload);
    mvk::secureRandom(payload + 32, 32);
  } else {
    std::memcpy(payload, mark, kMark);
  }
  if (!encryptPasses(aes, payload, sizeof payload, passesFor(markType))) return mvk::kCipherFailed;
  return PVC_Open(index, payload, sizeof payload) != 0 ? mvk::kCommandRefused : 0;
}

uint32_t CSCSIFunction::openPVCSecureMark(unsigned char index, const unsigned char* mark, unsigned char* keyOut,
                                          int* keyLength, int markType, unsigned char sessionType, unsigned char area) {
  if (!mark) return 1;
  unsigned char key[16] = {};
  mvk::WipeOnExit wipeKey(key);
  int length = 0;
  uint32_t session = mvk::withSessionRetries([&] { return OpenSecureSession(key, &length, sessionType, area); });
  if (session == 0) {
    if (keyOut) std::memcpy(keyOut, key, sizeof key);
    // A caller that passes no keyOut gets length 0, so the length tells whether a key was
    // delivered.
    if (keyLength) *keyLength = keyOut ? 16 : 0;
  }
  if (session >= mvk::kCipherFailed) {
    U3SS__Terminate_Secure_Session();
    return session;
  }
  uint32_t opened = openPVCSecureMark_by_SessionKey(index, mark, key, length, markType);
  if (opened != 0) {
    U3SS__Terminate_Secure_Session();
    return opened;
  }
  return session;
}

// Results tell the stages apart: 1 for a null argument, 2 for a key triple that does not match, 3
// for a session failure with a command in 0x80 to 0x8F, and 4 to 8 for a mark that would not open.
uint32_t CSCSIFunction::openPVCSecureMark_by_RSAKeyPair(unsigned char index, const unsigned char* mark,
                                                        unsigned char* keyOut, int* keyLength,
                                                        unsigned char sessionType, unsigned char area, int markType,
                                                        const unsigned char* modulus,
                                                        const unsigned char* publicExponent,
                                                        const unsigned char* privateExponent) {
  if (!mark || !modulus || !publicExponent || !privateExponent) return 1;
  if (!mvk::keyTripleMatches(modulus, publicExponent, privateExponent)) return 2;
  unsigned char key[16] = {};
  mvk::WipeOnExit wipeKey(key);
  int length = 0;
  uint32_t session =
      mvk::openSessionWithTriple(*this, key, &length, sessionType, area, modulus, publicExponent, privateExponent);
  uint16_t error = 0, command = 0;
  if (session != 0) {
    uint32_t read = U3AUX__Get_Error_Code(&error, &command);
    U3SS__Terminate_Secure_Session();
    if (read == 0 && command >= 0x80 && command <= 0x8F) return 3;
  }
  if (openPVCSecureMark_by_SessionKey(index, mark, key, length, markType) != 0) {
    uint32_t read = U3AUX__Get_Error_Code(&error, &command);
    U3SS__Terminate_Secure_Session();
    if (read != 0) return 4;
    if (command != 0x8F) return 8;
    // Error 1 gives 5, error 2 gives 6 and anything else 7; markOpenFailure treats the same two
    // errors as a missing and a refused mark.
    return error == 1 ? 5 : error == 2 ? 6 : 7;
  }
  // The key is handed out after the mark has opened, so a failed call leaves keyOut untouched.
  if (keyOut) std::memcpy(keyOut, key, sizeof key);
  if (keyLength) *keyLength = keyOut ? 16 : 0;
  return session;
}

uint32_t CSCSIFunction::changePVCSecureMark(unsigned char index, const unsigned char* oldMark,
                                            const unsigned char* newMark, int markType) {
  if (!oldMark || !newMark) return 1;
  unsigned char key[16] = {};
  mvk::WipeOnExit wipeKey(key);
  int length = 0;
  uint32_t result = mvk::withSessionRetries([&] { return OpenSecureSession(key, &length, 4, 0xF8); });
  if (result != 0) return result;
  unsigned char payload[2 * kMark] = {};
  mvk::WipeOnExit wipePayload(payload);
  ZUZ_AES aes;
  if (aes.setAESKey(key, 16) != 0) {
    result = mvk::kCipherFailed;
  } else {
    if (markType == 2) {
      boundDigest(oldMark, key, payload);
      mvk::secureRandom(payload + 32, 32);
      ZUZ_SHA2().sha2(newMark, kMark, payload + 64);
      // The last hash covers the 96 bytes before it: the bound digest, the random bytes and the
      // hash of the new mark. It has to be computed after them and before the encryption.
      ZUZ_SHA2().sha2(payload, 96, payload + 96);
    } else {
      std::memcpy(payload, oldMark, kMark);
      std::memcpy(payload + kMark, newMark, kMark);
    }
    if (!encryptPasses(aes, payload, sizeof payload, passesFor(markType)))
      result = mvk::kCipherFailed;
    else
      result = PVC_Change_SecureMark(index, payload, sizeof payload);
  }
  if (result == 0 || result >= mvk::kCipherFailed) U3SS__Terminate_Secure_Session();
  return result;
}

namespace mvk {

int Check_OpenPVC0(CSCSIFunction& f, unsigned char reopen, unsigned char* keyOut, int* keyLength, int* markStatus,
                   int* markType, unsigned char sessionType, unsigned char area, const unsigned char* modulus,
                   const unsigned char* publicExponent, const unsigned char* privateExponent) {
  if (keyLength) *keyLength = 0;
  unsigned char type = 0;
  int status = f.getPVCSecureMarkStatus(0, &type);
  if (status < 0) return MVK_ERR_DEVICE;
  // Stored before the status is judged, so restorePVC0 works from the state found even when the
  // open fails.
  if (markStatus) *markStatus = status;
  if (markType) *markType = type;
  if (status == 0) return MVK_ERR_MARK_MISSING;
  if (status > 3) return MVK_ERR_DEVICE;
  // Status 1 is a closed mark, 2 and 3 an open one. Without reopen an open mark is enough, and the
  // caller gets key length 0 and no key.
  if (status >= 2 && !reopen) return 0;
  const Config& c = config();
  uint32_t opened = f.openPVCSecureMark_by_RSAKeyPair(0, c.markZero.data(), keyOut, keyLength, sessionType, area, type,
                                                      modulus, publicExponent, privateExponent);
  if (opened == 0) return 0;
  // The code from 1 to 8 is not passed on; the device's error code decides the API status.
  return markOpenFailure(f);
}

int markOpenFailure(CSCSIFunction& f) {
  uint16_t error = 0, command = 0;
  if (f.U3AUX__Get_Error_Code(&error, &command) != 0) return MVK_ERR_DEVICE;
  if (command == 0x8F && error == 1) return MVK_ERR_MARK_MISSING;
  if (command == 0x8F && error == 2) return MVK_ERR_MARK_REFUSED;
  return MVK_ERR_MARK_OPEN;
}

int Check_OpenPVC0(CSCSIFunction& f, unsigned char reopen, unsigned char* keyOut, int* keyLength, int* markStatus,
                   int* markType, unsigned char sessionType, unsigned char area) {
#ifdef MVK_SDK_WINDOWS
  // This build takes its host key pair from the stored key records.
  unsigned char modulus[64], publicExponent[64], privateExponent[64];
  // The private exponent alone needs wiping; the other two parts are public.
  WipeOnExit wipeKey(privateExponent);
  int bits = 0;
  GetDefRSAKeyPair(modulus, publicExponent, privateExponent, &bits);
  return Check_OpenPVC0(f, reopen, keyOut, keyLength, markStatus, markType, sessionType, area, modulus, publicExponent,
                        privateExponent);
#else
  const Config& c = config();
  return Check_OpenPVC0(f, reopen, keyOut, keyLength, markStatus, markType, sessionType, area, c.hostModulus.data(),
                        c.hostPublicExponent.data(), c.hostPrivateExponent.data());
#endif
}

int Check_ClosePVC0(CSCSIFunction& f) {
  unsigned char type = 0;
  int status = f.getPVCSecureMarkStatus(0, &type);
  if (status < 0 || status > 3) return MVK_ERR_DEVICE;
  if (status == 0) return MVK_ERR_MARK_MISSING;
  // Already closed counts as success, so a second call in a row returns 0 as well.
  if (status == 1) return 0;
  // A refused close would leave the mark open while reporting success.
  return f.PVC_Close(0) == 0 ? 0 : MVK_ERR_DEVICE;
}

int restorePVC0(CSCSIFunction& f, int markStatus, int status) {
  // 1 means the mark was closed when the operation began. Found as 2 or 3, it stays open; found as
  // 0, there was no mark to open.
  if (markStatus != 1) return status;
  int closed = Check_ClosePVC0(f);
  return closed != 0 ? closed : status;
}

}  // namespace mvk
