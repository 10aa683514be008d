/*
 * Checks the tagged parameter stream byte by byte: what is written, how it is read back, and what
 * happens on wrong tags, wrong lengths and cut data. A value is a type tag followed by an integer
 * or binary atom, and reading must follow the order of writing. An object is either filling its
 * buffer or reading one, and use in the wrong mode is reported through the assert probe. The later
 * tests cover encryption, which pads short content first and is compared with an independent XTS
 * result.
 */
#include "xparams.h"

#include <gtest/gtest.h>

#include "isaes.h"
#include "rectest_util.h"

using namespace rectest;

namespace {

// Writes one value into a fresh object and returns the bytes, so an expected string holds the type
// tag and the atom and nothing else.
template <class V>
Bytes Written(const V& v) {
  CXParams p;
  p.AddParam(v);
  return Of(p);
}

CISGuidBase Guid(uint8_t start) {
  CISGuidBase g;
  for (int i = 0; i < 16; i++) g.GetBytes()[i] = uint8_t(start + i);
  return g;
}

void ReadOver(CXParams& p, const Bytes& b) { p.SetBuffGet(b.data(), int(b.size())); }

TEST(Params, ExactAtoms) {
  EXPECT_EQ(Written(5), H("28 05"));
  // 5 fits in the atom byte itself, while 100 needs a length byte, 0x81, before its single value
  // byte.
  EXPECT_EQ(Written(100), H("28 81 64"));
  // A negative number takes all eight bytes in two's complement, whereas the unsigned 0xFFFFFFFF
  // below stays at four, so the two cannot be confused.
  EXPECT_EQ(Written(-1), Cat(H("28 88"), Rep(0xFF, 8)));
  EXPECT_EQ(Written(0xFFFFFFFFu), H("28 84 FF FF FF FF"));
  EXPECT_EQ(Written(CLBText("abc")), H("22 A3 61 62 63"));
  EXPECT_EQ(Written(CLBText("")), H("22 A0"));
  // Three text bytes fit a one-byte header, A3. Sixteen bytes need two header bytes, D0 10, where
  // the low three bits of the first and the whole second byte form the length.
  EXPECT_EQ(Written(Guid(1)), Cat(H("1F D0 10"), Seq(16, 1)));
  EXPECT_EQ(Written(ECommunication(9)), H("1A 09"));
  EXPECT_EQ(Written(true), H("25 01"));
  EXPECT_EQ(Written(1LL << 40), H("29 86 01 00 00 00 00 00"));
  CXRSACipher rsa;
  for (int i = 0; i < 256; i++) rsa.GetBytes()[i] = uint8_t(i);
  EXPECT_EQ(Written(rsa), Cat(H("23 D1 00"), Seq(256)));
  S_TVGuidAndState gs;
  gs.m_xGuid1 = Guid(0x10);
  gs.m_xGuid2 = Guid(0x40);
  gs.m_nState = 0x01020304;
  // The state follows the GUIDs in memory order, low byte first, unlike integer atoms, which put
  // the high byte first. The block is 16 + 16 + 4 = 36 bytes, hence the length 0x24.
  EXPECT_EQ(Written(gs), Cat(Cat(H("32 D0 24"), Cat(Seq(16, 0x10), Seq(16, 0x40))), H("04 03 02 01")));
  {
    CXParams p;
    p.AddTag(EParamTag(249));
    EXPECT_EQ(Of(p), H("81 F9"));
  }
  {
    CXParams p;
    p.AddStatus(EParamStat(12));
    EXPECT_EQ(Of(p), H("2C 0C"));
  }
  {
    CISBlob b;
    b.AddTagOnly(EBlobTag_EOF);
    EXPECT_EQ(Written(b), H("81 68 A2 10 C8"));
  }
  {
    const Bytes block = Seq(2047, 3);
    CXParams p;
    EXPECT_TRUE(p.AddParamBlock(block.data(), 2047));
    EXPECT_EQ(Of(p), Cat(H("1E D7 FF"), block));
  }
}

TEST(Params, OversizedBinaryIsRefusedWhole) {
  // An 11-bit length ends at 2047, so 2048 is the first size that cannot be expressed. The refusal
  // must come before the type tag is written, or the stream would hold a tag without its value.
  const Bytes block(2048, 1);
  CXParams p;
  p.AddParam(5);
  CAssertProbe a;
  EXPECT_FALSE(p.AddParamBlock(block.data(), 2048));
  EXPECT_GE(a.Count(), 1);
  EXPECT_EQ(Of(p), H("28 05"));
}

TEST(Params, RoundTripEveryType) {
  CXParams p;
  p.AddTag(EParamTag(7));
  p.AddParam(true);
  p.AddParam((unsigned char)200);
  p.AddParam((unsigned short)60000);
  p.AddParam(-5L);
  p.AddParam(-70000);
  p.AddParam(4000000000u);
  p.AddParam(-(1LL << 50));
  p.AddParam(ECommunication(77));
  p.AddParam(EStatus_Active);
  p.AddParam(ESyncType(2));
  p.AddParam(EAKeyInfo(4));
  p.AddParam(EGKeyInfo(8));
  p.AddParam(EnFl(0x80000001u));
  p.AddParam(CXKeyHash(-3));
  p.AddParam(CLBText("h\xC3\xA9llo"));
  CISPwd pwd;
  pwd.GetBytes()[3] = 9;
  p.AddParam(pwd);
  p.AddParam(Guid(5));
  const Bytes raw = Seq(20);
  p.AddParamBlock(raw.data(), 20);
  p.AddStatus(EParamStat(0));
  p.AddTag(EParamTag(249));

  const Bytes bytes = Of(p);
  CXParams r;
  ReadOver(r, bytes);
  // Validation walks the whole content but must leave the read position alone, since the next call
  // still reads the first tag.
  EXPECT_TRUE(r.ValidateContent());
  EXPECT_EQ(r.GetTag(), 7);
  bool b = false;
  EXPECT_TRUE(r.GetParam(b));
  EXPECT_TRUE(b);
  unsigned char uc = 0;
  EXPECT_TRUE(r.GetParam(uc));
  EXPECT_EQ(uc, 200);
  unsigned short us = 0;
  EXPECT_TRUE(r.GetParam(us));
  EXPECT_EQ(us, 60000);
  long l = 0;
  EXPECT_TRUE(r.GetParam(l));
  EXPECT_EQ(l, -5);
  int i = 0;
  EXPECT_TRUE(r.GetParam(i));
  EXPECT_EQ(i, -70000);
  unsigned int u = 0;
  EXPECT_TRUE(r.GetParam(u));
  EXPECT_EQ(u, 4000000000u);
  long long ll = 0;
  EXPECT_TRUE(r.GetParam(ll));
  EXPECT_EQ(ll, -(1LL << 50));
  ECommunication c;
  EXPECT_TRUE(r.GetParam(c));
  EXPECT_EQ(c, 77u);
  EStatus st;
  EXPECT_TRUE(r.GetParam(st));
  EXPECT_EQ(st, EStatus_Active);
  ESyncType sy;
  EXPECT_TRUE(r.GetParam(sy));
  EXPECT_EQ(sy, 2);
  EAKeyInfo ak;
  EXPECT_TRUE(r.GetParam(ak));
  EXPECT_EQ(ak, 4);
  EGKeyInfo gk;
  EXPECT_TRUE(r.GetParam(gk));
  EXPECT_EQ(gk, 8);
  EnFl fl;
  EXPECT_TRUE(r.GetParam(fl));
  EXPECT_EQ(fl, 0x80000001u);
  CXKeyHash kh;
  EXPECT_TRUE(r.GetParam(kh));
  EXPECT_EQ(kh.GetValue(), -3);
  CLBText t;
  EXPECT_TRUE(r.GetParam(t));
  EXPECT_TRUE(t == CLBText("h\xC3\xA9llo"));
  CISPwd pb;
  EXPECT_TRUE(r.GetParam(pb));
  EXPECT_TRUE(pb == pwd);
  CISGuidBase g;
  EXPECT_TRUE(r.GetParam(g));
  EXPECT_TRUE(g == Guid(5));
  EXPECT_TRUE(r.IsNextParamBlock());
  int n = 0;
  const void* blk = r.GetParamBlock(n);
  ASSERT_EQ(n, 20);
  EXPECT_EQ(memcmp(blk, raw.data(), 20), 0);
  EXPECT_TRUE(r.IsStatusNext());
  EXPECT_EQ(r.GetStatus(), 0u);
  EXPECT_EQ(r.GetTag(), 249);
  EXPECT_TRUE(r.IsEndOfData());
}

TEST(Params, WrongTagFallbacks) {
  {
    CXParams r;
    // 29 is not a tag the int reader takes. The failed read consumes that tag, sets the value to 0
    // and leaves the atom 05, which GetTag then returns.
    const Bytes b = H("29 05");
    ReadOver(r, b);
    CAssertProbe a;
    int i = 9;
    EXPECT_FALSE(r.GetParam(i));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(r.GetTag(), 5);
  }
  // Seven pairs serve seven failed reads: each read takes a 3F, and the GetTag after it takes the
  // 00, which puts the next read on a tag again.
  const Bytes wrong = H("3F 00 3F 00 3F 00 3F 00 3F 00 3F 00 3F 00");
  CXParams r;
  ReadOver(r, wrong);
  CAssertProbe a;
  ESyncType s;
  EXPECT_FALSE(r.GetParam(s));
  // A failed read does not keep the old value but stores a fallback for the type: 5 here, 3 for
  // EStatus, sixteen FF bytes for a GUID and 2 for GetStatus.
  EXPECT_EQ(s, 5);
  r.GetTag();
  EStatus st;
  EXPECT_FALSE(r.GetParam(st));
  EXPECT_EQ(st, 3);
  r.GetTag();
  CISGuidBase g;
  EXPECT_FALSE(r.GetParam(g));
  EXPECT_EQ(Bytes(g.GetBytes(), g.GetBytes() + 16), Rep(0xFF, 16));
  r.GetTag();
  CLBText t("x");
  EXPECT_FALSE(r.GetParam(t));
  EXPECT_EQ(t.lengthUTF8(), 0);
  r.GetTag();
  S_TVGuidAndState gs;
  gs.m_xGuid1 = Guid(1);
  gs.m_xGuid2 = Guid(2);
  EXPECT_FALSE(r.GetParam(gs));
  EXPECT_TRUE(gs.m_xGuid1.IsEmpty());
  EXPECT_TRUE(gs.m_xGuid2.IsEmpty());
  EXPECT_EQ(gs.m_nState, 3);
  r.GetTag();
  EXPECT_EQ(r.GetStatus(), 2u);
  r.GetTag();
  CXRSACipher rsa;
  rsa.GetBytes()[0] = 1;
  EXPECT_FALSE(r.GetParam(rsa));
  EXPECT_EQ(rsa.GetBytes()[0], 0);
  EXPECT_EQ(a.Count(), 7);
}

TEST(Params, FixedSizeBinaryOfWrongLengthIsRefused) {
  // Shorter and longer than the value: GUID and password 16 bytes, GUID pair with state 36.
  const Bytes cases[] = {
      H("1F A3 01 02 03"),         Cat(H("1F D0 11"), Rep(1, 17)),
      Cat(H("24 AF"), Rep(0, 15)), Cat(H("24 D0 11"), Rep(0, 17)),
      H("32 A4 00 00 00 00"),      Cat(H("32 D0 25"), Rep(0, 37)),
  };
  for (const Bytes& b : cases) {
    CXParams r;
    ReadOver(r, b);
    CAssertProbe a;
    CISGuidBase g;
    CISPwd pwd;
    S_TVGuidAndState gs;
    // The type tag in the first byte picks the reader, so the tag matches and only the length can
    // cause the refusal.
    bool ok = b[0] == 0x1F ? r.GetParam(g) : b[0] == 0x24 ? r.GetParam(pwd) : r.GetParam(gs);
    EXPECT_FALSE(ok) << ::testing::PrintToString(b);
    EXPECT_GE(a.Count(), 1);
    if (b[0] == 0x1F) {
      EXPECT_EQ(Bytes(g.GetBytes(), g.GetBytes() + 16), Rep(0xFF, 16));
    }
  }
}

TEST(Params, IntegerAtomEdges) {
  {
    // An integer atom with length zero reads as 0, with one report.
    const Bytes b = H("80");
    CXParams r;
    ReadOver(r, b);
    CAssertProbe a;
    EXPECT_EQ(r.GetTag(), 0);
    EXPECT_EQ(a.Count(), 1);
  }
  {
    // Nine value bytes are one too many for 64 bits. The leading AA drops out, the last eight make
    // up the result, and the whole atom is consumed.
    const Bytes b = H("89 AA 01 02 03 04 05 06 07 08");
    CXParams r;
    ReadOver(r, b);
    CAssertProbe a;
    EXPECT_EQ((unsigned long long)r.GetTag(), 0x0102030405060708ull);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_TRUE(r.IsEndOfData());
  }
  {
    const Bytes b = H("84 01 02");
    CXParams r;
    ReadOver(r, b);
    CAssertProbe a;
    EXPECT_EQ(r.GetTag(), 0);
    EXPECT_EQ(a.Count(), 1);
    // The header promises four bytes but two remain. Only the header is consumed, so the position
    // ends at 1.
    EXPECT_EQ(r.GetReadPos(), 1);
  }
  {
    // A binary needing two header bytes at the very end.
    const Bytes b = H("1E A0");
    CXParams r;
    ReadOver(r, b);
    CAssertProbe a;
    // Starts nonzero so that the 0 below proves that the failed read overwrites the length.
    int n = 5;
    r.GetParamBlock(n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(a.Count(), 1);
  }
}

TEST(Params, ValidateAndPeek) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"28 05 22 A3 61 62 63 81 F9", true},
      {"40", false},
      {"28 A3 61 62", false},
      {"1E D0 10 00", false},
      {"D1", false},
      {"89 00 00 00 00 00 00 00 00 00", false},
      {"1E D0 02 AA BB", true},
      {"FF", false},
  };
  // The refused entries include a value shorter than its header says, a D1 without its second
  // length byte, and a nine-byte integer, which GetTag alone would still read. D0 02 passes
  // although a one-byte header would have been enough.
  for (const auto& c : cases) {
    const Bytes b = H(c.bytes);
    CXParams r;
    ReadOver(r, b);
    CAssertProbe a;
    EXPECT_EQ(r.ValidateContent(), c.valid) << c.bytes;
  }
  // The int reader takes both 28 and 2A. Looking ahead must not move the position, or the read
  // that follows would start at the atom instead of the tag.
  for (const char* s : {"28 05", "2A 05"}) {
    const Bytes b = H(s);
    CXParams r;
    ReadOver(r, b);
    EXPECT_TRUE(r.IsNextParam(int()));
    EXPECT_EQ(r.GetReadPos(), 0);
    int i = 0;
    EXPECT_TRUE(r.GetParam(i));
    EXPECT_EQ(i, 5);
  }
  const Bytes b = H("2B 05");
  CXParams r;
  ReadOver(r, b);
  EXPECT_FALSE(r.IsNextParam(int()));
  EXPECT_TRUE(r.IsNextParam((unsigned int)0));
}

