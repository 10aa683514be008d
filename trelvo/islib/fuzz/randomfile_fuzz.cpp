// Record-file header validation and record reads on hostile file contents.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tempdir.h"
#include "xrandomfile.h"
#include "xx.h"

namespace {
std::string g_sPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  // The seed corpus was written with this passphrase.
  setenv("TRELVO_STORE_PASSPHRASE", "fuzz0passphrase0of0the0record0file0reader0with0sixty0nine0chars000000", 1);
  static const CTempDir folder;
  g_sPath = folder.File("Table__XAC_.BIN");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024 || g_sPath.empty() || size < 1) return 0;
  // The first byte chooses the access; the rest is the file.
  const bool writable = (data[0] & 1) != 0;
  const int fd = open(g_sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
    close(fd);
    return 0;
  }
  close(fd);
  CXX root;
  CXRandomFile f(&root, writable);
  f.SetName(CLBText(reinterpret_cast<const UTF8*>(g_sPath.c_str())), 1024, 0xA8A6AA);
  if (f.Open()) {
    std::vector<unsigned char> payload(1016);
    const int n = f.Size();
    for (int i = 0; i < n && i < 64; ++i) {
      int counter = 0;
      f.__RawLock_(f.__RawOffset(i));
      if (f.Read_(i, payload.data(), 1016, counter, true, false) && writable) f.Write_(i, payload.data(), 1016);
      f.__RawUnlock_(f.__RawOffset(i));
    }
    f.Close();
  }
  return 0;
}
