/* The exports of the Windows build whose form differs from the common API's; the others are the
   common API's functions under the ZUZ_ prefix (sdk/windows/zuz_names.h over mvk_api.h), with a
   drive letter as the identifier. */
#ifndef ZUZ_WINDOWS_H
#define ZUZ_WINDOWS_H

#include <stdint.h>

#include "sdk/common/include/zuz_device_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Also records the OS version code and the route, and empties the device table. */
int ZUZ_InitAPI(uint32_t *version);
int ZUZ_CloseAPI(void);
/* 75 before ZUZ_InitAPI, 20 for a null output; out 1 on the HID route, 0 on pass-through. */
int ZUZ_isHID(int *hid);
/* 75, 20 as above, 34 when a table row cannot be read; out 1 when every HID device is ready. */
int ZUZ_isReady_HIDmode(int *ready);
/* The 299-byte record (size field set by the caller); the HID route gives 19 while no HID device
   is ready. */
int ZUZ_GetDeviceInfo(char letter, ZUZDeviceInfo *info);
/* ZUZ_ResizeCDPartition for a mode-31 drive: both sizes non-zero (else 20), mode 31 (else 34). */
int ZUZ_ResizeCDPartition_M31(char letter, uint32_t firstSize, uint32_t secondSize);

#ifdef __cplusplus
}
#endif

#endif
