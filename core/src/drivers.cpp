// Loading and unloading of driver plug-ins, choosing a driver and listing managed devices.
#include "session.h"

#include "data/utf8.h"
#include "platform/library.h"
#include "platform/path.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_loadCount = 0;
ListNode *g_drivers = nullptr;

std::wstring widen(const char *text) {
  std::wstring buffer(std::strlen(text) + 1, L'\0');
  if (!utf8ToWchar(buffer.data(), buffer.size(), text)) return {};
  return buffer.c_str();
}

// The folder of the object that holds the core, absolute and ending in '/', or empty when it cannot
// be found. The loader may name that object relative to the working folder of the start (a program
// started as "./name", a library found through a relative search path), so it is resolved while the
// library loads; the main program is named as it was started, so its real path is the kernel's.
std::string coreObjectFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&deviceVTableDriversLoad), &info) || !info.dli_fname || !*info.dli_fname)
    return {};
  const char *name = std::strcmp(info.dli_fname, program_invocation_name) == 0 ? "/proc/self/exe" : info.dli_fname;
  char resolved[PATH_MAX];
  if (!realpath(name, resolved)) return {};
  std::string folder = resolved;
  folder.erase(folder.find_last_of('/') + 1);
  return folder;
}

const std::string g_coreFolderAtLoad = coreObjectFolder();

// The folder "drivers" beside the core library (or the folder the setting names); never the
// working folder: empty when the core's own folder is unknown.
std::wstring driversFolder() {
  if (const char *overridden = std::getenv(kDriversFolderSetting); overridden && *overridden) return widen(overridden);
  if (g_coreFolderAtLoad.empty()) return {};
  return widen(g_coreFolderAtLoad.c_str()) + L"drivers";
}

void freeDriver(void *data) {
  auto *driver = static_cast<DriverRecord *>(data);
  pathFree(driver->path);
  if (driver->mayUnload) dlclose(driver->library);
  std::free(driver);
}

void loadDriver(const wchar_t *folder, const wchar_t *name) {
  wchar_t *path = pathCreate(folder, name, nullptr);
  if (!path) return;
  CORE_TRACE("Found driver file %ls", path);
  void *library = pdlopen(path);
  if (!library) {
    const char *reason = dlerror();
    if (reason)
      CORE_INFO("Failed to load driver: %s", reason);
    else
      CORE_INFO("Failed to load driver: <%d>\n", errno);
    CORE_ERROR("Failed to load driver: %ls", path);
    pathFree(path);
    return;
  }
  auto **genericName = static_cast<const wchar_t **>(dlsym(library, "GenericName"));
  auto *preventUnload = static_cast<int *>(dlsym(library, "PreventUnload"));
  auto prepare = reinterpret_cast<DriverPrepareFn>(dlsym(library, "Prepare"));
  auto manages = reinterpret_cast<DriverManagesFn>(dlsym(library, "Manages"));
  auto load = reinterpret_cast<DriverLoadFn>(dlsym(library, "Load"));
  if (!genericName || !prepare || !manages || !load) {
    CORE_ERROR("Invalid driver: %ls", path);
    dlclose(library);
    pathFree(path);
    return;
  }
  auto *driver = static_cast<DriverRecord *>(std::calloc(1, sizeof(DriverRecord)));
  driver->library = library;
  driver->mayUnload = !preventUnload || *preventUnload == 0;
  driver->path = path;
  driver->name = *genericName ? *genericName : L"";
  driver->Prepare = prepare;
  driver->Manages = manages;
  driver->Load = load;
  CORE_INFO("Loaded driver %ls for %ls", driver->path, driver->name);
  g_drivers = listAppend(g_drivers, driver);
}

// The first driver in list order that manages the device.
DriverRecord *firstManaging(DeviceSession *session, const DeviceInfo *device) {
  for (ListNode *n = g_drivers; n; n = n->next) {
    auto *driver = static_cast<DriverRecord *>(n->data);
    if (driver->Manages(device, session->database)) return driver;
  }
  return nullptr;
}

