/*
 * Runs one key store from several threads at once, and lets a cipher use a key while another
 * thread marks or clears that same key. The first test mixes store calls and mainly needs all its
 * threads to finish. The other two share a struct whose expected ciphertext is computed before a
 * second thread starts, so results can be compared byte for byte. Atomic flags and counters hold
 * one thread back until the other is at work, and the final checks come after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "keytest_util.h"
#include "quiettracer.h"
#include "rectest_util.h"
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
        // 7 and 8 share no factor, so at equal i the eight threads pick eight different shares:
        // for i = 0, thread 1 takes 7 and thread 2 takes 14 % 8 = 6.
        const unsigned s = unsigned(t * 7 + i) % 8;
        const CISGuidBase S = Guid(100 + s);
        switch (i % 5) {
          case 0:
            store.AddKey_(CISGuidBase(EObjectType_NoValue), A, S, EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, keys[s],
                          CXKeyHash(CXKeyHash::eComputeFromKey));
            break;
          case 1: store.FindKey_(A, S, EKeyInfo_GroupKey, (i & 1) != 0); break;
          case 2:
            // The GUIDs stay the same here while the key varies with s, so the threads add up to
            // eight different keys under one device and account.
            store.AddKey_(D, A, CISGuidBase(EObjectType_Invalid), EKeyStoreType_Bit_Account, EKeyInfo_AccKey, keys[s],
                          CXKeyHash(CXKeyHash::eComputeFromKey));
            break;
          case 3:
            store.GetKeyStoreTransferArray(arr);
            for (auto &p : arr) p->SetKeyTransferred();
            break;
          default:
            // Of a thread's 200 passes through this branch, 20 clear keys (i = 4, 54, 104 and so
            // on) and 180 reset the flags.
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

// A share key of the store and the OpenSSL ciphertext of a 64-byte text under it.
struct SharedKey {
  CXAESKeyStore store{nullptr};
  const cryptotest::Bytes key = cryptotest::Pseudo(32, 77);
  const cryptotest::Bytes plain = cryptotest::Pseudo(64, 78);
  // Members are initialized in declaration order, so key and plain must stay above this line.
  const cryptotest::Bytes cipher = rectest::OracleXts(key, plain, true);
  const CISGuidBase account = Guid(1), share = Guid(2);
  // Declared after the store, so the pointer is released before the store is destroyed.
  CXPointer<CXAESKeyStoreItem> item;

  SharedKey() {
    CXAESKey k;
    k.SetKey_RawDirect(key.data(), 32);
    item = store.AddKey_(CISGuidBase(EObjectType_NoValue), account, share, EKeyStoreType_Bit_Group, EKeyInfo_GroupKey,
                         k, CXKeyHash(CXKeyHash::eComputeFromKey));
  }
};

// The sync thread marks the keys sent (and the connection's end unmarks them)
// while the application encrypts and decrypts under one of them.
TEST(KeyStoreThreads, EncryptingWhileTheSyncThreadMarksKeysTransferred) {
  SharedKey k;
  ASSERT_TRUE(k.item);
  std::atomic<bool> marking{false}, done{false};
  std::thread sync([&] {
    std::vector<CXPointer<CXAESKeyStoreItem> > arr;
    while (!done.load()) {
      k.store.GetKeyStoreTransferArray(arr);
      for (auto &p : arr) p->SetKeyTransferred();
      marking.store(true);
      k.store.ClearAllKeyTransferredFlags();
    }
  });
  while (!marking.load()) std::this_thread::yield();
  int good = 0;
  for (int i = 0; i < 2000; ++i) {
    // A new cipher is built in each round, so taking the key from the item overlaps with the flag
    // changes too.
    CXAES aes(k.item.get());
    cryptotest::Bytes buf = k.plain;
    bool ok = k.item->IsKeyValid() && aes.Encrypt_(buf.data(), int(buf.size())) && buf == k.cipher;
    ok = ok && aes.Decrypt_(buf.data(), int(buf.size())) && buf == k.plain;
    // Failures are counted, not asserted: an early return would destroy a joinable std::thread,
    // which terminates the program.
    good += ok ? 1 : 0;
  }
  done.store(true);
  sync.join();
  EXPECT_EQ(good, 2000);
}

// A key cleared while it is in use: every call either works with the whole key
// or refuses and leaves the buffer alone; after the clear every call refuses.
TEST(KeyStoreThreads, EncryptingWhileTheKeyIsCleared) {
  CQuietTracer quiet;
  SharedKey k;
  ASSERT_TRUE(k.item);
  std::atomic<int> used{0};
  std::thread clearer([&] {
    while (used.load() < 100) std::this_thread::yield();
    k.store.ClearKey(CISGuidBase(EObjectType_Wildcard), k.account, k.share);
  });
  CXAES aes(k.item.get());
  int wrong = 0;
  bool refused = false;
  while (!refused) {
    cryptotest::Bytes buf = k.plain;
    if (aes.Encrypt_(buf.data(), int(buf.size()))) {
      // A key used half cleared would show up here, as ciphertext that differs from the expected
      // one.
      wrong += buf == k.cipher ? 0 : 1;
      used.fetch_add(1);
    } else {
      wrong += buf == k.plain ? 0 : 1;
      refused = true;
    }
  }
  clearer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(k.item->IsKeyValid());
  cryptotest::Bytes buf = k.plain;
  EXPECT_FALSE(aes.Encrypt_(buf.data(), int(buf.size())));
  EXPECT_EQ(buf, k.plain);
}

}  // namespace
