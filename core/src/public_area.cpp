// The public-area exports: the driver's public-area slots behind its capability. Each runs under
// the session lock, as the driver is finalised under it: a call finds the table whole or none.
#include "session.h"

namespace {

// The table when the driver offers the public area, else null; *hasTable tells whether one is loaded.
DeviceVTable *publicArea(DeviceSession *s, bool *hasTable) {
  DeviceVTable *table = s->table;
  *hasTable = table != nullptr;
  if (!table || !table->DeviceHasCapability || !table->DeviceHasCapability(s, DC_PUBLIC_AREA)) return nullptr;
  return table;
}

uint32_t publicAreaNumber(DeviceSession *s, uint32_t (*DeviceVTable::*slot)(DeviceSession *)) {
  LockedSession lock(s);
  bool hasTable;
  DeviceVTable *table = publicArea(s, &hasTable);
  return table && table->*slot ? (table->*slot)(s) : 0;
}

}  // namespace

extern "C" {

uint32_t deviceGetPublicAreaBlockSize(DeviceSession *device) {
  CORE_CHECK(device, 0);
  return publicAreaNumber(device, &DeviceVTable::PublicAreaBlockSize);
}

uint32_t deviceGetPublicAreaBlockCount(DeviceSession *device) {
  CORE_CHECK(device, 0);
  return publicAreaNumber(device, &DeviceVTable::PublicAreaBlockCount);
}

DeviceError deviceBeginAccessToPublicArea(DeviceSession *device, const uint8_t *key, uint32_t keyLength) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  bool hasTable;
  DeviceVTable *table = publicArea(device, &hasTable);
  if (!hasTable) return DE_INVALID_ARGUMENT;
  if (!table || !table->PublicAreaOpen) return DE_CAP_UNAVAILABLE;
  return table->PublicAreaOpen(device, key, keyLength);
}

DeviceError deviceEndAccessToPublicArea(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  bool hasTable;
  DeviceVTable *table = publicArea(device, &hasTable);
  if (!hasTable) return DE_INVALID_ARGUMENT;
  if (!table || !table->PublicAreaClose) return DE_OK;
  return table->PublicAreaClose(device);
}

DeviceError deviceWriteToPublicArea(DeviceSession *device, uint32_t firstBlock, const void *data, uint32_t blockCount) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  bool hasTable;
  DeviceVTable *table = publicArea(device, &hasTable);
  if (!hasTable) return DE_INVALID_ARGUMENT;
  if (!table || !table->PublicAreaWrite) return DE_CAP_UNAVAILABLE;
  return table->PublicAreaWrite(device, firstBlock, data, blockCount);
}

}  // extern "C"
