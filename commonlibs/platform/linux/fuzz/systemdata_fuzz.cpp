// System data on hostile bytes. Byte 0 chooses: even, the rest is a mount table in the form of
// /proc/self/mountinfo, read into mount points; odd, the rest is a kernel uevent datagram, put
// through the filter of device changes.
#include "device_changes.h"
#include "sysfs_scan.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  if (data[0] & 1)
    platform_linux::ueventIsRelevant(text, size - 1);
  else
    platform_linux::parseMountInfo(std::string(text, size - 1));
  return 0;
}
