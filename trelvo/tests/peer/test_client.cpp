// A sharing client in a process of its own: one root context on the client stores of a folder, whose sync
// thread reaches the server at 127.0.0.1 at the port over TLS, trusting the anchor that TRELVO_TRUST_ANCHOR
// names, and naming its device again after each lost session. Arguments: folder, port, device (the first
// byte of its GUID, decimal; the last is 0xCC). Prints
// "connected" whenever its session opens and "disconnected" whenever it is lost, and ends when its standard
// input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "issyncthread.h"
#include "test_rootcontext.h"
#include "xserverclient.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s folder port device\n", argv[0]);
    return 2;
  }
  CTestRootContext context(argv[1], false, atoi(argv[2]));
  CISGuidBase pc;
  pc.GetBytes()[0] = uint8_t(atoi(argv[3]));
  pc.GetBytes()[15] = 0xCC;
  CXServerClient engine(context.Common(), context.Root());
  if (!engine.StartClient(CTestRootContext::Text("user"))) return 3;
  CISSyncThread *thread = engine.GetSyncThread();
  thread->SetRunStatus_(true);
  thread->SetPC(pc);
  bool open = false;
  for (int turn = 1;; ++turn) {
    pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, 20) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    // A lost session lets go of the device; like the application, name it again for the next session.
    // (naming the device it still holds changes nothing).
    if (turn % 10 == 0 && !open) thread->SetPC(pc);
    // Without a session the thread is woken for a pass each turn rather than left to its one-second interval.
    if (!open) thread->GetSyncClient()->WakeSyncThread();
    const bool now = engine.IsConnected() && thread->GetIcon() == 1;
    if (now != open) {
      open = now;
      printf(open ? "connected\n" : "disconnected\n");
      fflush(stdout);
    }
  }
  return 0;
}
