// The session's containers and the helpers that the cookie exports and the set-up share.
#ifndef CORE_COOKIES_INTERNAL_H
#define CORE_COOKIES_INTERNAL_H

#include "cookie.h"
#include "cookie_stream.h"
#include "session.h"

#include <openssl/types.h>

#include <utility>
#include <vector>

// Prepares an AES-128-CBC context from a key spec (key, then IV); non-zero on success.
int deviceKeyspecInitializeContext(const uint8_t *keySpec, EVP_CIPHER_CTX *ctx, int encrypt);

// Derives a key spec from the device's serial number and a hash (null: the serial alone).
void deviceKeyspecInitialize(uint8_t *keySpec, DeviceSession *session, const uint8_t *hash, uint32_t length);
// Whether the driver reports a password set on the protected area.
bool deviceIsInitialized(DeviceSession *device);
// The text convention of the information exports.
DeviceError deviceTextResult(const wchar_t *text, wchar_t *buffer, uint32_t *length);

DeviceError deviceContainersHasProtected(DeviceSession *session);
DeviceError deviceContainersHasDirty(DeviceSession *session);
// Writes the dirty containers (protected ones only in DS_OPEN); every failure is reported as
// DEV_ERROR and the first one is returned.
DeviceError deviceContainersFlush(DeviceSession *session);

// Cookies taken from protected containers at set-up, and how many came from each container.
struct MovedCookies {
  ListNode *cookies = nullptr;
  std::vector<std::pair<CookieContainer *, size_t>> from;
};

DeviceError deviceHiddenAreaInitializePublic(DeviceSession *session, HiddenArea *area, uint32_t *containerCount);
DeviceError deviceHiddenAreaInitializeProtected(DeviceSession *session, HiddenArea *area, MovedCookies *moved);
DeviceError deviceHiddeanAreaInsertCookieStream(DeviceSession *session, const MovedCookies *moved);
DeviceError deviceHiddenaAreaMoveCookies(DeviceSession *session, MovedCookies *moved);

#endif
