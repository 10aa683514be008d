// The hardware database "hwids.json" and the hardware-id mapping.
#ifndef CORE_HWDB_H
#define CORE_HWDB_H

#include "internal.h"

#include <string>
#include <unordered_map>

struct DeviceSession;

// HID-mode hardware id ("VID" + "HID") -> admin-mode id ("VID" + "admin", "?" read as "0").
using HardwareMapping = std::unordered_map<std::wstring, std::wstring>;

// Reads "hwids.json" from the current folder; null when it is missing, unreadable or not an object.
JSONValue *deviceLoadDeviceDatabase();
HardwareMapping deviceGetHardwareMapping(JSONValue *database);
// Replaces the selected public volume's hardware id by its admin-mode form, keeping the original.
void deviceNormalizeHardwareID(DeviceSession *session);

#endif
