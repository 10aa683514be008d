// Discovery of the device services, connection with authentication, and disconnection.
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "anchors.h"
#include "exchange.h"
#include "internal.h"
#include "logging/logging.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {

// Retries of an event tunnel that is not there yet, and the pause between them.
const int kEventTunnelTries = 10;
const uint32_t kEventTunnelPause = 100;
// Pause between two connection sweeps that found nothing.
const uint32_t kSweepPause = 100;
// How long a connection waits for the service's greeting.
const int kGreetingWait = 5000;
// How long a disconnection waits for the event thread, before and after cancelling its reads.
const int kQuitWait = 1500;

// Whether a process has ended: gone, or a zombie its parent has not reaped yet.
bool processGone(pid_t pid) {
  std::FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) return errno == ENOENT || errno == ESRCH;
  char line[512] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  const char *end = std::strrchr(line, ')');
  if (n == 0 || !end || end[1] != ' ') return false;
  return end[2] == 'Z' || end[2] == 'X';
}

// A process whose program can no longer be read may be on its way out: it is given a few short
// pauses to end.
const int kEndingTries = 10;
const uint32_t kEndingPause = 10;

bool processEnded(pid_t pid) {
  for (int tries = 0; tries < kEndingTries; ++tries) {
    if (processGone(pid)) return true;
    threadSleep(kEndingPause);
  }
  return processGone(pid);
}

