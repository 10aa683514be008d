// The device cookie API over all cookie containers of a session; protected values are
// AES-128-CBC under the session's key spec.
#include "cookies_internal.h"

#include "common/crypto.h"
#include "data/utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

// Size in bytes of the stack buffer that takes a decrypted text. One byte is kept back for the
// terminator, so the longest plaintext that fits is 511 bytes.
constexpr uint32_t kProtectedTextBuffer = 512;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Gives a context ready for use, or null both when it can't be allocated and when the key spec
// can't be set, so callers test one thing. Pass 1 to encrypt and 0 to decrypt.
Cipher cipherFor(const uint8_t *keySpec, int encrypt) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (ctx && !deviceKeyspecInitializeContext(keySpec, ctx.get(), encrypt)) ctx.reset();
  return ctx;
}

bool containerIsProtected(const CookieContainer *c) { return c->area->isProtected != 0; }

// The callback returns true to go on to the next container and false to stop. With no containers
// it isn't called at all, so the value a caller gives its rc beforehand is the answer for an empty
// list. The next pointer is read after the callback returns, so the callback must not free the
// node.
template <typename F>
void forEachContainer(DeviceSession *s, F f) {
  for (ListNode *n = s->cookieContainers; n; n = n->next)
    if (!f(static_cast<CookieContainer *>(n->data))) break;
}

// The result of deviceGetStatus is ignored: if it fails without writing a status, the device
// counts as absent, which the callers treat as not open.
DeviceStatus statusOf(DeviceSession *s) {
  DeviceStatus status = DS_ABSENT;
  deviceGetStatus(s, &status);
  return status;
}

// Wipes and frees a plaintext buffer of length bytes.
void freePlain(unsigned char *plain, uint32_t length) {
  if (!plain) return;
  // OPENSSL_cleanse is used since a plain memset just before free may be optimised away.
  OPENSSL_cleanse(plain, length);
  std::free(plain);
}

// A found cookie with its container's lock held until the end of the scope.
struct Found {
  // Points to a cookie of the container below, so it must not be used after that lock is released
  // or after a write that may replace the container's data.
  Cookie *cookie = nullptr;
  CookieContainer *container = nullptr;
  Found() = default;
  // A copy would leave the same lock twice.
  Found(const Found &) = delete;
  Found &operator=(const Found &) = delete;
  ~Found() {
    if (container) lmutexLeave(container->lock);
  }
};

// Searches in list order and stops at the first container with a match of this type. On DE_OK that
// container's lock stays held and passes to found, whose destructor releases it; a container
// without a match is unlocked at once. DE_CAP_UNAVAILABLE means there are no containers,
// DE_NOT_FOUND that none has the cookie.
DeviceError cookieFind(DeviceSession *s, const wchar_t *section, const wchar_t *name, uint8_t type, Found *found) {
  if (!s->cookieContainers) return DE_CAP_UNAVAILABLE;
  for (ListNode *n = s->cookieContainers; n; n = n->next) {
    auto *c = static_cast<CookieContainer *>(n->data);
    lmutexEnter(c->lock);
    if (Cookie *cookie = cookieContainerFindCookie(c, section, name, type)) {
      found->cookie = cookie;
      found->container = c;
      return DE_OK;
    }
    lmutexLeave(c->lock);
  }
  return DE_NOT_FOUND;
}

// Here *length counts wide characters, not bytes: on entry the room in buffer, on return what the
// text needs. If the text needs 6 and *length is 4, buffer stays untouched, *length becomes 6 and
// the result is DE_BUFFER_TOO_SMALL. A conversion result of 0 is a failure and leaves *length as
// it was.
DeviceError cookieReadText(const Cookie *cookie, wchar_t *buffer, uint32_t *length, const char *text) {
  wchar_t wide[kCookieTextBuffer];
  size_t k = utf8ToWchar(wide, kCookieTextBuffer, text);
  DeviceError rc;
  if (k == 0) {
    rc = DE_ERROR;
  } else {
    rc = !buffer || *length < k ? DE_BUFFER_TOO_SMALL : DE_OK;
    if (rc == DE_OK) std::wmemcpy(buffer, wide, k);
    *length = static_cast<uint32_t>(k);
  }
  if (rc == DE_OK)
    CORE_TRACE("Read text cookie t:%s/%s: [%ls]", cookieSection(cookie), cookieName(cookie), buffer);
  else
    CORE_TRACE("Read text cookie t:%s/%s: %ls", cookieSection(cookie), cookieName(cookie), ertow(rc));
  return rc;
}

