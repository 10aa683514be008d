#include "sdk/mac/RunLoopDelay.h"

#include "macos/runloop.h"
#include "macos/syslog.h"

namespace zuzmac {

int DoRunLoopDelay(unsigned ms) {
  macos::RunLoop& loop = macos::RunLoop::current();
  // A far timer gives the loop a source, so the run lasts the whole delay.
  auto timer = loop.addTimer(
      10000, [] { macos::systemLog("RunModeSource: Add source"); }, macos::kDefaultRunLoopMode);
  if (!timer) {
    macos::systemLog("DoRunLoopDelay fail");
    return 1;
  }
  loop.runInMode(macos::kDefaultRunLoopMode, ms / 1000.0);
  timer->invalidate();
  loop.removeSource(timer, macos::kDefaultRunLoopMode);
  return 0;
}

void ThreadDelay(unsigned ms) { macos::sleepFor(ms / 1000.0); }

}  // namespace zuzmac
