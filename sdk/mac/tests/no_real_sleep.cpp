// Every wait of the Mac layer is virtual: a real sleep in this test program fails the test.
#include "sdk/mac/tests/mac_fixture.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace zuzmactest {
std::atomic<int> gRealSleeps{0};
}

extern "C" {
int nanosleep(const struct timespec*, struct timespec*) {
  ++zuzmactest::gRealSleeps;
  return 0;
}
int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*) {
  ++zuzmactest::gRealSleeps;
  return 0;
}
int usleep(useconds_t) {
  ++zuzmactest::gRealSleeps;
  return 0;
}
unsigned int sleep(unsigned int) {
  ++zuzmactest::gRealSleeps;
  return 0;
}
}
