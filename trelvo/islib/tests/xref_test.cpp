/*
 * Covers the reference-counted base CXRef and what is built on it: the CXPointer and CXPointerX
 * smart pointers, the read and update locks with their CXAutoReference guard, and the registry of
 * exit procedures. A new CThing starts with no references, so the first pointer to take it makes
 * the count 1 and the last release deletes it. Deletions are counted in g_nDeleted, which the
 * tests share, so a test that reads it sets it to 0 first. Misuse is expected to show up as a
 * CAssertProbe count while the program runs on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "commonlibs_test/fresh_process.h"
#include "fakeclock.h"
#include "quiettracer.h"
#include "xpointer.h"

namespace {

std::atomic<int> g_nDeleted{0};

// Overrides the two notification hooks to count their calls; the versions in CXRef report an
// assertion instead, as DefaultOverridesReport shows.
class CThing : public CXRef {
 public:
  CThing() = default;
  ~CThing() override { ++g_nDeleted; }
  const char* GetObjectName() const override { return "virtual const char *CThing::GetObjectName() const"; }
  void ReleasedByCreator() override { ++m_nReleasedByCreator; }
  void __Delete_ObjectToZoombie() override { ++m_nZoombied; }
  // Sets both counts directly, so a limit near 16 million is reached without that many calls. Set
  // them back to real values before the last release, or the object is never deleted.
  void SetCounts(uint32_t refs, uint32_t creators) {
    m_lRefCount = refs;
    m_lCreatorCount = creators;
  }
  int m_nReleasedByCreator = 0;
  int m_nZoombied = 0;
};

TEST(Ref, ConcurrentReleasesDeleteOnce) {
  g_nDeleted = 0;
  CThing* t = new CThing;
  const int per = 100000;
  // Takes exactly the 200000 references that the two threads give back, so the count reaches zero
  // only on the very last release, whichever thread makes it.
  for (int i = 0; i < 2 * per; ++i) t->AddRef___();
  std::thread a([t] {
    for (int i = 0; i < per; ++i) t->Release___();
  });
  std::thread b([t] {
    for (int i = 0; i < per; ++i) t->Release___();
  });
  a.join();
  b.join();
  EXPECT_EQ(g_nDeleted.load(), 1);
}

TEST(Ref, PointerAssignment) {
  g_nDeleted = 0;
  CThing* t = new CThing;
  {
    CXPointer<CThing> p(t);
    EXPECT_EQ(t->GetRefCounter(), 1u);
    CXPointer<CThing>& same = p;
    // p holds the only reference. Releasing the old target before adding the new one would delete
    // t here.
    p = same;
    p = t;
    EXPECT_EQ(t->GetRefCounter(), 1u);
    CXPointer<CThing> q(p);
    EXPECT_EQ(t->GetRefCounter(), 2u);
    // SetRefferedPtr takes over a reference the caller has already added. The count goes from 2 to
    // 3 here and back to 2 in the call, because q already holds t.
    t->AddRef___();
    q.SetRefferedPtr(t);  // the current target: only the passed reference goes
    EXPECT_EQ(t->GetRefCounter(), 2u);
    // The returned pointer carries a reference of its own, which the caller has to release.
    CThing* r = q.__GetRefferedPtr();
    EXPECT_EQ(r, t);
    EXPECT_EQ(t->GetRefCounter(), 3u);
    r->Release___();
    q.SetRefferedPtr(nullptr);
    EXPECT_EQ(t->GetRefCounter(), 1u);
    // Three copies on top of p give 4. Erasing the first shifts the others down and must drop
    // exactly one reference.
    std::vector<CXPointer<CThing>> v(3, p);
    EXPECT_EQ(t->GetRefCounter(), 4u);
    v.erase(v.begin());
    EXPECT_EQ(t->GetRefCounter(), 3u);
  }
  EXPECT_EQ(g_nDeleted.load(), 1);
}

TEST(Ref, PointerSwapsFromThreads) {
  g_nDeleted = 0;
  CXPointer<CThing> shared(new CThing);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&shared, i] {
      for (int k = 0; k < 2000; ++k) {
        if ((k + i) % 3 == 0) {
          shared = new CThing;
        } else {
          // Copying has to read the pointer and add the reference as one step. Otherwise another
          // thread could replace shared in between and delete the object.
          CXPointer<CThing> mine(shared);
          if (mine) mine->GetRefCounter();
        }
      }
    });
  for (auto& t : threads) t.join();
  shared = nullptr;
  CXPointer<CThing> last(new CThing);
  last = nullptr;
  // The last two lines before this already force a deletion, so the real test is that the threads
  // get through without using a deleted object.
  EXPECT_GT(g_nDeleted.load(), 0);
}

TEST(Ref, CreatorPointer) {
  CAssertProbe probe;
  g_nDeleted = 0;
  CThing* t = new CThing;
  // This ordinary reference keeps t alive, so its counters can still be read after the creator
  // lets go.
  CXPointer<CThing> keep(t);
  {
    CXPointerX<CThing> creator(t);
    creator.SetCreator(true);
    EXPECT_EQ(t->GetRefCounter(), 2u);
    EXPECT_EQ(t->GetCreatorCounter(), 1u);
    // Clearing a creator pointer gives up both the reference and the creator count. When the
    // latter reaches 0 the object is marked and told once.
    creator = static_cast<CThing*>(nullptr);
    EXPECT_EQ(t->GetRefCounter(), 1u);
    EXPECT_EQ(t->GetCreatorCounter(), 0u);
    EXPECT_EQ(t->m_nReleasedByCreator, 1);
    EXPECT_TRUE(t->IsReleasedByCreator());
  }
  CXPointerX<CThing> other;
  // Once the creator has let go, this call quietly returns null and leaves the pointer empty; it
  // does not count as misuse.
  EXPECT_EQ(other.AssignIfNotCreatorReleased(t), nullptr);
  EXPECT_FALSE(other);
  EXPECT_EQ(t->m_nReleasedByCreator, 1);
  EXPECT_EQ(probe.Count(), 0);
  t->AddRef_Creator();  // refused after release: reported
  EXPECT_EQ(probe.Count(), 1);
  t->Release_Creator();
  keep = nullptr;
  EXPECT_EQ(g_nDeleted.load(), 1);
}

TEST(Ref, AssignIfNotCreatorReleasedAssigns) {
  CThing* t = new CThing;
  CXPointerX<CThing> p;
  EXPECT_EQ(p.AssignIfNotCreatorReleased(t), t);
  EXPECT_EQ(t->GetRefCounter(), 1u);
  EXPECT_EQ(p.AssignIfNotCreatorReleased(nullptr), nullptr);
}

TEST(Ref, ZombiePointer) {
  CAssertProbe probe;
  g_nDeleted = 0;
  CThing* t = new CThing;
  CXPointer<CThing> keep(t);
  {
    CXPointerX<CThing> z(t);
    EXPECT_EQ(t->GetRefCounter(), 2u);
    // A zombie pointer keeps the address but gives up its reference, so the count falls from 2 to
    // 1. Only keep holds the object from here on.
    z.SetZoombie(false);
    EXPECT_TRUE(z.IsZoombie());
    EXPECT_EQ(z.get(), t);
    EXPECT_EQ(t->GetRefCounter(), 1u);
    z.SetZoombie(true);
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(z.__GetRefferedPtr(), nullptr);
    EXPECT_EQ(probe.Count(), 2);
    CXPointerX<CThing> copy(z);  // copying a zombie is reported
    EXPECT_EQ(probe.Count(), 3);
    EXPECT_FALSE(copy);
  }
  EXPECT_EQ(t->GetRefCounter(), 1u);  // destroying the zombie released nothing
  CXPointerX<CThing> empty;
  empty.SetZoombie(true);
  EXPECT_FALSE(empty.IsZoombie());
  t->SetZoombieFlag();
  t->SetZoombieFlag();
  // The flag was set twice, but the hook runs only the first time.
  EXPECT_EQ(t->m_nZoombied, 1);
  keep = nullptr;
  EXPECT_EQ(g_nDeleted.load(), 1);
}

TEST(Ref, CountLimitsReport) {
  CAssertProbe probe;
  CThing* t = new CThing;
  // 0xFFFFFF is the last value below the limit of 0x1000000. Adding at the first value is
  // reported, and so is releasing from the second.
  t->SetCounts(0xFFFFFF, 0xFFFFFF);
  t->AddRef___();
  EXPECT_EQ(probe.Count(), 1);
  t->AddRef_Creator();
  EXPECT_EQ(probe.Count(), 2);
  t->SetCounts(0x1000000, 0x1000000);
  t->Release_Creator();
  EXPECT_EQ(probe.Count(), 3);
  t->Release___();
  EXPECT_EQ(probe.Count(), 4);
  // Back to one real reference, so that the release below deletes the object.
  t->SetCounts(1, 0);
  t->Release___();
}

TEST(Ref, DefaultOverridesReport) {
  class CPlain : public CXRef {
   public:
    const char* GetObjectName() const override { return "plain"; }
  };
  CAssertProbe probe;
  CPlain* p = new CPlain;
  p->AddRef___();
  p->ForceReleaseByCreator();
  EXPECT_EQ(probe.Count(), 1);
  p->SetZoombieFlag();
  EXPECT_EQ(probe.Count(), 2);
  // The repeated call adds two reports, from 2 to 4.
  p->ForceReleaseByCreator();  // already released
  EXPECT_EQ(probe.Count(), 4);
  p->Release___();
}

TEST(RefLock, ReadWaitsForUpdateLockInTenMsSteps) {
  CFakeClock clock;
  CThing* t = new CThing;
  CXPointer<CThing> keep(t);
  t->Lock(true, "a.cpp", 1);
  t->Lock(false, "a.cpp", 2);  // the owner may take more
  t->Lock(true, "a.cpp", 3);
  std::atomic<bool> got{false};
  std::thread b([&] {
    t->Lock(false, "b.cpp", 1);
    got = true;
    t->Unlock(false, "b.cpp", 2);
  });
  while (clock.Sleeps().size() < 3) std::this_thread::yield();
  // Three recorded sleeps prove that the other thread has asked and been turned away. The fake
  // clock records the waits, so no real time has to be guessed.
  EXPECT_FALSE(got.load());
  for (const auto& s : clock.Sleeps()) {
    EXPECT_EQ(s.tv_sec, 0);
    EXPECT_EQ(s.tv_nsec, 10000000L);
  }
  t->Unlock(true, "a.cpp", 4);
  t->Unlock(false, "a.cpp", 5);
  t->Unlock(true, "a.cpp", 6);
  b.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(t->GetReadLockCount(), 0);
  EXPECT_EQ(t->GetUpdateLockCount(), 0);
}

TEST(RefLock, ReadersDoNotDelayAnUpdate) {
  CFakeClock clock;
  CThing* t = new CThing;
  CXPointer<CThing> keep(t);
  // The thread ends with its read lock still held, and the join makes sure it is in place before
  // the update lock is requested. The main thread gives it back later.
  std::thread b([&] { t->Lock(false, "b.cpp", 1); });
  b.join();
  t->Lock(true, "a.cpp", 1);
  EXPECT_TRUE(clock.Sleeps().empty());
  t->Unlock(true, "a.cpp", 2);
  t->Unlock(false, "b.cpp", 3);
  EXPECT_EQ(t->GetReadLockCount(), 0);
}

TEST(RefLock, AutoReferenceReleaseUpdateLock) {
  CThing* t = new CThing;
  CXPointer<CThing> keep(t);
  {
    CXAutoReference guard(__FILE__, __LINE__, t, true);
    EXPECT_EQ(t->GetRefCounter(), 2u);
    EXPECT_EQ(t->GetUpdateLockCount(), 1);
    // Turns the update lock into a read lock, which the guard's destructor then releases together
    // with its reference.
    guard.ReleaseUpdateLock();
    EXPECT_EQ(t->GetUpdateLockCount(), 0);
    EXPECT_EQ(t->GetReadLockCount(), 1);
  }
  EXPECT_EQ(t->GetReadLockCount(), 0);
  EXPECT_EQ(t->GetUpdateLockCount(), 0);
  EXPECT_EQ(t->GetRefCounter(), 1u);
  CAssertProbe probe;
  CXAutoReference none(__FILE__, __LINE__, nullptr, false);
  none.Hook(t);
  // A guard takes one object only, so the second call is reported.
  none.Hook(t);
  EXPECT_EQ(probe.Count(), 1);
}

std::vector<int> g_aOrder;
void F1() { g_aOrder.push_back(1); }
void F2() { g_aOrder.push_back(2); }
void F3(void* arg) { g_aOrder.push_back(*static_cast<int*>(arg)); }

// In a process of its own: running the exit procedures ends what the library's own procedures end
// (the Windows build's allocator stops pooling) for the rest of the process.
TEST(ExitRegistry, NewestFirst) {
  InFreshProcess([] {
    g_aOrder.clear();
    // Static, so that the pointer handed to the registry stays valid after this function returns.
    static int three = 3;
    CXReleaseAtExit::AddFunction(&F1, 10);
    CXReleaseAtExit::AddFunction(&F2, 500);
    CXReleaseAtExit::AddFunction(&F3, &three, 0);
    CXReleaseAtExit::ReleaseAllProcedures();
    // The order is the reverse of registration; the numbers 10, 500 and 0 have no effect on it.
    // The second run below adds nothing, as each procedure runs once.
    EXPECT_EQ(g_aOrder, (std::vector<int>{3, 2, 1}));
    CXReleaseAtExit::ReleaseAllProcedures();
    EXPECT_EQ(g_aOrder.size(), 3u);
  });
}

TEST(SortedPointers, SortAndCheck) {
  std::vector<CXPointerX<CThing>> v;
  std::vector<CThing*> raw;
  for (int i = 0; i < 5; ++i) raw.push_back(new CThing);
  for (int i = 4; i >= 0; --i) v.emplace_back(raw[size_t(i)]);
  auto less = [](const CXPointerX<CThing>& a, const CXPointerX<CThing>& b) { return a.get() < b.get(); };
  ___sort(v, less);
  EXPECT_TRUE(___is_sorted(v, less));
  // Sorting moves the pointers around, and each object must still have exactly one reference
  // afterwards. raw holds plain addresses and adds none.
  for (CThing* t : raw) EXPECT_EQ(t->GetRefCounter(), 1u);
}

}  // namespace
