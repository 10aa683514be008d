// Runs a session of the test driver over the system's devices (the tree TAMRIK_SYSFS_ROOT names),
// asks for a re-insert once the device is ready and prints the session's events when the device
// has been taken up again: "events: <event>[:<data>] ...". Exit 2 when that does not happen.
#include "session_fixture.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  setenv("TAMRIK_DRIVERS_DIR", argv[1], 1);
  deviceVTableDriversLoad();
  void *library = dlopen((std::string(argv[1]) + "/good.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return 2;
  auto controlFn = reinterpret_cast<TestDriverControlFn>(dlsym(library, "testDriverControl"));
  dlclose(library);
  if (!controlFn) return 2;
  controlFn()->manageVid = 0x1A2B;

  EventRecorder events;
  DeviceSession *session = deviceStartSession(nullptr, &EventRecorder::callback, &events);
  bool ready = events.waitFor(2) && events.events()[1] == DEV_READY;
  if (ready) deviceReinsert(session);
  bool again = ready && eventually([&] {
                 std::vector<DeviceEvent> seen = events.events();
                 return std::count(seen.begin(), seen.end(), DEV_READY) == 2;
               });
  deviceStopSession(session);
  deviceVTableDriversFree();
  if (!again) return 2;
  std::string line = "events:";
  for (const EventRecorder::Entry &e : events.entries()) line += " " + std::to_string(e.event);
  std::printf("%s\n", line.c_str());
  return 0;
}
