/* LD_PRELOAD entry points: "/dev/sg<N>" opens, SG_IO ioctls and closes of those descriptors go to the
 * emulated drive whose state file MVK_EMU_STATE names; every other call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

#include "shim_core.h"

/* These match the C library's signatures, including the variadic ones, because dlsym returns an
   untyped pointer and the call must follow the real function's calling convention. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*close_fn)(int);
typedef int (*ioctl_fn)(int, unsigned long, ...);

/* RTLD_NEXT searches the libraries loaded after this one; a plain lookup could find the wrappers
   below and recurse. */
static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

/* Opens /dev/null to occupy a real descriptor number for an emulated node, so the kernel cannot
   give that number to another file while the node is open. It calls the real open directly and so
   does not re-enter the wrapper. */
static int real_open_null(void) {
  static open_fn real;
  if (!real) real = (open_fn)next_symbol("open");
  return real ? real("/dev/null", O_RDWR | O_CLOEXEC) : -1;
}

static int real_close(int fd) {
  static close_fn real;
  if (!real) real = (close_fn)next_symbol("close");
  return real ? real(fd) : -1;
}

/* Reading a variadic argument that was not passed is undefined, so the mode is fetched just for
   flags that require one. __O_TMPFILE includes the directory bit, so the whole mask is compared;
   otherwise a plain O_DIRECTORY open would match. */
static mode_t mode_argument(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* Each expansion caches its own pointer and looks it up by its own name, so open64 forwards to
   open64. Emulated paths return before that lookup. */
#define SHIM_OPEN(name)                                                   \
  int name(const char* path, int flags, ...) {                            \
    static open_fn real;                                                  \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_argument(flags, ap);                               \
    va_end(ap);                                                           \
    if (mvk_shim_is_sg(path)) return mvk_shim_open(path, real_open_null); \
    if (!real) real = (open_fn)next_symbol(#name);                        \
    return real ? real(path, flags, mode) : -1;                           \
  }

/* Programs built with large-file support call the 64-bit names, so these need wrappers too. */
SHIM_OPEN(open)
SHIM_OPEN(open64)

#define SHIM_OPENAT(name)                                                 \
  int name(int dirfd, const char* path, int flags, ...) {                 \
    static openat_fn real;                                                \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_argument(flags, ap);                               \
    va_end(ap);                                                           \
    if (mvk_shim_is_sg(path)) return mvk_shim_open(path, real_open_null); \
    if (!real) real = (openat_fn)next_symbol(#name);                      \
    return real ? real(dirfd, path, flags, mode) : -1;                    \
  }

SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)

#define SHIM_OPEN2(name)                                                  \
  int name(const char* path, int flags) {                                 \
    static open2_fn real;                                                 \
    if (mvk_shim_is_sg(path)) return mvk_shim_open(path, real_open_null); \
    if (!real) real = (open2_fn)next_symbol(#name);                       \
    return real ? real(path, flags) : -1;                                 \
  }

SHIM_OPEN2(__open_2)
SHIM_OPEN2(__open64_2)

int close(int fd) {
  /* Must come before the real close: once the number is free, another thread's open may reuse it
     and register it, and a late forget would erase that new entry. */
  mvk_shim_forget(fd);
  return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int result;
  /* result is set just when the call reports an emulated node; otherwise it is uninitialised and
     must not be read. */
  if (mvk_shim_ioctl(fd, request, arg, &result)) return result;
  if (!real) real = (ioctl_fn)next_symbol("ioctl");
  return real ? real(fd, request, arg) : -1;
}
