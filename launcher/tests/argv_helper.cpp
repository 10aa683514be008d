// Stands in for the device application: writes the path of its program and
// then each argument, every one followed by a NUL byte, to the file named by
// LAUNCHER_TEST_ARGV_FILE. The file appears whole (written aside, renamed).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
  const char *target = std::getenv("LAUNCHER_TEST_ARGV_FILE");
  if (!target) return 2;
  const std::string aside = std::string(target) + ".part";
  {
    std::ofstream out(aside, std::ios::binary);
    out << std::filesystem::read_symlink("/proc/self/exe").string() << '\0';
    for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
    if (!out) return 1;
  }
  return std::rename(aside.c_str(), target) == 0 ? 0 : 1;
}
