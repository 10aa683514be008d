/*
 * Checks CXQueue, a queue of reference-counted objects, alone and with several threads. Tests put
 * entries in, walk them with a Handle or pick them out, and compare reference counts to see who
 * still holds an entry. GetNext and PickItem report through a restart flag that the entry at the
 * handle was taken meanwhile; the walk must then begin again with GetFirst.
 */
#include "xqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"

namespace {

// Rises and falls with the entries' lifetimes, so 0 means none leaked. Atomic, as the last
// reference may be dropped on any thread.
std::atomic<int> g_nAlive{0};

class CEntry : public CXRef {
 public:
  explicit CEntry(char n) : m_chName(n) { ++g_nAlive; }
  ~CEntry() override { --g_nAlive; }
  const char* GetObjectName() const override { return "virtual const char *CEntry::GetObjectName() const"; }
  char m_chName;
};

// A new entry held by the returned pointer only.
CXPointer<CEntry> Make(char n) {
  CXPointer<CEntry> p(new CEntry(n));
  return p;
}

// Ignores the restart flag, so the string is complete only while no other thread removes entries.
std::string Walk(const CXQueue<CEntry>& q) {
  std::string s;
  CXQueueBase::Handle h;
  bool restart = false;
  for (CXPointer<CEntry> e = q.GetFirst(h); e; e = q.GetNext(h, restart)) s += e->m_chName;
  return s;
}

TEST(RefQueue, PutPickAndReferences) {
  CAssertProbe probe;
  {
    // The block ends the queue and the pointers before the count of living entries is checked.
    CXQueue<CEntry> q;
    CXPointer<CEntry> a = Make('A'), b = Make('B');
    q.PutLast(a.get());
    q.PutLast(b.get());
    q.PutLast(a.get());  // the unconditional form queues it twice
    EXPECT_EQ(q.GetCount(), 3);
    // One reference from a and one for each of its two places in the queue.
    EXPECT_EQ(a->GetRefCount(), 3u);
    EXPECT_EQ(Walk(q), "ABA");
    CXPointer<CEntry> first = q.PickFirst();
    EXPECT_EQ(first.get(), a.get());
    EXPECT_EQ(a->GetRefCount(), 3u);  // the queue's reference moved into first
    first = nullptr;
    EXPECT_EQ(a->GetRefCount(), 2u);
    q.ClearQueue();
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(b->GetRefCount(), 1u);
    EXPECT_FALSE(q.PickFirst());
    q.PutLast(b.get());  // the queue's destructor releases what is left
  }
  EXPECT_EQ(g_nAlive.load(), 0);
  EXPECT_EQ(probe.Count(), 0);
}

TEST(RefQueue, PutLastConditionalRefusesAQueuedObject) {
  CXEvent ev;
  CXQueue<CEntry> q(&ev);
  CXPointer<CEntry> a = Make('A'), b = Make('B');
  EXPECT_TRUE(q.PutLastConditional(a.get()));
  // A successful wait uses up the signal, so the wait after the refused call can show that no new
  // one came.
  EXPECT_TRUE(ev.WaitForEvent(0));
  EXPECT_FALSE(q.PutLastConditional(a.get()));
  EXPECT_FALSE(ev.WaitForEvent(0));  // nothing appended, no signal
  EXPECT_EQ(a->GetRefCount(), 2u);
  EXPECT_TRUE(q.PutLastConditional(b.get()));
  EXPECT_EQ(Walk(q), "AB");
  q.ClearQueue();
}

TEST(RefQueue, WalkRestartsWhenTheEntryInHandIsTakenByAnotherThread) {
  CXQueue<CEntry> q;
  CXPointer<CEntry> a = Make('A'), b = Make('B'), c = Make('C');
  q.PutLast(a.get());
  q.PutLast(b.get());
  q.PutLast(c.get());
  CXQueueBase::Handle walker;
  bool restart = false;
  ASSERT_EQ(q.GetFirst(walker), a.get());
  ASSERT_EQ(q.GetNext(walker, restart), b.get());
  std::thread other([&] {
    // The thread has its own handle; the walker's still stands at B when B is taken.
    CXQueueBase::Handle h;
    bool r = false;
    q.GetFirst(h);
    q.GetNext(h, r);
    CXPointer<CEntry> taken;
    EXPECT_TRUE(q.PickItem(taken, h, r));
    EXPECT_FALSE(r);
    EXPECT_EQ(taken.get(), b.get());
  });
  other.join();
  // Null alone does not mean the end: with restart set the walk was interrupted, with restart
  // clear, as further down, it is finished.
  EXPECT_EQ(q.GetNext(walker, restart), nullptr);
  EXPECT_TRUE(restart);
  EXPECT_EQ(q.GetFirst(walker), a.get());
  EXPECT_EQ(q.GetNext(walker, restart), c.get());
  EXPECT_FALSE(restart);
  EXPECT_EQ(q.GetNext(walker, restart), nullptr);
  EXPECT_FALSE(restart);
  EXPECT_EQ(b->GetRefCount(), 1u);
  q.ClearQueue();
}

TEST(RefQueue, AWalkersEntryOutlivesItsRemovalByAnotherThread) {
  CXQueue<CEntry> q;
  CXPointer<CEntry> a = Make('A');
  q.PutLast(a.get());
  CXQueueBase::Handle walker;
  CXPointer<CEntry> held = q.GetFirst(walker);
  std::thread other([&] {
    CXQueueBase::Handle h;
    q.GetFirst(h);
    CXPointer<CEntry> taken;
    bool r = false;
    EXPECT_TRUE(q.PickItem(taken, h, r));
  });
  other.join();
  a = nullptr;
  // The queue's reference and the creator's are gone; the walker's remains.
  ASSERT_TRUE(held);
  EXPECT_EQ(held->m_chName, 'A');
  // The one reference is held's; the handle adds none.
  EXPECT_EQ(held->GetRefCount(), 1u);
}

TEST(RefQueue, PickItemOfAnEntryTakenMeanwhileRestarts) {
  CXQueue<CEntry> q;
  CXPointer<CEntry> a = Make('A');
  q.PutLast(a.get());
  CXQueueBase::Handle h;
  ASSERT_EQ(q.GetFirst(h), a.get());
  EXPECT_TRUE(q.PickFirst());
  CXPointer<CEntry> out;
  bool restart = false;
  EXPECT_FALSE(q.PickItem(out, h, restart));
  EXPECT_TRUE(restart);
  EXPECT_FALSE(out);
}

TEST(RefQueue, ConcurrentProducersAndWalkers) {
  CXEvent ev;
  CXQueue<CEntry> q(&ev);
  // Keeps one reference to each entry, so the final count of 1 shows that queue and walkers let
  // go.
  std::vector<CXPointer<CEntry>> items;
  for (int i = 0; i < 300; ++i) items.push_back(Make('x'));
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done) Walk(q);
  });
  std::thread p1([&] {
    for (int i = 0; i < 150; ++i) q.PutLast(items[size_t(i)].get());
  });
  std::thread p2([&] {
    for (int i = 150; i < 300; ++i) q.PutLastConditional(items[size_t(i)].get());
  });
  int got = 0;
  // The wait has a timeout, so the queue is looked at again even if a signal covers several
  // entries.
  while (got < 300) {
    if (q.PickFirst())
      ++got;
    else
      ev.WaitForEvent(100);
  }
  p1.join();
  p2.join();
  // Must come before the join, as the walker loops until it sees this.
  done = true;
  walker.join();
  EXPECT_EQ(q.GetCount(), 0);
  for (const auto& p : items) EXPECT_EQ(p->GetRefCount(), 1u);
}

}  // namespace
