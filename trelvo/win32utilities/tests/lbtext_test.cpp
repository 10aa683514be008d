/*
 * Exercises CLBText, a text handle over a reference-counted CTextItem that can hold the same text
 * as char, UTF-8 and wide characters. Forms are made on request, and the tests check which of them
 * exist afterwards, when two handles share an item and when a writer gets its own. Item layout,
 * length limits, failed conversions and zeroing before free are covered as well. The last tests
 * create forms and copies from several threads at once. Live-item counts are compared with a
 * starting value, since the counter is shared by the whole process.
 */
#include "lbtext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "defines.h"
#include "fakeconverter.h"
#include "lbupper.h"
#include "quiettracer.h"

namespace {

typedef CLBText::CTextItem Item;

// Both constants spell the same 12 characters. The six non-ASCII ones take one byte each here and
// two in UTF-8, hence 12 and 18 bytes.
const char kLatin1[] = "abcABC\xE5\xE4\xF6\xC5\xC4\xD6";
const UTF8* const kUtf8 = U8("abcABC\xC3\xA5\xC3\xA4\xC3\xB6\xC3\x85\xC3\x84\xC3\x96");

// An empty wide text converts to an empty UTF-8 text whatever error an earlier call left behind.
TEST(TextForms, AnEmptyWideTextHasAnEmptyUtf8FormAfterAnEarlierShortBuffer) {
  for (const WCHAR* wide : {L"", L"   "}) {
    CLBText t(wide);
    t.TruncateLeadingEndingWhiteChars();
    // A stale error code must not make the empty conversion look like a failed one, which would
    // give a null pointer.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    const UTF8* utf8 = t.BufferUTF8Const();
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(utf8[0], 0);
  }
}

TEST(TextForms, Utf8TextInAllForms) {
  CAssertProbe probe;
  CLBText t(kUtf8);
  EXPECT_EQ(t.lengthUTF8(), 18);
  // The wide form has to be made before the char form is asked for: with it, the UTF-8 text
  // converts to 12 chars instead of keeping its 18 bytes.
  EXPECT_EQ(t.lengthWide(), 12);
  EXPECT_EQ(t.lengthChar(), 12);
  EXPECT_EQ(t.lengthKey(), 12);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_FALSE(t.HasUTF8());  // the char form took the narrow area
  // 13 bytes take in the terminating NUL.
  EXPECT_EQ(memcmp(t.BufferCharConst(), kLatin1, 13), 0);
  EXPECT_EQ(std::wstring(t.BufferWideConst()), L"abcABC\u00E5\u00E4\u00F6\u00C5\u00C4\u00D6");
  EXPECT_EQ(t.LastWideChar(), WCHAR(0xD6));
  EXPECT_EQ(t.CharAt(3), 'A');
  EXPECT_EQ(t.WideAt(3), L'A');
  // A fresh text is needed because t gave up its UTF-8 form to the char form.
  CLBText u(kUtf8);
  EXPECT_EQ(u.Utf8At(3), 'A');
  EXPECT_EQ(probe.Count(), 0);
  // A write through the char form must count as the text from then on, even though a wide form had
  // been made before it.
  t.CharAt(3) = 'x';
  EXPECT_EQ(t.compare(CLBText("abcxBC\xE5\xE4\xF6\xC5\xC4\xD6")), 0);
}

// With no wide form present, the UTF-8 bytes are kept and merely treated as char, so the length
// stays 18 and a report is raised. Pure ASCII is the same in both forms and raises none.
TEST(TextForms, CharFromUtf8WithoutWideIsRelabelled) {
  CAssertProbe probe;
  CLBText t(kUtf8);
  EXPECT_EQ(t.lengthChar(), 18);
  EXPECT_EQ(probe.Count(), 1);
  CLBText ascii(U8("abc"));
  EXPECT_EQ(ascii.lengthChar(), 3);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(TextForms, SharedItemPointers) {
  // Copies of a UTF-8 text keep sharing one item while all three forms are read, so their pointers
  // match.
  CLBText a(kUtf8), b(a);
  EXPECT_EQ(a.BufferUTF8Const(), b.BufferUTF8Const());
  EXPECT_EQ(a.BufferWideConst(), b.BufferWideConst());
  EXPECT_EQ(a.BufferCharConst(), b.BufferCharConst());
  EXPECT_EQ(a.GetItem(), b.GetItem());

  CLBText c("abc"), d(c);
  // With char data as the source, the two texts end up with separate items once UTF-8 is asked
  // for, so equal pointers between copies cannot be relied on.
  EXPECT_NE(c.BufferUTF8Const(), d.BufferUTF8Const());
  EXPECT_NE(c.GetItem(), d.GetItem());

  for (int which = 0; which < 3; ++which) {
    CLBText x("ABCABCABC"), y(x);
    const void *px = nullptr, *py = nullptr;
    // Asking for a writable buffer must part x from y, or a write through px would change both
    // texts.
    if (which == 0) px = x.BufferChar(), py = y.BufferCharConst();
    if (which == 1) px = x.BufferUTF8(), py = y.BufferUTF8Const();
    if (which == 2) px = x.BufferWide(), py = y.BufferWideConst();
    EXPECT_NE(px, py) << which;
  }
  // A sole owner has nobody to part from, so repeated requests for a writable buffer return the
  // same pointer.
  CLBText alone("abc");
  char* p1 = alone.BufferChar();
  EXPECT_EQ(p1, alone.BufferChar());

  CLBText s("ABCABCABC");
  EXPECT_EQ(s.BufferCharConst(), s.BufferCharConst());
  EXPECT_EQ(s.BufferUTF8Const(), s.BufferUTF8Const());
  EXPECT_EQ(s.BufferWideConst(), s.BufferWideConst());
}

TEST(TextItem, AllocationRule) {
  struct Row {
    int n, size;
  } rows[] = {{0, 128}, {100, 384}, {1000, 2176}};
  for (const Row& r : rows) {
    Item* p = Item::New_Object_(r.n);
    EXPECT_EQ(int(p->m_nAllocSize), r.size) << r.n;
    const int c = p->Capacity();
    // Capacity is counted in narrow units. A wide character takes four of them, so the capacity
    // must divide by 4.
    EXPECT_EQ(c % 4, 0);
    // A ':' guard stands one place beyond the index at the capacity, in narrow and wide units
    // alike. A capacity of 8 puts it at narrow index 9 and wide index 3.
    EXPECT_EQ(p->Narrow()[c + 1], ':');
    EXPECT_EQ(p->Wide()[c / 4 + 1], WCHAR(0x3A));
    EXPECT_TRUE(p->isDBOk());
    EXPECT_TRUE(p->isOk());
    EXPECT_EQ(p->m_lRefCount.load(), 1);
    // A new item starts with one reference, owned by the caller, who has to release it.
    p->Release();
  }
  for (int len : {0, 1, 7, 31, 300}) {
    std::wstring w(size_t(len), L'x');
    CLBText t(w.c_str());
    EXPECT_GE(t.GetItem()->Capacity() / 4, len);
    std::string s(size_t(len), 'x');
    CLBText n(s.c_str());
    // Narrow sources also get room for a later wide form: 300 chars need a capacity of at least
    // 1200.
    EXPECT_GE(n.GetItem()->Capacity() / 4, len);
  }
}

TEST(TextItem, SharedEmptyItem) {
  // Null sources, an empty string, a count of 0 and FreeBuffer must all lead to this one shared
  // item, without an allocation for each empty text.
  const Item* e = CLBText::GetEmptyString().GetItem();
  CLBText a, b("x"), c("y"), d("z"), f("w");
  a.copy(static_cast<const char*>(nullptr));
  b.copy("");
  c.__copy("abc", 0);
  d.FreeBuffer();
  f.copy(static_cast<const WCHAR*>(nullptr));
  for (const CLBText* t : {&a, &b, &c, &d, &f}) EXPECT_EQ(t->GetItem(), e);
  EXPECT_EQ(e->Capacity(), 8);
  EXPECT_TRUE(e->Has(Item::eChar) && e->Has(Item::eUTF8) && e->Has(Item::eWide));
  EXPECT_STREQ(a.BufferCharConst(), "");
  EXPECT_STREQ(reinterpret_cast<const char*>(a.BufferUTF8Const()), "");
  EXPECT_EQ(std::wstring(a.BufferWideConst()), L"");
  EXPECT_TRUE(e->isOk());

  CAssertProbe probe;
  const int32_t before = e->m_lRefCount.load();
  // Deleting the shared empty item directly must be refused with two reports, since other texts
  // still point at it.
  const_cast<Item*>(e)->Delete_Object();
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(e->m_lRefCount.load(), before);
  EXPECT_TRUE(e->isOk());
}

// Setting the length through one form leaves the others at the old length, so they must be
// dropped. Nine characters cut to 3 then compare equal to "ABC".
TEST(TextItem, SetLengthKeepsOnlyThatForm) {
  CLBText w("ABCABCABC");
  w.setlengthWide(3);
  EXPECT_EQ(w.GetItem()->Flags() & Item::eForms, uint32_t(Item::eWide));
  EXPECT_EQ(w.compare(CLBText("ABC")), 0);
  CLBText u("ABCABCABC");
  u.setlengthUTF8(3);
  EXPECT_EQ(u.GetItem()->Flags() & Item::eForms, uint32_t(Item::eUTF8));
  EXPECT_EQ(u.compare(CLBText("ABC")), 0);
}

TEST(TextItem, SetLengthBeyondCapacityStaysInTheItem) {
  CAssertProbe probe;
  CLBText u("abc");
  // A length beyond the capacity is reported and held within the item, so that the guards stay
  // intact. A negative length, tried last, becomes 0.
  u.setlengthUTF8(100000);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_LE(u.lengthUTF8(), u.GetItem()->Capacity());
  EXPECT_TRUE(u.GetItem()->isOk());
  CLBText w(L"abc");
  w.setlengthWide(100000);
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_TRUE(w.GetItem()->isOk());
  CLBText n("abc");
  n.setlengthWide(-5);
  EXPECT_EQ(probe.Count(), 3);
  EXPECT_EQ(n.lengthWide(), 0);
}

TEST(TextItem, BadUtf8GivesEmptyWideAndLastError) {
  CAssertProbe probe;
  // C3 opens a two-byte sequence, but 28 is no continuation byte, so the conversion fails with
  // error 1113.
  CLBText t(U8("\xC3\x28"));
  EXPECT_EQ(t.lengthWide(), 0);
  EXPECT_EQ(GetLastError(), 1113u);
  EXPECT_TRUE(t.HasWide());
  EXPECT_EQ(probe.Count(), 1);
  // The empty wide form is kept after the failure, so a second request neither converts nor
  // reports again.
  EXPECT_EQ(t.lengthWide(), 0);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(TextItem, Utf8FormRetriedOnceWithDoubledCapacity) {
  {
    CAssertProbe probe;
    CFakeConverter conv;
    // One failure with 122, the code for a buffer that is too small, makes the text enlarge its
    // item and try again: two converter calls, one report.
    conv.FailWcharToUTF8(1, 122);
    CLBText t(L"abc\u00E5");
    ASSERT_NE(t.BufferUTF8Const(), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(t.BufferUTF8Const()), "abc\xC3\xA5");
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(conv.WcharToUTF8Calls(), 2);
  }
  {
    CAssertProbe probe;
    CFakeConverter conv;
    conv.FailWcharToUTF8(2, 122);
    CLBText t(L"abc");
    EXPECT_FALSE(t.__CreateCompatibleUTF8());
    EXPECT_EQ(probe.Count(), 3);
    // The two failures set before are used up, so they are set again. When the retry fails as
    // well, the caller gets null rather than an empty text.
    conv.FailWcharToUTF8(2, 122);
    EXPECT_EQ(t.BufferUTF8Const(), nullptr);
  }
}

TEST(TextItem, NullSourcesGiveEmptyText) {
  CAssertProbe probe;
  CLBText a(static_cast<const char*>(nullptr));
  CLBText b(static_cast<const UTF8*>(nullptr));
  CLBText c(static_cast<const WCHAR*>(nullptr));
  // The count of 5 must not lead to a read through the null pointer. All six sources are reported
  // and give empty texts.
  CLBText d(Item::New_Object(static_cast<const UTF8*>(nullptr), 5));
  CLBText e(Item::New_Object(static_cast<const char*>(nullptr), 5));
  CLBText f(Item::New_Object(static_cast<const WCHAR*>(nullptr), 5));
  EXPECT_EQ(probe.Count(), 6);
  for (const CLBText* t : {&a, &b, &c, &d, &e, &f}) EXPECT_EQ(t->lengthWide(), 0);
}

TEST(TextItem, CountedFactoriesStopAtNul) {
  // The count is an upper limit: the NUL at index 2 ends the text before 5 is reached, while
  // "abcd" with a count of 3 is cut at 3.
  CLBText a(Item::New_Object("ab\0cd", 5));
  EXPECT_EQ(a.lengthChar(), 2);
  CLBText b(Item::New_Object(U8("abcd"), 3));
  EXPECT_EQ(b.lengthUTF8(), 3);
  CLBText c(Item::New_Object(L"abcd", 2));
  EXPECT_EQ(c.lengthWide(), 2);
}

TEST(TextItem, BadIndexGivesDummy) {
  CAssertProbe probe;
  CLBText t("abc");
  // Index 3 equals the length and is already out of range. The reference returned is to a dummy,
  // so a write through it cannot reach the text.
  EXPECT_EQ(&t.CharAt(3), &Item::ms_chDummy);
  EXPECT_EQ(&t.CharAt(-1), &Item::ms_chDummy);
  EXPECT_EQ(&t.WideAt(0), &Item::ms_wchDummy);  // no wide form yet
  EXPECT_EQ(probe.Count(), 3);
}

TEST(TextItem, Statistics) {
  CLBText small("x");  // one block of 128 bytes at least
  CQuietTracer quiet;
  CLBText::Statistics();
  const std::string out = quiet.Output();
  EXPECT_NE(out.find(" = allocations"), std::string::npos);
  // Searching backwards from position 0 can match at the start alone, so this checks that the
  // output begins with the prefix.
  EXPECT_EQ(out.rfind("!ZZZ: LBText   ", 0), 0u);
  EXPECT_NE(out.find("!ZZZ: LBText   " + std::to_string(Item::ms_nMaxAllocSize) + " = maxsize"), std::string::npos);
  EXPECT_NE(out.find("!ZZZ: LBText       size  128 - peak = "), std::string::npos);
}

std::vector<unsigned char> g_aFreed;
// The hook copies the block while it is still allocated, because reading it after the free would
// be undefined.
void KeepFreed(const void* block, int size) {
  const unsigned char* b = static_cast<const unsigned char*>(block);
  g_aFreed.assign(b, b + size);
}

TEST(TextItem, SensitiveBlockIsZeroedBeforeFree) {
  const int32_t start = Item::ms_lCurrCount.load();
  Item::ms_pfnBeforeFree = &KeepFreed;
  {
    // The inner scope ends the text while the hook is in place. The hook is removed right after,
    // so later frees do not overwrite the copy.
    CLBText t("secret password");
    t.SetCryptographicSensitiveData();
    EXPECT_EQ(Item::ms_lCurrCount.load(), start + 1);
  }
  Item::ms_pfnBeforeFree = nullptr;
  ASSERT_FALSE(g_aFreed.empty());
  EXPECT_EQ(std::vector<unsigned char>(g_aFreed.size(), 0), g_aFreed);
  EXPECT_EQ(Item::ms_lCurrCount.load(), start);
}

TEST(TextConcurrency, FormsMadeFromManyThreadsOnOneSharedItem) {
  // A form is created once per item, so each round takes a new text to give the threads another
  // chance to collide.
  for (int round = 0; round < 20; ++round) {
    const CLBText shared(kUtf8);
    std::vector<std::thread> threads;
    // Threads count failures here, and the test checks the sum after joining them.
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&shared, &bad] {
        CLBText mine(shared);
        const WCHAR* w = shared.BufferWideConst();
        if (!w || std::wstring(w) != L"abcABC\u00E5\u00E4\u00F6\u00C5\u00C4\u00D6") ++bad;
        if (mine.lengthWide() != 12) ++bad;
        // The lower-case letters in the first half, å, ä and ö included, must match their capitals
        // while other threads are still making forms of the same item.
        if (mine.compareIcase(CLBText(L"ABCABC\u00C5\u00C4\u00D6\u00C5\u00C4\u00D6")) != 0) ++bad;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

TEST(TextConcurrency, Utf8FormMadeFromManyThreadsOnOneSharedWideText) {
  for (int round = 0; round < 20; ++round) {
    const CLBText shared(L"abcABC\u00E5\u00E4\u00F6\u00C5\u00C4\u00D6");
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&shared, &bad] {
        const UTF8* u = shared.BufferUTF8Const();
        if (!u || strcmp(reinterpret_cast<const char*>(u), reinterpret_cast<const char*>(kUtf8)) != 0) ++bad;
        if (shared.lengthUTF8() != 18) ++bad;
        // Making the UTF-8 form must leave the wide source usable, with its 12 characters.
        if (shared.lengthWide() != 12) ++bad;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

TEST(TextConcurrency, CopiesAndReleasesAcrossThreads) {
  const int32_t start = Item::ms_lCurrCount.load();
  {
    CLBText shared("shared text");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&shared] {
        for (int k = 0; k < 2000; ++k) {
          CLBText a(shared);
          CLBText b = a;
          b.append("x");  // copy-on-write: the shared item never changes
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.compare(CLBText("shared text")), 0);
    // Once all threads have ended, each temporary copy must have given back its reference, which
    // leaves the one held by shared.
    EXPECT_EQ(shared.GetItem()->m_lRefCount.load(), 1);
  }
  EXPECT_EQ(Item::ms_lCurrCount.load(), start);
}

}  // namespace
