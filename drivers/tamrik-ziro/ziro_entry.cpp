// The plug-in's exports, the driver record and the bring-up of a drive.
#include "ziro_config.h"
#include "ziro_driver.h"

#include "data/utf8.h"
#include "logging/logging.h"

#include <openssl/crypto.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define ZIRO_EXPORT __attribute__((visibility("default")))

namespace ziro {
namespace {

// Product keys of the hardware database, tried in this order.
constexpr const wchar_t *kProductKeys[] = {L"Halvane_Vardel", L"Tamrik_4411"};

// The SDK session is shared by every record: started by the first Load, ended with the last one.
std::mutex g_referenceLock;
int g_references = 0;

// Starts the SDK session or joins it; the status of the start.
int takeReference() {
  std::lock_guard hold(g_referenceLock);
  int version = 0;
  int status = ZUZ_InitAPI(&version);
  if (status == 0 || status == ZUZ_ERR_ALREADY_INITIALISED) {
    ++g_references;
    return 0;
  }
  return status;
}

// Gives a reference back; the last one ends the SDK session. The status of that end.
int dropReference() {
  std::lock_guard hold(g_referenceLock);
  if (g_references == 0) return 0;
  if (--g_references > 0) return 0;
  return ZUZ_CloseAPI();
}

void freeRecord(Record *record) {
  OPENSSL_cleanse(record, sizeof *record);
  std::free(record);
}

int idMatches(const JSONValue *value, uint32_t id) {
  const wchar_t *pattern = jsonStringDef(value, nullptr);
  return pattern && vidpidMatches(pattern, id) == 1;
}

// Lists the SDK's drives into list; false (logged) when that fails.
bool tokenListAll(ZUZTokenListInfos &list) {
  std::memset(&list, 0, sizeof list);
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  int status = ZUZ_ListTokens(&list);
  if (status != 0) {
    LOG_INFO("Failed to list devices: %d", status);
    return false;
  }
  return true;
}

// Finds the listed drive whose serial number is the session's public volume's, keeps it open and
// reads its information; false (logged) when there is none or its information cannot be read.
bool tokenInitialize(Record *record, DeviceSession *session, const ZUZTokenListInfos &list) {
  const DeviceInfo *pub = deviceInfoGetPublic(deviceGetPublicInfo(session), deviceGetDevices(session));
  if (!pub || !pub->path[0] || pub->path[0] == L'?') {
    LOG_INFO("Public volume not specified, bailing out...");
    return false;
  }
  char serial[33] = {};
  wcharToUTF8(serial, sizeof serial, pub->serial);

  LOG_TRACE("Getting device information...");
  bool matched = false;
  for (int i = 0; i < list.byCount && i < ZUZ_MAX_DRIVES && !matched; ++i) {
    uint8_t token = list.entries[i].bySecureToken;
    int status = ZUZ_MacOpenDevice(token);
    if (status != 0) {
      LOG_INFO("Failed to open device: %d", status);
      continue;
    }
    std::memset(&record->info, 0, sizeof record->info);
    record->info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
    status = ZUZ_GetDeviceInfo(token, &record->info);
    if (status != 0) {
      LOG_ERROR("Failed to get device info for device %d: %d", i, status);
      ZUZ_MacCloseDevice(token);
      continue;
    }
    if (std::strncmp(serial, record->info.a_bySerialNumber, sizeof record->info.a_bySerialNumber) == 0) {
      LOG_INFO("Matched %s", serial);
      record->token = token;
      matched = true;
    } else {
      LOG_TRACE("Different serial for %d: %s != %s", i, serial, record->info.a_bySerialNumber);
      ZUZ_MacCloseDevice(token);
    }
  }
  // Without a match there is no drive to read: token 0 names none.
  if (!matched) return false;

  std::memset(&record->info, 0, sizeof record->info);
  record->info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  int status = ZUZ_GetDeviceInfo(record->token, &record->info);
  if (status == 0) record->infoToken = record->token;
  LOG_TRACE("Got device informatio: code %i", status);
  utf8ToWchar(record->hardwareName, sizeof record->hardwareName / sizeof record->hardwareName[0],
              record->info.a_byProductName);
  if (status != 0) {
    ZUZ_MacCloseDevice(record->token);
    return false;
  }
  return true;
}

DeviceVTable *qk4410Load(DeviceSession *session) {
  int status = takeReference();
  if (status != 0) {
    LOG_INFO("Failed to initialise API: %x for %ls", status, kProductName);
    return nullptr;
  }
  auto *record = static_cast<Record *>(std::calloc(1, sizeof(Record)));
  if (!record) {
    dropReference();
    return nullptr;
  }
  fillSlots(record->slots);

  ZUZTokenListInfos list;
  if (!tokenListAll(list) || !tokenInitialize(record, session, list)) {
    LOG_INFO("Failed to initialise the device");
    freeRecord(record);
    dropReference();
    return nullptr;
  }

  LOG_TRACE("Hardware initialized");
  const Config &c = config();
  if (!record->info.bIsCDLocked)
    ZUZ_LockCDROM(record->token, 512, c.cdModulus.data(), c.cdPublicExponent.data(), c.cdPrivateExponent.data());
  qk4410UpdateInfo(record);
  protectedAreaHash(record->info, record->readCode, nullptr);
  std::memcpy(record->writeCode, record->readCode, kCodeSize);
  fillHiddenAreas(record, session);
  LOG_INFO("Driver loaded");
  return &record->slots;
}

}  // namespace

Record *recordOf(DeviceSession *session) { return reinterpret_cast<Record *>(deviceVTableGet(session)); }

int qk4410UpdateInfo(Record *record) {
  std::memset(&record->info, 0, sizeof record->info);
  record->info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  int status = ZUZ_GetDeviceInfo(record->token, &record->info);
  if (status != 0) {
    LOG_INFO("Failed to get device information: %d", status);
    return 0;
  }
  return 1;
}

DeviceError deviceInitialize(DeviceSession *session, uint32_t) { return hiddenAreasInitialize(recordOf(session)); }

DeviceError deviceFinalize(DeviceSession *session, uint32_t) {
  Record *record = recordOf(session);
  if (!record) return DE_ERROR;
  int closed = ZUZ_MacCloseDevice(record->token);
  int ended = dropReference();
  freeRecord(record);
  return closed != 0 || ended != 0 ? DE_ERROR : DE_OK;
}

}  // namespace ziro

extern "C" {

ZIRO_EXPORT extern const wchar_t *const GenericName = ziro::kProductName;

ZIRO_EXPORT void Prepare(ListNode **) {}

ZIRO_EXPORT int Manages(const DeviceInfo *device, JSONValue *database) {
  for (const wchar_t *key : ziro::kProductKeys) {
    JSONValue *product = jsonObjectGet(database, key);
    if (!product) continue;
    if (vidpidMatches(jsonStringDef(jsonObjectGet(product, L"VID"), L""), device->vendorId) != 1) continue;
    for (ListNode *p = jsonListDef(jsonObjectGet(product, L"PIDs"), nullptr); p; p = p->next) {
      auto *entry = static_cast<JSONValue *>(p->data);
      if (ziro::idMatches(jsonObjectGet(entry, L"admin"), device->productId) ||
          ziro::idMatches(jsonObjectGet(entry, L"HID"), device->productId))
        return 1;
    }
  }
  return 0;
}

ZIRO_EXPORT DeviceVTable *Load(DeviceSession *session, JSONValue *, Event *) { return ziro::qk4410Load(session); }

}  // extern "C"
