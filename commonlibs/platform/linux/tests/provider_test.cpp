/*
 * Tests the device listing, the device mutex and the change subscription through their public
 * functions, against a fake sysfs tree, a separate lock folder and a second process. Environment
 * variables steer the code under test, so they are set before the first call that reads them. The
 * mutex tests need the helper process because requests within one process share a lock and only
 * another process is refused.
 */
#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "fake_sysfs.h"
#include "mutex_holder_client.h"
#include "platform/device_changes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Unsets the variable at the end of the scope; an earlier value is not put back. Only the name's
// pointer is kept, so the name must outlive the object, as a literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char *name_;
};

std::vector<DeviceInfo> listed() {
  std::vector<DeviceInfo> out;
  ListNode *list = deviceListSystemDevices();
  // Copied by value, so the records outlive the list released below.
  for (ListNode *n = list; n; n = n->next) out.push_back(*static_cast<DeviceInfo *>(n->data));
  listRelease(list, free);
  return out;
}

TEST(LinuxProvider, IsTheSystemProviderAndReadsTheTree) {
  FakeSysfs fs;
  fs.addTwoUnitDevice("/media/user/STORE");
  ScopedEnv root("TAMRIK_SYSFS_ROOT", fs.root());

  std::vector<DeviceInfo> devices = listed();
  ASSERT_EQ(devices.size(), 2u);
  // The public flag tells the two volumes apart, so the test does not depend on their order.
  const DeviceInfo &cd = devices[0].isPublic ? devices[0] : devices[1];
  const DeviceInfo &store = devices[0].isPublic ? devices[1] : devices[0];
  EXPECT_TRUE(cd.isPublic);
  EXPECT_FALSE(store.isPublic);
  for (const DeviceInfo *d : {&cd, &store}) {
    EXPECT_EQ(d->vendorId, 0x1A2Bu);
    EXPECT_EQ(d->productId, 0x0020u);
    // Vendor and product as four hex digits each: 0x1A2B and 0x0020.
    EXPECT_STREQ(d->hardwareId, L"1A2B0020");
    EXPECT_STREQ(d->serial, L"SER1");
  }
  EXPECT_STREQ(cd.path, L"?");
  EXPECT_STREQ(cd.uid, L"sr1");
  EXPECT_STREQ(store.path, L"/media/user/STORE");
  EXPECT_STREQ(store.uid, L"sdb1");

  // The two volumes pair into one device.
  ListNode *list = deviceListSystemDevices();
  // store is a copy from the earlier listing; pairing compares serial texts, so it need not be in
  // this list.
  DeviceInfo *pub = deviceInfoGetPublic(&store, list);
  ASSERT_NE(pub, nullptr);
  EXPECT_STREQ(pub->uid, L"sr1");
  listRelease(list, free);
}

class DeviceMutex : public ::testing::Test {
 protected:
  // The order of these members matters: the path comes from the folder and the variable from the
  // path.
  commonlibs_test::TempFolder lockFolder_{"device-lock"};
  std::string folder_ = lockFolder_.path();
  ScopedEnv env_{"TAM_DEVICE_LOCK_DIR", folder_};

  static DeviceInfo device(const wchar_t *serial) {
    DeviceInfo info{};
    std::wcscpy(info.serial, serial);
    return info;
  }
};

TEST_F(DeviceMutex, SecondProcessIsRefusedWhileHeld) {
  DeviceInfo info = device(L"SER1");
  GlobalMutex *first = deviceGetMutex(&info);
  ASSERT_NE(first, nullptr);
  // The same process shares the lock it already holds, and its count goes from 1 to 2.
  GlobalMutex *again = deviceGetMutex(&info);
  EXPECT_NE(again, nullptr);
  // Each MutexHolder here is a temporary whose child has exited by the next line, so a "held"
  // answer leaves no lock behind.
  EXPECT_EQ(MutexHolder(MUTEX_HOLDER, "SER1").answer(), "taken\n");
  EXPECT_EQ(MutexHolder(MUTEX_HOLDER, "OTHER").answer(), "held\n");
  gmutexFree(first);
  // One of two holders is gone, so the count is 1 and the lock stays; the next gmutexFree brings
  // it to 0.
  EXPECT_EQ(MutexHolder(MUTEX_HOLDER, "SER1").answer(), "taken\n");
  gmutexFree(again);
  EXPECT_EQ(MutexHolder(MUTEX_HOLDER, "SER1").answer(), "held\n");
}

TEST_F(DeviceMutex, HeldByAnotherProcess) {
  MutexHolder other(MUTEX_HOLDER, "SER2");
  ASSERT_EQ(other.answer(), "held\n");
  DeviceInfo info = device(L"SER2");
  EXPECT_EQ(deviceGetMutex(&info), nullptr);
  // finish waits for the child to exit, so its lock is gone before the next attempt.
  other.finish();
  GlobalMutex *mine = deviceGetMutex(&info);
  EXPECT_NE(mine, nullptr);
  gmutexFree(mine);
}

TEST(DeviceChanges, SystemSourcePollsAnotherRoot) {
  FakeSysfs fs;
  ScopedEnv root("TAMRIK_SYSFS_ROOT", fs.root());
  Event *changed = eventCreate(0);
  DeviceChangeSubscription *subscription = deviceChangeSubscribe(changed);
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(eventWait(changed, 0), 0);
  fs.addUsbDevice("1-1", 0x1a2b, 0x0020, "SER1");
  fs.addUnit("1-1", 1, "sdb", 0, "8:16");
  // The tree changes in several steps, so only the arrival of a signal is checked, not the number
  // of signals.
  EXPECT_NE(eventWait(changed, 30000), 0);
  deviceChangeUnsubscribe(subscription);
  eventFree(changed);
}

// A change source that counts calls instead of watching anything; with fail set, its null result
// plays a source that cannot start.
struct CountingSource {
  int subscribed = 0;
  int unsubscribed = 0;
  bool fail = false;
  static void *subscribe(void *context, Event *) {
    auto *self = static_cast<CountingSource *>(context);
    if (self->fail) return nullptr;
    ++self->subscribed;
    return self;
  }
  static void unsubscribe(void *context, void *) { ++static_cast<CountingSource *>(context)->unsubscribed; }
};

TEST(DeviceChanges, InstalledSourceIsUsedUntilRestored) {
  CountingSource counting;
  DeviceChangeSource source{&CountingSource::subscribe, &CountingSource::unsubscribe, &counting};
  deviceSetChangeSource(&source);
  Event *changed = eventCreate(0);
  DeviceChangeSubscription *subscription = deviceChangeSubscribe(changed);
  ASSERT_NE(subscription, nullptr);
  // The source is swapped while the subscription is live. Unsubscribing must still reach the
  // source that accepted it, which the count of 1 below proves.
  deviceSetChangeSource(nullptr);
  deviceChangeUnsubscribe(subscription);
  EXPECT_EQ(counting.subscribed, 1);
  EXPECT_EQ(counting.unsubscribed, 1);
  counting.fail = true;
  deviceSetChangeSource(&source);
  EXPECT_EQ(deviceChangeSubscribe(changed), nullptr);
  EXPECT_EQ(deviceChangeSubscribe(nullptr), nullptr);
  deviceSetChangeSource(nullptr);
  eventFree(changed);
}

}  // namespace
