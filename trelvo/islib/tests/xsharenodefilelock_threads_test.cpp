/*
 * Exercises the per-file lock and the callbacks object of the share node code, against a fresh
 * CNodeStore in each test or loop round. The lock tests take the critical section first and then
 * the interlock, and watch what a second lock, often on another thread, gets to see. Misuse is
 * measured by counting reported assertions. The callbacks tests rely on destruction: pushes are
 * checked after a callbacks object leaves its scope, by reading m_vPushes. Threads are ordered by
 * an atomic step counter or by join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "sharenode_util.h"
#include "xsharenodecallbacks.h"
#include "xsharenodefilelock.h"

using sharenodetest::CNodeStore;
using sharenodetest::Text;

namespace {

TEST(ShareNodeFileLock, SecondClaimFailsUntilTheFirstIsReleased) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a"), true);
  CXShareNodeFileLock first(f.get());
  first.LockCriticalSection(true);
  ASSERT_TRUE(first.LockInterlock());
  first.UnLockCriticalSection();
  // Step 1 means the second lock has made its first attempt, step 2 that the first claim is gone.
  // Each side spins until the other has moved on, so the results are false and then true on every
  // run.
  std::atomic<int> step{0};
  std::vector<bool> results;
  std::thread other([&] {
    CXShareNodeFileLock second(f.get());
    second.LockCriticalSection(true);
    results.push_back(second.LockInterlock());
    second.UnLockCriticalSection();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    second.LockCriticalSection(true);
    results.push_back(second.LockInterlock());
  });
  while (step.load() != 1) std::this_thread::yield();
  first.UnLockInterlock();
  step = 2;
  other.join();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  // The thread never calls UnLockInterlock, so a count of zero shows that the destructor gives the
  // claim back.
  EXPECT_EQ(f->__GetInterlockCount().load(), 0);  // released when the second lock ended
}

TEST(ShareNodeFileLock, ChangeByAnotherThreadMovesTheUpdateSequence) {
  // The round with false proves that merely taking and leaving the section does not move the
  // sequence.
  for (bool change : {true, false}) {
    CNodeStore store(EStorage_Client);
    CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a"), true);
    CXShareNodeFileLock worker(f.get());
    worker.LockCriticalSection(true);
    ASSERT_TRUE(worker.LockInterlock());
    worker.UnLockCriticalSection();
    // Read after the worker's own claim, so that only the other thread can account for a
    // difference.
    const int before = f->GetUpdateSequence();
    std::thread other([&] {
      CXShareNodeFileLock lock(f.get());
      lock.LockCriticalSection(true);
      if (change) f->GetRestoreItem().m_uFlags |= EnFl_MustRestore_;
    });
    other.join();
    // The query needs the section held again; the claim has been kept since before the thread ran.
    worker.LockCriticalSection(false);
    EXPECT_EQ(worker.IsUpdateSequenceChangedByOther(), change);
    EXPECT_EQ(f->GetUpdateSequence() != before, change);
  }
}

TEST(ShareNodeFileLock, MisuseIsReported) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a"), true);
  CAssertProbe probe;
  {
    CXShareNodeFileLock lock(f.get());
    lock.LockCriticalSection(false);
    ASSERT_TRUE(lock.LockInterlock());
    EXPECT_EQ(probe.Count(), 0);
    // A repeated claim still returns true, so the assertion count is the only sign of the mistake.
    EXPECT_TRUE(lock.LockInterlock());  // claimed twice
    EXPECT_EQ(probe.Count(), 1);
  }
  probe.Reset();
  { CXShareNodeFileLock unused(f.get()); }
  EXPECT_EQ(probe.Count(), 1);  // never taken
  probe.Reset();
  {
    CXShareNodeFileLock lock(f.get());
    lock.LockCriticalSection(false);
    lock.UnLockCriticalSection();
    lock.IsUpdateSequenceChangedByOther();  // without the section and without a claim
    // One report for the missing section and one for the missing claim make two.
    EXPECT_EQ(probe.Count(), 2);
  }
  // The pointer is non-null but no client object lies behind it, so nothing reached from the block
  // below may dereference it.
  store.m_xArray.m_pClient = reinterpret_cast<CISSyncClient *>(&store);
  probe.Reset();
  {
    CXShareNodeCallbacks callbacks(&store.m_xArray, nullptr, nullptr);
    callbacks.SetOurNode(store.m_xArray.m_vNodes[0].get());
    EXPECT_EQ(probe.Count(), 1);
    // Clears the node before the destructor runs, so the object ends without one.
    callbacks.SetOurNode(nullptr);
  }
}

// Encodes the end tag with CXParams itself, so the expected bytes follow the real encoding. They
// are copied out because the buffer belongs to the local object.
std::vector<uint8_t> EndAtom() {
  CXParams p;
  p.AddTag(EParamTag_End);
  return std::vector<uint8_t>(p.GetWriteBuffer(), p.GetWriteBuffer() + p.GetWritePos());
}

void ExpectNodeMessage(const std::vector<uint8_t> &bytes) {
  CXParams in;
  in.SetBuffGet(bytes.data(), int(bytes.size()));
  EXPECT_EQ(in.GetTag(), EParamTag_PushedMessage_ShareNodeSync);
  EXPECT_EQ(in.GetTag(), EParamTag_ServerWantedListChanges);
  const std::vector<uint8_t> end = EndAtom();
  // Must stop the helper on failure, since the next check steps back end.size() bytes from the end
  // of the message.
  ASSERT_GE(bytes.size(), end.size() + 11);
  EXPECT_TRUE(std::equal(end.begin(), end.end(), bytes.end() - std::ptrdiff_t(end.size())));
}

TEST(ShareNodeCallbacks, FirstToEndPushesItsNodeAndTheLastPushesEveryPendingNode) {
  CNodeStore store(EStorage_Server);
  CXShareNode *ours = store.DeviceNode();
  CXPointer<CXPC> device4 = store.m_xStore.Device(4);
  CXPointer<CXGPC> member4 = store.m_xStore.Active(store.m_pAccount, store.m_pShare, device4);
  CXShareNode *other =
      store.m_xArray.Add(CXShareNode::NewObject(&store.m_xArray, member4.get(), store.m_pStatus.get()));
  // This node gets neither a connection sequence nor a file, so it must stay out of the final
  // push.
  CXShareNode *quiet = nullptr;
  {
    CXPointer<CXPC> device5 = store.m_xStore.Device(5);
    CXPointer<CXGPC> member5 = store.m_xStore.Active(store.m_pAccount, store.m_pShare, device5);
    quiet = store.m_xArray.Add(CXShareNode::NewObject(&store.m_xArray, member5.get(), store.m_pStatus.get()));
  }
  ours->SetConnectionSequence(1);
  other->SetConnectionSequence(2);
  for (CXShareNode *n : {ours, other}) n->__FindFile(Text("new.txt"), true)->SetFileNameId(1, false);
  // The count is shared by all instances, so a leftover one would keep the second thread's object
  // from being the last.
  ASSERT_EQ(CXShareNodeCallbacks::GetActiveInstances(), 0);
  std::atomic<int> step{0};
  // This object is created first and ends last: the count goes from 1 to 2, back to 1 when the
  // main thread's object ends, then to 0. It is never given a node, so its push comes from the
  // pending ones.
  std::thread second([&] {
    CXShareNodeCallbacks late(&store.m_xArray, nullptr, nullptr);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  {
    CXShareNodeCallbacks first(&store.m_xArray, nullptr, nullptr);
    first.SetOurNode(ours);
  }
  // The other thread is still spinning here, so the vector can be read without a lock.
  ASSERT_EQ(store.m_xArray.m_vPushes.size(), 1u);
  EXPECT_EQ(store.m_xArray.m_vPushes[0].second, ours->GetNodeGuid());
  ExpectNodeMessage(store.m_xArray.m_vPushes[0].first);
  step = 2;
  second.join();
  // Two in total also shows that the first node was not pushed again.
  ASSERT_EQ(store.m_xArray.m_vPushes.size(), 2u);
  EXPECT_EQ(store.m_xArray.m_vPushes[1].second, other->GetNodeGuid());
  ExpectNodeMessage(store.m_xArray.m_vPushes[1].first);
  EXPECT_FALSE(quiet->TestMustSendChangesToClient(true, false));
  EXPECT_EQ(CXShareNodeCallbacks::GetActiveInstances(), 0);
}

TEST(ShareNodeCallbacks, ShortStreamsAreNotSent) {
  CNodeStore store(EStorage_Server);
  CXShareNode *node = store.DeviceNode();
  node->SetConnectionSequence(1);
  {
    // Being both the last instance and the owner of a connected node is still not enough for a
    // push when there are no changes.
    CXShareNodeCallbacks callbacks(&store.m_xArray, nullptr, nullptr);
    callbacks.SetOurNode(node);  // no files, nothing to say
  }
  EXPECT_TRUE(store.m_xArray.m_vPushes.empty());
}

}  // namespace