TEST(Params, ModesAndIndex) {
  CXParams p;
  p.AddParam(5);
  CAssertProbe a;
  // Two bytes are written, so index 3 lies beyond the content and is refused, while index 1 cuts
  // the content back to the tag byte.
  EXPECT_FALSE(p.ResetPutIndex(3));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_TRUE(p.ResetPutIndex(1));
  EXPECT_EQ(Of(p), H("28"));
  a.Reset();
  CXParams r;
  const Bytes b = H("28 05");
  r.SetBuffGet_Borrow(b.data(), 2);
  // Adding to an object that reads a borrowed buffer must be reported and must not touch the
  // caller's bytes.
  r.AddParam(1);
  EXPECT_GE(a.Count(), 1);
  EXPECT_EQ(b, H("28 05"));
  a.Reset();
  CXParams w;
  w.GetTag();
  EXPECT_GE(a.Count(), 1);
  a.Reset();
  CXPointer<CXBuffer> buf = CXBuffer::NewObject(8);
  buf->SetData("abc", 3);
  CXParams s;
  // Handing over a buffer that already holds three bytes for writing gives one report and empties
  // it, which the read length 0 below shows.
  s.SetBuffPut(buf.get());
  EXPECT_EQ(a.Count(), 1);
  a.Reset();
  s.SetBuffGet(buf.get());
  EXPECT_EQ(s.GetReadLength(), 0);
  CXParams e;
  e.SetBuffGet(nullptr, 0);
  EXPECT_EQ(a.Count(), 2);
}

