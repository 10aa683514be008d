// Second process of the device-mutex tests: takes the device mutex of the serial number given
// as argument, prints "held" or "taken", and keeps it until its standard input ends.
#include "platform/device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  DeviceInfo info{};
  std::mbstowcs(info.serial, argv[1], DEVICE_INFO_SERIAL_SIZE - 1);
  GlobalMutex *mutex = deviceGetMutex(&info);
  std::printf("%s\n", mutex ? "held" : "taken");
  std::fflush(stdout);
  char line[16];
  while (std::fgets(line, sizeof line, stdin)) {
  }
  gmutexFree(mutex);
  return 0;
}
