// Records and parameter streams in their encrypted forms, on hostile bytes,
// and the file a record carries. Byte 0 chooses:
//   0  a record as received, decrypted under a fixed key
//   1  a record's plain content, encrypted under the key first, then decrypted
//   2  a parameter stream as received, decrypted and decompressed under the key
//   3  a parameter stream's plain content, encrypted first, then decrypted
//   4  a record's plain content read as a carried file into a target file
// After decryption the content is walked to its end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "isaes.h"
#include "isblob.h"
#include "lbtext.h"
#include "tempdir.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xparams.h"

namespace {

const std::vector<uint8_t> g_xKey = [] {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[size_t(i)] = uint8_t(0x90 + i);
  return k;
}();
std::string g_sFolder;

void Walk(CISBlob& b) {
  for (int guard = 0; !b.IsEndOfBlob() && guard < 100000; ++guard) b.GetNextTag();
}

void Walk(CXParams& p) {
  for (int guard = 0; !p.IsEndOfData() && guard < 100000; ++guard) {
    if (p.IsNextParamBlock()) {
      int n = 0;
      p.GetParamBlock(n);
    } else {
      p.GetTag();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static const CTempDir folder;
  g_sFolder = folder.Path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;
  const uint8_t* body = data + 1;
  const int n = int(size - 1);
  switch (data[0] % 5) {
    case 0:
    case 1: {
      CISBlob b;
      b.SetBuffer(body, n);
      CISBlob copy(b);
      if (data[0] % 5 == 1 && !copy.Encrypt(g_xKey.data(), 32)) break;
      if (copy.Decrypt(g_xKey.data(), 32)) Walk(copy);
      break;
    }
    case 2:
    case 3: {
      CXAESKey key;
      key.SetKey_RawDirect(g_xKey.data(), 32);
      CXAES aes(new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid | EKeyStoreType_Bit_Group));
      std::vector<uint8_t> bytes(body, body + n);
      if (data[0] % 5 == 3) {
        // As the writer pads a short stream: end tags up to 16 bytes.
        while (bytes.size() < 16) bytes.push_back(uint8_t(EParamTag_End));
        if (!aes.Encrypt_(bytes.data(), int(bytes.size()))) break;
      }
      CXParams p(1024, 1024);
      p.SetBuffGet_Borrow(bytes.data(), int(bytes.size()));
      if (p.DecryptWithCompress(aes)) Walk(p);
      break;
    }
    default: {
      if (g_sFolder.empty()) break;
      CISBlob b;
      b.SetBuffer(body, n);
      CISBlob copy(b);
      const std::string target = g_sFolder + "/file";
      copy.GetFileFromBlob(CLBText(reinterpret_cast<const UTF8*>(target.c_str())));
      unlink(target.c_str());
      break;
    }
  }
  return 0;
}