TEST(Params, BorrowedBufferNeverResized) {
  const Bytes b = H("28 05");
  CXParams r;
  r.SetBuffGet_Borrow(b.data(), 2);
  CAssertProbe a;
  EXPECT_FALSE(r.__VerifyAvailable(10));
  EXPECT_FALSE(r.__Resize(100));
  EXPECT_EQ(a.Count(), 2);
  // The object still points at the caller's memory, so neither refused call has replaced the
  // buffer.
  EXPECT_EQ(r.GetReadBuffer(), b.data());
}

TEST(Params, GetParamCISBlobReadsInPlace) {
  CISBlob src;
  src.AddTag(T(3), 42LL);
  CXParams p;
  p.AddParam(src);
  const Bytes bytes = Of(p);
  CXParams r;
  ReadOver(r, bytes);
  CISBlob b;
  EXPECT_TRUE(r.GetParamCISBlob(b));
  EXPECT_EQ(Of(b), H("C3 10 2A"));
  // The blob is not a copy: it starts three bytes into the read buffer, after the two-byte tag 81
  // 68 and the length byte A3. It is usable only while that buffer lives.
  EXPECT_EQ(b.GetBuffer(), r.GetReadBuffer() + 3);
}

const Bytes kKey = Seq(32, 0x40);

