#ifndef MVK_SHIM_CORE_H
#define MVK_SHIM_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero for "/dev/sg<N>". */
int mvk_shim_is_sg(const char* path);
/* Opens an emulated node: a descriptor from reserve() stands for it; -1 with errno ENOENT when the
 * state file names no such node. */
int mvk_shim_open(const char* path, int (*reserve)(void));
/* Non-zero when fd is an emulated node; *result then holds the ioctl's return value. */
int mvk_shim_ioctl(int fd, unsigned long request, void* arg, int* result);
void mvk_shim_forget(int fd);

#ifdef __cplusplus
}
#endif

#endif