DeviceError cookieReadBinary(const Cookie *cookie, void *buffer, uint32_t *length) {
  if (!LOG_ASSERT_TEXT(cookie->header->type == CAT_BIN, "cookie->header->type == CAT_BIN")) return DE_INVALID_ARGUMENT;
  uint32_t stored = cookieBinaryLength(cookie);
  // A null buffer asks for the size. It gets DE_BUFFER_TOO_SMALL even for a value of zero bytes,
  // with *length set to the stored size.
  DeviceError rc = !buffer || *length < stored ? DE_BUFFER_TOO_SMALL : DE_OK;
  if (rc == DE_OK && stored) std::memcpy(buffer, cookieBinaryData(cookie), stored);
  *length = stored;
  CORE_TRACE("Read binary cookie b:%s/%s: %ls", cookieSection(cookie), cookieName(cookie), ertow(rc));
  return rc;
}

// Decrypts with one key spec: the plaintext (wipe it) or null.
unsigned char *decryptWith(const uint8_t *keySpec, const Cookie *cookie, uint32_t *length, bool *contextFailed) {
  // contextFailed tells a cipher that couldn't be set up from data that wouldn't decrypt, which
  // both return null. In the first case *length isn't set; otherwise it goes into cryptoDecrypt as
  // the ciphertext size and comes back as the plaintext size.
  Cipher ctx = cipherFor(keySpec, 0);
  *contextFailed = !ctx;
  if (!ctx) return nullptr;
  *length = cookieBinaryLength(cookie);
  return cryptoDecrypt(cookieBinaryData(cookie), length, ctx.get());
}

// Tries the session's key spec first, then the salted one. A cookie that opens only with the
// salted one is stored again under the session's key spec, so later reads succeed at the first
// attempt. This happens before the buffer is checked, so a mere size query converts the cookie
// too. The caller must hold the container's lock through found.
DeviceError cookieReadProtected(DeviceSession *s, Found &found, const wchar_t *section, const wchar_t *name,
                                void *buffer, uint32_t *length) {
  const Cookie *cookie = found.cookie;
  if (!LOG_ASSERT_TEXT(cookie->header->type == CAT_PRO, "cookie->header->type == CAT_PRO")) return DE_INVALID_ARGUMENT;
  const char *sec = cookieSection(cookie), *nam = cookieName(cookie);
  uint32_t plainLength = 0;
  bool contextFailed = false;
  unsigned char *plain = decryptWith(s->keySpec, cookie, &plainLength, &contextFailed);
  // A cipher that can't be set up ends the read; the salted key spec is tried only after a failed
  // decryption.
  if (contextFailed) {
    CORE_TRACE("Read cookie b:%s/%s: failed to initialise keyspec", sec, nam);
    return DE_ERROR;
  }
  if (!plain) {
    CORE_TRACE("Read cookie b:%s/%s: failed to decrypt", sec, nam);
    // Compares the first 16 bytes, which are the AES key; the IV behind them isn't compared. With
    // equal keys there is no second attempt.
    if (std::memcmp(s->keySpec, s->saltedKeySpec, 16) == 0) return DE_ERROR;
    plain = decryptWith(s->saltedKeySpec, cookie, &plainLength, &contextFailed);
    if (contextFailed) CORE_TRACE("Read cookie b:%s/%s: failed to initialise salted keyspec", sec, nam);
    if (!plain) return DE_ERROR;
    CORE_TRACE("Read cookie b:%s/%s: decrypted with salted hash, recrypting...", sec, nam);
    // Stored again in its own container, now under the session's key spec.
    if (Cipher ctx = cipherFor(s->keySpec, 1)) {
      uint32_t cipherLength = plainLength;
      // Failing to encrypt or store again doesn't fail the read, since the plaintext is already at
      // hand.
      if (unsigned char *cipher = cryptoEncrypt(plain, &cipherLength, ctx.get())) {
        cookieContainerSetBinaryCookie(found.container, section, name, cipher, cipherLength, 1);
        std::free(cipher);
      }
    }
    // The container may have replaced the image: the cookie's texts are not used below.
    sec = nam = nullptr;
  }
  DeviceError rc = !buffer || *length < plainLength ? DE_BUFFER_TOO_SMALL : DE_OK;
  if (rc == DE_OK && plainLength) std::memcpy(buffer, plain, plainLength);
  *length = plainLength;
  // The plaintext is wiped whether or not it was copied out.
  freePlain(plain, plainLength);
  CORE_TRACE("Read protected cookie b:%ls/%ls: %ls", section, name, ertow(rc));
  return rc;
}

