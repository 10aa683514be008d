#pragma once
#include "common/ipc.h"
#include "tamapi/tamapi.h"

namespace tamapi {

// The next message of connection, or NULL when none comes within milliseconds (Platform clock); a
// read that runs out of time cancels the connection's reads for good, since a late message would be
// taken for the answer to a later request.
JSONValue *readWithin(IpcConnection *connection, int milliseconds);
// Writes message on the command tunnel of handle, in turn with the command exchanges; false when it
// was not sent.
bool sendOnly(TamapiConnection *handle, const JSONValue *message);

}  // namespace tamapi
