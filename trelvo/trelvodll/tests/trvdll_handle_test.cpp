// The exported interface's codes, texts and converters, and the handle table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "assertprobe.h"
#include "dllconvert.h"
#include "dllhandle.h"
#include "dllserver.h"
#include "quiettracer.h"

namespace {

// Fills the sixteen bytes with consecutive values, so GuidOf(0x10) holds 0x10 to 0x1F. Equal
// arguments give equal GUIDs and different ones different GUIDs, which the tests use to tell reuse
// of an entry from a new one.
CISGuidBase GuidOf(unsigned char first) {
  CISGuidBase g;
  for (int i = 0; i < 16; ++i) g.GetBytes()[i] = static_cast<unsigned char>(first + i);
  return g;
}

// Drops the handle's own pointer type so that it can be compared with the untyped result of
// __AddRefHandle.
const void* Value(const void* p) { return p; }
// Fits GUID, server and object handles, whose pointer value is the number itself. A text handle
// points at its characters, so its number has to be read from the entry that __FindObject returns.
uint32_t Number(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
const void* AsHandle(uint32_t n) { return reinterpret_cast<const void*>(uintptr_t(n)); }

// Records the call that lets a server go instead of carrying it out. The base method is not
// called, so the object lives until the test's own CXPointer drops it, and it can still be
// inspected after the application's last release.
class CountingServer : public CDllServer {
 public:
  void DeleteThisAsCreator() override { ++m_nLeft; }
  int m_nLeft = 0;
};

// The member table exists for the length of one test, and the static CDllHandle functions work on
// it without being given it. Each test therefore starts with no slots, but the handle counter is
// static and carries on from earlier tests.
class HandleTable : public testing::Test {
 protected:
  CDllHandle m_xTable;
};

}  // namespace

// Engine and API numbers differ, so a plain cast would be wrong: engine result 12 becomes
// TVE_COMMUNICATION_LOST, which is API code 11. Results 2 and 13 turn into TVE_OTHER_ERROR
// silently, while 1, 16 and 0xFFFFFFFF give the same code together with an assertion.
TEST(CodeConversion, EngineResultsBecomeApiResultsAndOnlyUnknownOrMalformedOnesAreReported) {
  struct Case {
    uint32_t in;
    TrelvoError out;
    bool reported;
  } cases[] = {{0, TVE_OK, false},
               {1, TVE_OTHER_ERROR, true},
               {2, TVE_OTHER_ERROR, false},
               {3, TVE_EXISTS, false},
               {4, TVE_ACCESS_DENIED, false},
               {5, TVE_NOT_FOUND, false},
               {6, TVE_NOT_FOUND, false},
               {7, TVE_NOT_FOUND, false},
               {8, TVE_NOT_FOUND, false},
               {9, TVE_INVALID_ARGUMENT, false},
               {10, TVE_EXISTS, false},
               {11, TVE_COMMUNICATION_TIMEOUT, false},
               {12, TVE_COMMUNICATION_LOST, false},
               {13, TVE_OTHER_ERROR, false},
               {14, TVE_NOT_IMPLEMENTED, false},
               {15, TVE_BAD_MASTER_SLAVE, false},
               {16, TVE_OTHER_ERROR, true},
               {0xFFFFFFFFu, TVE_OTHER_ERROR, true}};
  for (const Case& c : cases) {
    // A fresh probe for each case keeps one case's report out of the next one's count.
    CAssertProbe probe;
    EXPECT_EQ(CDllConvert::ConvertError(static_cast<EParamStat>(c.in)), c.out) << c.in;
    EXPECT_EQ(probe.Count(), c.reported ? 1 : 0) << c.in;
    if (c.reported) {
      EXPECT_TRUE(probe.Saw("static TrelvoError CDllConvert::ConvertError(EParamStat)")) << c.in;
    }
  }
  // Three API results never come out of a conversion, whether the engine value is known (0 to 15)
  // or not (16 to 63). An application that sees one of them can rule out a converted engine
  // result.
  for (uint32_t in = 0; in < 64; ++in) {
    CAssertProbe probe;
    const TrelvoError e = CDllConvert::ConvertError(static_cast<EParamStat>(in));
    EXPECT_TRUE(e != TVE_NOT_INITIALIZED && e != TVE_ACCOUNT_ALREADY_OPEN && e != TVE_ACCOUNT_NOT_OPENED) << in;
  }
}

TEST(CodeConversion, AMalformedResultIsReportedAsOneAssertionLine) {
  CQuietTracer quiet;
  CDllConvert::ConvertError(static_cast<EParamStat>(1));
  const std::string out = quiet.Output();
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with the assertion text.
  EXPECT_EQ(out.rfind("****** Assertion failure at line ", 0), 0u) << out;
  EXPECT_NE(out.find("(static TrelvoError CDllConvert::ConvertError(EParamStat))" TRACE_EOL), std::string::npos) << out;
  // Searching from index 1 leaves just five stars of the first marker, so a match would mean that
  // a second assertion was written.
  EXPECT_EQ(out.find("******", 1), std::string::npos) << out;
}

// The engine counts in steps of 10,000,000 per second, and time_t 0 lies at 116444736000000000. So
// 1700000000 becomes 17000000000000000 + 116444736000000000 = 133444736000000000. An absent date
// is 0 on the engine side and -1 on the API side; both are handled apart from the arithmetic,
// which would otherwise turn them into real dates.
TEST(CodeConversion, DatesKeepAnAbsentDateAbsentBothWays) {
  EXPECT_EQ(CDllConvert::Date_TV2Dll(0), time_t(-1));
  EXPECT_EQ(CDllConvert::Date_Dll2TV(-1), 0);
  EXPECT_EQ(CDllConvert::Date_Dll2TV(0), 116444736000000000LL);
  EXPECT_EQ(CDllConvert::Date_TV2Dll(116444736000000000LL + 10000000LL), time_t(1));
  EXPECT_EQ(CDllConvert::Date_Dll2TV(1700000000), 1700000000LL * 10000000LL + 116444736000000000LL);
}

// The first two types are in opposite order on the two sides: engine 1 is API 770 and engine 2 is
// API 769, so an offset cannot replace the mapping. Values without a counterpart become
// TVT_INVALID in one direction and 5 in the other, each with one report; even 773, the code of
// TVT_INVALID itself, is reported when passed in.
TEST(CodeConversion, ShareTypesMapBothWaysAndUnknownOnesAreReported) {
  struct TV2Dll {
    int in;
    TrelvoShareType out;
    bool reported;
  } to[] = {{1, TVT_SYNCNEW, false}, {2, TVT_SYNCFULL, false}, {3, TVT_BROADCAST, false},
            {4, TVT_BACKUP, false},  {0, TVT_INVALID, true},   {5, TVT_INVALID, true}};
  for (const TV2Dll& c : to) {
    CAssertProbe probe;
    EXPECT_EQ(CDllConvert::SyncType_TV2Dll(static_cast<ESyncType>(c.in)), c.out) << c.in;
    EXPECT_EQ(probe.Count(), c.reported ? 1 : 0) << c.in;
  }
  struct Dll2TV {
    int in;
    int out;
    bool reported;
  } from[] = {{769, 2, false}, {770, 1, false}, {771, 3, false}, {772, 4, false}, {773, 5, true}, {0, 5, true}};
  for (const Dll2TV& c : from) {
    CAssertProbe probe;
    EXPECT_EQ(CDllConvert::SyncType_Dll2TV(static_cast<TrelvoShareType>(c.in)), c.out) << c.in;
    EXPECT_EQ(probe.Count(), c.reported ? 1 : 0) << c.in;
  }
}

// The conversion loses detail: EStatus_MaxVal becomes 1, and 1 comes back as EStatus_Active.
// EStatus_NotValid counts as not active, and both 1 and 2 from the API mean active.
TEST(CodeConversion, ShareStatesCountEverythingAboveSuspendedAsActive) {
  EXPECT_EQ(CDllConvert::SyncState_TV2Dll(EStatus_Suspended), 0);
  EXPECT_EQ(CDllConvert::SyncState_TV2Dll(EStatus_Active), 1);
  EXPECT_EQ(CDllConvert::SyncState_TV2Dll(EStatus_MaxVal), 1);
  EXPECT_EQ(CDllConvert::SyncState_TV2Dll(EStatus_NotValid), 0);
  EXPECT_EQ(CDllConvert::SyncState_Dll2TV(0), EStatus_Suspended);
  EXPECT_EQ(CDllConvert::SyncState_Dll2TV(2), EStatus_Active);
  EXPECT_EQ(CDllConvert::SyncState_Dll2TV(1), EStatus_Active);
}

// Each range has its own array, indexed by code minus first code. The notification arrays start at
// 257, 513 and 769, so 524 is entry 11 of the second one. A code added to an enum needs its text
// at the same position, or the later names shift.
TEST(CodeTexts, EachTableHoldsOneNameForEveryCodeOfItsRangeAndEndsWithNull) {
  struct Table {
    const WCHAR* const* texts;
    int count;
    int first;
    const WCHAR* firstText;
    const WCHAR* lastText;
  } tables[] = {{sErrorTexts, 13, 0, L"TVE_OK", L"TVE_BAD_MASTER_SLAVE"},
                {sNotificationTexts_TVA, 9, 257, L"TVA_DELETED", L"TVA_ACCOUNT_OPENED"},
                {sNotificationTexts_TVS, 16, 513, L"TVS_DESCRIPTION_CHANGED", L"TVS_FILE_SYNC_ERROR"},
                {sNotificationTexts_TVT, 5, 769, L"TVT_SYNCFULL", L"TVT_INVALID"}};
  for (const Table& t : tables) {
    for (int i = 0; i < t.count; ++i) ASSERT_NE(t.texts[i], nullptr) << t.first + i;
    // The null after the last name lets a caller walk a table without knowing its length.
    EXPECT_EQ(t.texts[t.count], nullptr) << t.first;
    EXPECT_STREQ(t.texts[0], t.firstText);
    EXPECT_STREQ(t.texts[t.count - 1], t.lastText);
    EXPECT_STREQ(CDllConvert_CodeText(t.first + t.count - 1), t.lastText);
    // One past the end of a range must give null and not run on into another table; for the error
    // texts that is code 13.
    EXPECT_EQ(CDllConvert_CodeText(t.first + t.count), nullptr);
  }
  EXPECT_STREQ(CDllConvert_CodeText(524), L"TVS_NOTIFICATION_LOST__NOT_USED");
  EXPECT_STREQ(CDllConvert_CodeText(773), L"TVT_INVALID");
  EXPECT_STREQ(CDllConvert_CodeText(11), L"TVE_COMMUNICATION_LOST");
  EXPECT_STREQ(CDllConvert_CodeText(263), L"TVA_SHARENODE_CREATED");
  // -1 lies below every range, and 256 in the gap just before the first account notification.
  EXPECT_EQ(CDllConvert_CodeText(-1), nullptr);
  EXPECT_EQ(CDllConvert_CodeText(256), nullptr);
}

// A handle number is built from three parts: the counter from bit 20 up, the entry type from bit
// 16 and the slot in the low 16 bits. The first GUID gets counter 1, type 1 and slot 0, hence
// 0x00110000; the text after it gets 2, 2 and 1, hence 0x00220001.
TEST_F(HandleTable, NumbersCarryTheCounterTheTypeAndTheSlot) {
  // The literal numbers below hold only while no handle has been numbered in this process. The
  // counter is not reset with the table, so any earlier test that made a handle would shift them.
  if (CDllHandle::ms_lCurrHandleMajor != 0) GTEST_SKIP() << "needs a fresh process";
  const TrelvoGUID* g = CDllHandle::GetHandle(GuidOf(0x10));
  EXPECT_EQ(Number(g), 0x00110000u);
  const WCHAR* t = CDllHandle::GetHandle(L"text");
  CXPointer<CDllHandleItem> e = CDllHandle::__FindObject(t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetHandleNumber(), 0x00220001u);
  CountingServer* server = new CountingServer;
  CXPointer<CDllServer> hold(server);
  const TrelvoServer* s = CDllHandle::GetHandle(nullptr, server, true);
  EXPECT_EQ(Number(s), (3u << 20) | (3u << 16) | 2u);
  // Without the create flag an object that already has an entry is still found, and no new number
  // is used up.
  EXPECT_EQ(CDllHandle::GetHandle(nullptr, server, false), s);
}

// No slots are allocated until the first entry arrives. Entry 0 brings the capacity to 100, entry
// 100 to 200 and entry 200 to 300, so 201 entries are the fewest that show the third step.
TEST_F(HandleTable, TheSlotArrayGrowsInStepsOfAHundred) {
  EXPECT_EQ(CDllHandle::GetSlotCapacity(), 0u);
  for (int i = 0; i < 201; ++i) {
    CXPointer<CDllHandleItem> item;
    item.SetRefferedPtr(CDllHandleItem::NewObject(nullptr));
    ASSERT_NE(CDllHandle::__AddHandle(item.get(), EItemType_Guid), 0u);
    const size_t expected = i < 100 ? 100u : i < 200 ? 200u : 300u;
    EXPECT_EQ(CDllHandle::GetSlotCapacity(), expected) << i;
  }
}

// Both tables hand out slot 0 for the same GUID type, so only the counter tells an old handle from
// a new one. Starting from 0, the first number is 0x00110000 and the next 0x00210000. If the
// counter restarted with each table, a handle kept from the first would find an entry in the
// second.
TEST(HandleTableLifetime, ACounterOutlivesItsTableAndCountsOnInTheNext) {
  int32_t before;
  uint32_t first;
  {
    CDllHandle table;
    before = CDllHandle::ms_lCurrHandleMajor;
    first = Number(CDllHandle::GetHandle(GuidOf(1)));
    // The number has room for eleven counter bits, so the expected value is masked in the same
    // way.
    EXPECT_EQ(first >> 20, uint32_t(before + 1) & 0x7FFu);
  }
  EXPECT_FALSE(CDllHandle::IsTableAlive());
  EXPECT_EQ(CDllHandle::GetHandleType(AsHandle(first)), TVH_NONE);
  CDllHandle again;
  const uint32_t next = Number(CDllHandle::GetHandle(GuidOf(1)));
  EXPECT_EQ(next & 0xFFFFu, 0u);  // a new table starts at slot 0
  EXPECT_EQ(next >> 20, uint32_t(before + 2) & 0x7FFu);
  EXPECT_NE(next, first);
}

// The slot part stays valid throughout, so the lookup must compare the whole number with the one
// stored in the entry. Bits 20 to 30 are the counter; the last check flips the lowest type bit
// instead.
TEST_F(HandleTable, ANumberWithOtherCounterBitsFindsNothing) {
  const uint32_t n = Number(CDllHandle::GetHandle(GuidOf(5)));
  ASSERT_TRUE(CDllHandle::__FindObject(AsHandle(n)));
  for (uint32_t bit = 20; bit <= 30; ++bit) {
    EXPECT_FALSE(CDllHandle::__FindObject(AsHandle(n ^ (1u << bit)))) << bit;
    EXPECT_EQ(CDllHandle::GetHandleType(AsHandle(n ^ (1u << bit))), TVH_NONE) << bit;
  }
  EXPECT_FALSE(CDllHandle::__FindObject(AsHandle(n ^ (1u << 16))));
}

// GUID handles belong to the table. Handing one out does not count a reference, and a release by
// the application reports success yet leaves the count as it was, so the one handle for a value
// stays usable for everybody who has it.
TEST_F(HandleTable, AGuidValueHasOneHandleThatTheApplicationCannotRelease) {
  const TrelvoGUID* a = CDllHandle::GetHandle(GuidOf(7));
  const TrelvoGUID* b = CDllHandle::GetHandle(GuidOf(7));
  const TrelvoGUID* other = CDllHandle::GetHandle(GuidOf(8));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  ASSERT_EQ(CDllHandle::__AddRefHandle(a), Value(a));
  // The count of 1 comes from __AddRefHandle alone; the two GetHandle calls for this value added
  // nothing.
  CXPointer<CDllHandleItem> e = CDllHandle::__FindObject(a);
  EXPECT_EQ(e->GetExternalCount(), 1);
  EXPECT_TRUE(CDllHandle::ReleaseHandle(a, false, false));
  EXPECT_TRUE(CDllHandle::ReleaseHandle(a, true, true));
  EXPECT_EQ(e->GetExternalCount(), 1);
  EXPECT_FALSE(e->HasFlag(CDllHandleItem::eZoombie));
  EXPECT_TRUE(CDllHandle::GetGuid(a) == GuidOf(7));
}

// Unlike a GUID, each GetHandle for a text counts as a reference, so two requests need two
// releases. The count goes 2, 1, 0, and at 0 the characters are gone and the entry becomes a
// zombie.
TEST_F(HandleTable, AnEqualTextIsOneEntryCountedOncePerHandOut) {
  const WCHAR* a = CDllHandle::GetHandle(L"x");
  const WCHAR* b = CDllHandle::GetHandle(L"x");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, L"x");
  // This pointer keeps the entry alive for the checks after the last release. From then on the
  // handle may be passed on as a value but not read as text.
  CXPointer<CDllHandleItem> e = CDllHandle::__FindObject(a);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetExternalCount(), 2);
  EXPECT_EQ(CDllHandle::GetHandleType(a), TVH_TEXT);

  EXPECT_TRUE(CDllHandle::ReleaseHandle(a, false, false));
  EXPECT_EQ(e->GetTextPointer(), a);
  EXPECT_STREQ(a, L"x");
  EXPECT_TRUE(CDllHandle::ReleaseHandle(a, false, false));
  EXPECT_EQ(e->GetTextPointer(), nullptr);
  EXPECT_TRUE(e->HasFlag(CDllHandleItem::eZoombie));
  CAssertProbe probe;
  EXPECT_FALSE(CDllHandle::ReleaseHandle(a, false, false));
  EXPECT_GE(probe.Count(), 1);

  // The same text asked for again is a new entry.
  const WCHAR* c = CDllHandle::GetHandle(L"x");
  CXPointer<CDllHandleItem> f = CDllHandle::__FindObject(c);
  ASSERT_TRUE(f);
  EXPECT_NE(f.get(), e.get());
  EXPECT_EQ(f->GetExternalCount(), 1);
}

