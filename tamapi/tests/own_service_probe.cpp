// Connects to the service this program runs from (a NULL record) and prints the result code.
#include <cstdio>

#include "tamapi/tamapi.h"

namespace {
int ignore(void *, TamapiConnection *, DeviceEvent, void *) { return 0; }
}  // namespace

int main() {
  if (!tamapiInitialize()) return 2;
  TamapiConnection *handle = nullptr;
  DeviceError result = tamapiDeviceConnect(nullptr, &handle, ignore, nullptr, 5000);
  std::printf("%d\n", int(result));
  std::fflush(stdout);
  if (handle) tamapiDeviceDisconnect(handle);
  tamapiFinalize();
  return 0;
}
