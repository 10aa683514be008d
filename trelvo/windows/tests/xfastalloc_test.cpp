#include "xfastalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commonlibs_test/fresh_process.h"
#include "quiettracer.h"
#include "xref.h"

namespace {
const uint8_t* Block(void* object) { return static_cast<const uint8_t*>(object) - 16; }

struct ClassCase {
  size_t n;
  uint8_t sizeByte0, sizeByte1, sizeByte2, classByte;
};

TEST(FastAllocTest, EachRequestSizeGetsTheHeaderOfItsClass) {
  // Size bytes 8-10 (n and the in-use bit 23), byte 11 the class index.
  const ClassCase cases[] = {
      {28, 0x1C, 0x00, 0x80, 0x00},     // 48-byte class
      {29, 0x1D, 0x00, 0x80, 0x01},     // 64-byte class
      {140, 0x8C, 0x00, 0x80, 0x07},    // 160-byte class
      {65516, 0xEC, 0xFF, 0x80, 0x0C},  // 65536-byte class
      {65517, 0xED, 0xFF, 0x80, 0xFF},  // from the C heap
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.n);
    void* p = __CFastNew::Alloc(c.n);
    const uint8_t* b = Block(p);
    const uint8_t magic[] = {0x65, 0x87, 0x34, 0x12};
    EXPECT_EQ(0, std::memcmp(b + 4, magic, 4));
    EXPECT_EQ(c.sizeByte0, b[8]);
    EXPECT_EQ(c.sizeByte1, b[9]);
    EXPECT_EQ(c.sizeByte2, b[10]);
    EXPECT_EQ(c.classByte, b[11]);
    EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(p) + c.n, "!CxV", 4));
    __CFastNew::Free(p);
  }
}

TEST(FastAllocTest, NewObjectsAreZeroedAndFreedOnesReadFE) {
  auto* p = static_cast<uint8_t*>(__CFastNew::Alloc(100));
  std::memset(p, 0x5A, 100);
  __CFastNew::Free(p);
  // The block waits in its free list: its object bytes read 0xFE and the in-use bit is clear.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0xFE, p[i]) << i;
  EXPECT_EQ(0, Block(p)[10] & 0x80);
  auto* q = static_cast<uint8_t*>(__CFastNew::Alloc(100));
  EXPECT_EQ(p, q);  // taken back from the free list
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, q[i]) << i;
  __CFastNew::Free(q);
}

TEST(FastAllocTest, OverwritingTheByteAfterAnObjectIsReportedAndTheBlockIsNotReused) {
  auto* p = static_cast<uint8_t*>(__CFastNew::Alloc(28));
  p[28] = 'X';
  std::string out;
  {
    CQuietTracer quiet;
    __CFastNew::Free(p);
    out = quiet.Output();
  }
  EXPECT_EQ("****** Assertion failure at line  214:XFastAlloc.cpp (__CFastNew::VerifyHeader)" TRACE_EOL, out);
  EXPECT_EQ('X', p[28]);  // left untouched
  EXPECT_EQ(0, p[0]);
  void* q = __CFastNew::Alloc(28);
  EXPECT_NE(static_cast<void*>(p), q);
  __CFastNew::Free(q);
  p[28] = '!';
  __CFastNew::Free(p);
}

// The counters and the pool are the process's: these cases run in a fresh process each.
TEST(FastAllocTest, StatisticsPrintOneLinePerSizeStep) {
  InFreshProcess([] {
    void* a = __CFastNew::Alloc(28);  // step 3
    void* b = __CFastNew::Alloc(29);  // step 4
    void* c = __CFastNew::Alloc(29);
    __CFastNew::Free(c);
    c = __CFastNew::Alloc(30);  // step 4 again
    std::string out;
    {
      CQuietTracer quiet;
      __CFastNew::DumpStatistics();
      out = quiet.Output();
    }
    EXPECT_EQ(
        "Block at     3 [ref     1]  [max   1]  of size 48\n"
        "Block at     4 [ref     3]  [max   2]  of size 64\n",
        out);
    EXPECT_EQ(30u, __CFastNew::LargestRequest());
    __CFastNew::Free(a);
    __CFastNew::Free(b);
    __CFastNew::Free(c);
    EXPECT_EQ(0, __CFastNew::StepCounters(4).inUse);
  });
}

TEST(FastAllocTest, ReleaseAtExitEndsPoolingAndReturnsWaitingBlocks) {
  InFreshProcess([] {
    void* p = __CFastNew::Alloc(50);
    void* keep = __CFastNew::Alloc(50);
    __CFastNew::Free(p);
    CXReleaseAtExit::ReleaseAllProcedures();
    // Pooling is off: a released block goes straight back to the C heap (the leak checker sees
    // every block returned), and a new one is fresh from the heap with a sound header.
    __CFastNew::Free(keep);
    void* q = __CFastNew::Alloc(50);
    EXPECT_EQ(0x02, Block(q)[11]);
    __CFastNew::Free(q);
  });
}

// Runs in a fresh process: another test may already have ended pooling in this one.
TEST(FastAllocTest, SecondReleaseOfABlockIsReportedAndTheBlockIsHandedOutOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        for (const size_t n : {size_t(28), size_t(140), size_t(2000)}) {
          void* p = __CFastNew::Alloc(n);
          __CFastNew::Free(p);
          std::string out;
          {
            CQuietTracer quiet;
            __CFastNew::Free(p);
            out = quiet.Output();
          }
          if (out != "****** Assertion failure at line  214:XFastAlloc.cpp (__CFastNew::VerifyHeader)" TRACE_EOL)
            ++failures;
          void* a = __CFastNew::Alloc(n);
          void* b = __CFastNew::Alloc(n);
          if (a == b) ++failures;
          __CFastNew::Free(a);
          __CFastNew::Free(b);
        }
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

struct Counted : CXFastAlloc {
  int32_t value = 7;
  char bytes[20] = {};
};

TEST(FastAllocTest, ClassesWithTheSecondBaseComeFromTheAllocator) {
  auto* c = new Counted;
  const uint8_t* b = Block(c);
  EXPECT_EQ(0x65, b[4]);
  EXPECT_EQ(uint8_t(sizeof(Counted)), b[8]);
  delete c;
}
}  // namespace
