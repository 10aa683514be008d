// Reads messages and raw bytes from a socket that carries arbitrary bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "ipc_internal.h"
#include "logging/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (loggingLogLevel = 0, true);
  (void)quiet;
  int fds[2];
  if (size > 65536 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(fds[1]);
  IpcConnection *c = ipcConnectionAdopt(fds[0], 0);
  if (!c) return 0;
  // A message with a "count" is followed by that many raw bytes.
  while (JSONValue *message = ipcCommandRead(c)) {
    double count = jsonNumberDef(jsonObjectGet(message, L"count"), 0);
    jsonValueFree(message);
    if (count >= 1 && count <= 4096) {
      unsigned char bytes[4096];
      if (ipcDataRead(c, bytes, size_t(count)) != size_t(count)) break;
    }
  }
  ipcDisconnect(c);
  return 0;
}
