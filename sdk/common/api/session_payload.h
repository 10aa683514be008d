// Shared steps of the session-encrypted password commands.
#pragma once

#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/api/inner_status.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/ZUZ_AES.h"

#include <cstring>

namespace mvk {

// Runs send(aes) with an AES object holding the session key: the caller's (its first 16 bytes) when
// keyLength is non-zero, else the key of a fresh session of access type 3 on the area (three tries;
// the last failure is the result). A key that cannot be loaded gives 227. The session is ended when
// the result is 0 or 227 and above.
template <class Send>
uint32_t withSessionCipher(CSCSIFunction& f, unsigned char area, const unsigned char* key, int keyLength, Send&& send) {
  unsigned char sessionKey[16] = {};
  WipeOnExit wipeKey(sessionKey);
  if (key && keyLength != 0) {
    std::memcpy(sessionKey, key, sizeof sessionKey);
  } else {
    int opened = 0;
    uint32_t status = withSessionRetries([&] { return f.OpenSecureSession(sessionKey, &opened, 3, area); });
    if (status != 0) return status;
  }
  ZUZ_AES aes;
  uint32_t result = aes.setAESKey(sessionKey, sizeof sessionKey) != 0 ? mvk::kCipherFailed : send(aes);
  if (result == 0 || result >= mvk::kCipherFailed) f.U3SS__Terminate_Secure_Session();
  return result;
}

// Encrypts count 16-byte blocks one by one (AES-128-ECB); false when one fails.
inline bool encryptBlocks(ZUZ_AES& aes, const unsigned char* plain, unsigned char* out, int count) {
  for (int i = 0; i < count; ++i)
    if (aes.crypt_ECB(0, plain + 16 * i, out + 16 * i) != 0) return false;
  return true;
}

}  // namespace mvk
