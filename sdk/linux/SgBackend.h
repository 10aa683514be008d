// Process-wide seam between the SG_IO transport and the system calls it makes.
#pragma once

namespace mvk {

class SgBackend {
 public:
  virtual ~SgBackend() = default;
  virtual int open(const char* path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int close(int fd) = 0;
};

// The backend in force; the C library's calls unless another was installed.
SgBackend& sgBackend();
// Installs a backend (nullptr restores the C library); returns the previous one (nullptr for libc).
SgBackend* setSgBackend(SgBackend* backend);

}  // namespace mvk
