// Virtual clock for the SDK's sleeps: records each requested sleep and returns at once.
#pragma once

#include "sdk/common/mvk_clock.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace mvktest {

// Installs itself as the process sleeper for its lifetime.
class VirtualClock final : public mvk::Sleeper {
 public:
  VirtualClock();
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void sleep(std::chrono::microseconds duration) override;

  std::vector<std::chrono::microseconds> sleeps() const;
  std::chrono::microseconds now() const;  // sum of all sleeps so far
  size_t count(std::chrono::microseconds duration) const;

 private:
  mutable std::mutex m_lock;
  std::vector<std::chrono::microseconds> m_sleeps;
  mvk::Sleeper* m_previous;
};

}  // namespace mvktest
