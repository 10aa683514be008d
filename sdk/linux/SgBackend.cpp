/*
 * Keeps the installed backend in one process-wide atomic pointer; while that is null, system calls
 * go to the static libc wrapper, and installing swaps the pointer and returns the old one in one
 * step.
 */
#include "sdk/linux/SgBackend.h"

#include <atomic>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace mvk {
namespace {

class LibcBackend final : public SgBackend {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int close(int fd) override { return ::close(fd); }
};

LibcBackend g_libc;
std::atomic<SgBackend*> g_backend{nullptr};

}  // namespace

SgBackend& sgBackend() {
  SgBackend* b = g_backend.load();
  return b ? *b : g_libc;
}

SgBackend* setSgBackend(SgBackend* backend) { return g_backend.exchange(backend); }

}  // namespace mvk
