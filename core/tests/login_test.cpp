// Log in, log out and password change through a session of the test driver (its hash: MD5 of the
// UTF-16LE password; serial "SN0001").
#include "cookie_session_fixture.h"

#include <openssl/evp.h>

namespace {

// The key spec of serial "SN0001" and a hash, by OpenSSL directly.
Bytes keySpecFor(const Bytes &hash) {
  // The input is the MD5 of the serial followed by the hash: 32 bytes for a 16-byte hash, 16 bytes
  // for an empty one.
  Bytes input(16);
  unsigned int n = 0;
  EVP_Digest("SN0001", 6, input.data(), &n, EVP_md5(), nullptr);
  input.insert(input.end(), hash.begin(), hash.end());
  // The first 16 bytes are the AES-128 key and the last 16 the initialisation vector, derived
  // without a salt in 4 iterations.
  Bytes spec(32);
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), nullptr, input.data(), static_cast<int>(input.size()), 4, spec.data(),
                 spec.data() + 16);
  return spec;
}

// The result is as long as a, so b must not be shorter.
Bytes xorOf(const Bytes &a, const Bytes &b) {
  Bytes out(a);
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= b[i];
  return out;
}

class LoginTest : public CookieSessionTest {
 protected:
  void SetUp() override {
    CookieSessionTest::SetUp();
    {
      std::lock_guard lock(control_->mutex);
      // Tests index these records from the front and from the back, so entries of an earlier test
      // must not remain.
      control_->logins.clear();
      control_->changes.clear();
    }
    control_->loginResult = DE_OK;
    control_->afterLoginResult = DE_OK;
    control_->changeResult = DE_OK;
    control_->attemptsCurrent = 0;
    control_->attemptsMax = 10;
    protected_.failReads(DE_OK);
    // The type behind the data pointer depends on the event. The contents are copied under the
    // mutex during the callback, so the tests do not rely on how long the pointer stays valid.
    events_.onEventData = [this](DeviceEvent event, void *data) {
      std::lock_guard lock(dataMutex_);
      if (event == DEV_UNLOCKED) unlocked_ = *static_cast<UnlockedEventData *>(data);
      if (event == DEV_PASSWORD_CHANGED) changed_ = *static_cast<PasswordChangedEventData *>(data);
      if (event == DEV_LOCKED) lockedFlags_ = *static_cast<uint32_t *>(data);
    };
  }
  // The salt must fit the session's fixed array; its size is stored with it, and both change under
  // the session lock.
  void setSalt(const Bytes &salt) {
    LockedSession lock(session_);
    session_->saltHashSize = static_cast<uint32_t>(salt.size());
    std::memcpy(session_->saltHash, salt.data(), salt.size());
  }
  // Empty means either that no login reached the driver or that the last one carried an empty
  // hash.
  Bytes lastLogin() {
    std::lock_guard lock(control_->mutex);
    return control_->logins.empty() ? Bytes() : control_->logins.back();
  }
  std::vector<Bytes> changes() {
    std::lock_guard lock(control_->mutex);
    return control_->changes;
  }
  // Logs in, stores the protected cookie S/p = "secret" on the device and logs out again.
  void storeProtectedCookie() {
    // The flush comes before the logout because logging out empties the session's protected
    // container; only the copy on the device survives. A failed ASSERT leaves just this helper,
    // not the calling test.
    ASSERT_EQ(deviceLogin(session_, L"pw", 0), DE_OK);
    ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"secret", 1), DE_OK);
    ASSERT_EQ(deviceCookiesFlush(session_), DE_OK);
    ASSERT_EQ(deviceLogout(session_, 0), DE_OK);
  }
  bool keysWiped() { return allZero(session_->keySpec) && allZero(session_->saltedKeySpec); }

  std::mutex dataMutex_;
  UnlockedEventData unlocked_{};
  PasswordChangedEventData changed_{};
  uint32_t lockedFlags_ = 0;
};

