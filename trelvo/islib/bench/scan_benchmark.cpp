// A first scan and a rescan of a synchronised folder of many unchanged files, next to find(1)
// reading the same metadata over the same tree (a program run by hand, not a test).
//
//   trelvo_scan_benchmark [folders [files-per-folder]]    (default 1000 x 100)
//
// Prints files per second of each pass and the memory per file: the peak resident size after
// the scans less the size before the share was loaded, divided by the files.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/sharenode_util.h"
#include "procstatus.h"
#include "tempdir.h"
#include "xparams.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point &since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Report(const char *what, long files, double seconds) {
  printf("%-28s %8.3f s  %12.0f files/s\n", what, seconds, seconds > 0 ? double(files) / seconds : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
  const int folders = argc > 1 ? atoi(argv[1]) : 1000;
  const int perFolder = argc > 2 ? atoi(argv[2]) : 100;
  if (folders <= 0 || perFolder <= 0) {
    fprintf(stderr, "usage: %s [folders [files-per-folder]]\n", argv[0]);
    return 2;
  }
  CTempDir dir;
  const std::string sync = dir.File("sync");
  mkdir(sync.c_str(), 0700);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = sync + "/d" + std::to_string(d);
    mkdir(folder.c_str(), 0700);
    for (int f = 0; f < perFolder; ++f)
      CTempDir::Write(folder + "/f" + std::to_string(f) + ".txt", "content " + std::to_string(d * perFolder + f));
  }
  const long files = long(folders) * perFolder;
  printf("%ld files in %d folders\n", files, folders);

  // The floor: find reading the size and time of every file.
  const std::string find = "find '" + sync + "' -type f -printf '%s %T@\\n' > /dev/null";
  auto start = std::chrono::steady_clock::now();
  if (system(find.c_str()) != 0) fprintf(stderr, "find failed\n");
  Report("find -printf '%s %T@'", files, Seconds(start));

  const long before = procstatus::Field("VmHWM");
  long after = 0;
  {
    sharenodetest::CNodeStore store(EStorage_Client, 4, 4, ESyncType_Full);
    store.BindClient();
    CXPointer<CXAESKeyStoreItem> key = store.AddShareKey(1);
    CXShareNode *node = store.DeviceNode(sync);
    node->SetConnectionSequence(1);
    store.m_pStatus->__SetConnectedStatus(true);
    for (const char *pass : {"first scan", "rescan (unchanged)"}) {
      CXParams stream;
      bool retry = false;
      start = std::chrono::steady_clock::now();
      node->ScanFiles(stream, true, true, retry);
      Report(pass, files, Seconds(start));
      printf("  resident after it %ld KiB, peak %ld KiB\n", procstatus::ResidentKiB(), procstatus::Field("VmHWM"));
    }
    const int tracked = node->GetFileCount();
    after = procstatus::Field("VmHWM");
    printf("tracked entries %d (files and folders)\n", tracked);
    printf("memory per file              %8.0f bytes (VmHWM %ld KiB -> %ld KiB)\n",
           double(after - before) * 1024.0 / double(files), before, after);
  }
  return 0;
}
