// A driver plug-in for the core's tests, scripted through testDriverControl().
#include "test_driver.h"

#include "core/device.h"

#include "ram_area.h"

#include "data/md5.h"
#include "data/utf8.h"

#include <chrono>
#include <cwchar>
#include <thread>

#include <cstdlib>
#include <cstring>

namespace {

// One record for the whole plug-in, shared by the test and the threads that call the driver.
// Single values are loaded and stored atomically, while the lists of recorded calls are changed
// under its mutex.
TestDriverControl g_control;
// The table handed out last, owned by the driver until finalize frees it; null when there is none.
std::atomic<DeviceVTable *> g_table{nullptr};

DeviceError initialize(DeviceSession *, uint32_t timeout) {
  g_control.initializeCalls++;
  g_control.initializeTimeout = timeout;
  return g_control.initializeResult.load();
}

// Declared ahead because newTable() stores it in a slot.
DeviceError finalize(DeviceSession *, uint32_t timeout);

DeviceError present(DeviceSession *) { return g_control.presentResult.load(); }

// The area offered when a test names none.
RamArea &defaultArea() {
  // Built on first use and kept for the life of the plug-in, so its contents carry over from one
  // session to the next.
  static RamArea area(false, 64, 512, 256);
  return area;
}

// A negative count means that the test named no areas, and one default area is offered. With -1
// the count is 1 and index 0 gives the default area; with 2 the count is 2 and the areas come from
// hiddenAreas.
uint32_t areaCount(DeviceSession *) {
  int count = g_control.hiddenAreaCount.load();
  return count < 0 ? 1 : static_cast<uint32_t>(count);
}

HiddenArea *areaGet(DeviceSession *, uint32_t index) {
  if (g_control.hiddenAreaCount.load() < 0) return index == 0 ? defaultArea().area() : nullptr;
  return index < 4 ? g_control.hiddenAreas[index] : nullptr;
}

// The hash is MD5 over the password as UTF-16 in little-endian order, without the terminator. "AB"
// is hashed as the bytes 41 00 42 00. hashCalls also counts calls refused for a short buffer.
DeviceError passwordHash(DeviceSession *, const wchar_t *password, uint8_t *hash, uint32_t *length) {
  g_control.hashCalls++;
  if (*length < MD5_DIGEST_SIZE) {
    *length = MD5_DIGEST_SIZE;
    // The needed size has been put in *length, so the caller can try again with a large enough
    // buffer.
    return DE_BUFFER_TOO_SMALL;
  }
  // Room for a surrogate pair for each character, plus the terminator.
  std::vector<uint16_t> units(2 * std::wcslen(password) + 1);
  size_t n = wcharToUTF16(units.data(), units.size(), password);
  if (!n) return DE_INVALID_ARGUMENT;
  std::vector<uint8_t> bytes;
  // n counts the terminator, so the loop stops one unit before it. An empty password gives n = 1
  // and hashes no bytes.
  for (size_t i = 0; i + 1 < n; ++i) {
    bytes.push_back(static_cast<uint8_t>(units[i]));
    bytes.push_back(static_cast<uint8_t>(units[i] >> 8));
  }
  MD5Context md5;
  md5Init(&md5);
  md5Update(&md5, bytes.data(), bytes.size());
  md5Final(hash, &md5);
  *length = MD5_DIGEST_SIZE;
  return DE_OK;
}

DeviceError changePassword(DeviceSession *, const uint8_t *oldHash, uint32_t oldLength, const uint8_t *newHash,
                           uint32_t newLength) {
  std::lock_guard lock(g_control.mutex);
  // Each call adds two entries, the old hash and then the new one, so change i is found at 2i and
  // 2i + 1. A null old hash is kept as an empty entry.
  g_control.changes.emplace_back(oldHash, oldHash + (oldHash ? oldLength : 0));
  g_control.changes.emplace_back(newHash, newHash + newLength);
  return g_control.changeResult.load();
}

DeviceError login(DeviceSession *, const uint8_t *hash, uint32_t length) {
  {
    // The lock covers only the list; the result and the attempt counter are atomics.
    std::lock_guard lock(g_control.mutex);
    g_control.logins.emplace_back(hash, hash + length);
  }
  DeviceError rc = g_control.loginResult.load();
  // Only a wrong password raises the counter. Other errors and a successful login leave it as it
  // is.
  if (rc == DE_INVALID_PASSWORD) g_control.attemptsCurrent++;
  return rc;
}

DeviceError afterLogin(DeviceSession *, const uint8_t *, uint32_t) { return g_control.afterLoginResult.load(); }
uint32_t attemptsCurrent(DeviceSession *) { return g_control.attemptsCurrent.load(); }
uint32_t attemptsMax(DeviceSession *) { return g_control.attemptsMax.load(); }
DeviceError initialized(DeviceSession *) { return g_control.initializedResult.load(); }

int hasCapability(DeviceSession *, DeviceCapability capability) {
  // One bit for each capability: with the value 5, capabilities 0 and 2 are reported and 1 is not.
  return (g_control.capabilities.load() >> capability) & 1;
}
const wchar_t *productName(DeviceSession *) { return L"Test product"; }
DeviceError disable(DeviceSession *) {
  g_control.disableCalls++;
  return g_control.disableResult.load();
}

uint32_t publicBlockSize(DeviceSession *) { return g_control.publicBlockSize.load(); }
// True while finalize is running, so that calls to the public area in that time can be counted.
std::atomic<bool> g_finalizing{false};
void countPublicCall() {
  if (g_finalizing.load()) g_control.publicWhileFinalizing++;
}

uint32_t publicBlockCount(DeviceSession *) {
  countPublicCall();
  return g_control.publicBlockCount.load();
}
DeviceError publicOpen(DeviceSession *, const uint8_t *key, uint32_t length) {
  std::lock_guard lock(g_control.mutex);
  g_control.publicOpens.emplace_back(key, key + (key ? length : 0));
  // The length is kept apart from the key bytes, since a null key is stored as empty whatever
  // length came with it.
  g_control.publicOpenLengths.push_back(length);
  return g_control.publicResult.load();
}
DeviceError publicClose(DeviceSession *) {
  g_control.publicCloses++;
  DeviceError own = g_control.publicCloseResult.load();
  // -1 stands for no result of its own, in which case the result shared by the public-area calls
  // applies. publicWrite follows the same rule.
  return own != -1 ? own : g_control.publicResult.load();
}
DeviceError publicWrite(DeviceSession *, uint32_t first, const void *data, uint32_t count) {
  countPublicCall();
  std::lock_guard lock(g_control.mutex);
  auto *bytes = static_cast<const uint8_t *>(data);
  // Copies the data, so the test can read it after the caller's buffer has gone. Two blocks of 512
  // give 1024 bytes.
  g_control.publicWrites.push_back(
      {first, count, std::vector<uint8_t>(bytes, bytes + static_cast<size_t>(count) * g_control.publicBlockSize)});
  DeviceError own = g_control.publicWriteResult.load();
  return own != -1 ? own : g_control.publicResult.load();
}

DeviceError beforeReset(DeviceSession *) {
  g_control.beforeResetCalls++;
  return g_control.beforeResetResult.load();
}
DeviceError reset(DeviceSession *) {
  g_control.resetCalls++;
  return g_control.resetResult.load();
}
DeviceError afterReset(DeviceSession *) {
  g_control.afterResetCalls++;
  return g_control.afterResetResult.load();
}

DeviceError logout(DeviceSession *) {
  g_control.logoutCalls++;
  return DE_OK;
}

// The table is zeroed, so a slot not set here is null. Load is the only caller, and builds with
// TEST_DRIVER_NO_LOAD leave it out, hence maybe_unused.
[[maybe_unused]] DeviceVTable *newTable() {
  auto *table = static_cast<DeviceVTable *>(std::calloc(1, sizeof(DeviceVTable)));
  table->DeviceInitialize = initialize;
  table->DeviceFinalize = finalize;
  table->DevicePresent = present;
  table->ProtectedAreaLogout = logout;
  table->ProtectedAreaPasswordHash = passwordHash;
  table->ProtectedAreaChangePassword = changePassword;
  table->ProtectedAreaLogin = login;
  table->ProtectedAreaAfterLogin = afterLogin;
  table->ProtectedAreaInvalidAttemptsCurrent = attemptsCurrent;
  table->ProtectedAreaInvalidAttemptsMax = attemptsMax;
  table->ProtectedAreaInitialized = initialized;
  table->DeviceHasCapability = hasCapability;
  table->DeviceProductName = productName;
  table->ProtectedAreaDisable = disable;
  table->PublicAreaBlockSize = publicBlockSize;
  table->PublicAreaBlockCount = publicBlockCount;
  table->PublicAreaOpen = publicOpen;
  table->PublicAreaClose = publicClose;
  table->PublicAreaWrite = publicWrite;
  table->ProtectedAreaBeforeReset = beforeReset;
  table->ProtectedAreaReset = reset;
  table->ProtectedAreaAfterReset = afterReset;
  table->HiddenAreaCount = areaCount;
  table->HiddenAreaGet = areaGet;
  // Keeps at most one table alive: a table that was never finalised is freed here, and pointers to
  // it become invalid.
  std::free(g_table.exchange(table));
  return table;
}

DeviceError finalize(DeviceSession *session, uint32_t timeout) {
  g_control.finalizeCalls++;
  // A driver finds the record it is to release through the session.
  if (deviceVTableGet(session) != g_table.load()) g_control.finalizeForeign++;
  g_control.finalizeTimeout = timeout;
  g_finalizing = true;
  // Holds the finalise open for up to finalizeHoldMs rounds of one millisecond, giving another
  // thread time to call the public area, and stops early once such a call is counted. With 0 there
  // is no wait.
  for (int ms = 0; ms < g_control.finalizeHoldMs.load() && g_control.publicWhileFinalizing.load() == 0; ++ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_finalizing = false;
  // The exchange leaves null behind, so a second finalise frees nothing.
  std::free(g_table.exchange(nullptr));
  return DE_OK;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const wchar_t *GenericName = TEST_DRIVER_NAME;

#ifdef TEST_DRIVER_PREVENT_UNLOAD
__attribute__((visibility("default"))) int PreventUnload = 1;
#endif

// Gives the test the record inside the loaded plug-in, the one these functions read and write.
__attribute__((visibility("default"))) TestDriverControl *testDriverControl(void) { return &g_control; }

__attribute__((visibility("default"))) void Prepare(ListNode **devices) {
  g_control.prepareCalls++;
  g_control.lastPrepareHead = devices;
  // Zero appends nothing. Otherwise a zeroed entry with this vendor goes to the end of the
  // caller's list, and the head is written back because an empty list gets a new one.
  if (uint32_t vid = g_control.prepareAppendVid.load()) {
    auto *extra = static_cast<DeviceInfo *>(std::calloc(1, sizeof(DeviceInfo)));
    extra->vendorId = vid;
    extra->productId = 0x00AA;
    *devices = listAppend(*devices, extra);
  }
}

__attribute__((visibility("default"))) int Manages(const DeviceInfo *device, JSONValue *) {
  return device->vendorId == g_control.manageVid.load();
}

#ifndef TEST_DRIVER_NO_LOAD
__attribute__((visibility("default"))) DeviceVTable *Load(DeviceSession *, JSONValue *, Event *cancelEvent) {
  // The number passed to onLoad starts at 1, and the hook runs before the answer is chosen, so it
  // can still change loadMode or loadNulls for this call.
  int calls = ++g_control.loadCalls;
  if (g_control.onLoad) g_control.onLoad(calls);
  switch (g_control.loadMode.load()) {
    case kLoadCancelAware:
      // Raised before the wait, which has no time limit, so a test knows when it may cancel.
      g_control.loadEntered++;
      eventWait(cancelEvent, -1);
      // A marker, not a table: g_table is untouched and there is nothing to finalise.
      return DEVICE_VTABLE_CANCELLED;
    case kLoadIgnoreCancel:
      // Runs until cancelled, then hands out a table all the same.
      g_control.loadEntered++;
      eventWait(cancelEvent, -1);
      return newTable();
    default:
      if (g_control.loadNulls.load() > 0) {
        // Uses up one scripted failure: with loadNulls at 3, calls one to three return null and
        // the fourth returns a table.
        g_control.loadNulls--;
        return nullptr;
      }
      return newTable();
  }
}
#endif

}  // extern "C"
