// Log in to and out of a password-protected area.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/inner_status.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/session_payload.h"

#include <cstring>

using namespace mvk::api;

// Logs in to an area by sending a password block encrypted under the session key, and logs out by
// closing the area. Mvk_Login checks the area's record, opens mark 0 to obtain a fresh session key
// and hands both to openWithPasswordBlock, which calls U3_SS_Private_Area_Open. Login and logout
// both end in restorePVC0, so a mark 0 found closed is closed again whether the command worked or
// not. The mark must be open before the area command is sent.
uint32_t CSCSIFunction::U3_SS_Private_Area_Open(unsigned char area, const unsigned char* digest, uint32_t length,
                                                const unsigned char* key, int keyLength, unsigned char user) {
  if (!digest || (keyLength != 0 && !key) || length > 512) return 1;
  unsigned char block[512] = {};
  mvk::WipeOnExit wipeBlock(block);
  std::memcpy(block, digest, length);
  return mvk::withSessionCipher(*this, area, key, keyLength, [&](ZUZ_AES& aes) -> uint32_t {
    unsigned char encrypted[16] = {};
    mvk::WipeOnExit wipeEncrypted(encrypted);
    // One block is encrypted, so the first 16 bytes of the zero-padded digest are what the device
    // receives.
    if (!mvk::encryptBlocks(aes, block, encrypted, 1)) return mvk::kCipherFailed;
    return U3PRA__Open(area, encrypted, sizeof encrypted, user) != 0 ? mvk::kCommandRefused : 0;
  });
}

namespace mvk::api {

int openWithPasswordBlock(CSCSIFunction& f, unsigned char area, const unsigned char* block16, const unsigned char* key,
                          int keyLength) {
  if (f.U3_SS_Private_Area_Open(area, block16, 16, key, keyLength, 0) != 0)
    return mappedLastError(f, 0xA4, {{2, MVK_ERR_WRONG_PASSWORD}, {4, MVK_ERR_LOCKED_OUT}, {1, MVK_ERR_NO_PASSWORD}},
                           MVK_ERR_LOGIN_FAILED);
  // An accepted command is not enough: the area must also report itself open, or the login counts
  // as failed.
  return f.IsInSecureArea(area) ? 0 : MVK_ERR_LOGIN_FAILED;
}

}  // namespace mvk::api

extern "C" int Mvk_Login(TokenDriveIdentifier id, int area, const unsigned char* digest, uint32_t digestLength) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!digest || digestLength == 0 || digestLength > 16) return int(MVK_ERR_BAD_ARGUMENT);
    return settledOperation(id, [&](CSCSIFunction& f) {
      DeviceLayout layout = checkedDevice(f, id);
      unsigned char deviceArea = deviceAreaFor(f, layout, area);
      TPrivateArea record = areaParameters(f, deviceArea);
      if (record.dwSecureSize == 0) return int(MVK_ERR_NO_PASSWORD);
      if (record.dwOpen != 0) return int(MVK_ERR_ALREADY_LOGGED_IN);

      unsigned char block[32] = {};
      unsigned char key[32] = {};
      mvk::WipeOnExit wipeBlock(block);
      mvk::WipeOnExit wipeKey(key);
      // A digest shorter than 16 bytes is followed by the zeros already in block; with 10 bytes,
      // bytes 10 to 15 stay zero.
      std::memcpy(block, digest, digestLength);
      return onLockedVolume(f, id, lockedLun(layout, area), [&] {
        int keyLength = 0, markStatus = 0, markType = 0;
        // Reopen is 1 because an already open mark would otherwise return at once with key length
        // 0, leaving no session key to encrypt the password block.
        int status = mvk::Check_OpenPVC0(f, 1, key, &keyLength, &markStatus, &markType, 3, deviceArea);
        if (status == 0) status = openWithPasswordBlock(f, deviceArea, block, key, keyLength);
        if (status == 0) f.U3AUX__Ready_Not_Ready_Pulse(deviceArea, pulseFlag(f));
        return mvk::restorePVC0(f, markStatus, status);
      });
    });
  });
}

extern "C" int Mvk_Logout(TokenDriveIdentifier id, int area, unsigned char flag) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (flag > 1) return int(MVK_ERR_BAD_ARGUMENT);
    return settledOperation(id, [&](CSCSIFunction& f) {
      DeviceLayout layout = checkedDevice(f, id);
      unsigned char deviceArea = deviceAreaFor(f, layout, area);
      TPrivateArea record = areaParameters(f, deviceArea);
      if (record.dwSecureSize == 0) return int(MVK_ERR_NO_PASSWORD);
      if (record.dwOpen == 0) return int(MVK_ERR_NOT_LOGGED_IN);

      return onLockedVolume(f, id, -1, [&] {
        int markStatus = 0, markType = 0;
        // Closing sends no encrypted block, so no session key is asked for.
        int status = mvk::Check_OpenPVC0(f, 1, nullptr, nullptr, &markStatus, &markType, 3, deviceArea);
        if (status == 0) {
          if (f.U3PRA__Close(deviceArea) != 0)
            status =
                mappedLastError(f, 0xA5, {{1, MVK_ERR_NO_PASSWORD}, {2, MVK_ERR_WRONG_PASSWORD}}, MVK_ERR_CLOSE_AREA);
          else if (f.IsInSecureArea(deviceArea))
            status = MVK_ERR_CLOSE_AREA;
        }
        // If reading the mark's status fails, markStatus is still 0 and the status passes through
        // unchanged.
        return mvk::restorePVC0(f, markStatus, status);
      });
    });
  });
}