// Decrypts into a local buffer as bytes, then converts to wide characters, so *length counts
// characters for the caller while plainLength counts bytes.
DeviceError cookieReadTextProtected(DeviceSession *s, Found &found, const wchar_t *section, const wchar_t *name,
                                    wchar_t *buffer, uint32_t *length) {
  unsigned char plain[kProtectedTextBuffer];
  uint32_t plainLength = kProtectedTextBuffer - 1;
  DeviceError rc = cookieReadProtected(s, found, section, name, plain, &plainLength);
  if (rc == DE_OK) {
    // In bounds because the read was offered one byte less than the buffer: at most 511 bytes come
    // back, so the last index written is 511.
    plain[plainLength] = 0;
    wchar_t wide[kCookieTextBuffer];
    size_t k = utf8ToWchar(wide, kCookieTextBuffer, reinterpret_cast<const char *>(plain));
    if (k == 0) {
      rc = DE_ERROR;
    } else {
      rc = !buffer || *length < k ? DE_BUFFER_TOO_SMALL : DE_OK;
      if (rc == DE_OK) std::wmemcpy(buffer, wide, k);
      *length = static_cast<uint32_t>(k);
    }
    // Both stack copies hold the secret, so each is wiped before return, also when the caller's
    // buffer was too small.
    OPENSSL_cleanse(wide, sizeof wide);
  }
  OPENSSL_cleanse(plain, sizeof plain);
  CORE_TRACE("Read protected text cookie b:%ls/%ls: %ls", section, name, ertow(rc));
  return rc;
}

// Every export holds the session's lock for its whole length: the device thread takes the
// containers away under this lock at a disconnect, so its teardown waits for a running call, and a
// later call finds no containers.
bool usable(DeviceSession *device) { return device->table != nullptr; }

// The start of both reads: the checks, the status (read before any container's lock is taken)
// and the search.
DeviceError beginRead(DeviceSession *device, const wchar_t *section, const wchar_t *name, const uint32_t *length,
                      uint8_t type, Found *found, DeviceStatus *status) {
  // The buffer isn't among the checks, as null is a valid way to ask for the size. After DE_OK the
  // found container's lock is held by the caller's Found.
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  CORE_CHECK(length, DE_INVALID_ARGUMENT);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  *status = statusOf(device);
  DeviceError rc = cookieFind(device, section, name, type, found);
  if (rc != DE_OK) CORE_TRACE("Read cookie t:%ls/%ls: %ls", section, name, ertow(rc));
  return rc;
}

}  // namespace

// A key spec is 32 bytes: the 16-byte AES key followed by the 16-byte IV. Returns 1 on success,
// and 0 for a null argument or when OpenSSL refuses.
int deviceKeyspecInitializeContext(const uint8_t *keySpec, EVP_CIPHER_CTX *ctx, int encrypt) {
  if (!LOG_ASSERT(keySpec) || !LOG_ASSERT(ctx)) return 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, keySpec, keySpec + 16, encrypt ? 1 : 0) == 1;
}

// DE_OK means yes and DE_NOT_FOUND no; the walk ends at the first protected container. It takes no
// lock itself, so the caller must hold the session's.
DeviceError deviceContainersHasProtected(DeviceSession *session) {
  DeviceError rc = DE_NOT_FOUND;
  forEachContainer(session, [&](CookieContainer *c) {
    if (containerIsProtected(c)) rc = DE_OK;
    return rc != DE_OK;
  });
  return rc;
}

// Answers like deviceContainersHasProtected, and likewise relies on the caller's session lock.
DeviceError deviceContainersHasDirty(DeviceSession *session) {
  DeviceError rc = DE_NOT_FOUND;
  forEachContainer(session, [&](CookieContainer *c) {
    if (cookieContainerIsDirty(c)) rc = DE_OK;
    return rc != DE_OK;
  });
  return rc;
}

// Writes the containers one by one; a failure doesn't keep the rest from being tried. If two fail,
// both errors are reported through deviceNotify and the first is returned. Must be called without
// the session's lock, or the callback would run under it.
DeviceError deviceContainersFlush(DeviceSession *session) {
  DeviceStatus status = statusOf(session);
  std::vector<DeviceError> failures;
  {
    LockedSession hold(session);
    forEachContainer(session, [&](CookieContainer *c) {
      // Protected containers are passed over unless the device is open. That isn't counted as a
      // failure, so the flush can return DE_OK with them unwritten.
      if (containerIsProtected(c) && status != DS_OPEN) return true;
      DeviceError rc = cookieContainerWrite(c, session);
      if (rc != DE_OK) {
        CORE_INFO("Failed to write to cookie container p%d@%x: %x", c->area->isProtected, c->firstPage, rc);
        failures.push_back(rc);
      }
      return true;
    });
  }
  // The callback runs without the session's lock, so the containers may be gone by then: it is
  // told of the failures once no container is touched any more.
  for (DeviceError rc : failures) deviceNotify(session, DEV_ERROR, reinterpret_cast<void *>(static_cast<intptr_t>(rc)));
  return failures.empty() ? DE_OK : failures.front();
}

