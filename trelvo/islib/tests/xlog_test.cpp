/*
 * Exercises the event log's queue and a few host lookups, with test bodies wrapped in
 * InFreshProcess because the log keeps its queue and its subscriber list in static members. A log
 * test creates a subscriber, sets its interest, calls __RefreshBits and then logs, in that order,
 * and reads the entries straight from the static queue. Entries are reference counted, so a test
 * may keep one alive past the release of the queue. The host tests check fixed fallback names and
 * which paths count as an available disk.
 */
#include "xlog.h"

#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include <sys/stat.h>

#include <cstring>

#include "assertprobe.h"
#include "fakeclock.h"
#include "ismisc.h"
#include "istime.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "xdevicemgr.h"

namespace {

CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

// Each test runs in a process of its own.
TEST(EventLog, NothingWithoutSubscriber) {
  InFreshProcess([&] {
    for (int k = 0; k < 24; ++k) __CXLog::Log(EXLog(k), Text("x"));
    EXPECT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 0);
  });
}

TEST(EventLog, SubscribedKindIsQueuedOthersAreNot) {
  InFreshProcess([&] {
    CFakeClock clock;
    clock.SetTime(1700000000);
    CXPointer<__CXLog> sub = __CXLog::GetNewObject();
    sub->SetInterest(EXLog_FirstChange);
    sub->__RefreshBits();
    __CXLog::Log(EXLog_WatchStopped, Text("/f"));
    EXPECT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 0);
    __CXLog::Log(EXLog_FirstChange, Text("/f"));
    ASSERT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 1);
    CXLogItem* e = __CXLog::ms_xLogQueue__.GetFirst();
    EXPECT_EQ(e->m_eKind, EXLog_FirstChange);
    EXPECT_EQ(e->m_i64Time, ISTime::ISGetSystemTime());
    EXPECT_TRUE(e->m_sText2.isEmpty());
    EXPECT_STREQ(reinterpret_cast<const char*>(e->m_sText1.BufferUTF8Const()), "/f");
    // A kind is stored as one bit: 17 is 2 * 8 + 1, so it lands in byte 2 as bit 1, which is 0x02.
    sub->SetInterest(EXLog(17));
    EXPECT_EQ(sub->m_aucInterest[2], 0x02);
  });
}

TEST(EventLog, ExitReleasesEachEntryOnce) {
  InFreshProcess([&] {
    __CXLog::ReleaseAllocatedResources();
    {
      // The local pointer is gone before anything is logged, yet both entries below are queued, so
      // a subscriber's interest does not depend on the caller keeping its pointer.
      CXPointer<__CXLog> sub = __CXLog::GetNewObject();
      sub->SetInterest(EXLog_FirstChange);
      sub->__RefreshBits();
    }
    __CXLog::Log(EXLog_FirstChange, Text("/f"));
    __CXLog::Log(EXLog_FirstChange, Text("/g"), Text("t2"), 9u);
    ASSERT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 2);
    CXLogItem* e = __CXLog::ms_xLogQueue__.GetFirst();
    // This extra reference keeps the entry readable after the queue has let go of it; without it
    // the count could not be read below.
    e->AddRef___();
    __CXLog::ReleaseAllocatedResources();
    EXPECT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 0);
    EXPECT_EQ(e->GetRefCount(), 1u);  // only ours is left
    e->Release___();
    EXPECT_TRUE(__CXLog::ms_vLogObjects_.empty());
  });
}

struct CKey {
  unsigned char bytes[32];
  const unsigned char* GetKeyBuf() const { return bytes; }
};

TEST(EventLog, KeyIsCopiedAndEverythingElseEmpty) {
  InFreshProcess([&] {
    CXPointer<__CXLog> sub = __CXLog::GetNewObject();
    sub->SetInterest(EXLog_KeyCreated);
    sub->__RefreshBits();
    CKey key;
    // The key bytes run from 1 to 32, so none is zero and a key left empty or copied only in part
    // cannot compare equal.
    for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<unsigned char>(i + 1);
    __CXLog::Log(EXLog_KeyCreated, Text("k"), key);
    // 0x123456789 needs more than 32 bits, so a cut to 32 bits on the way would show.
    __CXLog::Log(EXLog_KeyCreated, Text("n"), 4, 0x123456789LL);
    ASSERT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 2);
    CXLogItem* e = __CXLog::ms_xLogQueue__.GetFirst();
    EXPECT_EQ(memcmp(e->m_aKey, key.bytes, 32), 0);
    EXPECT_EQ(e->m_dwNumber, 0u);
    CXLogItem* n = __CXLog::ms_xLogQueue__.GetNext(e);
    EXPECT_EQ(n->m_dwNumber, 4u);
    EXPECT_EQ(n->m_i64Number2, 0x123456789LL);
    EXPECT_EQ(n->m_aKey[0], 0);
    __CXLog::ReleaseAllocatedResources();
  });
}

TEST(HostServices, FixedNames) {
  InFreshProcess([&] {
    CQuietTracer quiet;
    CAssertProbe probe;
    CLBText t;
    EXPECT_STREQ(reinterpret_cast<const char*>(CISMisc::GetCurrentUserName(t).BufferUTF8Const()),
                 "Unknown CurrentUser");
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(CISMisc::GetMyAddressName(t).BufferUTF8Const()),
                 "Unknown IP Address Name");
  });
}

TEST(HostServices, DiskAvailability) {
  InFreshProcess([&] {
    CTempDir dir;
    CTempDir::Write(dir.File("f"), "x");
    EXPECT_TRUE(CXDeviceMgr::IsDiskAvailable(Text(dir.Path())));
    // An existing path is not enough: the regular file is refused just like the missing name, and
    // only the directory passes.
    EXPECT_FALSE(CXDeviceMgr::IsDiskAvailable(Text(dir.File("f"))));
    EXPECT_FALSE(CXDeviceMgr::IsDiskAvailable(Text(dir.File("none"))));
    EXPECT_TRUE(CXDeviceMgr::VerifyDiskAvailable(Text(dir.Path())));
    CQuietTracer quiet;
    CAssertProbe probe;
    EXPECT_FALSE(CXDeviceMgr::VerifyDiskAvailable(Text("")));
    EXPECT_EQ(probe.Count(), 1);
  });
}

}  // namespace
