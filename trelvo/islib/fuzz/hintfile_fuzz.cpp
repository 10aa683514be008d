// Hint files as another process or a damaged disk leaves them, on hostile
// bytes. Byte 0 chooses the table (account, share, node, device hints) and
// whether the file is opened for writing; the rest is the file. The file is
// opened, refreshed in both ways and read in runs of items.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lbtext.h"
#include "tempdir.h"
#include "xaccounthint.h"
#include "xgpchint.h"
#include "xgrouphint.h"
#include "xhintfilebase.h"
#include "xpchint.h"
#include "xx.h"

namespace {

std::string g_sFolder;
CXX* g_pRoot = nullptr;

template <class Hint>
void Run(bool writable, const std::string& path) {
  Hint hint(g_pRoot, writable);
  hint.SetName(CLBText(reinterpret_cast<const UTF8*>(path.c_str())), Hint::mc_nId);
  if (!hint.Open()) return;
  hint.Refresh();
  std::vector<uint8_t> items(64 * 16);
  CXHintFileBase& base = hint;
  base.Refresh(items.data(), 0, true);
  base.Refresh(items.data(), 3, false);
  const int size = base.Size();
  for (int first : {0, 1, size - 2, size / 2, CXHintFileBase::mc_nItemsPerPage - 1})
    base.ReadMulti(first, items.data(), int(items.size()), 64);
  hint.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static const CTempDir folder;
  g_sFolder = folder.Path();
  g_pRoot = new CXX();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18) || g_sFolder.empty()) return 0;
  const std::string path = g_sFolder + "/hint.bin";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const size_t written = fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  if (written != size - 1) return 0;
  const bool writable = (data[0] & 4) != 0;
  switch (data[0] & 3) {
    case 0: Run<CXAccountHint>(writable, path); break;
    case 1: Run<CXGroupHint>(writable, path); break;
    case 2: Run<CXGPCHint>(writable, path); break;
    default: Run<CXPCHint>(writable, path); break;
  }
  return 0;
}
