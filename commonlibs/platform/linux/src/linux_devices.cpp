// The Linux system-device provider and the installable device-change source.
#include "platform/device_changes.h"

#include "data/list.h"
#include "data/utf8.h"
#include "device_changes.h"
#include "sysfs_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// size counts wide characters, not bytes. A failed conversion gives an empty text.
void toWide(wchar_t *out, size_t size, const std::string &text) {
  if (!utf8ToWchar(out, size, text.c_str())) out[0] = L'\0';
}

ListNode *listLinuxDevices(void *) {
  ListNode *list = nullptr;
  for (const platform_linux::SysVolume &v : platform_linux::scanVolumes(platform_linux::systemRoot())) {
    auto *info = static_cast<DeviceInfo *>(std::calloc(1, sizeof(DeviceInfo)));
    if (!info) break;
    info->vendorId = v.vid;
    info->productId = v.pid;
    // Vendor 0x1A2B and product 0x20 give "1A2B0020".
    std::swprintf(info->hardwareId, DEVICE_INFO_HARDWARE_ID_SIZE, L"%04X%04X", v.vid, v.pid);
    toWide(info->serial, DEVICE_INFO_SERIAL_SIZE, v.serial);
    toWide(info->path, DEVICE_INFO_PATH_SIZE, v.mountPath);
    if (!info->path[0]) std::wcscpy(info->path, L"?");
    toWide(info->uid, DEVICE_INFO_UID_SIZE, v.node);
    info->isPublic = v.cdrom;
    // An unchanged count is how a failed append shows. The record still belongs to this function
    // then and is freed, and the list built so far is returned.
    size_t before = listCount(list);
    list = listAppend(list, info);
    if (listCount(list) == before) {
      std::free(info);
      break;
    }
  }
  return list;
}

// Joins the ids, serial, node and mount path of each volume into one text that the broadcaster
// compares between polls. The separators keep neighbours apart: serial "AB" with node "C" differs
// from serial "A" with node "BC".
std::string fingerprint(const std::string &root) {
  std::string text;
  for (const platform_linux::SysVolume &v : platform_linux::scanVolumes(root)) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04X%04X", v.vid, v.pid);
    text += ids + v.serial + '\x1f' + v.node + '\x1f' + v.mountPath + '\x1e';
  }
  return text;
}

// The system's source: one broadcaster per subscription.
void *subscribeSystem(void *, Event *changed) {
  std::string root = platform_linux::systemRoot();
  // Kernel events describe the real system only; another root is polled.
  int ueventFd = -1;
  int mountFd = -1;
  if (root == "/") {
    ueventFd = platform_linux::openUeventSocket();
    mountFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  }
  try {
    // The broadcaster owns both descriptors from here. root is captured by copy because the
    // fingerprint also runs on the broadcaster's thread after this function has returned.
    auto *broadcaster = new platform_linux::ChangeBroadcaster(ueventFd, mountFd, [root] { return fingerprint(root); });
    broadcaster->subscribe([changed] { eventSignal(changed); });
    return broadcaster;
  } catch (...) {
    return nullptr;
  }
}

// Deleting joins the broadcaster's thread, so the event is not signalled by it afterwards.
void unsubscribeSystem(void *, void *subscription) {
  delete static_cast<platform_linux::ChangeBroadcaster *>(subscription);
}

const DeviceChangeSource kSystemSource = {subscribeSystem, unsubscribeSystem, nullptr};

std::mutex g_sourceLock;
DeviceChangeSource g_source = kSystemSource;

__attribute__((constructor)) void installLinuxProvider() {
  SystemDeviceProvider provider = linuxSystemDeviceProvider();
  deviceSetSystemDeviceProvider(&provider);
}

}  // namespace

// Keeps a copy of the source that made the handle, so unsubscribing reaches that source even after
// another one is installed.
struct DeviceChangeSubscription {
  DeviceChangeSource source;
  void *handle;
};

extern "C" {

SystemDeviceProvider linuxSystemDeviceProvider(void) { return {listLinuxDevices, nullptr}; }

DeviceChangeSource linuxDeviceChangeSource(void) { return kSystemSource; }

void deviceSetChangeSource(const DeviceChangeSource *source) {
  std::lock_guard lock(g_sourceLock);
  // A source lacking either function is treated like NULL, so g_source can be called without
  // further checks.
  g_source = source && source->subscribe && source->unsubscribe ? *source : kSystemSource;
}

DeviceChangeSubscription *deviceChangeSubscribe(Event *changed) {
  if (!changed) return nullptr;
  DeviceChangeSource source;
  {
    // The source is copied under the lock but called outside it, so its subscribe may be slow or
    // call deviceSetChangeSource itself without a deadlock.
    std::lock_guard lock(g_sourceLock);
    source = g_source;
  }
  void *handle = source.subscribe(source.context, changed);
  if (!handle) return nullptr;
  return new DeviceChangeSubscription{source, handle};
}

int linuxScsiGenericNode(const wchar_t *uid, char *path, size_t size) {
  if (!uid || !path || size == 0) return 0;
  // Leaves room for four UTF-8 bytes per wide character of a unique id.
  char name[DEVICE_INFO_UID_SIZE * 4];
  if (!wcharToUTF8(name, sizeof name, uid)) return 0;
  std::string node = platform_linux::scsiGenericName(platform_linux::systemRoot(), name);
  if (node.empty()) return 0;
  int n = std::snprintf(path, size, "/dev/%s", node.c_str());
  // snprintf returns the length it needed: "/dev/sg3" has 8 characters, so a size of 8 is too
  // small and 9 fits.
  return n > 0 && static_cast<size_t>(n) < size;
}

void deviceChangeUnsubscribe(DeviceChangeSubscription *subscription) {
  if (!subscription) return;
  subscription->source.unsubscribe(subscription->source.context, subscription->handle);
  delete subscription;
}

}  // extern "C"