TEST(Params, EncryptWithCompressPadding) {
  {
    CXParams p;
    for (int i = 0; i < 5; i++) p.AddParam(i);  // 10 bytes
    CXAES aes(KeyItem(kKey));
    // Ten bytes are below the 16 that XTS needs, so tag 249, written as 81 F9, is appended three
    // times to reach 16.
    const Bytes plain = Cat(Of(p), H("81 F9 81 F9 81 F9"));
    CAssertProbe a;
    EXPECT_TRUE(p.EncryptWithCompress(aes));
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(Of(p), OracleXts(kKey, plain, true));
  }
  {
    CXParams p;
    for (int i = 0; i < 7; i++) p.AddParam(i);
    p.AddTag(EParamTag(1));  // 15 bytes
    ASSERT_EQ(p.GetWritePos(), 15);
    CXAES aes(KeyItem(kKey));
    EXPECT_TRUE(p.EncryptWithCompress(aes));
    // Padding goes on in whole two-byte tags until at least 16 bytes are there, so 15 becomes 17
    // and not a multiple of 16.
    EXPECT_EQ(p.GetWritePos(), 17);
  }
  {
    CXParams p;
    p.AddParam(5);
    CXAES none;
    CAssertProbe a;
    EXPECT_FALSE(p.EncryptWithCompress(none));
    EXPECT_GE(a.Count(), 1);
  }
}

