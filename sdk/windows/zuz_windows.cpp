// The exports whose Windows form differs from the common API's.
#include "sdk/common/api/frame.h"
#include "sdk/common/api/zuz_record.h"
#include "sdk/windows/DeviceTable.h"
#include "sdk/windows/WindowsOnly.h"
#include "sdk/windows/zuz_windows.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

using namespace mvk::api;

// The common init runs first and its failure is returned as is, before the route or the device
// table is touched. The rest runs inside guarded, once the common API is up.
extern "C" int ZUZ_InitAPI(uint32_t* version) {
  int status = mvkcommon_InitAPI(version);
  if (status != 0) return status;
  return guarded([] {
    std::srand(unsigned(std::time(nullptr)));
    mvk::win32::Route& r = mvk::win32::route();
    CSCSIFunction& shared = sharedFunction();
    shared.GetWinVersion(&r.osVersion);
    bool admin = true;
    // Starting from true means that an answer left unwritten keeps the pass-through route; only an
    // explicit false selects HID.
    shared.CheckIsAdmin(&admin);
    r.hid = !admin;
    deviceTable().Reset();
    return 0;
  });
}

// The table is emptied even when the common close fails, and the caller still gets that status.
extern "C" int ZUZ_CloseAPI(void) {
  int status = mvkcommon_CloseAPI();
  deviceTable().Reset();
  return status;
}

extern "C" int ZUZ_isHID(int* hid) {
  return guarded([&] {
    if (!globals().initialised) return 75;
    if (!hid) return 20;
    *hid = mvk::win32::route().hid ? 1 : 0;
    return 0;
  });
}

extern "C" int ZUZ_isReady_HIDmode(int* ready) {
  return guarded([&] {
    if (!globals().initialised) return 75;
    if (!ready) return 20;
    // Sized to the full capacity because isFinished_HIDmode receives only a pointer, with no
    // length beside it.
    std::vector<DeviceTableEntry> rows(DeviceTable::kCapacity);
    for (int i = 0; i < deviceTable().GetCount(); ++i)
      if (deviceTable().GetEntry(i, &rows[size_t(i)]) != 0) return 34;
    int count = 0;
    *ready = int(sharedFunction().isFinished_HIDmode(rows.data(), &count));
    return 0;
  });
}

extern "C" int ZUZ_ResizeCDPartition_M31(char letter, uint32_t firstSize, uint32_t secondSize) {
  return guarded([&] {
    if (!globals().initialised) return 75;
    if (firstSize == 0 || secondSize == 0) return 20;
    CSCSIFunction f;
    DeviceLayout layout = checkedDevice(f, letter);
    if (layout.mode != 31) return 34;
    return ZUZ_ResizeCDPartition(letter, firstSize);
  });
}

// Works in two stages: the guarded part checks the arguments and refreshes the HID rows, then the
// common call fills a record of its own. The caller's record stays untouched on every failure.
extern "C" int ZUZ_GetDeviceInfo(char letter, ZUZDeviceInfo* info) {
  int status = guarded([&] {
    if (!globals().initialised) return 75;
    if (!info || info->dwDeviceInfoStructSize != ZUZ_DEVICE_INFO_SIZE) return 20;
    // The HID route refreshes its rows first; none ready means no device.
    if (mvk::win32::route().hid) {
      std::vector<DeviceTableEntry> rows(DeviceTable::kCapacity);
      int count = 0;
      if (sharedFunction().isFinished_HIDmode(rows.data(), &count) == 0) return 19;
      deviceTable().CopyIn(rows.data(), count);
    }
    return 0;
  });
  if (status != 0) return status;
  MvkDeviceInfo own{};
  own.dwDeviceInfoStructSize = MVK_DEVICE_INFO_SIZE;
  status = mvkcommon_GetDeviceInfo(letter, &own);
  if (status != 0) return status;
  // Clearing the record also wipes the size field the caller set, so it is written again before
  // the conversion.
  std::memset(info, 0, sizeof *info);
  info->dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  toZuzDeviceInfo(own, *info);
  return 0;
}
