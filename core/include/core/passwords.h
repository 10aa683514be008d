/* Password hashes and salts, log in and password change, device information and control. */
#ifndef CORE_PASSWORDS_H
#define CORE_PASSWORDS_H

#include "core/codes.h"
#include "core/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's hash of the password with the device's "salt" cookie appended. Passwords have fewer
   than 320 characters. *hashLength is the buffer's size on entry and the hash's on return. */
CORE_API DeviceError devicePasswordHash(DeviceSession *device, const wchar_t *password, uint8_t *hash,
                                        uint32_t *hashLength);
/* The session salt: a hash combined with log-in and new-password hashes by exclusive or. */
CORE_API DeviceError devicePasswordSaltUse(DeviceSession *device, const wchar_t *salt);
CORE_API DeviceError devicePasswordSaltApply(DeviceSession *device, uint8_t *hash, uint32_t hashLength);
CORE_API DeviceError devicePasswordSaltUpdate(DeviceSession *device, const uint8_t *hash, uint32_t hashLength,
                                              const wchar_t *salt);
CORE_API DeviceError devicePasswordSaltRemove(DeviceSession *device, const uint8_t *hash, uint32_t hashLength);

/* Log in with a password (hashed with devicePasswordHash) or a hash; the session salt is applied
   unless flags hold DEVICE_LOGIN_UNSALTED. Hashes have at most 32 bytes. */
CORE_API DeviceError deviceLogin(DeviceSession *d, const wchar_t *password, uint32_t flags);
CORE_API DeviceError deviceLoginHash(DeviceSession *device, const uint8_t *hash, uint32_t length, uint32_t flags);
/* Changes the password (no old hash: length 0) and stores the hint; the device ends locked. */
CORE_API DeviceError deviceChangePassword(DeviceSession *device, const uint8_t *oldHash, uint32_t oldLength,
                                          const wchar_t *newPassword, const wchar_t *hint, uint32_t flags);
CORE_API DeviceError deviceGetHint(DeviceSession *device, wchar_t *buffer, uint32_t *length);
CORE_API DeviceError deviceGetInvalidAttempts(DeviceSession *device, uint32_t *current, uint32_t *maximum);

/* Texts: copied with their terminator when shorter than *length; *length becomes the text's length
   plus one; an empty text gives DE_NOT_FOUND. */
CORE_API DeviceError deviceGetSerial(DeviceSession *device, wchar_t *buffer, uint32_t *length);
CORE_API DeviceError deviceGetProductName(DeviceSession *device, wchar_t *buffer, uint32_t *length);
CORE_API DeviceError deviceGetHardwareName(DeviceSession *device, wchar_t *buffer, uint32_t *length);
CORE_API DeviceError deviceGetHardwareID(DeviceSession *device, wchar_t *buffer, uint32_t *length);
CORE_API DeviceError deviceGetPublicPath(DeviceSession *device, wchar_t *buffer, uint32_t *length);
CORE_API DeviceError deviceGetProtectedPath(DeviceSession *device, wchar_t *buffer, uint32_t *length);

/* Control. Without the driver's capability: writes are allowed, write protection and disabling are
   unavailable. */
CORE_API DeviceError deviceMayWrite(DeviceSession *device);
CORE_API DeviceError deviceSetWriteProtection(DeviceSession *device, int on);
CORE_API DeviceError deviceMayReset(DeviceSession *device);
CORE_API DeviceError deviceDisable(DeviceSession *device);

#ifdef __cplusplus
}
#endif

#endif
