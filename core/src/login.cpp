// Log in, log out and password change, and the status derivation from the attempt counters and
// the "status" cookie.
#include "cookies_internal.h"

#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Turns a password or hash into an open session, closes it again and replaces the password, while
// keeping the session status and the protected cookies in step. deviceLogin hashes the text and
// hands over to deviceLoginHash, which salts a copy, asks the driver, derives the key specs and
// loads the protected cookies; deviceLogout drops both. deviceChangePassword moves those cookies
// from the old key specs to the new one, flushes them and then logs out. The shared state is the
// session's status, key specs and cookie containers, changed under the session lock, which is
// taken again in nested calls and so has to be recursive.
constexpr uint32_t kMaxHash = 32;
constexpr uint32_t kSaltText = 33;

void setStatusLocked(DeviceSession *s, DeviceStatus status) {
  LockedSession lock(s);
  s->status = status;
}

// Takes no session lock itself, so callers hold it for the whole walk. The callback may free a
// container's data but must leave the list nodes in place, because n->next is read after it
// returns.
template <typename F>
void forEachProtected(DeviceSession *s, F f) {
  for (ListNode *n = s->cookieContainers; n; n = n->next) {
    auto *c = static_cast<CookieContainer *>(n->data);
    if (c->area->isProtected) f(c);
  }
}

// Forgets the unlocked state: key specs wiped, protected cookies dropped from memory.
void forgetProtected(DeviceSession *s) {
  deviceKeyspecsWipe(s);
  forEachProtected(s, cookieContainerFreeData);
}

// Owns its three contexts, so an early return in recryptProtected releases whichever were made;
// freeing a null context does nothing. It must not be copied, as both copies would free the same
// contexts.
struct CipherPair {
  EVP_CIPHER_CTX *decrypt[2] = {nullptr, nullptr};
  EVP_CIPHER_CTX *encrypt = nullptr;
  ~CipherPair() {
    EVP_CIPHER_CTX_free(decrypt[0]);
    EVP_CIPHER_CTX_free(decrypt[1]);
    EVP_CIPHER_CTX_free(encrypt);
  }
};

// Re-encrypts the protected cookies from either old key spec to the new one.
void recryptProtected(DeviceSession *s, const uint8_t *oldSpecs[2], const uint8_t *newSpec) {
  CipherPair ctx;
  bool ready = true;
  for (int i = 0; i < 2; ++i) {
    ctx.decrypt[i] = EVP_CIPHER_CTX_new();
    ready = ready && ctx.decrypt[i] && deviceKeyspecInitializeContext(oldSpecs[i], ctx.decrypt[i], 0);
  }
  ctx.encrypt = EVP_CIPHER_CTX_new();
  ready = ready && ctx.encrypt && deviceKeyspecInitializeContext(newSpec, ctx.encrypt, 1);
  // With one context missing no cookie is touched, so the containers are left as they were.
  if (!ready) {
    CORE_ERROR("Failed to initialise crypto contexts to recrypt protected cookies");
    return;
  }
  forEachProtected(s, [&](CookieContainer *c) {
    ContainerLock lock(c);
    // A container that is not in memory yet is loaded first; otherwise its cookies would be passed
    // over and stay under the old key.
    if (!c->cookies) cookieContainerRead(c, s);
    for (ListNode *n = c->cookies; n; n = n->next) {
      auto *cookie = static_cast<Cookie *>(n->data);
      if (cookie->header->type != CAT_PRO) continue;
      uint32_t length = cookieBinaryLength(cookie);
      // Works on a copy, and the cookie is assigned only after a successful recrypt. An empty
      // value still asks for one byte, because malloc(0) may return null and would then count as a
      // failure.
      CryptoValue value{static_cast<unsigned char *>(std::malloc(length ? length : 1)), length};
      if (value.data && length) std::memcpy(value.data, cookieBinaryData(cookie), length);
      // The key spec of the old hash as given is tried first, then the salted one, since a cookie
      // may be under either. A cookie that fits neither is logged and the loop goes on with the
      // next.
      bool done = value.data && (cryptoRecrypt(&value, ctx.decrypt[0], ctx.encrypt) ||
                                 cryptoRecrypt(&value, ctx.decrypt[1], ctx.encrypt));
      if (done && cookieAssignBinary(cookie, value.data, 1, value.length))
        c->dirty = 1;
      else
        CORE_ERROR("Failed to recrypt cookie %s/%s", cookieSection(cookie), cookieName(cookie));
      std::free(value.data);
    }
  });
}

