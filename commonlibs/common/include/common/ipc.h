#pragma once
// Local messaging between two processes of the same user over named tunnels.
// A tunnel joins one server and one client; each side sends JSON messages,
// optionally followed by raw bytes, and each direction keeps the order in
// which things were sent.
//
// Tunnels are Unix-domain sockets in a folder of the user's own:
// $XDG_RUNTIME_DIR/tamrik-ipc, else /tmp/tamrik-ipc-<uid>. The folder is made
// with mode 0700 and refused when another user owns it or others may enter
// it. A tunnel name never becomes part of a path: the socket is named by a
// digest of the name. Both sides check the peer's user: a process of another
// user is refused.
#include <stdint.h>
#include <sys/types.h>
#include <wchar.h>

#include "common/export.h"
#include "data/json.h"
#include "platform/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IpcConnection IpcConnection;

// What ipcServerCreate returns when its event was signalled first.
#define IPC_CANCELLED ((IpcConnection *)~(uintptr_t)0)

// Once per process, around the use of the other functions. Non-zero on
// success.
COMMON_API int ipcInitialize(void);
COMMON_API void ipcFinalize(void);

// Listens on name until a client connects and returns the connection; NULL
// on failure (also when another server listens on name); IPC_CANCELLED when
// event (which may be NULL) was signalled before a client came.
COMMON_API IpcConnection *ipcServerCreate(const wchar_t *name, Event *event);
// The connection to the server listening on name, NULL when there is none.
COMMON_API IpcConnection *ipcClientCreate(const wchar_t *name);
// Non-zero while a server listens on name.
COMMON_API int ipcIsServerConnected(const wchar_t *name);

// Sends message; non-zero when it was sent. The caller keeps the value.
COMMON_API int ipcCommandWrite(IpcConnection *connection, const JSONValue *message);
// The next message, freed by the caller with jsonValueFree; NULL when the
// peer has gone, the connection is closed, the read was cancelled or the
// peer sent something that is not a message (the connection is then
// unusable).
COMMON_API JSONValue *ipcCommandRead(IpcConnection *connection);
// Raw bytes in the same stream as the messages. Each returns the count
// transferred: anything but count means the connection failed.
COMMON_API size_t ipcDataWrite(IpcConnection *connection, const void *bytes, size_t count);
COMMON_API size_t ipcDataRead(IpcConnection *connection, void *buffer, size_t count);

// Closes and releases the connection; NULL is accepted. A read blocked in
// another thread returns; the handle must not be used afterwards.
COMMON_API void ipcDisconnect(IpcConnection *connection);
// Makes a read blocked on the connection (and every later one) return
// failure. May be called from another thread.
COMMON_API void ipcCancelIO(IpcConnection *connection);
// The process id of the other side; 0 for NULL.
COMMON_API pid_t ipcGetPeerPID(IpcConnection *connection);

#ifdef __cplusplus
}
#endif
