/*
 * Pins the wire form of blocks byte by byte: an 8-byte header with the type in byte 0, the payload
 * size in bytes 1 to 3 (low byte first) and a part number in bytes 4 and 5, then the payload.
 * Senders push into a fake TCP item or connection that keeps each raw block, and the tests
 * compare, rejoin or decrypt what it kept. Encrypting calls need SetTransferKey on that item
 * first; without it they refuse and raise a check. An assert probe counts those checks, so it is
 * reset between steps that are judged separately.
 */
#include "isblock.h"

#include <gtest/gtest.h>

#include "rectest_util.h"

using namespace rectest;

namespace {

const Bytes kKey = Seq(32, 0x61);

Bytes Raw(const CISBlock& b) { return Bytes(b.GetRaw(), b.GetRaw() + b.GetRawSize()); }
// The caller passes at least 8 bytes, as the range is taken without looking at the size.
Bytes Header(const Bytes& raw) { return Bytes(raw.begin(), raw.begin() + 8); }

TEST(Block, ExactSmallBlocks) {
  CISBlock b;
  b.PushDWORDBitsToClient(2);
  EXPECT_EQ(Raw(b), H("10 04 00 00 00 00 00 00 02 00 00 00"));
  // There is no Clear before this push, so the exact match also shows that a second push replaces
  // the block instead of appending to it.
  b.PushDWORDBitsToClient(1, 2);
  EXPECT_EQ(Raw(b), H("11 08 00 00 00 00 00 00 01 00 00 00 02 00 00 00"));
  b.Clear();
  // The size is 3 for two letters because the terminating zero travels with the text.
  b.SetMessage("hi");
  EXPECT_EQ(Raw(b), H("03 03 00 00 00 00 00 00 68 69 00"));
  b.Clear();
  CISGuidBase g;
  for (int i = 0; i < 16; i++) g.GetBytes()[i] = uint8_t(0xA0 + i);
  b.SetPCGuid(g);
  EXPECT_EQ(Raw(b), Cat(H("0A 10 00 00 00 00 00 00"), Seq(16, 0xA0)));
  b.Clear();
  // Wide characters go out as 4 bytes each, so one letter and its terminator make a payload of 8.
  b.SetMessage(L"h");
  EXPECT_EQ(Raw(b), H("04 08 00 00 00 00 00 00 68 00 00 00 00 00 00 00"));
}

TEST(Block, SendDataParts) {
  // A payload of 32768 bytes still fits one block, whose part field stays 0. One byte more
  // switches to parts of 32767, numbered from 1, with 0x8000 added to the number of the last. For
  // 70000 that gives 32767 + 32767 + 4466, and the last header holds 0x1172 = 4466 and part
  // 0x8003. A length of 0 still sends one bare header.
  const struct {
    int len;
    std::vector<std::pair<const char*, int>> parts;  // header, payload size
  } cases[] = {
      {32768, {{"0F 00 80 00 00 00 00 00", 32768}}},
      {32769, {{"0F FF 7F 00 01 00 00 00", 32767}, {"0F 02 00 00 02 80 00 00", 2}}},
      {70000,
       {{"0F FF 7F 00 01 00 00 00", 32767}, {"0F FF 7F 00 02 00 00 00", 32767}, {"0F 72 11 00 03 80 00 00", 4466}}},
      {0, {{"0F 00 00 00 00 00 00 00", 0}}},
  };
  for (const auto& c : cases) {
    Bytes payload(size_t(c.len));
    // The pattern repeats every 256 bytes while a full part is 32767 long, so each part starts at
    // another phase and swapped or shifted parts would not compare equal.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7);
    FakeTcpItem item;
    EXPECT_TRUE(CISBlock::SendData(&item, EISBlock_Blob, payload.data(), c.len));
    ASSERT_EQ(item.m_aBlocks.size(), c.parts.size()) << c.len;
    Bytes joined;
    for (size_t k = 0; k < c.parts.size(); k++) {
      const Bytes& raw = item.m_aBlocks[k];
      EXPECT_EQ(Header(raw), H(c.parts[k].first)) << c.len << " part " << k;
      EXPECT_EQ(raw.size(), size_t(8 + c.parts[k].second));
      joined.insert(joined.end(), raw.begin() + 8, raw.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(Block, SendDataReportsAnyFailedPart) {
  Bytes payload(70000, 1);
  FakeTcpItem item;
  // The second of three parts fails, yet three blocks are recorded: sending goes on after a
  // failure, and a later success must not hide it in the result.
  item.m_nFailOn = 2;
  EXPECT_FALSE(CISBlock::SendData(&item, EISBlock_Blob, payload.data(), 70000));
  EXPECT_EQ(item.m_aBlocks.size(), 3u);
  FakeTcpConnect conn;
  // Here the failure is in the last part, and the call goes through the connection instead of the
  // item.
  conn.m_xItem.m_nFailOn = 3;
  EXPECT_FALSE(CISBlock::SendData(&conn, EISBlock_Blob, payload.data(), 70000));
}

// Receiving side as the connection layer does it: blocks cut from raw
// bytes, parts reassembled, split blobs put together and decrypted.
class Loopback {
 public:
  explicit Loopback(const Bytes& key) : m_aKey(key) {}
  // Feeds one block; returns true once a split blob is complete.
  bool Feed(const Bytes& raw) {
    CISBlock buf;
    EXPECT_TRUE(buf.AppendRaw(raw.data(), int(raw.size())));
    EXPECT_TRUE(buf.IsDataValid());
    const EISBlock type = buf.Header().GetType_();
    const int size = buf.Header().GetSize();
    EXPECT_EQ(type, EISBlock_BlobSplitted);
    CISBlob part;
    part.SetBuffer(buf.GetPayload(), size);
    EXPECT_TRUE(part.IsSplittedBlob());
    bool complete = false;
    // When a part is refused, what was gathered so far is dropped, so the next block starts a new
    // blob.
    if (!m_xWhole.AddSplittedBlob(part, &complete)) {
      m_xWhole.Clear();
      return false;
    }
    // Each Feed gets exactly one block, so nothing may remain once it is removed.
    buf.RemoveFirstMessage();
    EXPECT_EQ(buf.GetUsedSize(), 0);
    return complete;
  }
  CISBlob m_xWhole;
  Bytes m_aKey;
};

TEST(Block, SendWithSplitReassembles) {
  CISBlob src;
  // Ten tag values take turns until the stream holds at least 100000 bytes, which needs four
  // blocks or more at 32768 bytes each.
  for (int i = 0; src.GetWriteLength() < 100000; i++) src.AddTag(T(2 + i % 10), (long long)i * 977);
  const Bytes plain = Of(src);
  ASSERT_TRUE(src.Encrypt(kKey.data(), 32));
  // Taken after Encrypt: the rejoined blob must equal these bytes, which shows that sending adds
  // no second layer of encryption to a blob that already has one.
  const Bytes enc = Of(src);
  FakeTcpConnect conn;
  conn.m_xItem.SetTransferKey(kKey.data());
  EXPECT_TRUE(CISBlock::SendWithSplit(&conn, src));
  ASSERT_GE(conn.m_xItem.m_aBlocks.size(), 4u);
  Loopback rx(kKey);
  bool complete = false;
  for (size_t k = 0; k < conn.m_xItem.m_aBlocks.size(); k++) {
    const Bytes& raw = conn.m_xItem.m_aBlocks[k];
    EXPECT_EQ(raw[0], 14);
    EXPECT_LE(raw.size(), size_t(8 + 32768));
    // The part number in the header stays 0 for this type; the split state is carried inside the
    // payload, where IsSplittedBlob finds it.
    EXPECT_EQ(raw[4] | raw[5], 0);
    complete = rx.Feed(raw);
    EXPECT_EQ(complete, k + 1 == conn.m_xItem.m_aBlocks.size());
  }
  EXPECT_EQ(Of(rx.m_xWhole), enc);
  // Reassembly keeps its split state; the whole is locked only by the sender.
  CISBlob whole(rx.m_xWhole);
  ASSERT_TRUE(whole.Decrypt(kKey.data(), 32));
  EXPECT_EQ(Of(whole), plain);
}

TEST(Block, SendWithSplitEmptyAndFailures) {
  FakeTcpConnect conn;
  CISBlob empty;
  // An empty blob counts as success although no block is sent.
  EXPECT_TRUE(CISBlock::SendWithSplit(&conn, empty));
  EXPECT_TRUE(conn.m_xItem.m_aBlocks.empty());

  CISBlob big;
  Bytes data(70000, 3);
  big.AddTag(T(2), data.data(), 70000);
  {
    // No transfer key: nothing goes out.
    CAssertProbe a;
    EXPECT_FALSE(CISBlock::SendWithSplit(&conn, big));
    EXPECT_GE(a.Count(), 1);
    EXPECT_TRUE(conn.m_xItem.m_aBlocks.empty());
  }
  conn.m_xItem.SetTransferKey(kKey.data());
  conn.m_xItem.m_nFailOn = 2;
  EXPECT_FALSE(CISBlock::SendWithSplit(&conn, big));
  EXPECT_EQ(conn.m_xItem.m_aBlocks.size(), 3u);
}

TEST(Block, EncryptedParamBlock) {
  CXParams p;
  p.AddParam(CLBText("handshake"));
  p.AddParam(3);
  const Bytes plain = Of(p);  // 13 bytes: padded with two end atoms
  FakeTcpItem item;
  item.SetTransferKey(kKey.data());
  CISBlock b;
  EXPECT_TRUE(b.SetRawParamBlobWithEncryption(&item, p));
  const Bytes raw = Raw(b);
  EXPECT_EQ(raw[0], 13);
  // The 13 plain bytes grow by two end atoms of 2 bytes each, 13 + 4 = 17, behind the 8-byte
  // header.
  EXPECT_EQ(raw.size(), size_t(8 + 17));
  CXParams r;
  r.SetBuffGet(raw.data() + 8, int(raw.size() - 8));
  EXPECT_TRUE(r.DecryptBlock(kKey.data(), 32));
  // Decrypting does not strip the padding, so a reader meets the two end atoms after the
  // parameters.
  EXPECT_EQ(Bytes(r.GetReadBuffer(), r.GetReadBuffer() + r.GetReadLength()), Cat(plain, H("81 F9 81 F9")));
}

TEST(Block, NoTransferKeyNothingEncryptedOrSent) {
  FakeTcpItem item;
  CXParams p;
  p.AddParam(CLBText("secret text here"));
  const Bytes before = Of(p);
  CISBlock b;
  // One probe covers all three refused calls below, hence at least three checks at the end.
  CAssertProbe a;
  EXPECT_FALSE(b.SetRawParamBlobWithEncryption(&item, p));
  EXPECT_EQ(Of(p), before);
  EXPECT_FALSE(CISBlock::PushParamBlockToClient(&item, p));
  EXPECT_TRUE(item.m_aBlocks.empty());
  CISBlob part;
  part.AddTag(T(2), 1LL);
  EXPECT_FALSE(b.SetDataBlockBlobSplitted(&item, part));
  EXPECT_GE(a.Count(), 3);
}

TEST(Block, PushParamBlockLeavesStream) {
  CXParams p;
  for (int i = 0; i < 10; i++) p.AddParam(i * 1000);
  const Bytes before = Of(p);
  FakeTcpItem item;
  item.SetTransferKey(kKey.data());
  EXPECT_TRUE(CISBlock::PushParamBlockToClient(&item, p));
  // The push encrypts for the wire but must leave the caller's stream as it was, so the same
  // parameters can be sent again.
  EXPECT_EQ(Of(p), before);
  ASSERT_EQ(item.m_aBlocks.size(), 1u);
  const Bytes& raw = item.m_aBlocks[0];
  EXPECT_EQ(raw[0], 18);
  CXParams r;
  r.SetBuffGet(raw.data() + 8, int(raw.size() - 8));
  EXPECT_TRUE(r.DecryptBlock(kKey.data(), 32));
  EXPECT_EQ(Bytes(r.GetReadBuffer(), r.GetReadBuffer() + r.GetReadLength()), before);
}

TEST(Block, HeaderFields) {
  CISBlockHdr h;
  CAssertProbe a;
  // A type that is too high raises a check but is still stored.
  h.SetType(EISBlock(21));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(h.m_aRaw[0], 21);
  a.Reset();
  h.SetSize(0x100000);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(Bytes(h.m_aRaw + 1, h.m_aRaw + 4), H("00 00 10"));
  EXPECT_EQ(h.GetSize(), 0x100000);
  // Reading a size that is too large raises a second check, so a bad header is noticed on the
  // receiving side too.
  EXPECT_EQ(a.Count(), 2);
  a.Reset();
  // Bits above the size field are cut off: 0x200005 reads back as 5, and the type byte beside it
  // is untouched.
  h.SetSize(0x200005);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(h.GetSize(), 5);
  EXPECT_EQ(h.m_aRaw[0], 21);
  a.Reset();
  // The type is cut in the same way, 33 becoming 1, without disturbing the size.
  h.SetType(EISBlock(33));
  EXPECT_EQ(h.m_aRaw[0], 1);
  EXPECT_EQ(h.GetSize(), 5);
  EXPECT_EQ(a.Count(), 1);

  CISBlock b;
  Bytes big(40000, 9);
  a.Reset();
  b.__SetData(big.data(), 40000);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(b.Header().GetSize(), 32768);
}

TEST(Block, ReceiveBuffer) {
  CISBlock one;
  one.PushDWORDBitsToClient(7);
  const Bytes first = Raw(one);
  CISBlock two;
  two.SetMessage("hello");
  const Bytes second = Raw(two);
  CISBlock rx;
  ASSERT_TRUE(rx.AppendRaw(first.data(), int(first.size())));
  // Five bytes are less than a header. The buffer still counts as valid because the complete first
  // block stands in front of them.
  ASSERT_TRUE(rx.AppendRaw(second.data(), 5));
  EXPECT_TRUE(rx.IsDataValid());
  rx.RemoveFirstMessage();
  EXPECT_EQ(rx.GetUsedSize(), 5);
  EXPECT_FALSE(rx.IsDataValid());
  CAssertProbe a;
  // Asking for more than the 5 bytes present raises a check and removes nothing, so the partial
  // block survives until its remaining 9 bytes arrive.
  rx.RemoveFirstData(6);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(rx.GetUsedSize(), 5);
  rx.RemoveFirstMessage();
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(rx.GetUsedSize(), 5);
  ASSERT_TRUE(rx.AppendRaw(second.data() + 5, int(second.size() - 5)));
  EXPECT_TRUE(rx.IsDataValid());
  EXPECT_EQ(rx.GetRawSize(), int(second.size()));
  EXPECT_EQ(Bytes(rx.GetPayload(), rx.GetPayload() + 6), H("68 65 6C 6C 6F 00"));
  CISBlock copy(rx);
  EXPECT_EQ(copy.GetUsedSize(), rx.GetUsedSize());
  EXPECT_EQ(Raw(copy), Raw(rx));
}

}  // namespace
