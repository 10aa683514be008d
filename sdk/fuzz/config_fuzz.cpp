// The SDK's setting file on hostile bytes: the input is the file, read over the built-in defaults
// with the problems it reports collected; the first line is also tried as one "name = value"
// setting on its own.
#include "commonlibs_test/temp_folder.h"
#include "sdk/common/mvk_config.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const commonlibs_test::TempFolder folder("mvkconfig-fuzz");
  if (folder.path().empty()) return 0;
  g_path = folder.file("settings.conf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536 || g_path.empty()) return 0;
  FILE* file = std::fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  const size_t written = std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (written != size) return 0;
  mvk::Config c = mvk::defaultConfig();
  std::vector<std::string> problems;
  mvk::applySettingFile(c, g_path, &problems);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view line = text.substr(0, text.find('\n'));
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) mvk::applySetting(c, line.substr(0, eq), line.substr(eq + 1));
  return 0;
}