TEST(Params, EncryptBlockInPlaceAndBack) {
  CXParams p;
  p.AddParam(CLBText("hello"));
  p.AddParam(7);
  // The text takes 7 bytes and the number 2; four padding tags bring the 9 bytes to 17.
  const Bytes padded = Cat(Of(p), H("81 F9 81 F9 81 F9 81 F9"));
  EXPECT_TRUE(p.EncryptBlock(kKey.data(), 32));
  EXPECT_EQ(Of(p), OracleXts(kKey, padded, true));
  const Bytes enc = Of(p);
  CXParams r;
  ReadOver(r, enc);
  EXPECT_TRUE(r.DecryptBlock(kKey.data(), 32));
  EXPECT_EQ(Bytes(r.GetReadBuffer(), r.GetReadBuffer() + r.GetReadLength()), padded);
  // The padding consists of proper tags, so the decrypted content still validates as a stream.
  EXPECT_TRUE(r.ValidateContent());
  CLBText t;
  EXPECT_TRUE(r.GetParam(t));
  EXPECT_TRUE(t == CLBText("hello"));
}

TEST(Params, EncryptBlockIntoCopy) {
  CXParams p;
  p.AddParam(5);
  const Bytes before = Of(p);
  CXPointer<CXBuffer> out = CXBuffer::NewObject();
  CAssertProbe a;
  EXPECT_TRUE(p.EncryptBlock(kKey.data(), 32, out.get()));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(Of(p), before);
  // With a separate output buffer the padding is zero bytes instead of tags, here 14 after the 2
  // written, and the source keeps its content and length.
  const Bytes padded = Cat(before, Rep(0, 14));
  EXPECT_EQ(Bytes(out->GetBufPointer(), out->GetBufPointer() + out->GetCurrSize()), OracleXts(kKey, padded, true));
}

