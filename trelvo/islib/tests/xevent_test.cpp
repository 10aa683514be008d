/*
 * Exercises the event, buffer and queue classes that threads and file code share. The event tests
 * fix its auto-reset behaviour, on which the queue tests then build: a queue given an event
 * signals it on each put, and a consumer waits on it when the queue is empty. The CXFileBuffer
 * tests work on static state, one shared block and its use counter, and therefore release it at
 * their end. Deliberate misuse is counted with CAssertProbe.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "isqueue.h"
#include "quiettracer.h"
#include "waitfor.h"
#include "xbuffer.h"
#include "xevent.h"
#include "xfilebuffer.h"

namespace {

// Both readings are rounded down to whole milliseconds, which cannot make a wait look too short: a
// time 500 ms later also rounds to a value at least 500 higher.
uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

TEST(Event, UnsignalledWaitTimesOutNoEarlierThanAsked) {
  CXEvent e;
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(e.WaitForEvent(500));
  EXPECT_GE(MonotonicMs() - start, 500u);
}

TEST(Event, ShortWaitTimesOutNoEarlierThanAsked) {
  CXEvent e;
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(e.WaitForEvent(2));
  EXPECT_GE(MonotonicMs() - start, 2u);
}

TEST(Event, AutoResetAfterOneSuccessfulWait) {
  CXEvent e;
  e.SetEvent();
  e.SetEvent();  // a second signal does not stack
  EXPECT_TRUE(e.WaitForEvent(2));
  EXPECT_FALSE(e.WaitForEvent(0));
}

TEST(Event, SignalDuringWaitEndsIt) {
  CFakeClock clock;  // counts the wait as it begins
  CXEvent e;
  std::thread t([&] {
    // Signals only once the main thread's wait has been counted, so this covers a signal during
    // the wait and not one before it.
    EXPECT_TRUE(WaitFor([&] { return clock.WaitCount() == 1; }));
    e.SetEvent();
  });
  EXPECT_TRUE(e.WaitForEvent(IS_INFINITE));
  t.join();
}

TEST(Event, SignalBeforeWaitIsKeptAndConsumed) {
  CXEvent e;
  e.SetEvent();
  EXPECT_TRUE(e.WaitForEvent(0));
  EXPECT_FALSE(e.WaitForEvent(0));
}

TEST(Buffer, GrowingWithinCapacityGivesZeros) {
  CXPointer<CXBuffer> b = CXBuffer::NewObject(20);
  b->SetBufSize(10, false);
  memset(b->GetBufPointer(), 0xAB, 10);
  // Bytes 5 to 9 held 0xAB before this shrink; growing back to 20 must not bring them to light
  // again.
  b->SetBufSize(5, false);
  ASSERT_TRUE(b->SetBufSize(20, false));
  const unsigned char* p = b->GetBufPointer();
  for (int i = 5; i < 20; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(b->GetCurrSize(), 20);
}

TEST(Buffer, NoGrowthBeyondCapacityReports) {
  CAssertProbe probe;
  CQuietTracer quiet;
  CXPointer<CXBuffer> b = CXBuffer::NewObject(20);
  // The second argument says whether the buffer may be reallocated: false makes 30 fail at
  // capacity 20, true lets the same size succeed below.
  EXPECT_FALSE(b->SetBufSize(30, false));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(b->GetCapacity(), 20);
  EXPECT_FALSE(b->SetCurrSize(-1));
  EXPECT_FALSE(b->SetCurrSize(21));
  EXPECT_TRUE(b->SetCurrSize(20));
  EXPECT_TRUE(b->SetBufSize(30, true));
  EXPECT_EQ(b->GetCapacity(), 30);
}

TEST(Buffer, ShrinkClearsOnlyWhenAsked) {
  for (bool clear : {false, true}) {
    CXBuffer b(8);
    b.SetClearOnShrink(clear);
    b.SetData("abcdefgh", 8);
    b.SetBufSize(3, false);
    const unsigned char* p = b.GetBufPointer();
    // Offset 5 is beyond the current size of 3 but within the capacity of 8, so the old byte can
    // still be read.
    EXPECT_EQ(p[5], clear ? 0 : 'f');
    EXPECT_EQ(memcmp(p, "abc", 3), 0);
  }
}

TEST(Buffer, AppendGrowsExactly) {
  CXBuffer b;
  b.AppendData("abc", 3);
  b.AppendData("de", 2);
  b.AppendData("x", 0);
  EXPECT_EQ(b.GetCurrSize(), 5);
  EXPECT_EQ(b.GetCapacity(), 5);
  EXPECT_EQ(memcmp(b.GetBufPointer(), "abcde", 5), 0);
  EXPECT_STREQ(b.GetObjectName(), "virtual const char *CXBuffer::GetObjectName() const");
}

// The first user gets the shared block, and a second one nested inside it gets a private block.
// The shared block outlives its users: the next one receives the same address, until
// ReleaseAllocatedObjects frees it while nobody holds it.
TEST(FileBuffer, NestedUsersGetSharedThenPrivate) {
  CAssertProbe probe;
  unsigned char* outer = nullptr;
  unsigned char* inner = nullptr;
  {
    CXFileBuffer a(outer);
    {
      CXFileBuffer b(inner);
      EXPECT_NE(inner, outer);
      EXPECT_EQ(CXFileBuffer::ms_pAllocatedBuff, outer);
      inner[CXFileBuffer::mc_nBlockSize - 1] = 1;  // the whole block is usable
    }
    // Held shared block: nothing is freed, the count is unchanged.
    CXFileBuffer::ReleaseAllocatedObjects();
    EXPECT_EQ(CXFileBuffer::ms_pAllocatedBuff, outer);
    EXPECT_EQ(CXFileBuffer::ms_lBuffInUseCounter.load(), 1);
  }
  unsigned char* again = nullptr;
  {
    CXFileBuffer c(again);
    EXPECT_EQ(again, outer);
  }
  EXPECT_EQ(probe.Count(), 0);
  CXFileBuffer::ReleaseAllocatedObjects();
  EXPECT_EQ(CXFileBuffer::ms_pAllocatedBuff, nullptr);
}

TEST(FileBuffer, WrongReleaseOrderReports) {
  CAssertProbe probe;
  CQuietTracer quiet;
  unsigned char* a = nullptr;
  unsigned char* b = nullptr;
  // Allocated with new because scoped objects would be destroyed in reverse order, which is the
  // correct one.
  auto* outer = new CXFileBuffer(a);
  auto* inner = new CXFileBuffer(b);
  delete outer;  // shared user first
  delete inner;  // private user last
  EXPECT_EQ(probe.Count(), 2);
  CXFileBuffer::ReleaseAllocatedObjects();
}

// The link is part of the item, so an item can be in one queue at a time.
struct CItem {
  explicit CItem(char n) : name(n) {}
  char name;
  CISQueueLink m_xQueueLink;
};

std::string Names(CISQueue<CItem>& q) {
  std::string s;
  for (CItem* p = q.GetFirst(); p; p = q.GetNext(p)) s += p->name;
  return s;
}

TEST(Queue, FifoOrderAndPickInTheMiddle) {
  CItem a('A'), b('B'), c('C');
  CISQueue<CItem> q;
  q.PutItem(&a);
  q.PutItem(&b);
  q.PutItem(&c);
  EXPECT_EQ(q.GetCount(), 3);
  EXPECT_EQ(Names(q), "ABC");
  EXPECT_EQ(q.GetNext(&c), nullptr);
  EXPECT_EQ(q.PickItem(&b), &b);
  EXPECT_EQ(Names(q), "AC");
  EXPECT_EQ(q.GetCount(), 2);
  // The removed item goes to the end, so the order is now A, C, B.
  q.PutItem(&b);
  EXPECT_EQ(q.PickFirst(), &a);
  EXPECT_EQ(q.GetItem(), &c);
  EXPECT_EQ(q.GetItem(), &b);
  EXPECT_EQ(q.GetItem(), nullptr);
  EXPECT_EQ(q.GetCount(), 0);
}

// A second put is refused with a report, since relinking the item would break the first list.
// Picking an item from a queue that does not hold it also reports, and returns null.
TEST(Queue, PuttingAQueuedItemReportsAndKeepsBothLists) {
  CAssertProbe probe;
  CQuietTracer quiet;
  CItem a('A'), b('B');
  CISQueue<CItem> q1, q2;
  q1.PutItem(&a);
  q1.PutItem(&b);
  q2.PutItem(&a);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(Names(q1), "AB");
  EXPECT_EQ(q2.GetCount(), 0);
  EXPECT_EQ(q2.PickItem(&a), nullptr);
  EXPECT_EQ(probe.Count(), 2);
  // Empties q1 before it goes out of scope with items that it does not own.
  q1.PickFirst();
  q1.PickFirst();
}

TEST(Queue, EventSignalledOncePerPut) {
  CXEvent ev;
  CISQueue<CItem> q(&ev);
  CItem a('A'), b('B');
  q.PutItem(&a);
  EXPECT_TRUE(ev.WaitForEvent(0));
  EXPECT_FALSE(ev.WaitForEvent(0));
  q.PutItem(&b);
  EXPECT_TRUE(ev.WaitForEvent(0));
  q.PickFirst();
  q.PickFirst();
  // Taking items out does not signal the event.
  EXPECT_FALSE(ev.WaitForEvent(0));
}

TEST(Queue, OwningQueueDeletesItsItems) {
  CAssertProbe probe;
  {
    // The second argument makes the queue the owner, so its items must come from new.
    CISQueue<CItem> q(nullptr, true);
    q.PutItem(new CItem('A'));
    q.PutItem(new CItem('B'));
  }
  EXPECT_EQ(probe.Count(), 0);
}

TEST(Queue, ProducersAndConsumerAcrossThreads) {
  CXEvent ev;
  CISQueue<CItem> q(&ev);
  std::vector<CItem*> items;
  for (int i = 0; i < 400; ++i) items.push_back(new CItem('x'));
  std::thread p1([&] {
    for (int i = 0; i < 200; ++i) q.PutItem(items[size_t(i)]);
  });
  std::thread p2([&] {
    for (int i = 200; i < 400; ++i) q.PutItem(items[size_t(i)]);
  });
  int got = 0;
  // Signals do not add up, so several puts may leave just one. The loop therefore takes items
  // until the queue is empty and waits only then; the 100 ms limit makes it look again even
  // without a signal.
  while (got < 400) {
    if (CItem* p = q.GetItem()) {
      ++got;
      delete p;
    } else {
      ev.WaitForEvent(100);
    }
  }
  p1.join();
  p2.join();
  EXPECT_EQ(q.GetCount(), 0);
}

}  // namespace
