// Fixture of the cookie and log-in tests: a session of the test driver with a protected hidden
// area of 63 pages and a normal one of 1000 pages in memory.
#ifndef CORE_TESTS_COOKIE_SESSION_FIXTURE_H
#define CORE_TESTS_COOKIE_SESSION_FIXTURE_H

#include "cookie_support.h"
#include "cookies_internal.h"
#include "session_fixture.h"

#include <openssl/evp.h>

// AES-128-CBC with PKCS#7 padding under a key spec (key, then IV), by OpenSSL directly.
inline Bytes aes(const uint8_t *keySpec, const Bytes &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, keySpec, keySpec + 16);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline Bytes storedValue(const Cookie *c) {
  return Bytes(cookieBinaryData(c), cookieBinaryData(c) + cookieBinaryLength(c));
}

inline Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline CookieContainer *containerAt(DeviceSession *s, size_t index) {
  return static_cast<CookieContainer *>(listGet(s->cookieContainers, index));
}

class CookieSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    protected_.failReads(DE_INVALID_PASSWORD);
    control_->hiddenAreaCount = 2;
    control_->hiddenAreas[0] = protected_.area();
    control_->hiddenAreas[1] = normal_.area();
  }
  void TearDown() override {
    if (session_) stop();
    control_->hiddenAreaCount = -1;
    SessionTest::TearDown();
  }
  // Starts a session and waits for its first two events.
  void startDevice() {
    if (!plugged_) plugDevice(L"SN0001");
    plugged_ = true;
    base_ = events_.entries().size();
    start();
    ASSERT_TRUE(events_.waitFor(base_ + 2));
  }
  void ready() {
    startDevice();
    ASSERT_EQ(events_.events()[base_ + 1], DEV_READY);
  }
  // A ready session, unlocked, with both key specs filled with one byte.
  void openWithKeys(uint8_t key) {
    ready();
    setStatus(DS_OPEN);
    setKeys(key, key);
  }
  // Unplugs the device; the device thread then tears the session down.
  void unplug() {
    devices_.removeSerial(L"SN0001");
    control_->presentResult = DE_NOT_FOUND;
    // A change notified while no monitor is subscribed reaches nobody.
    ASSERT_TRUE(eventually([&] { return changes_.active() > 0; }));
    changes_.notify();
  }
  void setStatus(DeviceStatus status) { deviceSetStatus(session_, status); }
  void setKeys(uint8_t plain, uint8_t salted) {
    LockedSession lock(session_);
    std::memset(session_->keySpec, plain, 32);
    std::memset(session_->saltedKeySpec, salted, 32);
  }
  std::wstring readText(const wchar_t *section, const wchar_t *name, int isProtected, DeviceError expected = DE_OK) {
    wchar_t buffer[300] = {};
    uint32_t length = 300;
    EXPECT_EQ(deviceCookieRead(session_, section, name, buffer, &length, isProtected), expected) << name;
    return buffer;
  }
  std::vector<std::wstring> texts(ListNode *list) {
    std::vector<std::wstring> out;
    for (ListNode *n = list; n; n = n->next) out.push_back(static_cast<wchar_t *>(n->data));
    listRelease(list, std::free);
    return out;
  }
  // Writes a container image with these text cookies onto the run.
  void storeCookies(RamArea &area, uint32_t first, uint32_t pages,
                    const std::vector<std::pair<std::wstring, std::wstring>> &cookies) {
    TableSession table;
    CookieContainer *c = cookieContainerCreateFromRun(area.area(), first, pages);
    for (const auto &[name, value] : cookies) cookieContainerSetCookie(c, L"Old", name.c_str(), value.c_str());
    cookieContainerSetDirty(c);
    ASSERT_EQ(cookieContainerWrite(c, table.get()), DE_OK);
    cookieContainerFree(c);
  }
  // A directory on the normal area with one cookie stream of the given pages at page 2.
  void storeCookieStream(uint32_t pages) {
    TableSession table;
    StreamContainer *streams = streamContainerCreateFromArea(normal_.area());
    ASSERT_NE(streamContainerInsertStream(streams, table.get(), nullptr, pages * 512, 3), nullptr);
    ASSERT_EQ(streamContainerWrite(streams), DE_OK);
    streamContainerFree(streams);
  }

  bool plugged_ = false;
  size_t base_ = 0;
  RamArea protected_{true, 63, 512, 16};
  RamArea normal_{false, 1000, 512, 256};
};

#endif
