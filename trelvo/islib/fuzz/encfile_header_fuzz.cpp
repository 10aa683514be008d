// Encrypted files on hostile bytes: the header check in memory, then the file
// loaded, decrypted and read as a stream under one fixed key. A refused file
// must leave nothing under the target name.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "defines.h"
#include "tempdir.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xenums.h"

namespace {

std::string g_sFolder;

// The key of the seed corpus: bytes 0x40..0x5F.
CXAESKeyStoreItem* FuzzKey() {
  static CXPointer<CXAESKeyStoreItem> item = [] {
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(0x40 + i);
    CXAESKey key;
    key.SetKey_RawDirect(raw, 32);
    return CXPointer<CXAESKeyStoreItem>(new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid));
  }();
  return item.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Assertion reports go to standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static const CTempDir folder;
  g_sFolder = folder.Path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CXEncFileHeader header;
  std::memcpy(header.Bytes(), data, size < 136 ? size : 136);
  header.GetHeaderState(nullptr);

  const std::string source = g_sFolder + "/input", target = g_sFolder + "/plain";
  FILE* out = std::fopen(source.c_str(), "wb");
  if (!out) std::abort();
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);
  std::remove(target.c_str());

  CXEncFile::FileSizeOrigFile(CLBText(source.c_str()));
  CXEncFile file;
  file.SetKey_(FuzzKey());
  const bool restored = file.DecryptFile(CLBText(target.c_str()), CLBText(source.c_str()));
  if (!restored && access(target.c_str(), F_OK) == 0) std::abort();

  HANDLE h = CreateFileW(CLBText(source.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  CXEncFile stream;
  stream.SetKey_(FuzzKey());
  stream.AttachHandle(h);
  if (stream.IsFileEncrypted()) {
    unsigned char buffer[4096];
    DWORD read = 0;
    for (int i = 0; i < 1000 && stream.ReadFile(buffer, sizeof buffer, &read, nullptr) && read; ++i) {
    }
  }
  stream.AttachHandle(NULL_HANDLE);
  CloseHandle(h);
  return 0;
}
