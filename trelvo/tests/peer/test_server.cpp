// A sharing server in a process of its own: one root context on the server store of a folder, listening on
// 127.0.0.1 at the port over TLS with the key, certificate and anchor that TRELVO_SERVER_PEM and
// TRELVO_TRUST_ANCHOR name. Arguments: folder, port. Prints "ready" once it listens ("no listener" when it
// cannot) and ends when its standard input closes. Commands on standard input, one a line, answered "ok":
//   device <n>   an active device record whose GUID has the byte n (decimal) first and 0xCC last
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_rootcontext.h"
#include "xpc.h"
#include "xserverclient.h"

namespace {

CISGuidBase Device(int n) {
  CISGuidBase g;
  g.GetBytes()[0] = uint8_t(n);
  g.GetBytes()[15] = 0xCC;
  return g;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s folder port\n", argv[0]);
    return 2;
  }
  CTestRootContext context(argv[1], true, atoi(argv[2]));
  CXServerClient server(context.Common(), context.Root());
  if (!server.StartServer()) {
    printf("no listener\n");
    fflush(stdout);
    return 4;
  }
  printf("ready\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    int n = 0;
    if (sscanf(line, "device %d", &n) == 1) {
      CXX *root = context.Root();
      CXPointer<CXPC> pc = root->GetPCPointer(Device(n), EAuto_Create, false);
      pc->SetStatus(EStatus_Active);
      CISCrit lock(root->GetTableCrit());
      pc->FlushItem(true);
    }
    printf("ok\n");
    fflush(stdout);
  }
  return 0;
}
