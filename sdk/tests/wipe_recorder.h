// Test builds replace the library's wipe with this one (linked ahead of the library), which keeps a
// copy of each buffer before zeroing it while a WipeRecording is alive.
#pragma once

#include <cstdint>
#include <vector>

namespace mvktest {

class WipeRecording {
 public:
  WipeRecording();
  ~WipeRecording();
  WipeRecording(const WipeRecording&) = delete;
  WipeRecording& operator=(const WipeRecording&) = delete;

  const std::vector<std::vector<uint8_t>>& wiped() const;
};

}  // namespace mvktest