// A null handle gives a GUID of sixteen 0xFF bytes, which IsValidGuid rejects, so a caller can
// detect it without a separate result code.
TEST_F(HandleTable, GuidValuesAndTextsComeBackFromTheirHandles) {
  const CISGuidBase none = CDllHandle::GetGuid(nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(none.GetBytes()[i], 0xFF) << i;
  EXPECT_FALSE(none.IsValidGuid());

  const TrelvoGUID* g = CDllHandle::GetHandle(GuidOf(0));
  const WCHAR* wide = nullptr;
  // The text shows the bytes in stored order, 00 01 02 03 first, without swapping the leading
  // groups.
  EXPECT_STREQ(CDllHandle::GetGuidString(g, &wide), L"00010203-0405-0607-0809-0A0B0C0D0E0F");
  EXPECT_STREQ(wide, L"00010203-0405-0607-0809-0A0B0C0D0E0F");
  const char* narrow = nullptr;
  EXPECT_STREQ(CDllHandle::GetGuidString(g, &narrow), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  // This compares addresses, not characters: a second request returns the same narrow buffer. It
  // also shows that the output argument may be null; the cast is needed to select the char
  // overload.
  EXPECT_EQ(narrow, CDllHandle::GetGuidString(g, static_cast<const char**>(nullptr)));

  // Not a GUID handle: the empty text, the output left alone.
  const WCHAR* text = CDllHandle::GetHandle(L"t");
  const WCHAR* untouched = L"keep";
  EXPECT_STREQ(CDllHandle::GetGuidString(reinterpret_cast<const TrelvoGUID*>(text), &untouched), L"");
  EXPECT_STREQ(untouched, L"keep");
  EXPECT_STREQ(CDllHandle::GetGuidString(nullptr, &untouched), L"");
}

// Two accounts with the same GUID remain two entries, because objects are compared by identity.
// The type can still be read after release and deletion, while GetAccount no longer returns the
// object.
TEST_F(HandleTable, KindsOutliveReleaseAndSamenessFollowsValueOrIdentity) {
  CXPointer<CDllAccount> first(new CDllAccount);
  CXPointer<CDllAccount> second(new CDllAccount);
  first->m_xAccountGuid = GuidOf(0x20);
  second->m_xAccountGuid = GuidOf(0x20);
  // No root object exists at this address. It serves purely as a key to the entries, so a lookup
  // must not read through it.
  CXX* root = reinterpret_cast<CXX*>(uintptr_t(0x1000));
  const TrelvoAccount* a = CDllHandle::GetHandle(root, first.get(), true);
  const TrelvoAccount* b = CDllHandle::GetHandle(root, second.get(), true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CDllHandle::GetHandleType(a), TVH_ACCOUNT);
  EXPECT_TRUE(CDllHandle::IsHandledObjectSame(a, a));
  EXPECT_FALSE(CDllHandle::IsHandledObjectSame(a, b));                       // equal GUIDs, other objects
  EXPECT_EQ(CDllHandle::GetAccount(root, GuidOf(0x20)).get(), first.get());  // the lowest slot

  const TrelvoGUID* g = CDllHandle::GetHandle(GuidOf(0x30));
  EXPECT_TRUE(CDllHandle::IsHandledObjectSame(g, CDllHandle::GetHandle(GuidOf(0x30))));
  EXPECT_FALSE(CDllHandle::IsHandledObjectSame(g, CDllHandle::GetHandle(GuidOf(0x31))));
  EXPECT_FALSE(CDllHandle::IsHandledObjectSame(g, nullptr));

  ASSERT_EQ(CDllHandle::__AddRefHandle(a), Value(a));
  EXPECT_TRUE(CDllHandle::ReleaseHandle(a, false, false));
  EXPECT_EQ(CDllHandle::GetHandleType(a), TVH_ACCOUNT);
  CDllHandle::DeleteHandle(a);
  EXPECT_EQ(CDllHandle::GetHandleType(a), TVH_ACCOUNT);
  EXPECT_FALSE(CDllHandle::GetAccount(a));
  // Slot 65535 lies far beyond the few entries made here, so this checks the bound on the slot
  // index.
  EXPECT_EQ(CDllHandle::GetHandleType(AsHandle(0x7FF00000u | 0xFFFFu)), TVH_NONE);
  EXPECT_EQ(CDllHandle::GetHandleType(nullptr), TVH_NONE);
}

// The application's last release calls DeleteThisAsCreator exactly once. Deleting the entry
// afterwards must not call it again, and deleting it a second time is reported.
TEST_F(HandleTable, AServerEntryLetsItsServerGoWhenTheApplicationDoes) {
  CountingServer* server = new CountingServer;
  CXPointer<CDllServer> hold(server);
  const TrelvoServer* s = CDllHandle::GetHandle(nullptr, server, true);
  ASSERT_EQ(CDllHandle::__AddRefHandle(s), Value(s));
  EXPECT_EQ(CDllHandle::GetServer(s).get(), server);
  EXPECT_TRUE(CDllHandle::ReleaseHandle(s, false, false));
  EXPECT_EQ(server->m_nLeft, 1);
  // The server deletes its entry when its creator lets it go.
  CDllHandle::DeleteHandle(s);
  EXPECT_FALSE(CDllHandle::GetServer(s));
  EXPECT_EQ(server->m_nLeft, 1);
  CAssertProbe probe;
  CDllHandle::DeleteHandle(s);
  EXPECT_EQ(probe.Count(), 1);
}

// The order decides. A reference taken before DeleteHandle keeps the share reachable until that
// reference is dropped; one taken afterwards raises the count but does not bring the object back.
TEST_F(HandleTable, AQueuedReferenceKeepsADeletedObjectReachableOnlyWhenTakenBeforeTheDeletion) {
  CXPointer<CDllShare> share(new CDllShare);
  CXX* root = reinterpret_cast<CXX*>(uintptr_t(0x2000));
  const TrelvoShare* h = CDllHandle::GetHandle(root, share.get(), true);
  CXPointer<CDllHandleItem> e = CDllHandle::__FindObject(h);
  e->AddRefExternalIgnoreErrors();
  CDllHandle::DeleteHandle(h);
  EXPECT_EQ(CDllHandle::GetShare(h).get(), share.get());
  e->ReleaseExternalIgnoreErrors();
  EXPECT_FALSE(CDllHandle::GetShare(h));
  // Queued after the deletion: not valid.
  e->AddRefExternalIgnoreErrors();
  EXPECT_FALSE(CDllHandle::GetShare(h));
  e->ReleaseExternalIgnoreErrors();
}

// Closing the group can end references that ReleaseHandle leaves alone on GUID entries: the held
// one goes from 2 to 0 and is marked closed and zombie. Outstanding references are not reported as
// an error here.
TEST_F(HandleTable, ClosingTheGuidGroupDrainsOnlyEntriesTheApplicationHolds) {
  const TrelvoGUID* held = CDllHandle::GetHandle(GuidOf(0x40));
  const TrelvoGUID* idle = CDllHandle::GetHandle(GuidOf(0x50));
  CDllHandle::__AddRefHandle(held);
  CDllHandle::__AddRefHandle(held);
  CXPointer<CDllHandleItem> h = CDllHandle::__FindObject(held);
  CXPointer<CDllHandleItem> i = CDllHandle::__FindObject(idle);
  // Taken before the close, so that the comparison covers all flags of the idle entry and not only
  // the two named ones.
  const uint8_t idleFlags = i->GetFlags();
  CAssertProbe probe;
  CDllHandle::CloseHandleGroup(nullptr, EItemType_Guid);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(h->GetExternalCount(), 0);
  EXPECT_TRUE(h->HasFlag(CDllHandleItem::eClosed));
  EXPECT_TRUE(h->HasFlag(CDllHandleItem::eZoombie));
  EXPECT_EQ(i->GetExternalCount(), 0);
  EXPECT_EQ(i->GetFlags(), idleFlags);
}

// The cases share the fixture's table and run in order, so what one adds is still there for the
// next. The actions are plain function pointers, which is why the lambdas capture nothing and
// reach the table through static functions.
TEST_F(HandleTable, MisuseIsReportedAndTheCallGoesOn) {
  struct Case {
    const char* what;
    void (*act)();
  } cases[] = {
      {"second table",
       [] {
         // Leaving this scope destroys the second object while the fixture's is alive; the table
         // has to survive that for the cases that follow.
         CDllHandle second;  // counted: the table is shared, no report
       }},
      {"a zombie that is not closed takes no reference",
       [] {
         CXPointer<CDllHandleItem> item;
         item.SetRefferedPtr(CDllHandleItem::NewObject(nullptr));
         CDllHandle::__AddHandle(item.get(), EItemType_String);
         item->SetZoombie();
         EXPECT_FALSE(item->AddRefExternal());
         EXPECT_EQ(item->GetExternalCount(), 0);
       }},
      {"a GUID lookup with a root context",
       [] {
         EXPECT_FALSE(CDllHandle::__FindObject(reinterpret_cast<CXX*>(uintptr_t(8)), GuidOf(1), EItemType_Guid, false));
       }},
      {"an account lookup without a root context",
       [] { EXPECT_FALSE(CDllHandle::__FindObject(nullptr, GuidOf(1), EItemType_Account, false)); }},
      {"an object handle asked for without the create flag",
       [] {
         CXPointer<CDllAccount> account(new CDllAccount);
         EXPECT_EQ(CDllHandle::GetHandle(reinterpret_cast<CXX*>(uintptr_t(8)), account.get(), false), nullptr);
       }},
      {"an unknown number released",
       [] { EXPECT_FALSE(CDllHandle::ReleaseHandle(AsHandle(0x00F10005u), false, false)); }},
      {"an unknown number referenced", [] { EXPECT_EQ(CDllHandle::__AddRefHandle(AsHandle(0x00F10005u)), nullptr); }},
  };
  for (const Case& c : cases) {
    CAssertProbe probe;
    c.act();
    // The label selects the expected count: renaming the "second table" case without changing this
    // text would make the test expect a report from it.
    EXPECT_EQ(probe.Count(), std::strcmp(c.what, "second table") == 0 ? 0 : 1) << c.what;
  }
}

// Fills the table to its limit, then checks that one more entry is refused with number 0 and a
// single report, taking no slot. Number 0 can mean failure because the type bits of a GUID entry
// are not zero even when the counter bits are.
TEST(HandleTableLimit, TheTableRefusesEntriesBeyondItsSixteenSlotBitsAndNoNumberAliases) {
  CDllHandle table;
  std::vector<uint32_t> numbers;
  numbers.reserve(CDllHandle::mc_nMaxSlots);
  for (uint32_t i = 0; i < CDllHandle::mc_nMaxSlots; ++i) {
    CXPointer<CDllHandleItem> item;
    item.SetRefferedPtr(CDllHandleItem::NewObject(nullptr));
    numbers.push_back(CDllHandle::__AddHandle(item.get(), EItemType_Guid));
    ASSERT_NE(numbers.back(), 0u) << i;
  }
  CXPointer<CDllHandleItem> extra;
  extra.SetRefferedPtr(CDllHandleItem::NewObject(nullptr));
  CAssertProbe probe;
  EXPECT_EQ(CDllHandle::__AddHandle(extra.get(), EItemType_Guid), 0u);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(CDllHandle::GetSlotCount(), size_t(CDllHandle::mc_nMaxSlots));
  // The counter wraps every 2048 entries; each number still finds only its own slot.
  for (uint32_t i = 0; i < numbers.size(); ++i) {
    // The local pointers from the filling loop are gone by now, so finding the entries also shows
    // that the table holds references of its own.
    CXPointer<CDllHandleItem> e = CDllHandle::__FindObject(AsHandle(numbers[i]));
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(e->GetHandleNumber(), numbers[i]) << i;
    // Entries 2048 apart have the same counter and type bits, so the slot is all that separates
    // them.
    ASSERT_EQ(numbers[i] & 0xFFFFu, i);
    // Bits 19 and 31 stay clear in every number, which shows that the wrapping counter does not
    // spill past its eleven bits.
    ASSERT_EQ(numbers[i] & 0x80080000u, 0u) << i;
  }
  // Adding 0x10000 raises the type by one and keeps counter and slot, so a full table still has to
  // reject it.
  EXPECT_FALSE(CDllHandle::__FindObject(AsHandle(numbers[0] + 0x10000u)));
}
