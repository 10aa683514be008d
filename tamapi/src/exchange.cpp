// Command exchanges on a connection's command tunnel.
#include "exchange.h"

#include "core/codes.h"
#include "internal.h"
#include "logging/logging.h"

namespace {

// How long a command waits for the service's reply.
const int kReplyWait = 30000;

struct Watch {
  IpcConnection *connection;
  Event *done;
  int milliseconds;
};

int watch(void *argument) {
  auto *w = static_cast<Watch *>(argument);
  if (!eventWait(w->done, w->milliseconds)) ipcCancelIO(w->connection);
  return 0;
}

// Runs exchange with the command tunnel of handle while no other exchange runs. The tunnel stays
// valid meanwhile: when the event thread ends, it cancels the exchange's reads and leaves the
// disconnection to it. False when there is no command tunnel.
template <typename Exchange>
bool withCommandTunnel(TamapiConnection *handle, Exchange exchange) {
  std::lock_guard<std::mutex> turn(handle->exchange);
  IpcConnection *tunnel;
  {
    std::lock_guard<std::mutex> hold(handle->state);
    tunnel = handle->command;
    if (!tunnel) return false;
    handle->commandInUse = tunnel;
  }
  exchange(tunnel);
  std::lock_guard<std::mutex> hold(handle->state);
  handle->commandInUse = nullptr;
  if (handle->commandClosed) {
    handle->commandClosed = false;
    ipcDisconnect(tunnel);
  }
  return true;
}

}  // namespace

namespace tamapi {

JSONValue *readWithin(IpcConnection *connection, int milliseconds) {
  Event *done = eventCreate(1);
  if (!done) return nullptr;
  Watch w{connection, done, milliseconds};
  Thread *watcher = threadCreate(watch, &w);
  if (!watcher) {
    eventFree(done);
    return nullptr;
  }
  JSONValue *message = ipcCommandRead(connection);
  eventSignal(done);
  threadJoin(watcher, THREAD_WAIT_FOREVER);
  eventFree(done);
  return message;
}

bool sendOnly(TamapiConnection *handle, const JSONValue *message) {
  bool sent = false;
  withCommandTunnel(handle, [&](IpcConnection *tunnel) { sent = ipcCommandWrite(tunnel, message) != 0; });
  return sent;
}

}  // namespace tamapi

extern "C" DeviceError tamapiCommandSend(TamapiConnection *handle, JSONValue *request) {
  if (!handle || !request) return DE_INVALID_ARGUMENT;
  JSONValue *reply = nullptr;
  bool open = withCommandTunnel(handle, [&](IpcConnection *tunnel) {
    if (ipcCommandWrite(tunnel, request)) {
      reply = tamapi::readWithin(tunnel, kReplyWait);
    } else {
      ipcCancelIO(tunnel);
    }
  });
  if (!open) return DE_INVALID_ARGUMENT;
  if (!reply) {
    LOG_INFO("No reply to the command %ls", jsonStringDef(jsonObjectGet(request, L"action"), L""));
    return DE_DISCONNECTED;
  }
  DeviceError code = DE_ERROR;
  if (reply->type == JSON_TYPE_OBJECT) {
    const wchar_t *error = jsonStringDef(jsonObjectGet(reply, L"error"), nullptr);
    JSONValue *errorValue = jsonObjectGet(reply, L"error");
    code = !errorValue ? DE_OK : error ? wtoer(error) : DE_ERROR;
    if (!jsonObjectMerge(request, reply)) code = DE_ERROR;
  }
  jsonValueFree(reply);
  return code;
}