extern "C" {

// Merges the section names of the containers without duplicates: A, B from one and B, C from the
// next give A, B, C. It adds to what *list already holds, so *list must be null or a valid list on
// entry.
DeviceError deviceCookiesListSections(DeviceSession *device, ListNode **list) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(list, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  if (!device->cookieContainers) return DE_CAP_UNAVAILABLE;
  forEachContainer(device, [&](CookieContainer *c) {
    ListNode *collected = nullptr;
    cookieContainerListSections(c, &collected);
    for (ListNode *n = collected; n; n = n->next) {
      auto same = [](const void *a, const void *b) {
        return std::wcscmp(static_cast<const wchar_t *>(a), static_cast<const wchar_t *>(b));
      };
      if (listFind(*list, n->data, same)) {
        // Each collected string ends up either here, freed as a duplicate, or in *list, which then
        // owns it.
        std::free(n->data);
      } else {
        *list = listAppend(*list, n->data);
      }
    }
    // Releases the nodes alone; their strings were moved or freed above.
    listRelease(collected, nullptr);
    return true;
  });
  return DE_OK;
}

DeviceError deviceCookiesList(DeviceSession *device, const wchar_t *section, ListNode **list) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(list, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  *list = nullptr;
  // Remains the result if there are no containers.
  DeviceError rc = DE_CAP_UNAVAILABLE;
  forEachContainer(device, [&](CookieContainer *c) {
    rc = cookieContainerListCookies(c, section, list);
    return true;
  });
  return rc;
}

DeviceError deviceCookiesClear(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  DeviceError rc = DE_CAP_UNAVAILABLE;
  forEachContainer(device, [&](CookieContainer *c) {
    rc = cookieContainerClearCookies(c);
    // Stops at the first container that can't be cleared; those before it stay cleared.
    return rc == DE_OK;
  });
  return rc;
}

// The session's lock is held just for the checks and released before deviceContainersFlush, which
// takes it again for the writes and drops it before its callbacks. Containers that vanish in
// between are simply no longer visited.
DeviceError deviceCookiesFlush(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  {
    LockedSession hold(device);
    if (!usable(device)) return DE_INVALID_ARGUMENT;
    if (deviceContainersHasDirty(device) != DE_OK) return DE_OK;
  }
  return deviceContainersFlush(device);
}

DeviceError deviceCookieRead(DeviceSession *device, const wchar_t *section, const wchar_t *name, wchar_t *buffer,
                             uint32_t *length, int isProtected) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  DeviceStatus status;
  // Declared after hold so that it is destroyed first: the container's lock is released before the
  // session's.
  Found found;
  DeviceError rc = beginRead(device, section, name, length, isProtected ? CAT_PRO : CAT_TXT, &found, &status);
  if (rc != DE_OK) return rc;
  if (!isProtected) {
    if (!LOG_ASSERT_TEXT(found.cookie->header->type == CAT_TXT, "cookie->header->type == CAT_TXT"))
      return DE_INVALID_ARGUMENT;
    return cookieReadText(found.cookie, buffer, length, reinterpret_cast<const char *>(cookieValue(found.cookie)));
  }
  // Checked after the search, so a missing protected cookie gives DE_NOT_FOUND even when the
  // device isn't open.
  if (status != DS_OPEN) return DE_ACCESS_DENIED;
  return cookieReadTextProtected(device, found, section, name, buffer, length);
}

DeviceError deviceCookieReadBinary(DeviceSession *device, const wchar_t *section, const wchar_t *name, void *buffer,
                                   uint32_t *length, int isProtected) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  DeviceStatus status;
  Found found;
  DeviceError rc = beginRead(device, section, name, length, isProtected ? CAT_PRO : CAT_BIN, &found, &status);
  if (rc != DE_OK) return rc;
  // Lengths are in bytes on both paths here, unlike in deviceCookieRead.
  if (!isProtected) return cookieReadBinary(found.cookie, buffer, length);
  if (status != DS_OPEN) return DE_ACCESS_DENIED;
  return cookieReadProtected(device, found, section, name, buffer, length);
}

