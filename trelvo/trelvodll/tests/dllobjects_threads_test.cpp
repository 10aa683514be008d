// The cached texts of account and share objects, read by application threads
// while engine threads store new values.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "dllobjects.h"

namespace {

const std::wstring kFirst(100, L'a'), kSecond(90, L'b');

// One thread stores the two texts in turn; the reader must only ever see one
// of them whole.
void StoreWhileReading(const std::function<void(const std::wstring&)>& store,
                       const std::function<const wchar_t*()>& read) {
  store(kFirst);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) store(i % 2 ? kFirst : kSecond);
    done = true;
  });
  int torn = 0, reads = 0;
  while (!done.load() || reads < 100) {
    const std::wstring seen = read();
    if (seen != kFirst && seen != kSecond) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

CLBText Text(const std::wstring& w) { return CLBText(w.c_str()); }

}  // namespace

TEST(CachedTexts, AShareNameAndDescriptionAreReadWholeWhileTheEngineStoresNewOnes) {
  CXPointer<CDllShare> share(new CDllShare);
  StoreWhileReading([&](const std::wstring& w) { share->SetCBDescription(Text(w)); },
                    [&] { return share->GetShareDescription_(); });
  StoreWhileReading([&](const std::wstring& w) { share->SetCBName(Text(w)); }, [&] { return share->GetShareName_(); });
}

TEST(CachedTexts, AnAccountNameIsReadWholeWhileTheEngineStoresNewOnes) {
  CXPointer<CDllAccount> account(new CDllAccount);
  StoreWhileReading([&](const std::wstring& w) { account->SetCBName(Text(w)); },
                    [&] { return account->GetAccountName_(); });
}
