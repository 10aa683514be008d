/*
 * Checks the typed side of CISBlob, where C++ values become tagged elements and matching overloads
 * read them back. For single elements GetNextTag selects and GetData reads. AddMulti instead
 * writes a group of values under a record tag, which can itself carry the first value, and
 * GetMulti reads the group with the same tag and matching argument types. Some layouts leave out
 * empty or zero values, so a reader has to reset its outputs; tests preload them with other values
 * to prove it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "isblob.h"
#include "rectest_util.h"

using namespace rectest;

namespace {

// Sixteen consecutive bytes, so Guid(1) equals Seq(16, 1). Different starts give different values,
// which exposes swapped fields.
CISGuidBase Guid(uint8_t start) {
  CISGuidBase g;
  for (int i = 0; i < 16; i++) g.GetBytes()[i] = uint8_t(start + i);
  return g;
}
CISHashAndSize HashOf(const char* s) {
  CISHashAndSize h;
  h.CalculateHash(s, int(strlen(s)));
  return h;
}
CLBText Text(const char* s) { return CLBText(s); }

TEST(BlobTyped, TwoNumberRecord) {
  CISBlob b;
  EXPECT_TRUE(b.AddMulti(EBlobTagF_Header, 7, -1));
  // The record tag 0x40 carries the 7 itself; the second number goes under tag 14 (CE). 0x80
  // announces eight bytes, so -1 becomes eight times FF.
  EXPECT_EQ(Of(b), H("D0 40 07 CE 80 FF FF FF FF FF FF FF FF"));
  __int64 a = 0, c = 0;
  EXPECT_TRUE(b.GetMulti(EBlobTagF_Header, a, c));
  EXPECT_EQ(a, 7);
  EXPECT_EQ(c, -1);
  b.Restart();
  // The integer width is not part of the format: the same bytes read as two ints or as a mixed
  // pair, and -1 keeps its sign when narrowed.
  int ia = 0, ib = 0;
  EXPECT_TRUE(b.GetMulti(EBlobTagF_Header, ia, ib));
  EXPECT_EQ(ia, 7);
  EXPECT_EQ(ib, -1);
  b.Restart();
  __int64 la = 0;
  int lb = 0;
  EXPECT_TRUE(b.GetMulti(EBlobTagF_Header, la, lb));
  EXPECT_EQ(la, 7);
  EXPECT_EQ(lb, -1);
  // Another record tag: nothing consumed.
  b.Restart();
  EXPECT_FALSE(b.GetMulti(EBlobTagF_InitSend, a, c));
  // The cursor stays put on a mismatch, so a caller can try another record tag.
  EXPECT_EQ(b.GetReadPosition(), 0);
}

TEST(BlobTyped, TypedChecks) {
  CISBlob b;
  Bytes fifteen(15, 1);
  b.AddTag(T(5), fifteen.data(), 15);
  b.AddTag(T(6), 2LL);
  b.GetNextTag();
  CAssertProbe a;
  CISGuidBase g = Guid(1);
  // 15 bytes cannot fill a 16-byte guid. g held Guid(1) before, so the empty result proves that a
  // failed read clears its output.
  EXPECT_FALSE(b.GetData(g));
  EXPECT_TRUE(g.IsEmpty());
  EXPECT_EQ(a.Count(), 1);
  b.GetNextTag();
  bool flag = false;
  // The value 2 makes the call return false, but flag still becomes true.
  EXPECT_FALSE(b.GetData(flag));
  EXPECT_TRUE(flag);

  CISBlob s;
  CISKey key;
  key.GetBytes()[0] = 5;
  s.AddTag(T(7), key);
  EXPECT_TRUE(s.HoldsSecret());
  const Bytes raw = Of(s);
  CISBlob r;
  r.SetBuffer(raw.data(), int(raw.size()));
  r.GetNextTag();
  // Loading raw bytes and stepping to the element does not mark the blob as secret; reading the
  // element as a CISKey does.
  EXPECT_FALSE(r.HoldsSecret());
  CISKey got;
  EXPECT_TRUE(r.GetData(got));
  EXPECT_EQ(memcmp(got.GetBytes(), key.GetBytes(), 32), 0);
  EXPECT_TRUE(r.HoldsSecret());
}

TEST(BlobTyped, EnumReaders) {
  CISBlob b;
  b.AddTag(T(2), 7LL);
  b.AddTag(T(3), 400LL);
  b.GetNextTag();
  CAssertProbe a;
  ESyncType s;
  // A value outside the expected range raises an assertion but is still delivered with a result of
  // true, so a caller cannot rely on the result as a range check.
  EXPECT_TRUE(b.GetData(s));
  EXPECT_EQ(s, 7);
  EXPECT_EQ(a.Count(), 1);
  b.GetNextTag();
  EBlobTag t;
  EXPECT_TRUE(b.GetData(t));
  EXPECT_EQ(t, 400);
  EXPECT_EQ(a.Count(), 2);
  // Enumerations go out unsigned, key info sign-extended.
  CISBlob w;
  EStatus st = EStatus(-1);
  w.AddTag(T(2), st);
  EKeyInfo ki = EKeyInfo(-1);
  w.AddTag(T(3), ki);
  // 0x40 announces four bytes and 0x80 eight, so the same -1 takes 4 bytes as a status and 8 as
  // key info.
  EXPECT_EQ(Of(w), Cat(H("C2 40 FF FF FF FF"), Cat(H("C3 80"), Rep(0xFF, 8))));
}

TEST(BlobTyped, TextsParamsAndNestedBlobs) {
  CISBlob b;
  b.AddTag(T(2), Text("abc"));
  const Bytes z = H("61 00 62");
  b.AddTag(T(3), z.data(), 3);
  CXParams p;
  p.AddParam(5);
  b.AddTag(T(4), p);
  CISBlob inner;
  inner.AddTag(T(9), 1LL);
  b.AddTagBlob(T(5), inner);
  b.AddTag(T(6), "", 0);
  // The nested blob is stored as its plain bytes C9 01 behind a length, and the empty element
  // keeps its tag with length 0.
  EXPECT_EQ(Of(b), H("42 03 61 62 63 43 03 61 00 62 44 02 28 05 45 02 C9 01 46 00"));
  CLBText t;
  b.GetNextTag();
  EXPECT_TRUE(b.GetData(t));
  EXPECT_TRUE(t == Text("abc"));
  b.GetNextTag();
  EXPECT_TRUE(b.GetData(t));
  // Reading as text stops at the first zero, so 61 00 62 gives just "a".
  EXPECT_TRUE(t == Text("a"));
  b.GetNextTag();
  CXParams r;
  EXPECT_TRUE(b.GetData(r));
  int i = 0;
  EXPECT_TRUE(r.GetParam(i));
  EXPECT_EQ(i, 5);
  b.GetNextTag();
  CISBlob w;
  w.AddTagCString(T(8), CStringW(L"\u00e9t\u00e9"));
  // Wide text is stored as UTF-8. Each accented letter takes two bytes, so three characters give
  // length 5.
  EXPECT_EQ(Of(w), H("48 05 C3 A9 74 C3 A9"));
  w.GetNextTag();
  CStringW ws;
  EXPECT_TRUE(w.GetData(ws));
  EXPECT_TRUE(ws == L"\u00e9t\u00e9");
  CISBlob n;
  n.AddTag(T(1), 1LL);
  // b still stands on tag 5, since the work on w used another blob. Reading replaces what n held
  // instead of appending to it.
  EXPECT_TRUE(b.GetData(n));
  EXPECT_EQ(Of(n), H("C9 01"));
  b.GetNextTag();
  CAssertProbe a;
  CXParams e;
  EXPECT_FALSE(b.GetData(e));
  EXPECT_EQ(a.Count(), 1);
}

TEST(BlobTyped, DirectoryCommandEmpty) {
  CISBlob b;
  const CLBText empty;
  EXPECT_TRUE(b.AddMulti(EBlobtagX_AGPCommand, EAGPCommand(3), empty, empty, empty, empty, CISGuidBase(), CISGuidBase(),
                         0, 0, CXKeyHash(0), EKeyInfo(0)));
  // Empty texts, empty guids and zero numbers are left out, so the command alone remains, as the
  // value of tag 0x3A = 58.
  EXPECT_EQ(Of(b), H("D0 3A 03"));
  EAGPCommand c;
  CLBText t1("x"), t2("x"), t3("x"), t4("x");
  CISGuidBase g1 = Guid(1), g2 = Guid(2);
  int n = 5;
  __int64 x = 5;
  CXKeyHash k(9);
  EKeyInfo i = EKeyInfo(4);
  EXPECT_TRUE(b.GetMulti(EBlobtagX_AGPCommand, c, t1, t2, t3, t4, g1, g2, n, x, k, i));
  EXPECT_EQ(c, 3);
  EXPECT_EQ(t1.lengthUTF8() + t2.lengthUTF8() + t3.lengthUTF8() + t4.lengthUTF8(), 0);
  EXPECT_TRUE(g1.IsEmpty());
  EXPECT_TRUE(g2.IsEmpty());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(k.GetValue(), 0);
  EXPECT_EQ(i, 0);
}

TEST(BlobTyped, DirectoryCommandFull) {
  CISBlob b;
  EXPECT_TRUE(b.AddMulti(EBlobtagX_AGPCommand, EAGPCommand(9), Text("a"), Text("b"), Text("c"), Text("d"), Guid(1),
                         Guid(2), 3, 4, CXKeyHash(5), EKeyInfo(8)));
  // The ten values after the command take tags 5 to 14 in argument order: 45 to 48 are texts, 49
  // and 4A guids of length 10 10 = 16, and CB to CE numbers.
  const Bytes expect = Cat(
      Cat(Cat(H("D0 3A 09 45 01 61 46 01 62 47 01 63 48 01 64 49 10 10"), Seq(16, 1)), Cat(H("4A 10 10"), Seq(16, 2))),
      H("CB 03 CC 04 CD 05 CE 08"));
  EXPECT_EQ(Of(b), expect);
  EAGPCommand c;
  CLBText t1, t2, t3, t4;
  CISGuidBase g1, g2;
  int n = 0;
  __int64 x = 0;
  CXKeyHash k;
  EKeyInfo i;
  EXPECT_TRUE(b.GetMulti(EBlobtagX_AGPCommand, c, t1, t2, t3, t4, g1, g2, n, x, k, i));
  EXPECT_TRUE(t4 == Text("d"));
  EXPECT_TRUE(g2 == Guid(2));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(k.GetValue(), 5);
  EXPECT_EQ(i, 8);
}

TEST(BlobTyped, ShortDirectoryCommandLosesXWithoutN) {
  CISBlob b;
  const CLBText e;
  // In this form x depends on n: with n = 0 the 5 is not written, and the reader still returns
  // true with x = 0.
  EXPECT_TRUE(b.AddMulti(T(58), EAGPCommand(1), e, e, e, e, CISGuidBase(), CISGuidBase(), 0, 5));
  EXPECT_EQ(Of(b), H("D0 3A 01"));
  EAGPCommand c;
  CLBText t1, t2, t3, t4;
  CISGuidBase g1, g2;
  int n = 7;
  __int64 x = 7;
  EXPECT_TRUE(b.GetMulti(T(58), c, t1, t2, t3, t4, g1, g2, n, x));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(x, 0);
}

TEST(BlobTyped, GuidKeyHashHashRecord) {
  const CISHashAndSize h = HashOf("data");
  CISBlob b;
  EXPECT_TRUE(b.AddMulti(T(20), CISGuidBase(EObjectType_NoValue), CXKeyHash(3), h));
  const CISGuidBase none(EObjectType_NoValue);
  EXPECT_EQ(Of(b), Cat(Cat(Cat(H("50 14 10 10"), Bytes(none.GetBytes(), none.GetBytes() + 16)), H("4D 10 10")),
                       Bytes(h.GetBytes(), h.GetBytes() + 16)));
  CISGuidBase g = Guid(1);
  // Starts at 0, so the 3 read back comes from the reader. With a no-value guid, key hash 3 is
  // left out and the bytes go from the guid straight to tag 13.
  CXKeyHash k(0);
  CISHashAndSize back;
  EXPECT_TRUE(b.GetMulti(T(20), g, k, back));
  EXPECT_TRUE(g.IsNoValueGuid());
  EXPECT_EQ(k.GetValue(), 3);
  EXPECT_TRUE(back == h);
  // Full form reads back too.
  CISBlob f;
  f.AddMulti(T(20), Guid(9), CXKeyHash(77), h);
  EXPECT_TRUE(f.GetMulti(T(20), g, k, back));
  EXPECT_TRUE(g == Guid(9));
  EXPECT_EQ(k.GetValue(), 77);
}

TEST(BlobTyped, Vectors) {
  CISBlob b;
  EXPECT_TRUE(b.AddVector(std::vector<int>()));
  // Tag CD carries the element count and tag CE closes the vector.
  EXPECT_EQ(Of(b), H("D0 CD 00 10 CE"));
  // Holds a value beforehand, so reading an empty vector has to clear it.
  std::vector<int> v{1};
  EXPECT_TRUE(b.GetVector(v));
  EXPECT_TRUE(v.empty());

  CISBlob g;
  g.AddVector(std::vector<CISGuidBase>{Guid(1), Guid(2)});
  const Bytes raw = Of(g);
  // Guids are stored under tag 3 (43), integers under tag 2 as in the blob built by hand below.
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 6), H("D0 CD 02 43 10 10"));
  std::vector<CISGuidBase> gv;
  EXPECT_TRUE(g.GetVector(gv));
  ASSERT_EQ(gv.size(), 2u);
  EXPECT_TRUE(gv[1] == Guid(2));

  // Missing end: false, values kept.
  CISBlob m;
  m.AddTag(EBlobTag_Vector, 2LL);
  m.AddTag(T(2), 5LL);
  m.AddTag(T(2), -6LL);
  std::vector<int> iv;
  EXPECT_FALSE(m.GetVector(iv));
  EXPECT_EQ(iv, (std::vector<int>{5, -6}));

  CISBlob l;
  // The second value needs 41 bits and would be lost if elements passed through an int.
  std::vector<__int64> lv{1, 1LL << 40};
  EXPECT_TRUE(l.AddTag(T(9), lv));
  EXPECT_EQ(l.GetNextTag(), T(9));
  std::vector<__int64> back;
  EXPECT_TRUE(l.GetData(back));
  EXPECT_EQ(back, lv);
}

TEST(BlobTyped, HugeVectorCountIsBounded) {
  // A count of 2^40 in a tiny element.
  const Bytes raw = H("D0 CD 45 00 00 00 00 C2 01 10 CE");
  CISBlob b;
  b.SetBuffer(raw.data(), int(raw.size()));
  std::vector<int> v;
  // Reading stops at the end tag after one element and still succeeds, so the stated count need
  // not match. It must not drive the reservation either, which is limited here to the 11 raw
  // bytes.
  EXPECT_TRUE(b.GetVector(v));
  EXPECT_EQ(v, (std::vector<int>{1}));
  EXPECT_LE(v.capacity(), raw.size());
}

// The tag of the first element selects the form: 3 for a number, 4 for one text, 5 for three and 6
// for four. Its value is the command, which GetMulti returns, and 10 C8 closes the record.
TEST(BlobTyped, PipeRecords) {
  CISBlob b;
  int v = 42;
  EXPECT_TRUE(b.AddMulti(EPipeCommand(9), &v));
  EXPECT_EQ(Of(b), H("C3 09 CE 10 2A 10 C8"));
  int got = 0;
  const wchar_t *t1, *t2, *t3, *t4;
  EXPECT_EQ(b.GetMulti(got, t1, t2, t3, t4), 9);
  EXPECT_EQ(got, 42);

  CISBlob w;
  EXPECT_TRUE(w.AddMulti(EPipeCommand(9), L"ab", nullptr, nullptr, nullptr));
  // wchar_t has four bytes here, so "ab" with its terminator takes 3 * 4 = 12 bytes (0C).
  EXPECT_EQ(Of(w), H("C4 09 4E 0C 61 00 00 00 62 00 00 00 00 00 00 00 10 C8"));
  EXPECT_EQ(w.GetMulti(got, t1, t2, t3, t4), 9);
  ASSERT_NE(t1, nullptr);
  wchar_t copy[3];
  // Copied with memcpy because the text follows a header of a few bytes and may not be aligned for
  // wchar_t.
  memcpy(copy, t1, sizeof(copy));
  EXPECT_EQ(std::wstring(copy), L"ab");
  EXPECT_EQ(t2, nullptr);

  CISBlob five;
  EXPECT_TRUE(five.AddMulti(EPipeCommand(1), L"a", L"b", L"c", nullptr));
  EXPECT_EQ(five.GetNextTag(), T(5));
  CISBlob six;
  EXPECT_TRUE(six.AddMulti(EPipeCommand(1), L"a", L"b", L"c", L"d"));
  EXPECT_EQ(six.GetNextTag(), T(6));

  CAssertProbe a;
  CISBlob bad;
  // Two texts match none of the forms, so the call fails with an assertion.
  EXPECT_FALSE(bad.AddMulti(EPipeCommand(1), L"a", L"b", nullptr, nullptr));
  EXPECT_EQ(a.Count(), 1);
  CISBlob sel;
  sel.AddTag(T(7), 3LL);
  a.Reset();
  EXPECT_EQ(sel.GetMulti(got, t1, t2, t3, t4), 0);
  EXPECT_EQ(a.Count(), 1);
}

TEST(BlobTyped, PipeTextWithoutTerminatorIsRefused) {
  const struct {
    const char* bytes;
  } cases[] = {
      {"C4 09 4E 04 61 00 00 00 10 C8"},  // no zero character
      {"C4 09 4E 03 00 00 00 10 C8"},     // not whole characters
      {"C4 09 4E 00 10 C8"},              // empty
  };
  for (const auto& c : cases) {
    const Bytes raw = H(c.bytes);
    CISBlob b;
    b.SetBuffer(raw.data(), int(raw.size()));
    CAssertProbe a;
    int v;
    const wchar_t *t1 = L"x", *t2, *t3, *t4;
    // A bad text does not fail the record: the command is still returned, so a caller has to check
    // the pointer for null.
    EXPECT_EQ(b.GetMulti(v, t1, t2, t3, t4), 9);
    EXPECT_EQ(t1, nullptr) << c.bytes;
    EXPECT_GE(a.Count(), 1);
  }
}

// mkstemp replaces the XXXXXX and creates the file, which the caller must unlink. The returned
// array is converted to a std::string, so nothing refers to the local buffer afterwards.
std::string TempFile(const Bytes& content) {
  char name[] = "/tmp/blobfindXXXXXX";
  int fd = mkstemp(name);
  if (!content.empty()) {
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  }
  close(fd);
  return name;
}

TEST(BlobTyped, FindTag) {
  {
    const std::string f = TempFile(H("D0 D7 07"));
    __int64 v = 9;
    // The element is complete, but in a file of three bytes it is not found, and v is reset from 9
    // to 0.
    EXPECT_FALSE(CISBlob::FindTag_(CLBText(f.c_str()), EBlobTag_SyncIdentifier, v));
    EXPECT_EQ(v, 0);
    unlink(f.c_str());
  }
  {
    const std::string f = TempFile(H("10 C8 D0 D7 07 00"));
    __int64 v = 9;
    EXPECT_FALSE(CISBlob::FindTag_(CLBText(f.c_str()), EBlobTag_SyncIdentifier, v));
    unlink(f.c_str());
  }
  {
    const std::string f = TempFile(Cat(H("D0 D7 07"), Rep(0, 20)));
    // The same three bytes are found once 20 more follow them.
    EXPECT_EQ(CISBlob::FindGetTagSyncIdentifier_(CLBText(f.c_str())), 7);
    unlink(f.c_str());
  }
  {
    // Behind the first half of the window: not found.
    Bytes pad;
    for (int i = 0; i < 30; i++) pad = Cat(pad, H("C2 01"));
    // The tag starts at offset 30 * 2 = 60 of 66 bytes. FindGetTagSyncIdentifier_ reports a tag it
    // does not find as 0.
    const std::string f = TempFile(Cat(Cat(pad, H("D0 D7 07")), Rep(0, 3)));
    EXPECT_EQ(CISBlob::FindGetTagSyncIdentifier_(CLBText(f.c_str())), 0);
    unlink(f.c_str());
  }
  {
    Bytes pad;
    for (int i = 0; i < 250; i++) pad = Cat(pad, H("C2 01"));
    const std::string f = TempFile(Cat(pad, H("D0 D7 07")));
    EXPECT_EQ(CISBlob::FindGetTagSyncIdentifier_(CLBText(f.c_str())), 0);
    unlink(f.c_str());
  }
  __int64 v;
  EXPECT_FALSE(CISBlob::FindTag_(CLBText("/nonexistent/x"), EBlobTag_SyncIdentifier, v));
}

// One row per record layout: the field tags in written order, and the values
// read back equal.
TEST(BlobTyped, RecordLayouts) {
  const CISHashAndSize h = HashOf("h");
  CISFullHashShort fh;
  for (int i = 0; i < 12; i++) fh.GetBytes()[i] = uint8_t(i + 1);
  CISPwd pwd;
  pwd.GetBytes()[0] = 1;
  // Lists the tags in stored order. The first Restart makes the list independent of earlier reads,
  // and the second puts the cursor back so that GetMulti starts at the record tag.
  auto tags = [](CISBlob& b) {
    std::vector<int> out;
    b.Restart();
    while (!b.IsEndOfBlob()) out.push_back(b.GetNextTag());
    b.Restart();
    return out;
  };
  const EBlobTag R = T(300);
  {
    CISBlob b;
    b.AddMulti(R, 1, 2, 3);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 14, 13}));
    __int64 a;
    int x, y;
    EXPECT_TRUE(b.GetMulti(R, a, x, y));
    EXPECT_EQ(a + x + y, 6);
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), Guid(2), fh, 5);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 12, 13, 14}));
    CISGuidBase a, c;
    CISFullHashShort f;
    __int64 n;
    EXPECT_TRUE(b.GetMulti(R, a, c, f, n));
    EXPECT_EQ(memcmp(f.GetBytes(), fh.GetBytes(), 12), 0);
    EXPECT_EQ(n, 5);
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), Guid(2), fh, 5, true);
    // The flag adds tag 11 in front and leaves 12 to 14 as they are in the layout without it.
    EXPECT_EQ(tags(b), (std::vector<int>{300, 11, 12, 13, 14}));
    CISGuidBase a, c;
    CISFullHashShort f;
    __int64 n;
    bool fl = false;
    EXPECT_TRUE(b.GetMulti(R, a, c, f, n, fl));
    EXPECT_TRUE(fl);
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), Guid(2), h, 5);
    // The same tag list as with CISFullHashShort, so tags alone do not tell the two layouts apart;
    // writer and reader must agree on the types.
    EXPECT_EQ(tags(b), (std::vector<int>{300, 12, 13, 14}));
    CISGuidBase a, c;
    CISHashAndSize hh;
    __int64 n;
    EXPECT_TRUE(b.GetMulti(R, a, c, hh, n));
    EXPECT_TRUE(hh == h);
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), Guid(2), 5);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 13, 14}));
    CISGuidBase a, c;
    __int64 n;
    EXPECT_TRUE(b.GetMulti(R, a, c, n));
    EXPECT_TRUE(c == Guid(2));
  }
  {
    CISBlob b;
    b.AddMulti(T(356), Guid(1), Guid(2), Guid(3), -4);
    EXPECT_EQ(tags(b), (std::vector<int>{356, 12, 13, 14}));
    CISGuidBase a, c, d;
    int n;
    EXPECT_TRUE(b.GetMulti(T(356), a, c, d, n));
    EXPECT_TRUE(d == Guid(3));
    EXPECT_EQ(n, -4);
  }
  {
    CISBlob b;
    b.AddMulti(EBlobTagF_InitSend, Guid(1), Guid(2), CXKeyHash(99), h, 10, 20);
    // The sixth value takes tag 10 behind 14, so field tags are not in ascending order and must
    // not be sorted.
    EXPECT_EQ(tags(b), (std::vector<int>{65, 11, 12, 13, 14, 10}));
    CISGuidBase a, c;
    CXKeyHash k;
    CISHashAndSize hh;
    __int64 x, y;
    EXPECT_TRUE(b.GetMulti(EBlobTagF_InitSend, a, c, k, hh, x, y));
    EXPECT_EQ(k.GetValue(), 99);
    EXPECT_EQ(y, 20);
  }
  {
    CISBlob b;
    b.AddMulti(R, Text("a"), Text("b"), Text("c"), Guid(4), 6);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 11, 12, 13, 14}));
    CLBText t1, t2, t3;
    CISGuidBase g;
    int n;
    EXPECT_TRUE(b.GetMulti(R, t1, t2, t3, g, n));
    EXPECT_TRUE(t3 == Text("c"));
    EXPECT_TRUE(g == Guid(4));
  }
  {
    CISBlob b;
    b.AddMulti(R, Text("a"), CLBText(), Text("c"), CLBText(), Guid(4), 0);
    // Six values give four tags, since empty ones are left out. n starts at 3 to show that the
    // missing number is reset to 0.
    EXPECT_EQ(tags(b), (std::vector<int>{300, 8, 10, 12}));
    CLBText t1, t2, t3, t4;
    CISGuidBase g;
    int n = 3;
    EXPECT_TRUE(b.GetMulti(R, t1, t2, t3, t4, g, n));
    EXPECT_TRUE(t3 == Text("c"));
    EXPECT_EQ(n, 0);
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), pwd, Text("t1"), Guid(2), Text("t2"), 3);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 11, 12, 13, 14, 10}));
    CISGuidBase a, c;
    CISPwd p;
    CLBText t1, t2;
    int n;
    EXPECT_TRUE(b.GetMulti(R, a, p, t1, c, t2, n));
    EXPECT_TRUE(p == pwd);
    EXPECT_TRUE(b.HoldsSecret());
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), pwd, Text("t1"), Guid(2), Text("t2"), 3, ESyncType(2), Guid(3));
    // Extends the previous layout at its end with tags 9 and 8; the first six tags stay the same.
    EXPECT_EQ(tags(b), (std::vector<int>{300, 11, 12, 13, 14, 10, 9, 8}));
    CISGuidBase a, c, d;
    CISPwd p;
    CLBText t1, t2;
    int n;
    ESyncType s;
    EXPECT_TRUE(b.GetMulti(R, a, p, t1, c, t2, n, s, d));
    EXPECT_EQ(s, 2);
    EXPECT_TRUE(d == Guid(3));
  }
  {
    CISBlob b;
    b.AddMulti(R, Guid(1), 5, h);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 12, 13}));
    CISGuidBase g;
    int n;
    CISHashAndSize hh;
    EXPECT_TRUE(b.GetMulti(R, g, n, hh));
    EXPECT_EQ(n, 5);
  }
  {
    CISBlob b;
    b.AddMulti(EBlobTagF_FileData, 1000, "xyz", 3);
    // 1000 = 0x3E8 is written as 13 E8: the 3 sits in the low half of the first byte.
    EXPECT_EQ(Of(b), H("D0 44 13 E8 4E 03 78 79 7A"));
    __int64 n;
    char out[3];
    int count = 0;
    EXPECT_TRUE(b.GetMulti(EBlobTagF_FileData, n, out, 3, count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(n, 1000);
    b.Restart();
    // Three bytes do not fit into room for two: the call still returns true but gives a count of
    // 0, so the count has to be checked.
    EXPECT_TRUE(b.GetMulti(EBlobTagF_FileData, n, out, 2, count));
    EXPECT_EQ(count, 0);
  }
  {
    CISBlob b;
    b.AddMulti(R, h, Text("a"), Text("b"), 9, 8, true);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 10, 11, 12, 13, 14}));
    CISHashAndSize hh;
    CLBText a, c;
    __int64 x;
    int n;
    bool f;
    EXPECT_TRUE(b.GetMulti(R, hh, a, c, x, n, f));
    EXPECT_TRUE(hh == h);
    EXPECT_EQ(x, 9);
  }
  {
    CISBlob b;
    b.AddMulti(R, h, Text("a"), Text("b"), 9, 8);
    EXPECT_EQ(tags(b), (std::vector<int>{300, 10, 11, 12, 13}));
    CISHashAndSize hh;
    CLBText a, c;
    __int64 x;
    int n;
    EXPECT_TRUE(b.GetMulti(R, hh, a, c, x, n));
    EXPECT_EQ(n, 8);
  }
}

TEST(BlobTyped, FailedRecordLeavesCursorBehindConsumed) {
  CISBlob b;
  b.AddTag(T(300), 1LL);
  b.AddTag(T(9), 2LL);  // field 14 expected
  __int64 a, c;
  // The record tag matched and is consumed, unlike with a wrong record tag. The unexpected tag 9
  // is not consumed, so the next GetNextTag delivers it.
  EXPECT_FALSE(b.GetMulti(T(300), a, c));
  EXPECT_EQ(b.GetNextTag(), T(9));
}

}  // namespace
