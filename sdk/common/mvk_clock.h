// Sleeps of the SDK, through one replaceable sleeper per process.
#pragma once

#include <chrono>

namespace mvk {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::microseconds duration) = 0;
};

// Installs a sleeper (nullptr restores the real one); returns the previous one (nullptr for real).
Sleeper* setSleeper(Sleeper* sleeper);

void sleepFor(std::chrono::microseconds duration);
inline void sleepSeconds(unsigned seconds) { sleepFor(std::chrono::seconds(seconds)); }
inline void sleepMs(unsigned ms) { sleepFor(std::chrono::milliseconds(ms)); }
inline void sleepUs(unsigned us) { sleepFor(std::chrono::microseconds(us)); }

}  // namespace mvk
