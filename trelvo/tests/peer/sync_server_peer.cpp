// A listening sharing server in a process of its own, made through the
// server object's listen form. Arguments: store folder, port, a folder
// for its key and certificate ("server.pem") and their trust anchor
// ("anchor.pem"), made on first use and taken from there by later servers,
// and, optionally, a folder for the library's log files.
// It writes "ready" on standard output once it listens ("no listener" when
// the port is taken) and ends when standard input closes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "dllhandle.h"
#include "dllserver.h"
#include "misclib/tracer.h"
#include "testpki.h"
#include "xtcpitem.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s store-folder port pki-folder [log-folder]\n", argv[0]);
    return 2;
  }
  const std::string pem = std::string(argv[3]) + "/server.pem", anchor = std::string(argv[3]) + "/anchor.pem";
  if (!std::ifstream(anchor)) {
    // Made in this process, served by a fresh one: making the keys leaves
    // the process's random source in a state a server must not run with.
    const CTestPki& pki = GetTestPki();
    std::ofstream(pem) << pki.m_sServerPem;
    std::ofstream(anchor) << pki.m_sAnchorCert;
    execv("/proc/self/exe", argv);
    return 5;
  }
  // The server keeps a copy of its certificate in its working folder: its own folder.
  const std::string home = std::string(argv[3]) + "/server-" + argv[2];
  mkdir(home.c_str(), 0700);
  if (chdir(home.c_str()) != 0) return 6;
  setenv("TRELVO_SERVER_PEM", pem.c_str(), 1);
  setenv("TRELVO_TRUST_ANCHOR", anchor.c_str(), 1);
  if (argc == 5) CTracer::SetDefaultLevelAndPath(1, CLBText(argv[4]).BufferWideConst());
  CXTcpItem::InitializeOpenSSL();
  CDllHandle table;
  TrelvoError error = TVE_OTHER_ERROR;
  TrelvoServer* handle = nullptr;
  CXPointer<CDllServer> server =
      CDllServer::NewObject_(error, CLBText("127.0.0.1"), atoi(argv[2]), CLBText(argv[1]), &handle);
  if (error != TVE_OK || !server || !handle) return 3;
  if (server->trvServerStart() != TVE_OK) {
    printf("no listener\n");
    fflush(stdout);
    return 4;
  }
  printf("ready\n");
  fflush(stdout);
  // Nobody reads on: the server's own log lines go to its error output.
  dup2(2, 1);
  char buf[64];
  while (fgets(buf, sizeof buf, stdin)) {
  }
  server->DeleteThisAsCreator();
  server = CXPointer<CDllServer>();
  return 0;
}