TEST(Params, DecryptBlockIntoCopyOnlyCopies) {
  const Bytes b = Seq(20);
  CXParams r;
  ReadOver(r, b);
  CXPointer<CXBuffer> out = CXBuffer::NewObject();
  CAssertProbe a;
  r.DecryptBlock(kKey.data(), 32, out.get());
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(Bytes(out->GetBufPointer(), out->GetBufPointer() + out->GetCurrSize()), b);
}

TEST(Params, KeyOfWrongLengthFails) {
  CXParams p;
  // Twenty small numbers give 40 bytes, so no padding is involved and only the key length can make
  // the calls fail.
  for (int i = 0; i < 20; i++) p.AddParam(i);
  const Bytes before = Of(p);
  CAssertProbe a;
  EXPECT_FALSE(p.EncryptBlock(kKey.data(), 16));
  EXPECT_FALSE(p.EncryptBlock(kKey.data(), 0));
  CXPointer<CXBuffer> out = CXBuffer::NewObject();
  EXPECT_FALSE(p.EncryptBlock(kKey.data(), 31, out.get()));
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(Of(p), before);
}

TEST(Params, DecryptWithCompressRoundTrip) {
  CXParams p;
  p.AddParam(CLBText("node list"));
  p.AddTag(EParamTag(249));
  // Text and tag take 11 + 2 = 13 bytes, and two more padding tags make 17.
  const Bytes plain = Cat(Of(p), H("81 F9 81 F9"));  // padded to 17
  CXAES aes(KeyItem(kKey));
  ASSERT_TRUE(p.EncryptWithCompress(aes));
  const Bytes enc = Of(p);
  CXParams r;
  r.SetBuffGet_Borrow(enc.data(), int(enc.size()));
  // A second cipher object with the same key shows that decrypting needs nothing left over from
  // encrypting.
  CXAES aes2(KeyItem(kKey));
  EXPECT_TRUE(r.DecryptWithCompress(aes2));
  EXPECT_EQ(Bytes(r.GetReadBuffer(), r.GetReadBuffer() + r.GetReadLength()), plain);
  // The encrypted bytes were only lent to the reader, so the decrypted content must not be written
  // over them.
  EXPECT_EQ(enc, Of(p));
}

}  // namespace
