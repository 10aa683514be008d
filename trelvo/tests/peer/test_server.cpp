// A sharing server in a process of its own: one root context on the server store of a folder, listening on
// 127.0.0.1 at the port over TLS with the key, certificate and anchor that TRELVO_SERVER_PEM and
// TRELVO_TRUST_ANCHOR name. Arguments: folder, port. Prints "ready" once it listens ("no listener" when it
// cannot) and ends when its standard input closes. Commands on standard input, one a line, answered "ok":
//   device <n>        an active device record whose GUID has the byte n (decimal) first and 0xCC last
//   status <guid>     prints the status number of the device record (GUID as 32 hex digits), "none" without one
//   account <guid>    prints the name of the account, "none" without one
//   node <a> <s> <d>  prints the status number and sync path of the node of device d in share s of
//                     account a ("6 /path"), "none" without one
//   keys              prints the number of keys the key store looks up
//   hold, release     takes the table lock, and lets it go: the server's workers wait meanwhile
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "iscrit.h"
#include "test_rootcontext.h"
#include "xaccount.h"
#include "xaeskeystore.h"
#include "xgpc.h"
#include "xpc.h"
#include "xserverclient.h"

namespace {

CISGuidBase Device(int n) {
  CISGuidBase g;
  g.GetBytes()[0] = uint8_t(n);
  g.GetBytes()[15] = 0xCC;
  return g;
}

bool ParseGuid(const char *hex, CISGuidBase &g) {
  for (int i = 0; i < 16; i++) {
    unsigned byte = 0;
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return false;
    g.GetBytes()[i] = uint8_t(byte);
  }
  return true;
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
  CXX *root = context.Root();
  std::unique_ptr<CISCrit> held;
  char line[256], hex[40], hex2[40], hex3[40];
  while (fgets(line, sizeof line, stdin)) {
    int n = 0;
    CISGuidBase guid;
    if (sscanf(line, "device %d", &n) == 1) {
      CXPointer<CXPC> pc = root->GetPCPointer(Device(n), EAuto_Create, false);
      pc->SetStatus(EStatus_Active);
      CISCrit lock(root->GetTableCrit());
      pc->FlushItem(true);
    } else if (sscanf(line, "status %32s", hex) == 1 && ParseGuid(hex, guid)) {
      CXPointer<CXPC> pc = root->GetPCPointer(guid, EAuto_Find, true);
      pc ? printf("%d\n", int(pc->GetStatus())) : printf("none\n");
    } else if (sscanf(line, "account %32s", hex) == 1 && ParseGuid(hex, guid)) {
      CXPointer<CXAccount> account = root->GetAccountPointer(guid, EAuto_Find, true);
      printf("%s\n", account ? account->GetName().BufferCharConst() : "none");
    } else if (CISGuidBase share, device; sscanf(line, "node %32s %32s %32s", hex, hex2, hex3) == 3 &&
                                          ParseGuid(hex, guid) && ParseGuid(hex2, share) && ParseGuid(hex3, device)) {
      CXPointer<CXGPC> node = root->GetGPCPointer(guid, share, device, EAuto_Find, true);
      node ? printf("%d %s\n", int(node->GetStatus()), reinterpret_cast<const char *>(node->GetData().m_szSyncPath))
           : printf("none\n");
    } else if (strcmp(line, "keys\n") == 0) {
      printf("%d\n", root->GetKeyStore()->GetLookupCount());
    } else if (strcmp(line, "hold\n") == 0) {
      if (!held) held.reset(new CISCrit(root->GetTableCrit()));
    } else if (strcmp(line, "release\n") == 0) {
      held.reset();
    }
    printf("ok\n");
    fflush(stdout);
  }
  return 0;
}
