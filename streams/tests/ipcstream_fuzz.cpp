// Both ends of the IPC stream on hostile bytes, over a real tunnel. Byte 0 chooses:
//   even  the server end: the rest is what a client sends after the server's first message
//         (its own first message, then requests with their raw bytes), served on a small
//         memory stream;
//   odd   the client end: the rest is what a server sends (its first message, then answers
//         with their raw bytes), read by a client stream that runs every operation in turn.
// The harness's end writes all its bytes, then disconnects, so that every read ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/ipc.h"
#include "commonlibs_test/temp_folder.h"
#include "logging/logging.h"
#include "platform/thread.h"
#include "streams/ipcstream.h"
#include "streams/stream.h"

namespace {

const wchar_t kName[] = L"ipcstream-fuzz";
std::string g_folder;

void serverEnd(const uint8_t *data, size_t size) {
  static unsigned char backing[64];
  Stream *stream = memoryStreamOpen(backing, sizeof backing, 0);
  if (!stream) return;
  IpcStreamServer *server = ipcstreamServerCreate(stream, kName, nullptr, nullptr);
  if (!server) {
    stream->Close(stream);
    return;
  }
  if (IpcConnection *c = ipcClientCreate(kName)) {
    ipcDataWrite(c, data, size);
    ipcDisconnect(c);
  }
  ipcstreamServerFree(server);
}

void clientEnd(const uint8_t *data, size_t size) {
  Event *stop = eventCreate(1);
  std::thread peer([&] {
    IpcConnection *c = ipcServerCreate(kName, stop);
    if (!c || c == IPC_CANCELLED) return;
    ipcDataWrite(c, data, size);
    ipcDisconnect(c);
  });
  for (int i = 0; i < 2000 && !ipcIsServerConnected(kName); ++i) threadSleep(1);
  if (Stream *s = ipcstreamOpen(kName)) {
    unsigned char buffer[256] = {};
    for (int round = 0; round < 4; ++round) {
      s->Read(s, buffer, sizeof buffer);
      s->Write(s, buffer, 16);
      s->Tell(s);
      s->Size(s);
      s->Seek(s, 0, 1);
      s->Flush(s);
      s->GetError(s);
    }
    s->Close(s);
  }
  eventSignal(stop);
  peer.join();
  eventFree(stop);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static const commonlibs_test::TempFolder folder("ipcstream-fuzz");
  if (folder.path().empty()) return 0;
  g_folder = folder.path();
  setenv("XDG_RUNTIME_DIR", g_folder.c_str(), 1);
  loggingLogLevel = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Small inputs: the answers of a whole input fit in the tunnel's buffer.
  if (size < 1 || size > 8192 || g_folder.empty()) return 0;
  if (data[0] & 1)
    clientEnd(data + 1, size - 1);
  else
    serverEnd(data + 1, size - 1);
  return 0;
}
