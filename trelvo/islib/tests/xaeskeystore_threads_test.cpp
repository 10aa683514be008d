#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "keytest_util.h"
#include "quiettracer.h"
#include "xaeskeystore.h"

namespace {

using keytest::Guid;

// Eight threads mix adds, finds, clears and transfer arrays on one store.
TEST(KeyStoreThreads, MixedCallsFromEightThreads) {
  CQuietTracer quiet;
  CXAESKeyStore store(nullptr);
  const CISGuidBase A = Guid(1), D = Guid(2);
  std::vector<CXAESKey> keys(8);
  for (unsigned i = 0; i < keys.size(); ++i) {
    const cryptotest::Bytes b = cryptotest::Pseudo(32, 50 + i);
    keys[i].SetKey_RawDirect(b.data(), 32);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<CXPointer<CXAESKeyStoreItem> > arr;
      for (int i = 0; i < 1000; ++i) {
        const unsigned s = unsigned(t * 7 + i) % 8;
        const CISGuidBase S = Guid(100 + s);
        switch (i % 5) {
          case 0:
            store.AddKey_(CISGuidBase(EObjectType_NoValue), A, S, EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, keys[s],
                          CXKeyHash(CXKeyHash::eComputeFromKey));
            break;
          case 1: store.FindKey_(A, S, EKeyInfo_GroupKey, (i & 1) != 0); break;
          case 2:
            store.AddKey_(D, A, CISGuidBase(EObjectType_Invalid), EKeyStoreType_Bit_Account, EKeyInfo_AccKey, keys[s],
                          CXKeyHash(CXKeyHash::eComputeFromKey));
            break;
          case 3:
            store.GetKeyStoreTransferArray(arr);
            for (auto &p : arr) p->SetKeyTransferred();
            break;
          default:
            if (i % 50 == 4)
              store.ClearKey(D, CISGuidBase(EObjectType_Wildcard), CISGuidBase(EObjectType_Wildcard));
            else
              store.ClearAllKeyTransferredFlags();
            break;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_GE(store.GetLookupCount(), 2);
}

}  // namespace