TEST_F(LoginTest, UnsaltedFlagPassesTheHashAsGiven) {
  ready();
  // A salt is set on purpose, to show that the flag bypasses it.
  Bytes h = md5Utf16(u"pw"), salt(16, 0x5A);
  setSalt(salt);
  ASSERT_EQ(deviceLoginHash(session_, h.data(), 16, DEVICE_LOGIN_UNSALTED), DE_OK);
  EXPECT_EQ(lastLogin(), h);
  EXPECT_EQ(status(), DS_OPEN);
  // Two events precede readiness, so index 2 is the first one caused by the test.
  ASSERT_TRUE(events_.waitFor(3));
  EXPECT_EQ(events_.events()[2], DEV_UNLOCKED);
  {
    std::lock_guard lock(dataMutex_);
    EXPECT_EQ(unlocked_.hashLength, 16u);
    EXPECT_EQ(Bytes(unlocked_.hash, unlocked_.hash + 16), h);
    EXPECT_EQ(unlocked_.flags, DEVICE_LOGIN_UNSALTED);
  }
  EXPECT_EQ(Bytes(session_->keySpec, session_->keySpec + 32), keySpecFor(h));
  // Both key specs agree, since no salt was mixed into the hash.
  EXPECT_EQ(Bytes(session_->saltedKeySpec, session_->saltedKeySpec + 32), keySpecFor(h));

  // The 7 has no effect on the logout itself here; it must come back unchanged as the data of
  // DEV_LOCKED.
  ASSERT_EQ(deviceLogout(session_, 7), DE_OK);
  ASSERT_TRUE(events_.waitFor(4));
  EXPECT_EQ(events_.events()[3], DEV_LOCKED);
  EXPECT_EQ(lockedFlags_, 7u);
  EXPECT_TRUE(keysWiped());

  ASSERT_EQ(deviceLogin(session_, L"pw", 0), DE_OK);
  // Without the flag the driver receives the hash XORed with the salt, and the salted key spec
  // follows from that value.
  EXPECT_EQ(lastLogin(), xorOf(h, salt));
  EXPECT_EQ(Bytes(session_->saltedKeySpec, session_->saltedKeySpec + 32), keySpecFor(xorOf(h, salt)));
}

TEST_F(LoginTest, WrongPasswordAtTheLastAttemptDisables) {
  ready();
  control_->loginResult = DE_INVALID_PASSWORD;
  control_->attemptsMax = 3;
  // Each refused login uses up one attempt: 2 of 3 leaves the device locked, 3 of 3 disables it.
  control_->attemptsCurrent = 1;
  EXPECT_EQ(deviceLogin(session_, L"bad", 0), DE_INVALID_PASSWORD);
  EXPECT_EQ(status(), DS_LOCKED);
  EXPECT_EQ(deviceLogin(session_, L"bad", 0), DE_INVALID_PASSWORD);
  EXPECT_EQ(status(), DS_DISABLED);
}

TEST_F(LoginTest, NoLockOutWithoutAMaximum) {
  // With a maximum of 0 the used attempts are not compared with it, or the first wrong password
  // would already disable the device.
  control_->attemptsMax = 0;
  ready();
  control_->loginResult = DE_INVALID_PASSWORD;
  EXPECT_EQ(deviceLogin(session_, L"bad", 0), DE_INVALID_PASSWORD);
  EXPECT_EQ(status(), DS_LOCKED);
}

TEST_F(LoginTest, LogoutOfALockedDeviceDoesNothing) {
  ready();
  int logouts = control_->logoutCalls.load();
  EXPECT_EQ(deviceLogout(session_, 0), DE_OK);
  EXPECT_EQ(control_->logoutCalls.load(), logouts);
  // Still just the two events from getting ready: a logout without effect announces nothing.
  EXPECT_EQ(events_.events().size(), 2u);
}

TEST_F(LoginTest, LongHashesAreRefused) {
  ready();
  // A 33-byte hash must be refused before the driver sees it, for login and for password change
  // alike.
  Bytes h(33, 1);
  EXPECT_EQ(deviceLoginHash(session_, h.data(), 33, 0), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceChangePassword(session_, h.data(), 33, L"new", L"", 0), DE_INVALID_ARGUMENT);
  EXPECT_TRUE(lastLogin().empty());
  EXPECT_TRUE(changes().empty());
}

TEST_F(LoginTest, FailedAfterLoginLeavesNothingUnlocked) {
  ready();
  // Puts a protected cookie on the device, so there is something that a failed login could leave
  // readable.
  storeProtectedCookie();
  control_->afterLoginResult = DE_ERROR;
  int logouts = control_->logoutCalls.load();
  EXPECT_EQ(deviceLogin(session_, L"pw", 0), DE_ERROR);
  EXPECT_TRUE(log_.has("AfterLogin failed: DE_ERROR"));
  // The driver has already accepted the password when its follow-up step fails, so the login is
  // rolled back with a driver logout, wiped keys and an emptied protected container.
  EXPECT_EQ(control_->logoutCalls.load(), logouts + 1);
  EXPECT_EQ(status(), DS_LOCKED);
  EXPECT_TRUE(keysWiped());
  EXPECT_TRUE(contents(containerAt(session_, 0)).empty());
}

