/* Cookies kept on the device's hidden areas, and the named streams of its normal hidden areas. */
#ifndef CORE_COOKIES_H
#define CORE_COOKIES_H

#include "core/codes.h"
#include "core/driver.h"
#include "core/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lists hold heap-allocated wide strings: release with listRelease(list, free). Value lengths are in
   and out: the buffer's size, then the value's (for text in wide characters with the terminator).
   A null buffer reports the needed length with DE_BUFFER_TOO_SMALL. Changes reach the device at
   deviceCookiesFlush. */
CORE_API DeviceError deviceCookiesListSections(DeviceSession *device, ListNode **list);
CORE_API DeviceError deviceCookiesList(DeviceSession *device, const wchar_t *section, ListNode **list);
CORE_API DeviceError deviceCookiesClear(DeviceSession *device);
CORE_API DeviceError deviceCookiesFlush(DeviceSession *device);
CORE_API DeviceError deviceCookieRead(DeviceSession *device, const wchar_t *section, const wchar_t *name,
                                      wchar_t *buffer, uint32_t *length, int isProtected);
CORE_API DeviceError deviceCookieWrite(DeviceSession *device, const wchar_t *section, const wchar_t *name,
                                       const wchar_t *value, int isProtected);
CORE_API DeviceError deviceCookieReadBinary(DeviceSession *device, const wchar_t *section, const wchar_t *name,
                                            void *buffer, uint32_t *length, int isProtected);
CORE_API DeviceError deviceCookieWriteBinary(DeviceSession *device, const wchar_t *section, const wchar_t *name,
                                             const void *data, uint32_t length, int isProtected);
CORE_API DeviceError deviceCookieDelete(DeviceSession *device, const wchar_t *section, const wchar_t *name,
                                        int isProtected);

/* Named streams: opening a missing one with a size creates it. The stream stays the session's:
   Close it, never free it. */
CORE_API DeviceError deviceCookieStreamOpen(DeviceSession *device, Stream **stream, const wchar_t *name, uint32_t size);
CORE_API DeviceError deviceCookieStreamDelete(DeviceSession *device, const wchar_t *name);
CORE_API DeviceError deviceCookieStreamSizeGetMax(DeviceSession *device, uint32_t *size);

#ifdef __cplusplus
}
#endif

#endif
