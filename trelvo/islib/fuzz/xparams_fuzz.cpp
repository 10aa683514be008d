// Parameter stream reader on hostile bytes.
#include <cstdio>
#include <vector>

#include "isblob.h"
#include "xparams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both branches return 0, so a failed redirect does not stop the run.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

// Reads one parameter of the given type.
template <class T>
void Take(CXParams& p) {
  T v;
  p.GetParam(v);
}

static void ReadAll(CXParams& p) {
  int guard = 0;
  // Take drops the result of each read, so one that fails without moving would repeat forever; the
  // count ends such a loop.
  while (!p.IsEndOfData() && guard++ < 100000) {
    switch (p.PeekTag()) {
      case 26: Take<ECommunication>(p); break;
      case 30: {
        int n;
        const void* b = p.GetParamBlock(n);
        if (n) {
          // Touching the last byte through a volatile makes a wrong length show up as a bad read;
          // with n of 0 the index would be -1.
          volatile char s = static_cast<const char*>(b)[n - 1];
          (void)s;
        }
        break;
      }
      case 31: Take<CISGuidBase>(p); break;
      case 32: Take<CISHashAndSize>(p); break;
      case 33: Take<CXKeyHash>(p); break;
      case 34: Take<CLBText>(p); break;
      case 35: Take<CXRSACipher>(p); break;
      case 36: Take<CISPwd>(p); break;
      case 37: Take<bool>(p); break;
      case 38: Take<unsigned char>(p); break;
      case 39: Take<unsigned short>(p); break;
      case 40:
      case 42: Take<int>(p); break;
      case 41: Take<long long>(p); break;
      case 43: Take<unsigned int>(p); break;
      case 44: p.GetStatus(); break;
      case 45: Take<EStatus>(p); break;
      case 46: Take<ESyncType>(p); break;
      case 47: Take<EAKeyInfo>(p); break;
      case 48: Take<EGKeyInfo>(p); break;
      case 49: Take<EnFl>(p); break;
      case 50: Take<S_TVGuidAndState>(p); break;
      case 104: {
        CISBlob b;
        // Only the tags of the nested blob are walked. On an unlocked blob GetNextTag moves on by
        // at least one byte or goes to the end.
        if (p.GetParamCISBlob(b))
          while (!b.IsEndOfBlob()) b.GetNextTag();
        break;
      }
      default: p.GetTag(); break;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  // The input itself must stay unchanged, and the copy outlives both readers below, the first of
  // which borrows it.
  std::vector<uint8_t> copy(data, data + size);
  {
    CXParams p;
    p.SetBuffGet_Borrow(copy.data(), int(copy.size()));
    // The result is ignored, so the typed reads also run over content that validation refuses.
    p.ValidateContent();
    ReadAll(p);
  }
  {
    CXParams p;
    p.SetBuffGet(copy.data(), int(copy.size()));
    static const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // Validation has to follow decryption, as it judges the plaintext; here a refusal does skip
    // the reads.
    if (size >= 16 && p.DecryptBlock(key, 32) && p.ValidateContent()) ReadAll(p);
  }
  return 0;
}