struct StoreFree {
  void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

struct PathFree {
  void operator()(wchar_t *path) const { pathFree(path); }
};
using Path = std::unique_ptr<wchar_t, PathFree>;

void releaseNames(ListNode *names) { listRelease(names, pathFree); }

// The folder that holds path ("/" for a path at the root, "." for a bare name).
std::wstring folderOf(const wchar_t *path) {
  const wchar_t *slash = std::wcsrchr(path, L'/');
  if (!slash) return L".";
  if (slash == path) return L"/";
  return std::wstring(path, size_t(slash - path));
}

// The program that runs a service entry: the entry itself, or for a bundle folder the executable its
// "bundle.json" names (a relative path inside the bundle). Empty when a bundle names none.
std::wstring programOf(const wchar_t *entry) {
  struct stat info {};
  if (pstat(entry, &info) != 0 || !S_ISDIR(info.st_mode)) return entry;
  Path manifest(pathCreate(entry, L"bundle.json", nullptr));
  FILE *file = manifest ? pfopen(manifest.get(), "rb") : nullptr;
  JSONValue *bundle = file ? jsonValueParseFile(file, nullptr) : nullptr;
  if (file) std::fclose(file);
  std::wstring executable = jsonStringDef(jsonObjectGet(bundle, L"executable"), L"");
  jsonValueFree(bundle);
  bool inside = !executable.empty() && executable[0] != L'/' && executable.find(L"..") == std::wstring::npos;
  return inside ? std::wstring(entry) + L"/" + executable : std::wstring();
}

// The service a running program belongs to: the program itself when it carries its own signature,
// else the "*.app" bundle folder around it whose executable it is.
std::wstring serviceOf(const wchar_t *program) {
  std::wstring path = program;
  struct stat info {};
  if (pstat((path + L".sig").c_str(), &info) == 0) return path;
  for (size_t slash = path.rfind(L'/'); slash != std::wstring::npos && slash > 0; slash = path.rfind(L'/', slash - 1)) {
    std::wstring folder = path.substr(0, slash);
    if (folder.size() > 4 && folder.compare(folder.size() - 4, 4, L".app") == 0 && programOf(folder.c_str()) == path)
      return folder;
  }
  return path;
}

// The first entry of folder matching "*.app" that is a signed service; fills record.
bool firstService(const wchar_t *folder, X509_STORE *store, DeviceServiceRecord *record, Path *found) {
  ListNode *names = pathListFilesEx(folder, L"*.app", PATH_LIST_FILES | PATH_LIST_FOLDERS, nullptr, nullptr);
  bool ok = false;
  for (ListNode *node = names; node && !ok; node = node->next) {
    Path full(pathCreate(folder, static_cast<const wchar_t *>(node->data), nullptr));
    if (full && tamapi::isSignedService(full.get(), store, record)) {
      ok = true;
      if (found) *found = std::move(full);
    }
  }
  releaseNames(names);
  return ok;
}

// Starts the signed service applications beside the record's service, one after the other, until one
// starts. Each runs with the argument vector {its checked path, "--gui-hidden"}: no shell sees a name.
bool autostart(const DeviceServiceRecord &record, X509_STORE *store) {
  std::wstring folder = folderOf(record.path);
  ListNode *names = pathListFilesEx(folder.c_str(), L"*.app", PATH_LIST_FILES | PATH_LIST_FOLDERS, nullptr, nullptr);
  bool started = false;
  for (ListNode *node = names; node && !started; node = node->next) {
    Path full(pathCreate(folder.c_str(), static_cast<const wchar_t *>(node->data), nullptr));
    DeviceServiceRecord checked{};
    if (!full || !tamapi::isSignedService(full.get(), store, &checked)) continue;
    std::wstring program = programOf(full.get());
    const wchar_t *arguments[] = {program.c_str(), L"--gui-hidden", nullptr};
    started = !program.empty() && psystem(arguments) != 0;
    if (!started) LOG_INFO("Failed to start the service %ls", full.get());
  }
  releaseNames(names);
  return started;
}

bool liveService(const wchar_t *deviceId) {
  for (int slot = 0; slot < TAMAPI_SLOTS; ++slot) {
    wchar_t name[TAMAPI_DEVICE_ID_SIZE + 8];
    if (tamapiMakeTunnelName(deviceId, name, sizeof name / sizeof *name, 1, slot) && ipcIsServerConnected(name))
      return true;
  }
  return false;
}

enum class Sweep { Next, Done };

// Tries the tunnels of one slot. Next: nothing there, go on; Done: *result holds the outcome.
Sweep serverConnect(int slot, const DeviceServiceRecord &record, X509_STORE *store, TamapiConnection **handle,
                    TamapiCallback callback, void *userData, DeviceError *result) {
  wchar_t commandName[TAMAPI_DEVICE_ID_SIZE + 8], eventName[TAMAPI_DEVICE_ID_SIZE + 8];
  if (!tamapiMakeTunnelName(record.deviceId, commandName, sizeof commandName / sizeof *commandName, 1, slot) ||
      !tamapiMakeTunnelName(record.deviceId, eventName, sizeof eventName / sizeof *eventName, 0, slot))
    return Sweep::Next;
  IpcConnection *command = ipcClientCreate(commandName);
  if (!command) return Sweep::Next;
  IpcConnection *event = ipcClientCreate(eventName);
  for (int tries = 0; !event && tries < kEventTunnelTries; ++tries) {
    threadSleep(kEventTunnelPause);
    event = ipcClientCreate(eventName);
  }
  if (!event) {
    ipcDisconnect(command);
    LOG_INFO("Failed to create event tunnel for slot %d", slot);
    return Sweep::Next;
  }
  auto fail = [&](DeviceError code) {
    ipcDisconnect(command);
    ipcDisconnect(event);
    *result = code;
    return Sweep::Done;
  };
  pid_t peer = ipcGetPeerPID(command);
  Path peerPath(peer > 0 ? pidToPath(peer) : nullptr);
  DeviceServiceRecord checked = record;
  if (!peerPath && peer > 0 && processEnded(peer)) {
    LOG_INFO("The service of slot %d ended before its greeting", slot);
    return fail(DE_DISCONNECTED);
  }
  if (!peerPath || !tamapi::isSignedService(serviceOf(peerPath.get()).c_str(), store, &checked)) {
    LOG_ERROR("The process at the tunnels of slot %d is not a signed service", slot);
    return fail(DE_ERROR);
  }
  if (ipcGetPeerPID(event) != peer) {
    LOG_ERROR("The tunnels of slot %d lead to two processes", slot);
    return fail(DE_DISCONNECTED);
  }
  JSONValue *greeting = tamapi::readWithin(command, kGreetingWait);
  if (!greeting) return fail(DE_DISCONNECTED);
  bool authenticated = jsonBooleanDef(jsonObjectGet(greeting, L"authenticated"), 0) != 0;
  jsonValueFree(greeting);
  if (!authenticated) return fail(DE_ACCESS_DENIED);

  auto *connection = new (std::nothrow) TamapiConnection;
  Map *mappers = connection ? mapConstruct(521, nullptr) : nullptr;
  if (!mappers) {
    delete connection;
    return fail(DE_ERROR);
  }
  tamapiEventMapperInitialize(mappers);
  connection->command = command;
  connection->event = event;
  connection->servicePid = peer;
  connection->callback = callback;
  connection->userData = userData;
  connection->record = checked;
  connection->mappers = mappers;
  connection->thread = threadCreate(tamapi::eventThread, connection);
  if (!connection->thread) {
    tamapiEventMapperFinalize(mappers);
    delete connection;
    return fail(DE_ERROR);
  }
  *handle = connection;
  *result = DE_OK;
  return Sweep::Done;
}

// The service this program runs from: the first whose path is the own path or a folder holding it.
bool ownService(DeviceServiceRecord *record, DeviceError *error) {
  Path own(pidToPath(0));
  if (!own) {
    *error = DE_ERROR;
    return false;
  }
  std::vector<DeviceServiceRecord> services(16);
  int count = tamapiDevicesList(services.data(), services.size() * sizeof(DeviceServiceRecord));
  for (int i = 0; i < count; ++i) {
    size_t length = std::wcslen(services[size_t(i)].path);
    if (length && std::wcsncmp(own.get(), services[size_t(i)].path, length) == 0 &&
        (own.get()[length] == L'\0' || own.get()[length] == L'/')) {
      *record = services[size_t(i)];
      return true;
    }
  }
  *error = DE_INVALID_ARGUMENT;
  return false;
}

}  // namespace