TEST_F(LoginTest, LoginReadsTheProtectedCookies) {
  ready();
  storeProtectedCookie();
  // Container 0 holds the protected cookies. It is empty while locked, so the value read after the
  // login must have come from the device.
  EXPECT_TRUE(contents(containerAt(session_, 0)).empty());
  readText(L"S", L"p", 1, DE_NOT_FOUND);
  ASSERT_EQ(deviceLogin(session_, L"pw", 0), DE_OK);
  EXPECT_EQ(readText(L"S", L"p", 1), L"secret");
}

TEST_F(LoginTest, FirstChangeCreatesTheSaltFromTheSerial) {
  ready();
  control_->changeResult = DE_ERROR;
  EXPECT_EQ(deviceChangePassword(session_, nullptr, 0, L"new", L"my hint", 0), DE_ERROR);
  // A change the driver refuses must not leave a salt cookie behind, or later hashes would include
  // a salt the password was never set with.
  readText(L"Quelm", L"salt", 0, DE_NOT_FOUND);
  EXPECT_EQ(status(), DS_LOCKED);

  control_->changeResult = DE_OK;
  ASSERT_EQ(deviceChangePassword(session_, nullptr, 0, L"new", L"my hint", 0), DE_OK);
  EXPECT_EQ(readText(L"Quelm", L"salt", 0), L"SN0001");
  // The salt text is appended to the password before hashing, so "new" becomes "newSN0001".
  Bytes newHash = md5Utf16(u"newSN0001");
  EXPECT_EQ(changes().back(), newHash);
  // Old and new hashes are recorded in pairs. Counting from the end works whether or not the
  // refused change was recorded too.
  EXPECT_TRUE(changes()[changes().size() - 2].empty());
  // Changing the password does not open the device.
  EXPECT_EQ(status(), DS_LOCKED);
  EXPECT_EQ(readText(L"Quelm", L"status", 0), L"OK");
  EXPECT_EQ(readText(L"Quelm", L"hint", 0), L"my hint");
  ASSERT_TRUE(events_.waitFor(3));
  EXPECT_EQ(events_.events()[2], DEV_PASSWORD_CHANGED);
  std::lock_guard lock(dataMutex_);
  EXPECT_EQ(changed_.oldHashLength, 0u);
  EXPECT_EQ(changed_.newHashLength, 16u);
  EXPECT_EQ(Bytes(changed_.newHash, changed_.newHash + 16), newHash);
}

TEST_F(LoginTest, ChangeReencryptsProtectedCookies) {
  // Without an old hash the old key spec comes from the serial alone.
  ready();
  setStatus(DS_OPEN);
  Bytes serialOnly = keySpecFor({});
  {
    LockedSession lock(session_);
    std::memcpy(session_->keySpec, serialOnly.data(), 32);
    std::memcpy(session_->saltedKeySpec, serialOnly.data(), 32);
  }
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"secret", 1), DE_OK);
  ASSERT_EQ(deviceChangePassword(session_, nullptr, 0, L"new", L"", 0), DE_OK);
  Bytes newSpec = keySpecFor(md5Utf16(u"newSN0001"));
  // A fresh container read from the area checks what is stored on the device rather than the
  // session's own copy.
  CookieContainer *onDevice = cookieContainerCreateFromArea(protected_.area());
  ASSERT_EQ(cookieContainerRead(onDevice, session_), DE_OK);
  Cookie *c = cookieContainerFindCookie(onDevice, L"S", L"p", CAT_PRO);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(storedValue(c), aes(newSpec.data(), bytesOf("secret")));
  cookieContainerFree(onDevice);
}

