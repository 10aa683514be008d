#pragma once
// The connection handle, shared by the connection, command and event code.
#include <mutex>

#include "common/ipc.h"
#include "platform/thread.h"
#include "tamapi/tamapi.h"

struct TamapiConnection {
  // Held for one whole command exchange, so that commands of several
  // threads do not interleave on the tunnel.
  std::mutex exchange;
  // Guards the tunnel pointers below.
  std::mutex state;
  IpcConnection *command = nullptr;
  IpcConnection *event = nullptr;
  // The command tunnel of an exchange that is under way when the event
  // thread ends: the exchange disconnects it when it is over.
  IpcConnection *commandInUse = nullptr;
  bool commandClosed = false;
  pid_t servicePid = 0;
  Thread *thread = nullptr;
  TamapiCallback callback = nullptr;
  void *userData = nullptr;
  DeviceServiceRecord record{};
  Map *mappers = nullptr;
};

namespace tamapi {

// The event thread's function (argument: the connection).
int eventThread(void *connection);

}  // namespace tamapi
