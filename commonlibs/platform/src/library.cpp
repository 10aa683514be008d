/*
 * Loads a shared library from a wide-character path.
 */
#include "platform/library.h"

#include <cerrno>
#include <string>

#include "internal/text.h"

extern "C" void *pdlopen(const wchar_t *path) {
  auto file = commonlibs::toUtf8(path);
  if (!file || file->empty()) {
    errno = EINVAL;
    return nullptr;
  }
  // Without a slash, dlopen would search the library folders.
  if (file->find('/') == std::string::npos) file->insert(0, "./");
  return dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
}
