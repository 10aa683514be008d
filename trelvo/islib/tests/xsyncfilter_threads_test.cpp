#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "xsyncfilter.h"
#include "xx.h"

namespace {

CLBText Text(const char *s) { return CLBText(reinterpret_cast<const UTF8 *>(s)); }

// While one thread clears, reloads and adds rules, the matching threads always see a whole list:
// the built-in exclusions hold on every call and an API rule is either there or not.
TEST(SyncFilterThreads, RulesSwappedWhileOtherThreadsMatch) {
  CXX root;
  CXSyncFilter filter(&root, nullptr);
  const CLBText sync = Text("/data/sync");
  const CLBText temp = Text("d\\x.$$$");
  const CLBText tilde = Text("x~");
  const CLBText doc = Text("a.doc");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 3; ++t)
    matchers.emplace_back([&] {
      while (!stop.load()) {
        if (filter.IsIncluded(sync, temp, 0x20, 5) || filter.IsIncluded(sync, tilde, 0x20, 5)) ++wrong;
        filter.IsIncluded(sync, doc, 0x20, 5);
      }
    });
  for (int i = 0; i < 300; ++i) {
    filter.ClearAllRules();
    filter.SetRule(0, Text("- *.doc"), true);
    filter.SetRule(0, Text("E *.doc"), false);
    if (i % 3 == 0) filter.SetMustInitializeFilter();
    filter.FilterUpdateMinMax();
  }
  stop.store(true);
  for (std::thread &t : matchers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(filter.IsIncluded(sync, doc, 0x20, 5));
}

}  // namespace
