#pragma once
// A fresh folder under /tmp for a test, removed with its content when the
// object goes. path() is empty when it could not be made.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace commonlibs_test {

class TempFolder {
 public:
  explicit TempFolder(const std::string &prefix = "test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace commonlibs_test
