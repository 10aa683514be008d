#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assertprobe.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "xparams.h"

using sharenodetest::CNodeStore;

namespace {

// The connection that announces a client node sets its sequence while the sync thread reads it.
TEST(ShareNodeThreads, TheConnectionSequenceSetByTheReceiverIsSeenWholeByTheSyncThread) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  std::thread receiver([node] { node->SetConnectionSequence(7); });
  int seen = 0;
  while ((seen = node->GetConnectionSequence()) == 0) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(seen, 7);
}

// Two sessions that announce the same device node at once: one gets the node, the other is refused.
TEST(ShareNodeThreads, OnlyOneOfTwoSessionsAnnouncingTheSameNodeAtOnceGetsIt) {
  for (int round = 0; round < 20; ++round) {
    CNodeStore store(EStorage_Server);
    CXShareNode *node = store.DeviceNode();
    CLogSink sink;
    CAssertProbe probe;
    std::atomic<bool> go{false};
    std::atomic<int> won{0};
    auto announce = [&] {
      CXParams stream;
      while (!go.load()) std::this_thread::yield();
      if (node->BlobFromStruct(stream, EParamTag_LastServerKnownList, nullptr)) ++won;
    };
    std::thread a(announce), b(announce);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_NE(node->GetConnectionSequence(), 0);
  }
}

}  // namespace
