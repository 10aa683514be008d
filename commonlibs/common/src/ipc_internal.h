#pragma once
// Inside the Common library: a connection over a socket that is already
// connected (the message reader's fuzz target uses it).
#include <sys/types.h>

#include "common/ipc.h"

// Takes over fd; NULL on failure (fd is then closed).
IpcConnection *ipcConnectionAdopt(int fd, pid_t peer);
