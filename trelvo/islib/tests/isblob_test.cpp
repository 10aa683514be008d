/*
 * Pins down the byte format of CISBlob and how it reads, copies and owns its buffer. An element
 * starts with a tag header whose top two bits give the kind: 0 is a bare tag, 1 carries data, 2 a
 * number and data, 3 a number. Writers append elements; GetNextTag moves to the next one, and the
 * GetData calls then read the current one. SetBuffer borrows the caller's bytes until a write
 * forces a copy. Bad input or misuse is reported by an assertion and gives a harmless result such
 * as EBlobTag_EOF, null or 0.
 */
#include "isblob.h"

#include <gtest/gtest.h>

#include "rectest_util.h"

using namespace rectest;

namespace {

TEST(Blob, ExactElementBytes) {
  {
    CISBlob b;
    EXPECT_TRUE(b.AddTagOnly(EBlobTag_EOF));
    // EOF is 200, too big for the header's low four bits. The 1 in the high nibble says one more
    // byte follows, and C8 is 200.
    EXPECT_EQ(Of(b), H("10 C8"));
  }
  {
    CISBlob b;
    EXPECT_TRUE(b.AddTag(T(215), 5LL));
    EXPECT_EQ(Of(b), H("D0 D7 05"));
  }
  {
    CISBlob b;
    EXPECT_TRUE(b.AddTag(T(2), "abc", 3));
    EXPECT_EQ(Of(b), H("42 03 61 62 63"));
  }
  {
    CISBlob b;
    EXPECT_TRUE(b.AddTag(T(3), -1LL));
    EXPECT_EQ(Of(b), H("C3 80 FF FF FF FF FF FF FF FF"));
  }
  {
    CISBlob b;
    EXPECT_TRUE(b.AddTag(T(3), 16LL));
    EXPECT_EQ(Of(b), H("C3 10 10"));
  }
}

TEST(Blob, LengthCodedNumbers) {
  const struct {
    long long v;
    const char* bytes;
  } cases[] = {
      {15, "0F"},
      {16, "10 10"},
      {4095, "1F FF"},
      {4096, "20 10 00"},
      {(1LL << 60) - 1, "7F FF FF FF FF FF FF FF"},
      {1LL << 60, "80 10 00 00 00 00 00 00 00"},
      {-2, "80 FF FF FF FF FF FF FF FE"},
      {(1LL << 20), "30 10 00 00"},
  };
  for (const auto& c : cases) {
    CISBlob b;
    ASSERT_TRUE(b.AddTag(T(3), c.v));
    EXPECT_EQ(Of(b), Cat(H("C3"), H(c.bytes))) << c.v;
    EXPECT_EQ(b.GetNextTag(), T(3));
    long long back = 0;
    EXPECT_TRUE(b.GetData(back));
    EXPECT_EQ(back, c.v);
    EXPECT_TRUE(b.IsEndOfBlob());
  }
}

TEST(Blob, EmptyBlobAndTagOnly) {
  CAssertProbe a;
  CISBlob b;
  EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_TRUE(b.IsEndOfBlob());

  CISBlob t;
  t.AddTagOnly(T(7));
  EXPECT_EQ(t.GetNextTag(), T(7));
  long long v = 9;
  // A bare tag reads as the number 0 and still counts as success.
  EXPECT_TRUE(t.GetData(v));
  EXPECT_EQ(v, 0);
  int n = 5;
  EXPECT_EQ(t.GetDataPointer(n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST(Blob, DataAndReadBack) {
  CISBlob b;
  b.AddTag(T(2), "abc", 3);
  b.AddTag(T(3), 77LL);
  b.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(b.GetNextTag(), T(2));
  int n = 0;
  const unsigned char* p = b.GetDataPointer(n);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(Bytes(p, p + 3), H("61 62 63"));
  char out[3];
  // The data can be fetched again until the next tag is read. The size must match exactly: asking
  // for 2 of the 3 bytes copies nothing and is reported.
  EXPECT_EQ(b.GetDataBlock(out, 3), 3);
  CAssertProbe a;
  EXPECT_EQ(b.GetDataBlock(out, 2), 0);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(b.PeekNextTag(), T(3));
  EXPECT_FALSE(b.GetNextConditionalTag(T(4)));
  EXPECT_TRUE(b.GetNextConditionalTag(T(3)));
  long long v = 0;
  b.GetData(v);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF);
  EXPECT_TRUE(b.IsEndOfBlob());
}

TEST(Blob, LargeTagReadsAsMaxValAndContinues) {
  // Tag 0x170 = 368, kind 3, then tag 5 kind 3 value 1.
  const Bytes raw = H("D1 70 07 C5 01");
  CISBlob b;
  b.SetBuffer(raw.data(), int(raw.size()));
  CAssertProbe a;
  // Just the two header bytes are consumed, so the reader does not skip the unknown element's
  // value.
  EXPECT_EQ(b.GetNextTag(), EBlobTag_MaxVal);
  EXPECT_EQ(a.Count(), 1);
  // The number byte 07 is read as the next element: tag 7, kind 0.
  EXPECT_EQ(b.GetNextTag(), T(7));
  EXPECT_EQ(b.GetNextTag(), T(5));
}

TEST(Blob, MalformedDataLengthIsRefused) {
  const struct {
    const char* bytes;
  } cases[] = {
      {"42 05 61 62"},           // length past the end
      {"42 50 00 00 00 00 01"},  // length code above 4
      {"42 40 FF FF FF FF"},     // negative length
      {"82 01 09 61"},           // kind 2, data past the end
      {"42"},                    // length missing
      {"C3 83 01"},              // number cut short
      {"50"},                    // tag header cut short
  };
  for (const auto& c : cases) {
    const Bytes raw = H(c.bytes);
    CISBlob b;
    b.SetBuffer(raw.data(), int(raw.size()));
    CAssertProbe a;
    EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF) << c.bytes;
    EXPECT_GE(a.Count(), 1) << c.bytes;
    // After a malformed element the blob counts as ended, so a loop that runs until IsEndOfBlob
    // stops instead of reading on from a wrong position.
    EXPECT_TRUE(b.IsEndOfBlob()) << c.bytes;
    int n = 1;
    EXPECT_EQ(b.GetDataPointer(n), nullptr);
    EXPECT_EQ(n, 0);
  }
}

TEST(Blob, Decoders) {
  {
    // 64-bit decoder, n above 8: 0, one byte consumed.
    const Bytes raw = H("C3 90 10 C8");
    CISBlob b;
    b.SetBuffer(raw.data(), int(raw.size()));
    CAssertProbe a;
    // Length code 9 is refused and only the byte 90 is consumed, so 10 C8 is then read as the EOF
    // tag.
    EXPECT_EQ(b.GetNextTag(), T(3));
    EXPECT_EQ(a.Count(), 1);
    long long v = 1;
    b.GetData(v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF);
    EXPECT_TRUE(b.IsEndOfBlob());
  }
  {
    // n = 8 with a non-zero nibble: reported, nibble ignored.
    const Bytes raw = H("C3 85 00 00 00 00 00 00 00 07");
    CISBlob b;
    b.SetBuffer(raw.data(), int(raw.size()));
    CAssertProbe a;
    EXPECT_EQ(b.GetNextTag(), T(3));
    EXPECT_EQ(a.Count(), 1);
    long long v = 0;
    b.GetData(v);
    EXPECT_EQ(v, 7);
  }
  {
    // 32-bit decoder with n = 4 and a non-zero nibble.
    const Bytes raw = H("42 41 00 00 00 02 61 62");
    CISBlob b;
    b.SetBuffer(raw.data(), int(raw.size()));
    CAssertProbe a;
    EXPECT_EQ(b.GetNextTag(), T(2));
    EXPECT_EQ(a.Count(), 1);
    int n = 0;
    b.GetDataPointer(n);
    EXPECT_EQ(n, 2);
  }
}

TEST(Blob, LockedBlobRefusesEverything) {
  CISBlob b;
  b.AddTag(T(3), 5LL);
  ASSERT_TRUE(b.Encrypt("password-11", 0));
  ASSERT_TRUE(b.IsLocked());
  const Bytes before = Of(b);
  CAssertProbe a;
  EXPECT_FALSE(b.AddTagOnly(T(1)));
  EXPECT_FALSE(b.AddTag(T(2), 1LL));
  EXPECT_FALSE(b.AddTag(T(2), "x", 1));
  EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF);
  long long v;
  EXPECT_FALSE(b.GetData(v));
  int n;
  EXPECT_EQ(b.GetDataPointer(n), nullptr);
  EXPECT_FALSE(b.GetNextConditionalTag(T(3)));
  // One report for each of the seven refused calls above.
  EXPECT_EQ(a.Count(), 7);
  EXPECT_EQ(Of(b), before);
}

TEST(Blob, CopyReadsSameAndLeavesOriginal) {
  CISBlob* b = new CISBlob;
  b->AddTag(T(2), 1LL);
  b->AddTag(T(3), 2LL);
  b->AddTag(T(4), 3LL);
  b->GetNextTag();
  {
    // The copy takes over the read position as well as the bytes: tag 2 has been read, so it goes
    // on with tag 3. From here the two positions move apart.
    CISBlob c(*b);
    EXPECT_EQ(c.GetNextTag(), T(3));
    EXPECT_EQ(c.GetNextTag(), T(4));
    EXPECT_NE(c.GetBuffer(), b->GetBuffer());
  }
  EXPECT_EQ(b->GetNextTag(), T(3));
  long long v;
  b->GetData(v);
  EXPECT_EQ(v, 2);
  CISBlob d;
  d = *b;
  EXPECT_EQ(d.GetNextTag(), T(4));
  delete b;
  // The assigned blob has its own buffer, which outlives the source and holds the elements already
  // read too.
  EXPECT_EQ(Of(d), H("C2 01 C3 02 C4 03"));
}

TEST(Blob, BorrowedSecretBufferIsWipedOnDestruction) {
  CISBlob src;
  CISPwd pwd;
  for (int i = 0; i < 16; i++) pwd.GetBytes()[i] = uint8_t(0x30 + i);
  src.AddTag(EBlobTag_Pwd, pwd);
  Bytes buf = Of(src);
  {
    CISBlob r;
    r.SetBuffer(buf.data(), int(buf.size()));
    ASSERT_EQ(r.GetNextTag(), EBlobTag_Pwd);
    CISPwd got;
    EXPECT_TRUE(r.GetData(got));
    EXPECT_TRUE(got == pwd);
    EXPECT_TRUE(r.HoldsSecret());
  }
  // Reading the password tag marks the blob as holding a secret, and its destructor then zeroes
  // the whole borrowed buffer, header included. A caller must not expect to use those bytes
  // afterwards.
  EXPECT_EQ(buf, Bytes(buf.size(), 0));
  // Without a secret a borrowed buffer stays as it is.
  Bytes plain = H("C3 05");
  {
    CISBlob r;
    r.SetBuffer(plain.data(), 2);
    r.GetNextTag();
  }
  EXPECT_EQ(plain, H("C3 05"));
}

TEST(Blob, Reallocate) {
  CISBlob b;
  b.AddTag(T(2), "abcdef", 6);
  const Bytes before = Of(b);
  EXPECT_TRUE(b.__Reallocate(10));
  EXPECT_GE(b.GetAllocatedSize(), b.GetWriteLength());
  EXPECT_TRUE(b.__Reallocate(5000));
  EXPECT_EQ(b.GetAllocatedSize(), 5000);
  CISBlob c;
  c.AddTag(T(2), "abcdef", 6);
  // Asking for one byte more gives the write length plus 1024, here 8 + 1024, while the 5000 above
  // was taken exactly.
  EXPECT_TRUE(c.__Reallocate(c.GetAllocatedSize() + 1));
  EXPECT_EQ(c.GetAllocatedSize(), c.GetWriteLength() + 1024);
  // Below the write length: reported, content kept.
  CISBlob s;
  const Bytes raw = H("42 03 61 62 63");
  s.SetBuffer(raw.data(), 5);
  CAssertProbe a;
  // A request below the 5 bytes in use still returns true: the borrowed bytes move to an owned
  // buffer of 5 + 1024.
  EXPECT_TRUE(s.__Reallocate(2));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_TRUE(s.OwnsBuffer());
  EXPECT_EQ(s.GetAllocatedSize(), 5 + 1024);
  EXPECT_EQ(Of(s), raw);
  EXPECT_EQ(Of(b), before);
}

TEST(Blob, WriteAfterSetBufferCopiesFirst) {
  Bytes raw = H("C3 05");
  CISBlob b;
  b.SetBuffer(raw.data(), 2);
  EXPECT_TRUE(b.AddTagOnly(EBlobTag_EOF));
  EXPECT_EQ(Of(b), H("C3 05 10 C8"));
  EXPECT_EQ(raw, H("C3 05"));
}

TEST(Blob, ClearAndRestart) {
  CISBlob b;
  b.AddTag(T(2), 1LL);
  b.GetNextTag();
  b.Restart();
  EXPECT_EQ(b.GetNextTag(), T(2));
  b.Clear();
  EXPECT_EQ(b.GetWriteLength(), 0);
  EXPECT_TRUE(b.IsEndOfBlob());
  // Freed: nothing left to read, and writing starts anew.
  CISBlob f;
  f.AddTag(T(2), "abc", 3);
  f.__FreeBuff();
  EXPECT_EQ(f.GetWriteLength(), 0);
  EXPECT_EQ(f.GetBuffer(), nullptr);
  EXPECT_TRUE(f.IsEndOfBlob());
  EXPECT_TRUE(f.AddTagOnly(EBlobTag_EOF));
  EXPECT_EQ(Of(f), H("10 C8"));
}

TEST(Blob, PendingTag) {
  CISBlob b;
  b.AddTag(T(5), 9LL);
  b.AddTag(T(6), 10LL);
  EXPECT_EQ(b.GetNextTag(), T(5));
  // Puts the tag just read back in front, so the next read returns it again while its value 9
  // stays current.
  b.SetPendingTag(T(5));
  EXPECT_FALSE(b.IsEndOfBlob());
  EXPECT_EQ(b.PeekNextTag(), T(5));
  // A different pending tag is not looked past.
  EXPECT_FALSE(b.GetNextConditionalTag(T(6)));
  EXPECT_TRUE(b.GetNextConditionalTag(T(5)));
  long long v;
  b.GetData(v);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(b.GetNextTag(), T(6));
}

TEST(Blob, GetDataNarrowReaders) {
  CISBlob b;
  b.AddTag(T(2), 0x1FFFFFFFFLL);
  b.GetNextTag();
  int i = 0;
  EXPECT_TRUE(b.GetData(i));
  // The value has 33 one bits. The int keeps the low 32, which read as -1.
  EXPECT_EQ(i, -1);
  unsigned long u = 0;
  CAssertProbe a;
  EXPECT_TRUE(b.GetData(u));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(u, 0xFFFFFFFFul);
}

TEST(Blob, GetDataForTag) {
  CISBlob b;
  b.AddTag(T(9), "xy", 2);
  int n = 7;
  // A tag that does not match gives null and sets n to 0, and the element stays unread for the
  // next call.
  EXPECT_EQ(b.GetDataForTag(T(8), n), nullptr);
  EXPECT_EQ(n, 0);
  const unsigned char* p = b.GetDataForTag(T(9), n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(p[0], 'x');
}

TEST(BlobTags, Names) {
  EXPECT_STREQ(CISBlob::GetTagText(T(200)), "EBlobTag_EOF");
  EXPECT_STREQ(CISBlob::GetTagText(T(0)), "EBlobTag_Struct");
  EXPECT_STREQ(CISBlob::GetTagText(T(357)), "EBlobTag_MaxVal");
  // An unnamed tag is shown in hex, then in decimal: 0x164 is 356.
  EXPECT_STREQ(CISBlob::GetTagText(T(356)), "<unknown tag = 164 = 356>");
  EXPECT_STREQ(CISBlob::GetTagText(T(16)), "<unknown tag = 10 = 16>");
}

TEST(BlobTags, EveryNamedValue) {
  const struct {
    int v;
    const char* name;
  } table[] = {
#include "blobtags_table.inc"
  };
  // Catches a row lost from or added to the included table, which the loop alone would not notice.
  EXPECT_EQ(sizeof(table) / sizeof(table[0]), 176u);
  for (const auto& e : table) EXPECT_STREQ(CISBlob::GetTagText(T(e.v)), e.name) << e.v;
}

}  // namespace