TEST_F(LoginTest, ChangeReencryptsCookiesUnderTheSaltedOldKey) {
  ready();
  Bytes oldHash = md5Utf16(u"oldSN0001"), salt(16, 0x3C);
  // The salt cookie already exists, so the change uses it instead of creating one.
  ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", L"salt", L"SN0001", 0), DE_OK);
  setSalt(salt);
  setStatus(DS_OPEN);
  // The cookie is encrypted under the salted old hash, while the caller passes the plain one; the
  // change must apply the salt itself to find the right key.
  Bytes saltedOld = keySpecFor(xorOf(oldHash, salt));
  {
    LockedSession lock(session_);
    std::memcpy(session_->keySpec, saltedOld.data(), 32);
  }
  ASSERT_EQ(deviceCookieWrite(session_, L"S", L"p", L"secret", 1), DE_OK);
  ASSERT_EQ(deviceChangePassword(session_, oldHash.data(), 16, L"new", L"h", 0), DE_OK);
  // The driver gets both hashes salted, the old one first.
  EXPECT_EQ(changes()[0], xorOf(oldHash, salt));
  Bytes newSalted = xorOf(md5Utf16(u"newSN0001"), salt);
  EXPECT_EQ(changes()[1], newSalted);
  CookieContainer *onDevice = cookieContainerCreateFromArea(protected_.area());
  ASSERT_EQ(cookieContainerRead(onDevice, session_), DE_OK);
  Cookie *c = cookieContainerFindCookie(onDevice, L"S", L"p", CAT_PRO);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(storedValue(c), aes(keySpecFor(newSalted).data(), bytesOf("secret")));
  cookieContainerFree(onDevice);
  std::lock_guard lock(dataMutex_);
  EXPECT_EQ(changed_.oldHashLength, 16u);
  // The event is not symmetrical: it carries the old hash as the caller gave it, but the new one
  // with the salt mixed in.
  EXPECT_EQ(Bytes(changed_.oldHash, changed_.oldHash + 16), oldHash);
  EXPECT_EQ(changed_.newHashLength, 16u);
  EXPECT_EQ(Bytes(changed_.newHash, changed_.newHash + 16), newSalted);
}

TEST_F(LoginTest, Hint) {
  ready();
  wchar_t buffer[16];
  uint32_t length = 16;
  std::wmemset(buffer, L'#', 16);
  EXPECT_EQ(deviceGetHint(session_, buffer, &length), DE_NOT_FOUND);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(buffer[0], L'#');
  ASSERT_EQ(deviceChangePassword(session_, nullptr, 0, L"new", L"hint", 0), DE_OK);
  // "hint" needs 5 characters with its terminator, so 4 fails and returns 5 for the retry.
  length = 4;
  EXPECT_EQ(deviceGetHint(session_, buffer, &length), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(deviceGetHint(session_, buffer, &length), DE_OK);
  EXPECT_STREQ(buffer, L"hint");
  // An empty hint is stored as a value: it reads back with length 1, unlike a hint that was never
  // set, which gives DE_NOT_FOUND.
  ASSERT_EQ(deviceChangePassword(session_, nullptr, 0, L"new", L"", 0), DE_OK);
  length = 16;
  EXPECT_EQ(deviceGetHint(session_, buffer, &length), DE_OK);
  EXPECT_STREQ(buffer, L"");
  EXPECT_EQ(length, 1u);
}

TEST_F(LoginTest, HintThatCannotBeStoredDoesNotUndoTheChange) {
  // A normal area of 10 pages: a cookie stream of 8 pages, 4064 bytes.
  RamArea small(false, 10, 512, 256);
  // The area is put in place before the session starts, so that the session works on the small
  // one.
  control_->hiddenAreas[1] = small.area();
  ready();
  ASSERT_EQ(deviceCookieWrite(session_, L"Quelm", L"salt", L"SN0001", 0), DE_OK);
  // This comes to 3947, so the filler is 3934 bytes and little is left for the 100-character hint.
  uint32_t room = 4064 - 13 - 23 - 21 - 60;  // salt and status records fit, a long hint does not
  Bytes filler(room - 13, 0);
  ASSERT_EQ(deviceCookieWriteBinary(session_, L"S", L"b", filler.data(), room - 13, 0), DE_OK);
  // By the time the hint fails to fit, the driver has taken the new password, so the change still
  // reports success and only logs the failure.
  EXPECT_EQ(deviceChangePassword(session_, nullptr, 0, L"new", std::wstring(100, L'h').c_str(), 0), DE_OK);
  EXPECT_TRUE(log_.has("Failed to store the password hint: DE_BUFFER_TOO_SMALL"));
  ASSERT_TRUE(events_.waitFor(3));
  EXPECT_EQ(events_.events()[2], DEV_PASSWORD_CHANGED);
  EXPECT_EQ(readText(L"Quelm", L"status", 0), L"OK");
  // The session must stop using the area before the local object goes out of scope, which happens
  // ahead of TearDown.
  stop();
}

}  // namespace
