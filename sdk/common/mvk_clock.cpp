/*
 * Sends sleeps to the installed sleeper, else to the real thread sleep; the pointer is atomic but
 * not owned here.
 */
#include "sdk/common/mvk_clock.h"

#include <atomic>
#include <thread>

namespace mvk {
namespace {
std::atomic<Sleeper*> g_sleeper{nullptr};
}

Sleeper* setSleeper(Sleeper* sleeper) { return g_sleeper.exchange(sleeper); }

void sleepFor(std::chrono::microseconds duration) {
  if (Sleeper* s = g_sleeper.load()) {
    s->sleep(duration);
    return;
  }
  std::this_thread::sleep_for(duration);
}

}  // namespace mvk
