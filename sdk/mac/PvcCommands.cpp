/*
 * Runs vendor commands inside a secure session when a PVC0 key has been set, and sends them plain
 * otherwise. Each public method describes its session in a Bracket and hands bracket a lambda with
 * the plain command. bracket opens the session, enciphers the payload in place, sends the command
 * and then ends the session if asked to. Methods that carry a payload first check the buffer and
 * let the plain command answer for one that is null or too short.
 */
#include "sdk/common/api/wipe.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/VendorInterface.h"

namespace zuzmac {

// Without a PVC0 key the plain command's own result comes back, whatever passResult says. With a
// key, a failed open ends the call before the payload is touched or the command sent.
int VendorInterface::bracket(const Bracket& b, const std::function<int()>& plain) {
  if (!_blHadSetPVC0Key) return plain();
  uint8_t key[16] = {};
  // Clears the session key on every way out, early returns included.
  mvk::WipeOnExit wipe(key);
  int r = b.cdKeyRecord
              ? PVCOpen_CD(this, _bPVC0Index, _bPVC0Key.data(), b.cdKeyRecord, key, b.type, b.domain, b.endAfterOpen)
              : PVCOpen(this, _bPVC0Index, _bPVC0Key.data(), 64, key, b.type, b.domain, b.endAfterOpen);
  if (r) return r;
  // The cipher overwrites the caller's buffer, so the buffer no longer holds the plain payload
  // afterwards. Repeating a call needs freshly filled data, or it would be enciphered twice.
  if (b.payloadLength && SecureSession::encryptWithKey(key, 16, b.payload, b.payload, b.payloadLength))
    return step::kPayloadCipher;
  r = plain();
  // Comes before the result is looked at, so a failed command ends the session too. The result of
  // ending it is not reported.
  if (b.endAfter) NTU__Terminate_Secure_Session();
  // With passResult the caller sees the command's own code; otherwise any failure becomes
  // kPlainCommand.
  if (b.passResult) return r;
  return r ? step::kPlainCommand : 0;
}

int VendorInterface::MCU_PVC_PVC0WritePage(uint8_t* buffer, uint32_t size) {
  return bracket({.endAfter = true}, [&] { return MCU_PVC0WritePage(buffer, size); });
}

int VendorInterface::NTU_PVC_Set_Device_Configuration(uint8_t* configuration) {
  return bracket({.endAfter = true}, [&] { return NTU_Set_Device_Configuration(configuration); });
}

int VendorInterface::NTU_PVC_Domain_Set_Flags_StartStop(uint8_t domain, bool start) {
  return bracket({.endAfter = true, .passResult = true}, [&] { return NTU_Domain_Set_Flags_StartStop(domain, start); });
}

// The buffer is the key record for PVCOpen_CD and is not passed to the unlock command. Its checks
// apply even when no PVC0 key is set.
int VendorInterface::NTU_PVC_CD__Unlock(uint8_t lun, uint8_t* buffer, uint32_t size) {
  if (!buffer) return step::kNoKeyRecord;
  if (size < 192) return step::kShortKeyRecord;
  return bracket({.type = 2, .domain = lun, .endAfter = true, .cdKeyRecord = buffer},
                 [&] { return NTU_CD__Unlock(lun); });
}

// Unlike the unlock, this opens an ordinary session and gives the buffer to the lock command
// itself.
int VendorInterface::NTU_PVC_CD_Lock(uint8_t lun, uint8_t* buffer, uint32_t size) {
  if (!buffer) return step::kNoKeyRecord;
  if (size < 128) return step::kShortKeyRecord;
  return bracket({.domain = lun, .endAfterOpen = true, .endAfter = true},
                 [&] { return NTU_CD_Lock(lun, buffer, size); });
}

int VendorInterface::NTU__PVC_Write_Protected_Page(uint16_t page, const uint8_t* pw, uint8_t* buffer, uint32_t size) {
  return bracket({.endAfterOpen = true}, [&] { return NTU__Write_Protected_Page(page, pw, buffer, size); });
}

int VendorInterface::NTU__PVC_Read_Protected_Page(uint16_t page, const uint8_t* pw, uint8_t* buffer, uint32_t size) {
  return bracket({.endAfterOpen = true}, [&] { return NTU__Read_Protected_Page(page, pw, buffer, size); });
}

int VendorInterface::NTU_PVC_Configure_Private_Area(uint8_t domain, uint8_t* buffer, uint32_t size) {
  // The first 4 bytes stay plain and the 16 after them are enciphered, hence the minimum of 20.
  if (!buffer || size < 20) return NTU_Configure_Private_Area(domain, buffer, size);
  return bracket({.type = 3, .domain = domain, .payload = buffer + 4, .payloadLength = 16, .endAfter = true},
                 [&] { return NTU_Configure_Private_Area(domain, buffer, size); });
}

int VendorInterface::NTU_PVC_Configure_Private_Area_Key(uint8_t domain, uint8_t* buffer, uint32_t size,
                                                        bool changekeyFlag, uint8_t userIDcount) {
  if (userIDcount > 2) return 1;
  // 16 bytes per user after the 4 plain ones: two users need a buffer of at least 36 bytes. With
  // no users the length is 0 and nothing is enciphered, but the session is still opened.
  uint32_t length = 16u * userIDcount;
  if (!buffer || size < 4 + length)
    return NTU_Configure_Private_Area_Key_User(domain, buffer, size, changekeyFlag, userIDcount);
  return bracket({.type = 3, .domain = domain, .payload = buffer + 4, .payloadLength = length, .endAfter = true},
                 [&] { return NTU_Configure_Private_Area_Key_User(domain, buffer, size, changekeyFlag, userIDcount); });
}

int VendorInterface::NTU_PVC_ReAssign_The2ndPassword(uint8_t domain, uint8_t* buffer, uint32_t size,
                                                     uint8_t userIDcount) {
  if (userIDcount != 0) return 1;
  if (!buffer || size < 32) return NTU_ReAssign_The2ndPassword(domain, buffer, size, userIDcount);
  return bracket({.type = 3, .domain = domain, .payload = buffer, .payloadLength = 32, .endAfter = true},
                 [&] { return NTU_ReAssign_The2ndPassword(domain, buffer, size, userIDcount); });
}

int VendorInterface::NTU_PVC_Open(uint8_t domain, uint8_t* buffer, uint32_t size, uint8_t userIDIndex,
                                  uint8_t timeInterval, uint8_t autoLogout) {
  // An interval of 128 or more also goes straight to the plain command, outside a session.
  // Otherwise only the first 16 bytes are enciphered, however large the buffer.
  if (!buffer || size < 16 || timeInterval >= 128)
    return NTU_Open(domain, buffer, size, userIDIndex, timeInterval, autoLogout);
  return bracket({.type = 3, .domain = domain, .payload = buffer, .payloadLength = 16, .endAfter = true},
                 [&] { return NTU_Open(domain, buffer, size, userIDIndex, timeInterval, autoLogout); });
}

int VendorInterface::NTU_PVC_Change_Password(uint8_t domain, uint8_t* buffer, uint32_t size, uint8_t userIDIndex) {
  // All 32 bytes are enciphered as one payload, so a shorter buffer cannot go through the bracket.
  if (!buffer || size < 32) return NTU_Change_Password(domain, buffer, size, userIDIndex);
  return bracket({.type = 3, .domain = domain, .payload = buffer, .payloadLength = 32, .endAfter = true},
                 [&] { return NTU_Change_Password(domain, buffer, size, userIDIndex); });
}

int VendorInterface::NTU_PVC_Close(uint8_t domain) {
  return bracket({.domain = domain, .endAfterOpen = true}, [&] { return NTU_Close(domain); });
}

int VendorInterface::NTU_PVC_Keep_Open(uint8_t domain) {
  return bracket({.domain = domain}, [&] { return NTU_Keep_Open(domain); });
}

int VendorInterface::NTU_PVC_Make_SecureDisk_Public(uint8_t domain, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 16) return NTU_Make_SecureDisk_Public(domain, buffer, size);
  return bracket({.type = 3, .domain = domain, .payload = buffer, .payloadLength = 16},
                 [&] { return NTU_Make_SecureDisk_Public(domain, buffer, size); });
}

}  // namespace zuzmac