DeviceError deviceCookieWrite(DeviceSession *device, const wchar_t *section, const wchar_t *name, const wchar_t *value,
                              int isProtected) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  CORE_CHECK(value, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  if (isProtected) {
    char text[kCookieTextBuffer];
    if (!wcharToUTF8(text, sizeof text, value)) return DE_BUFFER_TOO_SMALL;
    // The text is stored without its terminator, so "abc" is encrypted as 3 bytes and the read
    // adds the zero again. This call takes the session's lock a second time on the same thread, so
    // that lock must allow re-entry.
    DeviceError rc = deviceCookieWriteBinary(device, section, name, text, static_cast<uint32_t>(std::strlen(text)), 1);
    OPENSSL_cleanse(text, sizeof text);
    return rc;
  }
  DeviceError rc = DE_CAP_UNAVAILABLE;
  forEachContainer(device, [&](CookieContainer *c) {
    if (containerIsProtected(c)) return true;
    rc = cookieContainerSetCookie(c, section, name, value);
    // The first unprotected container that accepts the cookie ends the walk. If all of them
    // refuse, the last error is returned; if there are none, DE_CAP_UNAVAILABLE.
    return rc != DE_OK;
  });
  if (rc == DE_OK)
    CORE_TRACE("Wrote cookie t:%ls/%ls: [%ls]", section, name, value);
  else
    CORE_TRACE("Wrote cookie t:%ls/%ls: %ls", section, name, ertow(rc));
  return rc;
}

DeviceError deviceCookieWriteBinary(DeviceSession *device, const wchar_t *section, const wchar_t *name,
                                    const void *data, uint32_t length, int isProtected) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  CORE_CHECK(data, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  DeviceError rc = DE_CAP_UNAVAILABLE;
  if (!isProtected) {
    forEachContainer(device, [&](CookieContainer *c) {
      if (containerIsProtected(c)) return true;
      rc = cookieContainerSetBinaryCookie(c, section, name, data, length, 0);
      return rc != DE_OK;
    });
  } else {
    // If at least one container is protected, the cookie may go only to protected ones. Otherwise
    // it goes to an unprotected one, still encrypted and marked as protected; cookieFind can find
    // it there since it searches by type, not by kind of container.
    bool anyProtected = deviceContainersHasProtected(device) == DE_OK;
    if (statusOf(device) != DS_OPEN) {
      CORE_TRACE("Wrote cookie b:%ls/%ls: device is not unlocked", section, name);
      return DE_ACCESS_DENIED;
    }
    Cipher ctx = cipherFor(device->keySpec, 1);
    if (!ctx) {
      CORE_TRACE("Wrote cookie b:%ls/%ls: failed to initialise keyspec", section, name);
      return DE_ERROR;
    }
    // Goes in as the plaintext size and comes back as the ciphertext size, which CBC padding can
    // make larger.
    uint32_t cipherLength = length;
    unsigned char *cipher = cryptoEncrypt(data, &cipherLength, ctx.get());
    if (!cipher) {
      CORE_TRACE("Wrote cookie b:%ls/%ls: failed to encrypt", section, name);
      return DE_ERROR;
    }
    forEachContainer(device, [&](CookieContainer *c) {
      if (anyProtected && !containerIsProtected(c)) return true;
      rc = cookieContainerSetBinaryCookie(c, section, name, cipher, cipherLength, 1);
      return rc != DE_OK;
    });
    // Freed after the walk, as the same ciphertext may be offered to several containers.
    std::free(cipher);
  }
  CORE_TRACE("Wrote cookie b:%ls/%ls: %ls", section, name, ertow(rc));
  return rc;
}

DeviceError deviceCookieDelete(DeviceSession *device, const wchar_t *section, const wchar_t *name, int isProtected) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  CORE_CHECK(section, DE_INVALID_ARGUMENT);
  CORE_CHECK(name, DE_INVALID_ARGUMENT);
  LockedSession hold(device);
  if (!usable(device)) return DE_INVALID_ARGUMENT;
  if (!device->cookieContainers) return DE_CAP_UNAVAILABLE;
  DeviceError rc = DE_NOT_FOUND;
  forEachContainer(device, [&](CookieContainer *c) {
    // Only containers of the requested kind are searched. If there are none, DE_NOT_FOUND stands.
    if (containerIsProtected(c) != (isProtected != 0)) return true;
    rc = cookieContainerDeleteCookie(c, section, name);
    // Goes on only while the cookie isn't found, so both a deletion and any other error end the
    // walk.
    return rc == DE_NOT_FOUND;
  });
  CORE_TRACE("Deleted cookie b:%ls/%ls: %ls", section, name, ertow(rc));
  return rc;
}

}  // extern "C"
