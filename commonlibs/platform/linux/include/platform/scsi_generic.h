/* The SCSI generic node of a volume, found in sysfs. */
#ifndef PLATFORM_SCSI_GENERIC_H
#define PLATFORM_SCSI_GENERIC_H

#include <stddef.h>
#include <wchar.h>

#ifndef PLATFORM_LINUX_API
#define PLATFORM_LINUX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "/dev/sg<N>", the SCSI generic node of the volume whose unique id (block-device or
   partition name) is uid, looked up under "sys/block" below TAMRIK_SYSFS_ROOT (default "/").
   Non-zero on success; 0 when the volume has no such node or the path does not fit. */
PLATFORM_LINUX_API int linuxScsiGenericNode(const wchar_t *uid, char *path, size_t size);

#ifdef __cplusplus
}
#endif

#endif
