/*
 * Finds the home folder, measures volumes and brings file names to precomposed form, using POSIX
 * calls and ICU. Both size functions go through one query, which asks an installed provider first
 * and statvfs otherwise, and sends a statvfs failure to the log sink. The two hooks are
 * process-wide atomics, so they can be swapped while other threads are calling.
 */
#include "macfs.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::atomic<ISSystemLogSink> g_pfnLogSink{nullptr};
std::atomic<ISVolumeSpaceProvider> g_pfnVolumeSpace{nullptr};

void SystemLog(const std::string& line) {
  // Loaded once into a local: a sink swapped out between the test and the call cannot leave a null
  // to call.
  if (ISSystemLogSink sink = g_pfnLogSink.load())
    sink(line.c_str());
  else
    fprintf(stderr, "%s\n", line.c_str());
}

long long VolumeQuery(const char* path, bool total) {
  if (!path) return -1;
  if (ISVolumeSpaceProvider provider = g_pfnVolumeSpace.load()) return provider(path, total);
  struct statvfs v;
  if (statvfs(path, &v) != 0) {
    SystemLog(std::string("Could not get volume size: ") + path);
    return -1;
  }
  // Blocks are counted in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. f_bavail
  // leaves out what is reserved for the superuser.
  return (long long)(total ? v.f_blocks : v.f_bavail) * (long long)v.f_frsize;
}
}  // namespace

ISSystemLogSink ISSetSystemLogSink(ISSystemLogSink sink) { return g_pfnLogSink.exchange(sink); }

ISVolumeSpaceProvider ISSetVolumeSpaceProvider(ISVolumeSpaceProvider provider) {
  return g_pfnVolumeSpace.exchange(provider);
}

// Computed once: callers on any thread may keep the pointer.
const char* __NSHomeDirectory() {
  static const std::string home = [] {
    const char* h = getenv("HOME");
    if (h && *h) return std::string(h);
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
      return std::string(res->pw_dir);
    return std::string();
  }();
  return home.c_str();
}

long long pathVolumeGetTotalSpace(const char* path) { return VolumeQuery(path, true); }
long long pathVolumeGetFreeSpace(const char* path) { return VolumeQuery(path, false); }

bool convertFileNameToCanonicalPrecomposed(char* dst, int size, const char* src) {
  if (!dst || size < 1) return false;
  if (!src) src = "";
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  std::string out;
  if (U_SUCCESS(err)) {
    int32_t n16 = 0;
    // This sizing call reports an overflow by design, so the error is reset; ill-formed text fails
    // again in the second call.
    u_strFromUTF8(nullptr, 0, &n16, src, -1, &err);
    err = U_ZERO_ERROR;
    std::vector<UChar> u16(size_t(n16) + 1);
    u_strFromUTF8(u16.data(), n16 + 1, nullptr, src, -1, &err);
    // NFC needs at most three times the UTF-16 units of its source, so one pass is enough.
    std::vector<UChar> norm(size_t(n16) * 3 + 1);
    int32_t nn = 0;
    if (U_SUCCESS(err)) nn = unorm2_normalize(nfc, u16.data(), n16, norm.data(), int32_t(norm.size()), &err);
    if (U_SUCCESS(err)) {
      int32_t n8 = 0;
      u_strToUTF8(nullptr, 0, &n8, norm.data(), nn, &err);
      err = U_ZERO_ERROR;
      out.resize(size_t(n8));
      u_strToUTF8(out.data(), n8, nullptr, norm.data(), nn, &err);
    }
  }
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) out = src;  // not convertible: as given
  int i = 0;
  for (; i < size - 1 && i < int(out.size()); ++i) dst[i] = out[size_t(i)];
  dst[i] = 0;
  // True only when the whole name fitted: size 5 keeps "abcd" of "abcdef" and gives false.
  return i == int(out.size());
}
