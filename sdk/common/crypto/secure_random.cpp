/*
 * Fills a buffer with getrandom and, if that fails, continues from the first unfilled byte with
 * /dev/urandom, ending the process rather than returning a partly filled buffer.
 */
#include "sdk/common/crypto/secure_random.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace mvk {

void secureRandom(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t n = ::getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out += n;
    length -= size_t(n);
  }
  if (length == 0) return;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && length > 0) {
    ssize_t n = ::read(fd, out, length);
    // End of file stops the loop like an error; an interrupted read is repeated.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    out += n;
    length -= size_t(n);
  }
  if (fd >= 0) ::close(fd);
  if (length != 0) std::abort();
}

}  // namespace mvk