// After a password change: the protected cookies, under the key spec of the old hash as given or
// as salted, move to the key spec of the new salted hash.
void recryptForNewHash(DeviceSession *s, const uint8_t *oldHash, const uint8_t *oldSalted, uint32_t oldLength,
                       const uint8_t *newSalted, uint32_t newLength) {
  // Each spec is 32 bytes: a 16-byte key followed by a 16-byte IV. Without an old password both
  // old hashes are null, and both old specs then come from the serial alone.
  uint8_t oldPlain[32], oldSaltedSpec[32], newSpec[32];
  deviceKeyspecInitialize(oldPlain, s, oldHash, oldLength);
  deviceKeyspecInitialize(oldSaltedSpec, s, oldSalted, oldLength);
  deviceKeyspecInitialize(newSpec, s, newSalted, newLength);
  const uint8_t *oldSpecs[2] = {oldPlain, oldSaltedSpec};
  recryptProtected(s, oldSpecs, newSpec);
  OPENSSL_cleanse(oldPlain, sizeof oldPlain);
  OPENSSL_cleanse(oldSaltedSpec, sizeof oldSaltedSpec);
  OPENSSL_cleanse(newSpec, sizeof newSpec);
}

// Makes the "salt" cookie from the serial when there is none; true when this call made it.
bool createSaltIfMissing(DeviceSession *s) {
  wchar_t text[kSaltText];
  uint32_t textLength = kSaltText;
  // Only a definite "not found" leads to a new salt; success or another error leaves what is
  // stored alone. The buffer holds 32 characters and the terminator, so a serial of 33 characters
  // or more fails in deviceGetSerial and no salt is written.
  if (deviceCookieRead(s, kReservedSectionW, L"salt", text, &textLength, 0) != DE_NOT_FOUND) return false;
  // The read may have changed the length, so the full capacity is set again before the serial is
  // fetched.
  textLength = kSaltText;
  return deviceGetSerial(s, text, &textLength) == DE_OK &&
         deviceCookieWrite(s, kReservedSectionW, L"salt", text, 0) == DE_OK;
}

// Sends an event with a record that is wiped afterwards.
template <typename T>
void notifyWiped(DeviceSession *s, DeviceEvent event, const char *name, T *data) {
  CORE_TRACE("Notifying callback: %s", name);
  deviceNotify(s, event, data);
  OPENSSL_cleanse(data, sizeof *data);
}

}  // namespace

DeviceError deviceGetInvalidAttempts(DeviceSession *device, uint32_t *current, uint32_t *maximum) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(current && maximum, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  const DeviceVTable *t = device->table;
  if (!t || !t->ProtectedAreaInvalidAttemptsCurrent || !t->ProtectedAreaInvalidAttemptsMax) return DE_ERROR;
  *current = t->ProtectedAreaInvalidAttemptsCurrent(device);
  *maximum = t->ProtectedAreaInvalidAttemptsMax(device);
  return DE_OK;
}

// A missing session, table or driver slot counts as not initialised, the same as a driver answer
// other than DE_OK.
bool deviceIsInitialized(DeviceSession *device) {
  if (!device) return false;
  LockedSession lock(device);
  return device->table && device->table->ProtectedAreaInitialized &&
         device->table->ProtectedAreaInitialized(device) == DE_OK;
}

// Sources are asked in order of precedence: attempt counters, the driver's own status, then the
// "status" cookie. With counters 3 of 3 the result is DS_DISABLED and nothing else is asked; with
// 0 of 0 the counters are passed over. When no source decides, for example with the cookie text
// "OK", the status stays as it is.
void deviceSetVirtualStatus(DeviceSession *session, int checkCookies) {
  CORE_CHECK(session);
  uint32_t current = 0, maximum = 0;
  // A driver reporting no maximum has no lock-out.
  if (deviceGetInvalidAttempts(session, &current, &maximum) == DE_OK && maximum > 0 && current >= maximum) {
    setStatusLocked(session, DS_DISABLED);
    return;
  }
  // After a rejected password the callers pass 0, as only the counters can have changed the
  // picture.
  if (!checkCookies) return;
  DeviceStatus virtualStatus = 0;
  {
    LockedSession lock(session);
    if (session->table && session->table->DeviceVirtualStatus)
      virtualStatus = session->table->DeviceVirtualStatus(session);
  }
  if (virtualStatus) {
    setStatusLocked(session, virtualStatus);
    return;
  }
  wchar_t text[256];
  uint32_t length = 256;
  DeviceError rc = deviceCookieRead(session, kReservedSectionW, L"status", text, &length, 0);
  if (rc == DE_OK && text[0] == L'\0') {
    setStatusLocked(session, DS_NO_PASSWORD);
  } else if (rc == DE_OK && std::wcscmp(text, L"reset") == 0) {
    setStatusLocked(session, DS_RESETTING);
  } else if (rc == DE_NOT_FOUND && !deviceIsInitialized(session)) {
    // An uninitialised device without the cookie gets an empty one, so the next call takes the
    // first branch above and reaches the same status without asking the driver.
    deviceCookieWrite(session, kReservedSectionW, L"status", L"", 0);
    setStatusLocked(session, DS_NO_PASSWORD);
  }
}

