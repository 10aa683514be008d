// Runs one session of the device core over the system's devices (the tree TAMRIK_SYSFS_ROOT names)
// with the plug-ins of a "drivers" folder, carries out one step once the device is ready and prints
// what happened, one "name: value" line each. Exit 2 when the device never became ready.
//
//   probe <drivers folder> <working folder> start
//   probe ... change <new password> <hint>
//   probe ... write <wrong password> <password> <value>   (protected cookie App/secret)
//   probe ... read <password>
//   probe ... public <first block> <block count>
//   probe ... reset
//
// Built with ZIRO_MAC_FRONT_ENDS, the probe itself holds the drive of the state file MVK_EMU_STATE
// behind the Mac stand-in for a plug-in built against the Mac layer, and writes it back at the end.
#include "end_to_end.h"
#include "session_fixture.h"

#include "core/cookies.h"

#ifdef ZIRO_MAC_FRONT_ENDS
#include "macos/runloop.h"
#include "testing/emu/MacFrontEnds.h"
#endif

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring wide(const char *text) {
  std::string s(text);
  return std::wstring(s.begin(), s.end());
}

std::string narrow(const wchar_t *text) {
  std::string out;
  for (const wchar_t *p = text; *p; ++p) out += char(*p);
  return out;
}

void print(const char *name, long long value) { std::printf("%s: %lld\n", name, value); }

DeviceStatus statusOf(DeviceSession *session) {
  DeviceStatus status = -1;
  deviceGetStatus(session, &status);
  return status;
}

int readyCount(EventRecorder &events) {
  std::vector<DeviceEvent> seen = events.events();
  return int(std::count(seen.begin(), seen.end(), DEV_READY));
}

DeviceError login(DeviceSession *session, const char *password) {
  return deviceLogin(session, wide(password).c_str(), 0);
}

// The step; false when it could not be carried out to its end.
bool runStep(DeviceSession *session, EventRecorder &events, int argc, char **argv) {
  std::string step = argv[3];
  if (step == "start") return true;
  if (step == "change" && argc == 6) {
    print("change", deviceChangePassword(session, nullptr, 0, wide(argv[4]).c_str(), wide(argv[5]).c_str(), 0));
    return true;
  }
  if (step == "write" && argc == 7) {
    print("wrong", login(session, argv[4]));
    print("locked", statusOf(session));
    uint32_t current = 0, maximum = 0;
    deviceGetInvalidAttempts(session, &current, &maximum);
    print("attempts", current);
    print("login", login(session, argv[5]));
    print("status", statusOf(session));
    print("write", deviceCookieWrite(session, L"App", L"secret", wide(argv[6]).c_str(), 1));
    print("flush", deviceCookiesFlush(session));
    print("logout", deviceLogout(session, 0));
    return true;
  }
  if (step == "read" && argc == 5) {
    wchar_t value[64] = {};
    uint32_t length = 64;
    DeviceError before = deviceCookieRead(session, L"App", L"secret", value, &length, 1);
    print("before", before);
    print("login", login(session, argv[4]));
    length = 64;
    print("read", deviceCookieRead(session, L"App", L"secret", value, &length, 1));
    std::printf("value: %s\n", narrow(value).c_str());
    print("logout", deviceLogout(session, 0));
    return true;
  }
  if (step == "public" && argc == 6) {
    uint32_t first = uint32_t(std::strtoul(argv[4], nullptr, 10));
    uint32_t count = uint32_t(std::strtoul(argv[5], nullptr, 10));
    print("blocks", deviceGetPublicAreaBlockCount(session));
    print("size", deviceGetPublicAreaBlockSize(session));
    print("begin", deviceBeginAccessToPublicArea(session, nullptr, 0));
    std::vector<uint8_t> image = zirodrive::publicImage(first, count);
    // One call: the driver splits it into the drive's runs.
    print("write", deviceWriteToPublicArea(session, first, image.data(), count));
    print("end", deviceEndAccessToPublicArea(session));
    return true;
  }
  if (step == "reset") {
    events.answer = [](DeviceEvent event, void *data) { return event == DEV_RESETTING && data == nullptr ? 1 : 0; };
    print("reset", deviceReset(session));
    bool over = eventually([&] {
      std::vector<intptr_t> words = events.dataOf(DEV_RESETTING);
      return !words.empty() && (words.back() >> 16) == 3;
    });
    if (!over) return false;
    std::string line = "words:";
    char word[16];
    for (intptr_t w : events.dataOf(DEV_RESETTING)) {
      std::snprintf(word, sizeof word, " %08lx", long(w));
      line += word;
    }
    std::printf("%s\n", line.c_str());
    // The device is taken up again at once.
    if (!eventually([&] { return readyCount(events) == 2; })) return false;
    print("after", statusOf(session));
    return true;
  }
  return false;
}

// One session of the core: its events and whether the step was carried out.
int runSession(int argc, char **argv) {
  deviceVTableDriversLoad();

  EventRecorder events;
  DeviceSession *session = deviceStartSession(nullptr, &EventRecorder::callback, &events);
  bool ready = session && eventually([&] { return readyCount(events) >= 1; });
  bool done = false;
  if (ready) {
    print("ready", statusOf(session));
    done = runStep(session, events, argc, argv);
  }
  if (session) deviceStopSession(session);
  deviceVTableDriversFree();
  std::string line = "events:";
  for (const EventRecorder::Entry &e : events.entries())
    if (e.event != DEV_RESETTING) line += " " + std::to_string(e.event);
  std::printf("%s\n", line.c_str());
  return ready && done ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  setenv("TAMRIK_DRIVERS_DIR", argv[1], 1);
  if (chdir(argv[2]) != 0) return 2;
#ifdef ZIRO_MAC_FRONT_ENDS
  const char *state = std::getenv("MVK_EMU_STATE");
  mvkemu::Emulator emu;
  if (!state || !emu.load(state)) return 2;
  int rc = 2;
  {
    mvkemu::MacFrontEnds front(emu);
    front.publish(0);
    macos::Clock::Blocking idle;  // virtual time runs while this thread waits for the core's
    rc = runSession(argc, argv);
  }
  return emu.save(state) ? rc : 2;
#else
  return runSession(argc, argv);
#endif
}
