// Parameter stream reader on hostile bytes.
#include <cstdio>
#include <vector>

#include "isblob.h"
#include "xparams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

static void ReadAll(CXParams& p) {
  int guard = 0;
  while (!p.IsEndOfData() && guard++ < 100000) {
    switch (p.PeekTag()) {
      case 26: {
        ECommunication v;
        p.GetParam(v);
        break;
      }
      case 30: {
        int n;
        const void* b = p.GetParamBlock(n);
        if (n) {
          volatile char s = static_cast<const char*>(b)[n - 1];
          (void)s;
        }
        break;
      }
      case 31: {
        CISGuidBase v;
        p.GetParam(v);
        break;
      }
      case 32: {
        CISHashAndSize v;
        p.GetParam(v);
        break;
      }
      case 33: {
        CXKeyHash v;
        p.GetParam(v);
        break;
      }
      case 34: {
        CLBText v;
        p.GetParam(v);
        break;
      }
      case 35: {
        CXRSACipher v;
        p.GetParam(v);
        break;
      }
      case 36: {
        CISPwd v;
        p.GetParam(v);
        break;
      }
      case 37: {
        bool v;
        p.GetParam(v);
        break;
      }
      case 38: {
        unsigned char v;
        p.GetParam(v);
        break;
      }
      case 39: {
        unsigned short v;
        p.GetParam(v);
        break;
      }
      case 40:
      case 42: {
        int v;
        p.GetParam(v);
        break;
      }
      case 41: {
        long long v;
        p.GetParam(v);
        break;
      }
      case 43: {
        unsigned int v;
        p.GetParam(v);
        break;
      }
      case 44: p.GetStatus(); break;
      case 45: {
        EStatus v;
        p.GetParam(v);
        break;
      }
      case 46: {
        ESyncType v;
        p.GetParam(v);
        break;
      }
      case 47: {
        EAKeyInfo v;
        p.GetParam(v);
        break;
      }
      case 48: {
        EGKeyInfo v;
        p.GetParam(v);
        break;
      }
      case 49: {
        EnFl v;
        p.GetParam(v);
        break;
      }
      case 50: {
        S_TVGuidAndState v;
        p.GetParam(v);
        break;
      }
      case 104: {
        CISBlob b;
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
  std::vector<uint8_t> copy(data, data + size);
  {
    CXParams p;
    p.SetBuffGet_Borrow(copy.data(), int(copy.size()));
    p.ValidateContent();
    ReadAll(p);
  }
  {
    CXParams p;
    p.SetBuffGet(copy.data(), int(copy.size()));
    static const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    if (size >= 16 && p.DecryptBlock(key, 32) && p.ValidateContent()) ReadAll(p);
  }
  return 0;
}