extern "C" {

int tamapiInitialize(void) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return ipcInitialize();
}

void tamapiFinalize(void) { ipcFinalize(); }

int tamapiMakeTunnelName(const wchar_t *deviceId, wchar_t *buffer, size_t size, int command, int slot) {
  if (!deviceId || !buffer || size == 0) return 0;
  int written = std::swprintf(buffer, size, command ? L"%lsc%X" : L"%lse%X", deviceId, unsigned(slot));
  if (written <= 0) {
    buffer[0] = L'\0';
    return 0;
  }
  return 1;
}

int tamapiDevicesList(DeviceServiceRecord *records, size_t size) {
  if (!records) return 0;
  if (size == 0 || size % sizeof(DeviceServiceRecord) != 0) return -2;
  size_t capacity = size / sizeof(DeviceServiceRecord);
  Store store(tamapiGetCACertificates());
  if (!store) return 0;
  ListNode *volumes = deviceListSystemDevices();
  size_t count = 0;
  for (ListNode *node = volumes; node && count < capacity; node = node->next) {
    auto *volume = static_cast<DeviceInfo *>(node->data);
    if (!DeviceInfo_isAvailableFilter(nullptr, volume)) continue;
    size_t idLength = wcsnlen(volume->uid, DEVICE_INFO_UID_SIZE);
    // A shortened id would name another device's tunnels.
    if (idLength == 0 || idLength >= TAMAPI_DEVICE_ID_SIZE) continue;
    DeviceServiceRecord record{};
    if (!firstService(volume->path, store.get(), &record, nullptr)) continue;
    std::wmemcpy(record.deviceId, volume->uid, idLength);
    records[count++] = record;
  }
  listRelease(volumes, free);
  return int(count);
}

DeviceError tamapiDeviceConnect(const DeviceServiceRecord *record, TamapiConnection **handle, TamapiCallback callback,
                                void *userData, uint32_t timeout) {
  if (!callback || !handle) return DE_INVALID_ARGUMENT;
  DeviceServiceRecord service{};
  if (record) {
    service = *record;
    service.path[TAMAPI_PATH_SIZE - 1] = L'\0';
    service.deviceId[TAMAPI_DEVICE_ID_SIZE - 1] = L'\0';
  } else {
    DeviceError error = DE_OK;
    if (!ownService(&service, &error)) return error;
  }
  Store store(tamapiGetCACertificates());
  if (!store) return DE_ERROR;
  if (!liveService(service.deviceId)) {
    if (timeout == 0 || !autostart(service, store.get())) return DE_NOT_FOUND;
  }
  if (timeout == 0) return DE_RESOURCE_BUSY;
  uint64_t start = platformClockNow();
  for (;;) {
    for (int slot = 0; slot < TAMAPI_SLOTS; ++slot) {
      DeviceError result = DE_OK;
      if (serverConnect(slot, service, store.get(), handle, callback, userData, &result) == Sweep::Done) return result;
    }
    if (platformClockNow() - start >= timeout) break;
    threadSleep(kSweepPause);
    if (platformClockNow() - start >= timeout) break;
  }
  return DE_RESOURCE_BUSY;
}

DeviceError tamapiDeviceDisconnect(TamapiConnection *handle) {
  if (!handle) return DE_INVALID_ARGUMENT;
  JSONValue *quit = jsonObjectCreate(nullptr);
  if (quit && jsonObjectSet(quit, L"action", jsonStringCreate(L"quit"))) tamapi::sendOnly(handle, quit);
  jsonValueFree(quit);
  if (!threadJoin(handle->thread, kQuitWait)) {
    LOG_DEBUG("The event thread did not end: cancelling the reads of the tunnels");
    {
      std::lock_guard<std::mutex> hold(handle->state);
      ipcCancelIO(handle->command);
      ipcCancelIO(handle->event);
    }
    if (!threadJoin(handle->thread, kQuitWait)) {
      // Reads are cancelled for good, so only the application's callback can keep the thread.
      LOG_ERROR("The event thread has not ended yet: waiting for its callback to return");
      threadJoin(handle->thread, THREAD_WAIT_FOREVER);
    }
  }
  tamapiEventMapperFinalize(handle->mappers);
  delete handle;
  return DE_OK;
}

}  // extern "C"
