// Runs a scope under the effective user "nobody" when the process runs as root, so that file
// modes are honoured as they are for a user.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class CUnprivileged {
 public:
  CUnprivileged() {
    if (geteuid() == 0) m_bDropped = setegid(kNobody) == 0 && seteuid(kNobody) == 0;
  }
  ~CUnprivileged() {
    if (m_bDropped) {
      if (seteuid(0) != 0 || setegid(0) != 0) _exit(99);
    }
  }
  CUnprivileged(const CUnprivileged&) = delete;
  CUnprivileged& operator=(const CUnprivileged&) = delete;

  // True when a folder of mode 000 at path cannot be listed under the effective user.
  static bool Honoured(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0; }

 private:
  static constexpr uid_t kNobody = 65534;
  bool m_bDropped = false;
};
