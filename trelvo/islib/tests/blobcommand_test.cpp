// The command number is process-wide: this binary holds only this test, which runs in a fresh
// process each time (a repeat in one process would see the numbers go on).
#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include "isblob.h"
#include "rectest_util.h"

using namespace rectest;

TEST(BlobCommand, FirstNumberOfProcessAndOnce) {
  InFreshProcess([] {
    CISBlob b;
    EXPECT_TRUE(b.SetCommandNumber(EBlobTag_ToServer, 0));
    EXPECT_EQ(Of(b), H("11 31 D0 20 01"));
    EXPECT_EQ(b.GetCommandNumber(), 1);
    CAssertProbe a;
    EXPECT_FALSE(b.SetCommandNumber(EBlobTag_ToServer, 0));
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(Of(b), H("11 31 D0 20 01"));

    CISBlob c;
    EXPECT_TRUE(c.SetCommandNumber(EBlobTag_ToClient, 0));
    EXPECT_EQ(Of(c), H("11 32 D0 20 02"));
    CISBlob d;
    EXPECT_TRUE(d.SetCommandNumber(EBlobTag_ToClient, 40));
    EXPECT_EQ(Of(d), H("11 32 D0 20 10 28"));
    a.Reset();
    CISBlob e;
    e.SetCommandNumber(T(3), 5);
    EXPECT_EQ(a.Count(), 1);
    CISBlob f;
    f.SetCommandNumberOnly(7);
    EXPECT_EQ(f.GetWriteLength(), 0);
    f.SetCommandNumberOnly(8);
    EXPECT_EQ(f.GetCommandNumber(), 7);
    EXPECT_EQ(a.Count(), 2);
  });
}
