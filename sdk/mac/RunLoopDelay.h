// Waits of the Mac layer: they run the calling thread's run loop so that its IOKit and
// DiskArbitration sources keep being served.
#pragma once

namespace zuzmac {

// Runs the current run loop in the default mode for ms milliseconds; 0, or 1 when the delay
// object cannot be created ("DoRunLoopDelay fail").
int DoRunLoopDelay(unsigned ms);
// Blocking sleep of the calling thread (its run loop does not run).
void ThreadDelay(unsigned ms);

}  // namespace zuzmac