// Filter for listFilterEx (context: the session).
int managedFilter(void *context, void *data) {
  return firstManaging(static_cast<DeviceSession *>(context), static_cast<DeviceInfo *>(data)) != nullptr;
}

void logDevices(const char *title, ListNode *devices) {
  CORE_DEBUG("%s", title);
  for (ListNode *n = devices; n; n = n->next) {
    auto *d = static_cast<DeviceInfo *>(n->data);
    CORE_DEBUG("%04x:%04x", d->vendorId, d->productId);
  }
}

}  // namespace

extern "C" {

void deviceVTableDriversLoad(void) {
  if (++g_loadCount != 1) return;
  const std::wstring drivers = driversFolder();
  if (drivers.empty()) {
    CORE_ERROR("Failed to find the drivers folder");
    return;
  }
  wchar_t *folder = pathMakeAbsolute(drivers.c_str());
  if (!folder) return;
  CORE_TRACE("Loading drivers from %ls", folder);
  ListNode *names = pathListFilesEx(folder, L"*", PATH_LIST_FILES, listFilesFileNameGenerator, nullptr);
  for (ListNode *n = names; n; n = n->next) loadDriver(folder, static_cast<const wchar_t *>(n->data));
  listRelease(names, pathFree);
  pathFree(folder);
}

void deviceVTableDriversFree(void) {
  if (g_loadCount <= 0) return;
  if (--g_loadCount != 0) return;
  listRelease(g_drivers, freeDriver);
  g_drivers = nullptr;
}

ListNode *deviceListDevices(DeviceSession *device) {
  CORE_CHECK(device, nullptr);
  ListNode *devices = deviceListSystemDevices();
  for (ListNode *n = g_drivers; n; n = n->next) static_cast<DriverRecord *>(n->data)->Prepare(&devices);
  logDevices("All devices:", devices);
  ListNode *kept = listFilterEx(devices, managedFilter, std::free, device);
  logDevices("Devices with a driver:", kept);
  return kept;
}

// Read without the session's lock: drivers call this from inside hidden-area reads that run under a
// cookie container's lock, and a cookie export holds the session's lock while it waits for that
// container, so taking the session's lock here would invert the order. The table is only set and
// cleared under the session's lock, with atomic stores.
DeviceVTable *deviceVTableGet(DeviceSession *dh) {
  CORE_CHECK(dh, nullptr);
  return __atomic_load_n(&dh->table, __ATOMIC_ACQUIRE);
}

ListNode *deviceGetDevices(DeviceSession *dh) {
  CORE_CHECK(dh, nullptr);
  return dh->devices;
}

DeviceError deviceSetDevices(DeviceSession *dh, ListNode *devices) {
  CORE_CHECK(dh, DE_INVALID_ARGUMENT);
  LockedSession lock(dh);
  if (dh->devices != devices) listRelease(dh->devices, std::free);
  dh->devices = devices;
  return DE_OK;
}

const DeviceInfo *deviceGetPublicInfo(DeviceSession *dh) {
  CORE_CHECK(dh, nullptr);
  return &dh->pub;
}

const DeviceInfo *deviceGetProtectedInfo(DeviceSession *dh) {
  CORE_CHECK(dh, nullptr);
  return &dh->prot;
}

}  // extern "C"

DriverRecord *deviceVTableFindDriver(DeviceSession *session, const DeviceInfo *device) {
  DriverRecord *driver = firstManaging(session, device);
  if (driver) CORE_INFO("Using driver %ls from %ls", driver->name, driver->path);
  return driver;
}

ListNode *deviceListAvailableDevices(DeviceSession *session) {
  return listFilterEx(deviceListDevices(session), DeviceInfo_isAvailableFilter, std::free, nullptr);
}
