/*
 * Tests the listing of devices, the pairing of their volumes, the filters and comparators that
 * plug into the list functions, and the mutex that reserves a device for one process. FakeDevices
 * supplies the records, so no hardware is needed. The usual path is to add records, list them, and
 * check the nodes in the order of adding. The mutex test skips the list and forks a child to see
 * the view of another process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "commonlibs_test/fake_devices.h"
#include "platform/device.h"

using commonlibs_test::FakeDevices;
using commonlibs_test::makeDevice;

namespace {

// Keyed by path, because the test that uses it has several records with the same serial. The map
// outlives a test, so it is cleared before use.
std::map<std::wstring, int> freedSerials;
void countingFree(void *data) {
  // The path must be read before the record is freed.
  ++freedSerials[static_cast<DeviceInfo *>(data)->path];
  std::free(data);
}

std::vector<std::wstring> paths(ListNode *list) {
  std::vector<std::wstring> out;
  for (ListNode *node = list; node; node = node->next) out.push_back(static_cast<DeviceInfo *>(node->data)->path);
  return out;
}

// No FakeDevices exists here, so the built-in provider answers.
TEST(Devices, BuiltInProviderListsNothing) { EXPECT_EQ(deviceListSystemDevices(), nullptr); }

TEST(Devices, ComeFromTheInstalledProvider) {
  FakeDevices devices;
  devices.add(makeDevice(0x1111, 0x0001, L"S1", L"/media/pub", L"u1", true));
  devices.add(makeDevice(0x1111, 0x0001, L"S1", L"/media/prot", L"u2", false));
  ListNode *list = deviceListSystemDevices();
  ASSERT_EQ(listCount(list), 2u);
  auto *first = static_cast<DeviceInfo *>(list->data);
  EXPECT_EQ(first->vendorId, 0x1111u);
  EXPECT_EQ(first->productId, 0x0001u);
  // The expected text is vendor then product id, each as four hexadecimal digits: 0x1111 and
  // 0x0001 give 11110001.
  EXPECT_STREQ(first->hardwareId, L"11110001");
  EXPECT_STREQ(first->serial, L"S1");
  EXPECT_TRUE(first->isPublic);
  listRelease(list, std::free);
  // Both volumes carry S1, so removing that serial empties the list.
  devices.removeSerial(L"S1");
  EXPECT_EQ(deviceListSystemDevices(), nullptr);
}

TEST(Devices, TextsAreTerminatedWithinTheirFields) {
  FakeDevices devices;
  DeviceInfo info = makeDevice(1, 2, L"", L"", L"", false);
  // Fills the fields to the last character, leaving no terminator. The listed record must give up
  // one character for it, hence the expected size minus one.
  std::wmemset(info.serial, L'A', DEVICE_INFO_SERIAL_SIZE);
  std::wmemset(info.path, L'B', DEVICE_INFO_PATH_SIZE);
  devices.add(info);
  ListNode *list = deviceListSystemDevices();
  ASSERT_TRUE(list);
  auto *record = static_cast<DeviceInfo *>(list->data);
  EXPECT_EQ(std::wcslen(record->serial), DEVICE_INFO_SERIAL_SIZE - 1u);
  EXPECT_EQ(std::wcslen(record->path), DEVICE_INFO_PATH_SIZE - 1u);
  listRelease(list, std::free);
}

TEST(Devices, VolumesArePairedBySerial) {
  FakeDevices devices;
  // An unrelated public volume comes first, so a search that ignored the serial would return it
  // for S1.
  devices.add(makeDevice(0x1111, 1, L"S2", L"/media/other", L"u9", true));
  devices.add(makeDevice(0x1111, 1, L"S1", L"/media/prot", L"u2", false));
  devices.add(makeDevice(0x1111, 1, L"S1", L"/media/pub", L"u1", true));
  devices.add(makeDevice(0x1111, 1, L"", L"/media/noserial", L"u5", false));
  ListNode *list = deviceListSystemDevices();
  auto *prot = static_cast<DeviceInfo *>(listGet(list, 1));
  auto *pub = static_cast<DeviceInfo *>(listGet(list, 2));
  EXPECT_EQ(deviceInfoGetPublic(prot, list), pub);
  // A volume that already is of the wanted kind is its own answer.
  EXPECT_EQ(deviceInfoGetPublic(pub, list), pub);
  EXPECT_EQ(deviceInfoGetProtected(pub, list), prot);
  auto *other = static_cast<DeviceInfo *>(listGet(list, 0));
  EXPECT_EQ(deviceInfoGetPublic(other, list), other);
  EXPECT_EQ(deviceInfoGetProtected(other, list), nullptr);
  auto *noSerial = static_cast<DeviceInfo *>(listGet(list, 3));
  // The record is itself not public, yet without a serial it is paired with nothing, not even
  // itself.
  EXPECT_EQ(deviceInfoGetProtected(noSerial, list), nullptr);
  EXPECT_EQ(deviceInfoGetPublic(nullptr, list), nullptr);
  EXPECT_EQ(deviceInfoGetPublic(pub, nullptr), nullptr);
  listRelease(list, std::free);
}

TEST(Devices, AvailableFilterKeepsMountedVolumes) {
  FakeDevices devices;
  devices.add(makeDevice(1, 1, L"A", L"/media/x", L"u1", true));
  devices.add(makeDevice(1, 1, L"A", L"", L"u2", false));
  devices.add(makeDevice(1, 1, L"B", L"?", L"u3", false));
  devices.add(makeDevice(1, 1, L"B", L"?\\unmounted", L"u4", false));
  freedSerials.clear();
  // The filter consumes the list: rejected records go to countingFree, and only the returned list
  // remains to be released.
  ListNode *list = listFilterEx(deviceListSystemDevices(), DeviceInfo_isAvailableFilter, countingFree, nullptr);
  EXPECT_EQ(paths(list), std::vector<std::wstring>{L"/media/x"});
  // An empty path, a lone question mark and a path starting with one all count as not mounted, and
  // each record is freed exactly once.
  EXPECT_EQ(freedSerials, (std::map<std::wstring, int>{{L"", 1}, {L"?", 1}, {L"?\\unmounted", 1}}));
  listRelease(list, std::free);
}

TEST(Devices, SerialFilterAndComparators) {
  FakeDevices devices;
  devices.add(makeDevice(1, 1, L"A", L"/a1", L"u1", true));
  devices.add(makeDevice(1, 1, L"B", L"/b1", L"u2", true));
  devices.add(makeDevice(1, 1, L"A", L"/a2", L"u3", false));
  ListNode *all = deviceListSystemDevices();
  EXPECT_EQ(listFind(all, L"B", DeviceInfo_serialComparator), all->next);
  EXPECT_EQ(listFind(all, L"C", DeviceInfo_serialComparator), nullptr);
  // Everything but the uid differs from the third record, so a match proves that the uid alone
  // decides.
  DeviceInfo key = makeDevice(9, 9, L"other", L"", L"u3", false);
  EXPECT_EQ(listFind(all, &key, DeviceInfo_uidComparator), all->next->next);
  // Serial A is in the list, but an empty uid must not match on anything else.
  DeviceInfo noUid = makeDevice(9, 9, L"A", L"", L"", false);
  EXPECT_EQ(listFind(all, &noUid, DeviceInfo_uidComparator), nullptr);
  wchar_t serial[] = L"A";
  // After this call all must not be used, since the node for serial B is gone.
  ListNode *a = listFilterEx(all, DeviceInfo_serialFilter, std::free, serial);
  EXPECT_EQ(paths(a), (std::vector<std::wstring>{L"/a1", L"/a2"}));
  listRelease(a, std::free);
  EXPECT_EQ(DeviceInfo_serialFilter(nullptr, nullptr), 0);
  EXPECT_EQ(DeviceInfo_isAvailableFilter(nullptr, nullptr), 0);
}

// Asks a second process for the device's mutex; true when it got it.
bool otherProcessGets(const DeviceInfo &info) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    GlobalMutex *mutex = deviceGetMutex(&info);
    char answer = mutex ? 'y' : 'n';
    (void)!write(pipeEnds[1], &answer, 1);
    // Leaves without running the exit handlers and stream flushes that the child inherited from
    // the test program.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes read return at once; the
  // answer then stays '?' and counts as no.
  close(pipeEnds[1]);
  char answer = '?';
  (void)!read(pipeEnds[0], &answer, 1);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return answer == 'y';
}

TEST(Devices, MutexMakesOneProcessTheOnlyUser) {
  // The serial holds a non-ASCII letter, slashes and dots, which a mutex name built from it has to
  // cope with.
  DeviceInfo info = makeDevice(1, 1, L"SN-\u00e9/../x", L"/media/x", L"u1", true);
  GlobalMutex *first = deviceGetMutex(&info);
  ASSERT_TRUE(first);
  // The same process may take the mutex again. The device stays closed to others until both
  // handles are freed, as the checks after each gmutexFree show.
  GlobalMutex *second = deviceGetMutex(&info);
  EXPECT_TRUE(second);
  EXPECT_FALSE(otherProcessGets(info));
  gmutexFree(first);
  EXPECT_FALSE(otherProcessGets(info));
  gmutexFree(second);
  EXPECT_TRUE(otherProcessGets(info));
  DeviceInfo other = makeDevice(1, 1, L"another", L"/media/y", L"u2", true);
  GlobalMutex *third = deviceGetMutex(&info);
  // A different serial means a different mutex, even while the first is held.
  EXPECT_TRUE(otherProcessGets(other));
  gmutexFree(third);
  // Without a serial there is nothing to tell the device by, so no mutex is given.
  DeviceInfo anonymous = makeDevice(1, 1, L"", L"/media/z", L"", true);
  EXPECT_EQ(deviceGetMutex(&anonymous), nullptr);
  EXPECT_EQ(deviceGetMutex(nullptr), nullptr);
  gmutexFree(nullptr);
}

}  // namespace
