// Device information texts and the small control exports.
#include "cookies_internal.h"

#include <cwchar>

namespace {

// A copy of a text of the session's records, taken under the session mutex.
template <size_t N>
void copyText(DeviceSession *s, const wchar_t (&field)[N], wchar_t (&out)[N]) {
  LockedSession lock(s);
  // Both arrays share N, so a buffer of another size does not compile. The whole field is copied,
  // and the last character is then forced to be the terminator.
  std::wmemcpy(out, field, N);
  out[N - 1] = L'\0';
}

// The record is passed by reference and read only inside copyText, under the lock. A leading '?'
// means no path is known; an empty path is still passed on as text.
DeviceError pathResult(DeviceSession *s, const DeviceInfo &record, wchar_t *buffer, uint32_t *length) {
  wchar_t path[DEVICE_INFO_PATH_SIZE];
  copyText(s, record.path, path);
  if (path[0] == L'?') return DE_NOT_FOUND;
  return deviceTextResult(path, buffer, length);
}

// The slot's name with a table loaded, else the chosen driver's name.
DeviceError nameResult(DeviceSession *s, const wchar_t *(*DeviceVTable::*slot)(DeviceSession *), wchar_t *buffer,
                       uint32_t *length) {
  // Held until the text is delivered, because name points to storage of the table or the driver
  // rather than to a copy.
  LockedSession lock(s);
  const wchar_t *name = nullptr;
  // A loaded table without the slot yields null; it does not fall back to the driver's name.
  if (s->table)
    name = s->table->*slot ? (s->table->*slot)(s) : nullptr;
  else if (s->driver)
    name = s->driver->name;
  return deviceTextResult(name, buffer, length);
}

// The caller must hold the session's lock and have checked that a table is loaded. A driver
// without the query slot counts as lacking every capability.
bool hasCapability(DeviceSession *s, DeviceCapability capability) {
  return s->table->DeviceHasCapability && s->table->DeviceHasCapability(s, capability);
}

}  // namespace

extern "C" {

// Until a table is loaded this and deviceGetHardwareName give the same text, the chosen driver's
// name.
DeviceError deviceGetProductName(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  return nameResult(device, &DeviceVTable::DeviceProductName, buffer, length);
}

DeviceError deviceGetHardwareName(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  return nameResult(device, &DeviceVTable::DeviceHardwareName, buffer, length);
}

// Reports the id now in the public record, which is the admin-mode form once
// deviceNormalizeHardwareID has replaced it.
DeviceError deviceGetHardwareID(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  wchar_t id[DEVICE_INFO_HARDWARE_ID_SIZE];
  copyText(device, device->pub.hardwareId, id);
  return deviceTextResult(id, buffer, length);
}

DeviceError deviceGetPublicPath(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  return pathResult(device, device->pub, buffer, length);
}

DeviceError deviceGetProtectedPath(DeviceSession *device, wchar_t *buffer, uint32_t *length) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  return pathResult(device, device->prot, buffer, length);
}

DeviceError deviceMayWrite(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  if (!device->table) return DE_INVALID_ARGUMENT;
  // Without the capability there is no protection that could forbid writing, so the answer is yes.
  if (!hasCapability(device, DC_WRITE_PROTECTION)) return DE_OK;
  // A driver that declares the capability but has no query slot is treated as unprotected.
  bool on = device->table->ProtectedAreaWriteProtected && device->table->ProtectedAreaWriteProtected(device);
  return on ? DE_ACCESS_DENIED : DE_OK;
}

DeviceError deviceSetWriteProtection(DeviceSession *device, int on) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  if (!device->table) return DE_INVALID_ARGUMENT;
  // Both the declared capability and the slot are needed, since a driver may have one without the
  // other.
  if (!hasCapability(device, DC_WRITE_PROTECTION) || !device->table->ProtectedAreaSetWriteProtection)
    return DE_CAP_UNAVAILABLE;
  return device->table->ProtectedAreaSetWriteProtection(device, on);
}

// The driver's own result is passed through; a missing slot gives DE_ERROR here, not
// DE_CAP_UNAVAILABLE as in the setters.
DeviceError deviceMayReset(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  if (!device->table) return DE_INVALID_ARGUMENT;
  return device->table->ProtectedAreaResettable ? device->table->ProtectedAreaResettable(device) : DE_ERROR;
}

DeviceError deviceDisable(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  if (!device->table) return DE_INVALID_ARGUMENT;
  if (!hasCapability(device, DC_DISABLE) || !device->table->ProtectedAreaDisable) return DE_CAP_UNAVAILABLE;
  DeviceError rc = device->table->ProtectedAreaDisable(device);
  // The status changes only after the driver has succeeded, and still under the lock, so a failed
  // attempt leaves it as it was.
  if (rc == DE_OK) deviceSetVirtualStatus(device, 0);
  return rc;
}

}  // extern "C"
