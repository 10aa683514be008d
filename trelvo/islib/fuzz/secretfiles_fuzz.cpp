// The readers of the installation's secret files on hostile contents: the store passphrase's
// ("Trelvo_StorePassphrase.txt") and the invite texts' ("Trelvo_InviteTexts.txt"), read as the
// library reads them when no setting gives the secret (IS_ReadSecretFile, then the form check of
// the file). Byte 0 bit 0 chooses the file (0 the passphrase's, 1 the invite texts'); the rest is
// the file's content, written to the file before it is read. A secret taken from a file that holds
// more than it and its closing line ends stops the run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "iscryptoconfig.h"
#include "tempdir.h"

namespace {

CTempDir* g_pDir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  g_pDir = new CTempDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const bool invite = (data[0] & 1) != 0;
  const std::string path = g_pDir->File(invite ? IS_INVITE_TEXTS_FILE : IS_STORE_PASSPHRASE_FILE);
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  CTempDir::Write(path, content);
  std::string value;
  if (!IS_ReadSecretFile(path, value)) abort();
  std::string whole = content;
  while (!whole.empty() && (whole.back() == '\n' || whole.back() == '\r')) whole.pop_back();
  if ((invite ? IS_IsInviteTexts(value) : IS_IsStorePassphrase(value)) && value != whole) abort();
  return 0;
}
