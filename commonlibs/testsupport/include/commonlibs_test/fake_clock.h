#pragma once
// A replaceable Platform clock for tests: time moves only when the test
// advances it, when threadSleep is called (by the time slept), or by a fixed
// step on every reading when autoAdvance is set.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace commonlibs_test {

class FakeClock {
 public:
  explicit FakeClock(uint64_t autoAdvance = 0) : step_(autoAdvance) {
    PlatformClock clock = {&FakeClock::now, &FakeClock::sleep, this};
    platformSetClock(&clock);
  }
  ~FakeClock() { platformSetClock(nullptr); }
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;

  uint64_t time() const {
    std::lock_guard<std::mutex> hold(lock_);
    return time_;
  }
  void advance(uint64_t milliseconds) {
    std::lock_guard<std::mutex> hold(lock_);
    time_ += milliseconds;
  }
  std::vector<uint32_t> sleeps() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sleeps_;
  }

 private:
  static uint64_t now(void *context) {
    auto *self = static_cast<FakeClock *>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->time_ += self->step_;
    return self->time_;
  }
  static void sleep(void *context, uint32_t milliseconds) {
    auto *self = static_cast<FakeClock *>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->sleeps_.push_back(milliseconds);
    self->time_ += milliseconds;
  }

  mutable std::mutex lock_;
  uint64_t time_ = 1000000;
  uint64_t step_;
  std::vector<uint32_t> sleeps_;
};

}  // namespace commonlibs_test