extern "C" {

// The driver sees the salted hash, or the hash as given with DEVICE_LOGIN_UNSALTED. Salting comes
// before the session lock is taken here, and from then on the lock is held through the event, so
// callbacks run with it held.
DeviceError deviceLoginHash(DeviceSession *device, const uint8_t *hash, uint32_t length, uint32_t flags) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(hash, DE_INVALID_ARGUMENT);
  CORE_CHECK(length <= kMaxHash, DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  // Salting works in place, so it is done on a copy: the caller's hash is still needed unchanged
  // for keySpec and for the event.
  uint8_t salted[kMaxHash] = {};
  std::memcpy(salted, hash, length);
  if (!(flags & DEVICE_LOGIN_UNSALTED)) {
    DeviceError rc = devicePasswordSaltApply(device, salted, length);
    if (rc != DE_OK) {
      CORE_ERROR("Failed to apply salt: %ls", ertow(rc));
      OPENSSL_cleanse(salted, sizeof salted);
      return rc;
    }
  }
  LockedSession lock(device);
  DeviceError rc =
      device->table->ProtectedAreaLogin ? device->table->ProtectedAreaLogin(device, salted, length) : DE_ERROR;
  if (rc == DE_OK) {
    // Both specs are kept because stored cookies may be under the plain or the salted hash. They
    // and the status are set before the protected containers are read, as that read gets its keys
    // from the session.
    deviceKeyspecInitialize(device->keySpec, device, hash, length);
    deviceKeyspecInitialize(device->saltedKeySpec, device, salted, length);
    device->status = DS_OPEN;
    if (deviceContainersHasProtected(device) == DE_OK)
      forEachProtected(device, [&](CookieContainer *c) { cookieContainerRead(c, device); });
    // The device is already open at this point, so a failing after-login step has to be undone:
    // driver logout, secrets dropped, status back to locked, and its error replaces the earlier
    // success.
    DeviceError after =
        device->table->ProtectedAreaAfterLogin ? device->table->ProtectedAreaAfterLogin(device, salted, length) : DE_OK;
    if (after != DE_OK) {
      CORE_ERROR("AfterLogin failed: %ls", ertow(after));
      if (device->table->ProtectedAreaLogout) device->table->ProtectedAreaLogout(device);
      // Still locked: nothing of the unlocked state stays behind.
      forgetProtected(device);
      device->status = DS_LOCKED;
      rc = after;
    } else {
      UnlockedEventData data{};
      data.hashLength = length;
      std::memcpy(data.hash, hash, length);
      data.flags = flags;
      notifyWiped(device, DEV_UNLOCKED, "DEV_UNLOCKED", &data);
    }
  } else if (rc == DE_INVALID_PASSWORD) {
    // The rejected attempt may have been the last one allowed, so the counters are checked again.
    deviceSetVirtualStatus(device, 0);
  }
  OPENSSL_cleanse(salted, sizeof salted);
  return rc;
}

// The hash lives only in this frame and is wiped on success and failure alike. A null password is
// refused by devicePasswordHash.
DeviceError deviceLogin(DeviceSession *d, const wchar_t *password, uint32_t flags) {
  CORE_CHECK(d, DE_INVALID_ARGUMENT);
  uint8_t hash[kMaxHash];
  uint32_t length = kMaxHash;
  DeviceError rc = devicePasswordHash(d, password, hash, &length);
  if (rc == DE_OK) rc = deviceLoginHash(d, hash, length, flags);
  OPENSSL_cleanse(hash, sizeof hash);
  return rc;
}

DeviceError deviceLogout(DeviceSession *device, uint32_t flags) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  // Logging out a session that is not open succeeds without asking the driver or sending an event.
  if (!device->table || device->status != DS_OPEN) return DE_OK;
  forgetProtected(device);
  DeviceError rc = device->table->ProtectedAreaLogout ? device->table->ProtectedAreaLogout(device) : DE_ERROR;
  if (rc == DE_OK) {
    device->status = DS_LOCKED;
    CORE_TRACE("Notifying callback: %s", "DEV_LOCKED");
    deviceNotify(device, DEV_LOCKED, &flags);
  } else {
    CORE_INFO("Failed to lock device: %x", rc);
  }
  return rc;
}

