#pragma once
// A stream served to another process over an IPC tunnel (common/ipc.h). The
// owner serves the stream on a named tunnel with a thread of its own; the
// other process opens the tunnel and gets a client stream whose operations
// travel as JSON requests, with raw bytes after the message for reads and
// writes. A server serves one client session.
#include <stddef.h>
#include <sys/types.h>
#include <wchar.h>

#include "streams/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IpcStreamServer IpcStreamServer;

// Called on the server thread when the session is over (also when no client
// came); a non-zero result makes the server free itself, and its creator
// must not free it then.
typedef int (*IpcStreamEndCallback)(void *context, IpcStreamServer *server);

// Largest "count" of one read or write request the server accepts; a larger,
// negative, fractional or missing count ends the session.
#define IPCSTREAM_MAX_COUNT (16u * 1024 * 1024)

// Serves stream on the tunnel name; the server owns the stream from then on
// (it is closed when the session ends). NULL when stream or name is missing
// or a server already listens on name (the stream then stays the caller's).
// Returns once the server listens.
STREAMS_API IpcStreamServer *ipcstreamServerCreate(Stream *stream, const wchar_t *name, IpcStreamEndCallback callback,
                                                   void *context);
// Fills name (size wide characters) with a fresh random tunnel name, the
// base64 text of ((size - 1) rounded down to a multiple of 4) * 3 / 4 random
// bytes, and serves stream on it. NULL for a buffer of fewer than 5
// characters.
STREAMS_API IpcStreamServer *ipcstreamServerCreateNewName(Stream *stream, wchar_t *name, size_t size,
                                                          IpcStreamEndCallback callback, void *context);
// The connected client's process id; 0 for NULL or before a client came.
STREAMS_API pid_t ipcstreamServerGetPeerPID(IpcStreamServer *server);
// Stops the server (ending a session that runs) and frees it; NULL is
// ignored.
STREAMS_API void ipcstreamServerFree(IpcStreamServer *server);

// A client stream connected to the server of name, or NULL. After a
// transport failure every operation fails at once (Read and Write give 0,
// the others -1).
STREAMS_API Stream *ipcstreamOpen(const wchar_t *name);
// The server's process id; 0 for NULL or a stream of another kind.
STREAMS_API pid_t ipcstreamGetPeerPID(Stream *stream);

#ifdef __cplusplus
}
#endif
