/*
 * Exercises a lock that one thread may take several times and the scoped holder around it. CISCrit
 * takes a level when constructed and gives back what it still holds when destroyed, while
 * GetLockCount shows the levels in between. Null and already destroyed objects must leave the
 * holder empty without raising a check. Tests that look at an object after its destructor build it
 * in a local byte array, so the memory itself stays in place.
 */
#include "iscrit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "assertprobe.h"
#include "quiettracer.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Leaves out the test that destroys a locked mutex, which the thread sanitizer would report as an
// error of its own.
#define IS_UNDER_TSAN 1
#endif
#endif

namespace {

TEST(Crit, SecondThreadWaitsForTheScope) {
  CISCritObject obj;
  std::atomic<int> stage{0};
  std::atomic<bool> otherInside{false};
  std::thread other;
  {
    CISCrit outer(obj);
    {
      CISCrit nested1(obj);
      CISCrit nested2(&obj);  // three levels in one thread do not block
      EXPECT_EQ(obj.GetLockCount(), 3);
    }
    other = std::thread([&] {
      // Set before the lock is requested, so the main thread knows this one is running and about
      // to block.
      stage = 1;
      CISCrit lock(obj);
      otherInside = true;
    });
    while (stage.load() == 0) std::this_thread::yield();
    // The other thread is blocked until this scope ends: it cannot get in now.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(otherInside.load());
  }
  // The join has to come after the outer scope; inside it, both threads would wait for each other.
  other.join();
  EXPECT_TRUE(otherInside.load());
  EXPECT_EQ(obj.GetLockCount(), 0);
}

TEST(Crit, NullOrInvalidObjectHoldsNothing) {
  CAssertProbe probe;
  {
    CISCrit none(static_cast<CISCritObject*>(nullptr));
    EXPECT_FALSE(none.Lock());
    EXPECT_FALSE(none.Unlock());
  }
  alignas(CISCritObject) unsigned char storage[sizeof(CISCritObject)];
  CISCritObject* obj = new (storage) CISCritObject;
  obj->~CISCritObject();
  {
    CISCrit dead(obj);
    EXPECT_FALSE(dead.Lock());
    EXPECT_EQ(dead.Count(), 0);
  }
  EXPECT_EQ(probe.Count(), 0);
}

TEST(Crit, UnbalancedHolderReleasesAllLevels) {
  CAssertProbe probe;
  CISCritObject obj;
  {
    CISCrit c(obj);
    c.Lock();
    c.Lock();
    EXPECT_EQ(obj.GetLockCount(), 3);
  }
  EXPECT_EQ(obj.GetLockCount(), 0);
  // One level from the constructor and two from Lock make three; all are released, with a single
  // check for the imbalance.
  EXPECT_EQ(probe.Count(), 1);
  std::thread t([&] { CISCrit c(obj); });  // the mutex is really free
  t.join();
}

TEST(Crit, MarkerLifecycle) {
  EXPECT_FALSE(CXValidObject::IsObjectValid(nullptr));
  CXValidObject v;
  EXPECT_TRUE(v.IsObjectValid());
  v.InvalidateObject();
  EXPECT_FALSE(v.IsObjectValid());

  alignas(CISCritObject) unsigned char storage[sizeof(CISCritObject)];
  CISCritObject* obj = new (storage) CISCritObject;
  const CXValidObject* marker = &obj->Valid();
  EXPECT_EQ(marker->Marker(), 0x15263748u);
  obj->~CISCritObject();
  uint32_t after;
  // The bytes are copied out because the object's lifetime has ended. A cleared marker is what
  // lets a later holder recognise a dead object.
  memcpy(&after, reinterpret_cast<const unsigned char*>(marker), sizeof(after));
  EXPECT_EQ(after, 0u);
}

#ifndef IS_UNDER_TSAN
TEST(Crit, DestroyingALockedObjectReports) {
  CAssertProbe probe;
  CQuietTracer quiet;
  alignas(CISCritObject) unsigned char storage[sizeof(CISCritObject)];
  CISCritObject* obj = new (storage) CISCritObject;
  obj->Lock();
  obj->~CISCritObject();
  // The lock count, and glibc refuses to destroy a locked mutex (EBUSY).
  EXPECT_EQ(probe.Count(), 2);
}
#endif

}  // namespace