// An old length of 0 means there is no old password. DEVICE_LOGIN_UNSALTED applies to the old hash
// only; the new one is always salted. Once the driver has been asked, the session ends logged out
// whatever the answer.
DeviceError deviceChangePassword(DeviceSession *device, const uint8_t *oldHash, uint32_t oldLength,
                                 const wchar_t *newPassword, const wchar_t *hint, uint32_t flags) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(newPassword, DE_INVALID_ARGUMENT);
  CORE_CHECK(hint, DE_INVALID_ARGUMENT);
  CORE_CHECK(oldLength <= kMaxHash && (oldHash || !oldLength), DE_INVALID_ARGUMENT);
  if (!device->table) return DE_INVALID_ARGUMENT;
  if (!oldLength) oldHash = nullptr;

  // Has to come before the new password is hashed, because devicePasswordHash appends the stored
  // salt. The flag makes a failed change remove only a salt made by this call, never one that was
  // there before.
  const bool createdSalt = createSaltIfMissing(device);
  auto dropCreatedSalt = [&] {
    if (createdSalt) deviceCookieDelete(device, kReservedSectionW, L"salt", 0);
  };

  uint8_t oldSalted[kMaxHash] = {}, newSalted[kMaxHash] = {};
  uint32_t newLength = kMaxHash;
  auto wipe = [&] {
    OPENSSL_cleanse(oldSalted, sizeof oldSalted);
    OPENSSL_cleanse(newSalted, sizeof newSalted);
  };
  if (oldHash) {
    std::memcpy(oldSalted, oldHash, oldLength);
    DeviceError rc = flags & DEVICE_LOGIN_UNSALTED ? DE_OK : devicePasswordSaltApply(device, oldSalted, oldLength);
    if (rc != DE_OK) {
      CORE_ERROR("Failed to apply salt to old hash buffer: %ls", ertow(rc));
      dropCreatedSalt();
      wipe();
      return rc;
    }
  }
  // newSalted first receives the plain hash and is then salted in place, so the plain form does
  // not outlive this step.
  DeviceError rc = devicePasswordHash(device, newPassword, newSalted, &newLength);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to hash password: %ls", ertow(rc));
  } else if (newLength > kMaxHash) {
    rc = DE_INVALID_ARGUMENT;
  } else if ((rc = devicePasswordSaltApply(device, newSalted, newLength)) != DE_OK) {
    CORE_ERROR("Failed to apply salt: %ls", ertow(rc));
  }
  if (rc != DE_OK) {
    dropCreatedSalt();
    wipe();
    return rc;
  }

  LockedSession lock(device);
  rc = device->table->ProtectedAreaChangePassword
           ? device->table->ProtectedAreaChangePassword(device, oldHash ? oldSalted : nullptr, oldLength, newSalted,
                                                        newLength)
           : DE_ERROR;
  if (rc == DE_OK) {
    deviceCookieWrite(device, kReservedSectionW, L"status", newLength ? L"OK" : L"", 0);
    // The length test stands before memcmp so that no byte beyond the old hash is read.
    if (!oldHash || oldLength < newLength || std::memcmp(oldHash, newSalted, newLength) != 0)
      recryptForNewHash(device, oldHash, oldHash ? oldSalted : nullptr, oldLength, newSalted, newLength);
    // The device has the new password already: a hint that cannot be stored does not undo that.
    DeviceError hintRc = deviceCookieWrite(device, kReservedSectionW, L"hint", hint, 0);
    if (hintRc != DE_OK) CORE_ERROR("Failed to store the password hint: %ls", ertow(hintRc));
  } else {
    CORE_INFO("Failed to change password: %d", rc);
    if (rc == DE_INVALID_PASSWORD) deviceSetVirtualStatus(device, 0);
    dropCreatedSalt();
  }
  // Must precede the logout, which drops the protected cookies from memory; the re-encrypted
  // values would be lost with them.
  deviceCookiesFlush(device);
  deviceLogout(device, 0);
  device->status = DS_LOCKED;
  if (rc == DE_OK) {
    PasswordChangedEventData data{};
    // The record carries the old hash as the caller gave it, but the new hash in its salted form.
    data.oldHashLength = oldHash ? oldLength : 0;
    if (oldHash) std::memcpy(data.oldHash, oldHash, oldLength);
    data.newHashLength = newLength;
    std::memcpy(data.newHash, newSalted, newLength);
    notifyWiped(device, DEV_PASSWORD_CHANGED, "DEV_PASSWORD_CHANGED", &data);
  }
  wipe();
  return rc;
}

DeviceError deviceGetHint(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  return deviceCookieRead(device, kReservedSectionW, L"hint", buffer, length, 0);
}

}  // extern "C"
