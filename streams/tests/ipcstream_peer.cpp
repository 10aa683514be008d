// Second process of the IPC stream tests.
//   serve NAME SIZE   serves a buffer stream of SIZE pattern bytes on NAME, prints "served"
//                     once it listens and "ended" when the session is over
//   open NAME         opens NAME, prints "opened <bytes read to the end>" (or "none"), and
//                     closes the stream when its standard input ends
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/thread.h"
#include "streams/ipcstream.h"

namespace {

std::wstring wide(const char *text) { return std::wstring(text, text + std::strlen(text)); }

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int serve(const char *name, long size) {
  Stream *s = bufferStreamOpen();
  for (long i = 0; i < size; ++i) {
    unsigned char byte = static_cast<unsigned char>(i * 7 + 3);
    s->Write(s, &byte, 1);
  }
  s->Seek(s, -1, 0);
  Event *ended = eventCreate(1);
  IpcStreamServer *server = ipcstreamServerCreate(
      s, wide(name).c_str(),
      [](void *context, IpcStreamServer *) {
        eventSignal(static_cast<Event *>(context));
        return 0;
      },
      ended);
  if (!server) return say("failed"), 1;
  say("served");
  eventWait(ended, THREAD_WAIT_FOREVER);
  say("ended");
  ipcstreamServerFree(server);
  eventFree(ended);
  return 0;
}

int open(const char *name) {
  Stream *s = ipcstreamOpen(wide(name).c_str());
  if (!s) return say("none"), 1;
  void *data = nullptr;
  uint32_t length = 0;
  int rc = streamConsume(s, &data, &length, 0);
  std::free(data);
  say("opened " + std::to_string(rc == 0 ? long(length) : -1L));
  char line[16];
  while (std::fgets(line, sizeof line, stdin)) {
  }
  s->Close(s);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], std::atol(argv[3]));
  if (mode == "open" && argc == 3) return open(argv[2]);
  return 2;
}
