// The hardware database "hwids.json" on hostile bytes: the input is the file, loaded from the
// current folder as the session does, mapped to hardware ids, and a session's public volume
// whose id is the first one mapped is normalized.
#include "commonlibs_test/temp_folder.h"
#include "hwdb.h"
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {
std::string g_folder;
int g_home = -1;  // the folder the fuzzer runs in, kept for its own files
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static const commonlibs_test::TempFolder folder("hwdb-fuzz");
  g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_home < 0 || folder.path().empty()) return 0;
  g_folder = folder.path();
  loggingLogLevel = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536 || g_folder.empty()) return 0;
  FILE *file = std::fopen((g_folder + "/hwids.json").c_str(), "wb");
  if (!file) return 0;
  const size_t written = std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (written != size || chdir(g_folder.c_str()) != 0) return 0;
  JSONValue *database = deviceLoadDeviceDatabase();
  if (fchdir(g_home) != 0) abort();
  if (!database) return 0;
  HardwareMapping mapping = deviceGetHardwareMapping(database);
  DeviceSession session;
  session.database = database;
  if (!mapping.empty()) std::wcsncpy(session.pub.hardwareId, mapping.begin()->first.c_str(), 63);
  deviceNormalizeHardwareID(&session);
  session.database = nullptr;
  jsonValueFree(database);
  return 0;
}
