/*
 * Checks operations on whole CISBlob objects: splitting into size-limited parts and joining them
 * again, encryption in place, a text form, and carrying file contents. Round-trip tests take the
 * bytes with Of as a reference, run an operation and its inverse, and compare. Others load
 * hand-written bytes through SetBuffer, which pins the layout and allows damaged input.
 * CAssertProbe and CLogSink observe assertions and log output, so they have to exist before the
 * call they watch.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fakeclock.h"
#include "filehooks.h"
#include "isblob.h"
#include "isfastfileitem.h"
#include "rectest_util.h"
#include "tempdir.h"

using namespace rectest;

namespace {

// Tags cycle through 2 to 11 while the values count up, so a lost, repeated or reordered element
// changes the bytes. For example, i = 12 gives tag 4 with value 12.
CISBlob Numbers(int count) {
  CISBlob b;
  for (int i = 0; i < count; i++) b.AddTag(T(2 + i % 10), (long long)i);
  return b;
}

TEST(BlobSplit, ThirtyThousandNumbersRebuilt) {
  CFakeClock clock;
  clock.SetTime(1700000000);
  CISBlob src = Numbers(30000);
  CISBlob part, whole;
  int parts = 0;
  bool complete = false;
  // SplitStart and SplitNext refill the same part and return its length; 0 means that nothing is
  // left.
  for (int n = part.SplitStart(&src, 1000); n > 0; n = part.SplitNext()) {
    EXPECT_LE(n, 1000);
    // Checked before the join, so it fails if an earlier part reported completion while more were
    // still coming.
    EXPECT_FALSE(complete);
    CISBlob rx(part);
    EXPECT_TRUE(rx.IsSplittedBlob());
    EXPECT_TRUE(whole.AddSplittedBlob(rx, &complete));
    parts++;
  }
  EXPECT_TRUE(complete);
  EXPECT_GT(parts, 100);
  EXPECT_EQ(Of(whole), Of(src));
  EXPECT_EQ(part.SplitNext(), 0);
  CISBlob none, p2;
  CAssertProbe a;
  // An empty source is a normal case: no part and no assertion.
  EXPECT_EQ(p2.SplitStart(&none, 1000), 0);
  EXPECT_EQ(a.Count(), 0);
}

TEST(BlobSplit, PartLayout) {
  CFakeClock clock;
  clock.SetTime(1);  // id = low 32 bits of 116444736010000000
  const uint32_t id = uint32_t(116444736010000000ull);
  CISBlob src;
  const Bytes data = Seq(100);
  // The header is 42 10 64: tag 2 with data, then the length 100, which takes two bytes because it
  // is above 15.
  src.AddTag(T(2), data.data(), 100);  // 103 bytes
  CISBlob part;
  const int n = part.SplitStart(&src, 60);
  Bytes idBytes = H("40");
  for (int i = 3; i >= 0; i--) idBytes.push_back(uint8_t(id >> (8 * i)));
  // 17 bytes written before the size: 60 - 17 - 15 = 28 data bytes.
  const Bytes whole = Of(src);
  // The size takes 4 bytes, the data tag with the repeated id 7 and the end tag 2, so the part has
  // 17 + 4 + 7 + 28 + 2 = 58 bytes, within the limit of 60.
  const Bytes first = Cat(Cat(Cat(Cat(H("D0 69"), idBytes), H("D0 6A 00 D0 6D 10 67 D0 6B 00 D0 6C 10 1C D0 6E")),
                              Cat(idBytes, Bytes(whole.begin(), whole.begin() + 28))),
                          H("10 6F"));
  EXPECT_EQ(Of(part), first);
  EXPECT_EQ(n, int(first.size()));
  part.SplitNext();
  const Bytes second = Of(part);
  // Skips the seven id bytes. Later parts carry no full size, so 14 bytes precede the size and 60
  // - 14 - 15 = 31 (10 1F) data bytes fit. The offset 28 (10 1C) is where the first part stopped.
  EXPECT_EQ(Bytes(second.begin() + 7, second.begin() + 18), H("D0 6A 01 D0 6B 10 1C D0 6C 10 1F"));
}

// A refused part must change neither the joined bytes nor the expected sequence number, so that
// joining can go on with the right part.
TEST(BlobSplit, SkippedSequenceRefusedThenExpectedAccepted) {
  CISBlob src = Numbers(2000);
  std::vector<CISBlob> parts;
  CISBlob part;
  for (int n = part.SplitStart(&src, 1000); n > 0; n = part.SplitNext()) parts.push_back(part);
  ASSERT_GE(parts.size(), 4u);
  CISBlob whole;
  EXPECT_TRUE(whole.AddSplittedBlob(parts[0]));
  EXPECT_TRUE(whole.AddSplittedBlob(parts[1]));
  const Bytes before = Of(whole);
  CLogSink lines;
  CAssertProbe a;
  // Preset to true to show that a refusal leaves the output untouched instead of setting it to
  // false.
  bool complete = true;
  EXPECT_FALSE(whole.AddSplittedBlob(parts[3], &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(a.Count(), 1);
  // A level-3 line: seen at the logger entry (the trace file needs trace level 2).
  ASSERT_EQ(lines.LogLines().size(), 1u);
  EXPECT_EQ(lines.LogLines()[0].first, 3);
  EXPECT_NE(lines.LogLines()[0].second.find("Splitted Blob Error ID: "), std::string::npos);
  // The received number comes first, then the one expected after parts 0 and 1.
  EXPECT_NE(lines.LogLines()[0].second.find("   Seq: 3 / 2"), std::string::npos);
  EXPECT_EQ(Of(whole), before);
  for (size_t k = 2; k < parts.size(); k++) EXPECT_TRUE(whole.AddSplittedBlob(parts[k], &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(Of(whole), Of(src));
}

// Sizes and offsets in a part are claims by its sender. Claims that do not fit must be refused
// with an assertion, before the data is appended.
TEST(BlobSplit, HostilePartsAreRefused) {
  // id 1, seq 0, full size given, ofs, size, data id.
  auto make = [](long long full, long long ofs, long long size, int data) {
    CISBlob p;
    p.AddTag(EBlobTag_SplittedBlobID, 1LL);
    p.AddTag(EBlobTag__SplittedBlobSeq, 0LL);
    p.AddTag(EBlobTag__SplittedBlobFullSize, full);
    p.AddTag(EBlobTag__SplittedBlobOfs, ofs);
    p.AddTag(EBlobTag__SplittedBlobSize, size);
    // The data tag repeats the id as its number. The raw bytes follow without a length of their
    // own, so the size element decides how many belong to the part.
    p.AddTag(EBlobTag__SplittedBlobData, 1LL);
    return Cat(Of(p), Bytes(size_t(data), 7));
  };
  const struct {
    long long full, ofs, size;
    int data;
  } cases[] = {
      {10, 0, 50, 5},                        // size beyond the part
      {4, 0, 5, 5},                          // beyond the full size
      {10, 3, 5, 5},                         // wrong offset
      {1LL << 40, 0, 5, 5},                  // full size far beyond the bound
      {(1LL << 28) + 0x10000 + 1, 0, 5, 5},  // one byte beyond the bound
      {-1, 0, 5, 5},                         // negative full size
      {10, 0, -3, 5},                        // negative size
  };
  for (const auto& c : cases) {
    Bytes raw = Cat(make(c.full, c.ofs, c.size, c.data), H("10 6F"));
    CISBlob p;
    p.SetBuffer(raw.data(), int(raw.size()));
    CISBlob whole;
    CAssertProbe a;
    bool complete = false;
    EXPECT_FALSE(whole.AddSplittedBlob(p, &complete)) << c.full << " " << c.ofs << " " << c.size;
    EXPECT_GE(a.Count(), 1);
    EXPECT_FALSE(complete);
    EXPECT_LE(whole.GetWriteLength(), 10);
  }
  // The bound itself is a full size that is taken.
  const Bytes raw = Cat(make((1LL << 28) + 0x10000, 0, 5, 5), H("10 6F"));
  CISBlob p;
  p.SetBuffer(raw.data(), int(raw.size()));
  CISBlob whole;
  CAssertProbe a;
  // Preset to true because an accepted part that is not the last has to set it to false, here with
  // 5 of 268500992 bytes present.
  bool complete = true;
  EXPECT_TRUE(whole.AddSplittedBlob(p, &complete));
  EXPECT_EQ(a.Count(), 0);
  EXPECT_FALSE(complete);
  EXPECT_EQ(Of(whole), Rep(7, 5));
}

// The promised size is within the bound, so the part is accepted, but memory must follow the data
// that arrived: 2 bytes, not 268435456.
TEST(BlobSplit, PromisedFullSizeReservesLittle) {
  CISBlob p;
  p.AddTag(EBlobTag_SplittedBlobID, 1LL);
  p.AddTag(EBlobTag__SplittedBlobSeq, 0LL);
  p.AddTag(EBlobTag__SplittedBlobFullSize, (long long)(1 << 28));
  p.AddTag(EBlobTag__SplittedBlobOfs, 0LL);
  p.AddTag(EBlobTag__SplittedBlobSize, 2LL);
  p.AddTag(EBlobTag__SplittedBlobData, 1LL);
  const Bytes raw = Cat(Of(p), H("AB CD 10 6F"));
  CISBlob part;
  part.SetBuffer(raw.data(), int(raw.size()));
  CISBlob whole;
  bool complete = true;
  EXPECT_TRUE(whole.AddSplittedBlob(part, &complete));
  EXPECT_FALSE(complete);
  EXPECT_EQ(Of(whole), H("AB CD"));
  EXPECT_LE(whole.GetAllocatedSize(), (1 << 20) + 2048);
}

TEST(BlobCrypt, PasswordRoundTrip) {
  CISBlob b = Numbers(20);
  const Bytes plain = Of(b);
  const CLBText pwd("elevenchars");
  CLogSink lines;
  ASSERT_TRUE(b.Encrypt_(pwd));
  EXPECT_TRUE(b.IsLocked());
  EXPECT_NE(Of(b), plain);
  EXPECT_TRUE(b.HoldsSecret());
  ASSERT_TRUE(b.Decrypt_(pwd));
  EXPECT_FALSE(b.IsLocked());
  EXPECT_EQ(Of(b), plain);
  EXPECT_FALSE(lines.SawTrace("Short"));
  // Decryption leaves the read cursor at the first element, so no Restart is needed.
  EXPECT_EQ(b.GetNextTag(), T(2));
}

TEST(BlobCrypt, KeyBytesMatchXts) {
  const Bytes key = Seq(32, 0x11);
  CISBlob b = Numbers(10);
  const Bytes plain = Of(b);
  ASSERT_TRUE(b.Encrypt(key.data(), 32));
  // A round trip would also pass if both directions shared a mistake, hence the comparison with a
  // reference. The 20 bytes are one 16-byte block plus 4, which covers a length that is no
  // multiple of the block.
  EXPECT_EQ(Of(b), OracleXts(key, plain, true));
}

TEST(BlobCrypt, ShortBlobAndShortKeys) {
  CISBlob b;
  b.AddTag(T(2), "abc", 3);
  CLogSink lines;
  // With size 0 the length is taken from the text, 4 here. The blob has 5 bytes and is padded to
  // the cipher's minimum of 16.
  EXPECT_TRUE(b.Encrypt("abcd", 0));
  EXPECT_EQ(b.GetWriteLength(), 16);
  EXPECT_TRUE(lines.SawTrace("XXX: Short Key = 4 bytes\n"));
  EXPECT_TRUE(b.Decrypt("abcd", 0));
  EXPECT_TRUE(lines.SawTrace("Short Password/Key used, size 4\n"));
  EXPECT_EQ(Bytes(b.GetBuffer(), b.GetBuffer() + 5), H("42 03 61 62 63"));
  // The 16 - 5 = 11 padding bytes remain as zeros behind the element after decryption.
  EXPECT_EQ(Bytes(b.GetBuffer() + 5, b.GetBuffer() + 16), Rep(0, 11));
}

TEST(BlobCrypt, EmptyKeyRefused) {
  CISBlob b = Numbers(10);
  const Bytes plain = Of(b);
  CAssertProbe a;
  EXPECT_FALSE(b.Encrypt("", 0));
  EXPECT_FALSE(b.IsLocked());
  EXPECT_EQ(Of(b), plain);
  EXPECT_FALSE(b.Encrypt_(CLBText("")));
  EXPECT_GE(a.Count(), 2);
}

TEST(BlobCrypt, FailedDecryptIsReported) {
  // Under 16 bytes the sector cipher refuses: no success reported.
  const Bytes raw = H("C2 01 C3 02 10");
  CISBlob t;
  t.SetBuffer(raw.data(), 5);
  CAssertProbe a;
  EXPECT_FALSE(t.Decrypt("secret-key", 0));
  EXPECT_GE(a.Count(), 1);
  EXPECT_EQ(raw, H("C2 01 C3 02 10"));
}

TEST(BlobCrypt, CipherWithoutKey) {
  CISBlob b = Numbers(10);
  const Bytes key = Seq(32, 0x22);
  CXAES aes(KeyItem(key));
  ASSERT_TRUE(b.Encrypt(aes));
  EXPECT_TRUE(b.IsLocked());
  CXAES none;
  CAssertProbe a;
  EXPECT_FALSE(b.Decrypt(none));
  // A failed attempt keeps the blob locked and its bytes intact, which is what lets the right key
  // succeed below.
  EXPECT_TRUE(b.IsLocked());
  EXPECT_GE(a.Count(), 1);
  CXAES good(KeyItem(key));
  EXPECT_TRUE(b.Decrypt(good));
  EXPECT_FALSE(b.IsLocked());
  EXPECT_EQ(Of(b), Of(Numbers(10)));
}

TEST(BlobCrypt, LargeBlobTraceLines) {
  CISBlob b;
  Bytes big(5000001, 1);
  b.AddTag(T(2), big.data(), int(big.size()));
  CLogSink lines;
  const Bytes key = Seq(32, 0x33);
  ASSERT_TRUE(b.Encrypt(key.data(), 32));
  ASSERT_TRUE(b.Decrypt(key.data(), 32));
  // Taken after decryption but also expected in the Encrypt lines, so encryption must not change
  // the length.
  const std::string size = std::to_string(b.GetWriteLength()) + "\n";
  EXPECT_TRUE(lines.SawTrace("ZZZZ: Encrypt    start, size " + size));
  EXPECT_TRUE(lines.SawTrace("ZZZZ: Encrypt    stop,  size " + size));
  EXPECT_TRUE(lines.SawTrace("ZZZZ: Decrypt    start, size " + size));
  EXPECT_TRUE(lines.SawTrace("ZZZZ: Decrypt    stop,  size " + size));
}

TEST(BlobCompress, Hooks) {
  CISBlob b;
  b.AddTagOnly(EBlobTag_Compressed);
  b.AddTagOnly(T(114));
  b.AddTag(T(3), 1LL);
  EXPECT_FALSE(b.Compress());
  EXPECT_FALSE(b.CompressGood());
  CAssertProbe a;
  // Returns true, yet raises two assertions and moves past both leading tags, so tag 3 comes next.
  EXPECT_TRUE(b.Decompress());
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(b.GetNextTag(), T(3));
}

TEST(BlobText, Forms) {
  {
    CISBlob b;
    const Bytes one = H("41");
    b.SetBuffer(one.data(), 1);
    char out[16];
    EXPECT_TRUE(b.Decode(out, sizeof(out)));
    // The first two base-36 digits are the byte count, high digit first. The data follows with its
    // low digit first: 0x41 = 65 = 29 + 1 * 36 gives T1.
    EXPECT_STREQ(out, "01T1");
  }
  {
    CISBlob b;
    const Bytes ten = Seq(10);
    b.SetBuffer(ten.data(), 10);
    char out[32];
    EXPECT_TRUE(b.Decode(out, sizeof(out)));
    // The count 0A is 10. Eight bytes become 13 digits; the last two, 08 09, are taken as 0x0908 =
    // 2312 = 8 + 28 * 36 + 1 * 1296, which gives 8S10.
    EXPECT_STREQ(out, "0AG0JBSCKL8FU308S10");
    CISBlob e;
    EXPECT_TRUE(e.Encode(out));
    EXPECT_EQ(Of(e), ten);
    EXPECT_TRUE(e.Encode("0ag0jbsckl8fu308s10"));
    EXPECT_EQ(Of(e), ten);
  }
  {
    // 1295 = 35 * 36 + 35 is the largest count that two digits can hold.
    Bytes data(1295);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + 7);
    CISBlob b;
    b.SetBuffer(data.data(), 1295);
    std::vector<char> out(2590);
    EXPECT_TRUE(b.Decode(out.data(), 2590));
    EXPECT_EQ(strlen(out.data()), 2107u);
    CISBlob e;
    EXPECT_TRUE(e.Encode(out.data()));
    EXPECT_EQ(Of(e), data);
  }
  for (const char* bad : {"", "0", "!1AB", "0#", "01", "01T", "01T!"}) {
    CISBlob e;
    // Gives the blob content first, so the length check proves that a failed Encode empties it.
    e.AddTag(T(3), 1LL);
    EXPECT_FALSE(e.Encode(bad)) << bad;
    EXPECT_EQ(e.GetWriteLength(), 0);
  }
}

TEST(BlobText, TooLongOrCutIsFalse) {
  Bytes data(1296, 5);
  CISBlob b;
  b.SetBuffer(data.data(), 1296);
  std::vector<char> out(4000);
  CAssertProbe a;
  EXPECT_FALSE(b.Decode(out.data(), 4000));
  CISBlob s;
  s.SetBuffer(data.data(), 100);
  char small[20];
  EXPECT_FALSE(s.Decode(small, sizeof(small)));
  // The cut text is still terminated: 19 characters and the zero fill the 20 given.
  EXPECT_EQ(strlen(small), 19u);
  EXPECT_GE(a.Count(), 3);
}

// folder must stay declared before path, because members are initialised in that order and path is
// read from folder.
struct TempDir {
  CTempDir folder;
  std::string path = folder.Path();
  std::string Write(const char* name, const std::string& content) {
    const std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// A file that cannot be opened also gives an empty string, so absence is tested with access
// instead.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(BlobFile, AddAndGet) {
  TempDir dir;
  dir.Write("in.txt", "xyz");
  // A name under 16 bytes: relative to the folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  CISBlob b;
  // The results are stored and checked after the way back, since a failing ASSERT at this point
  // would leave the whole process in the temporary folder.
  const bool added = b.AddFile(CLBText("in.txt"), true);
  const bool got = b.GetFileFromBlob(CLBText("out.txt"));
  const std::string content = ReadAll("out.txt");
  const bool tempLeft = access("out.txt.$$$", F_OK) == 0;
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(added);
  // Start tag 64, name 65, size 66, data tag 67 with raw bytes, end flag 68. The data has no
  // length of its own, so a reader depends on the size element before it.
  EXPECT_EQ(Of(b), H("10 64 50 65 06 69 6E 2E 74 78 74 D0 66 03 10 67 78 79 7A D0 68 01"));
  EXPECT_TRUE(got);
  EXPECT_EQ(content, "xyz");
  EXPECT_FALSE(tempLeft);
  b.Restart();
  EXPECT_EQ(b.GetNextTag(), EBlobTag_File);
  EXPECT_EQ(b.GetNextTag(), EBlobTag__FileName);
  EXPECT_TRUE(b.SkipFileFromBlob());
  EXPECT_TRUE(b.IsEndOfBlob());
}

TEST(BlobFile, MissingFileAndShortData) {
  CISBlob b;
  b.AddTag(T(3), 1LL);
  const Bytes before = Of(b);
  EXPECT_FALSE(b.AddFile(CLBText("/nonexistent/file"), false));
  EXPECT_EQ(Of(b), before);
  // Size 9 but only 3 bytes follow.
  const Bytes raw = H("10 64 D0 66 09 10 67 78 79 7A");
  CISBlob s;
  s.SetBuffer(raw.data(), int(raw.size()));
  TempDir dir;
  CAssertProbe a;
  EXPECT_FALSE(s.GetFileFromBlob(CLBText((dir.path + "/t").c_str())));
  EXPECT_EQ(a.Count(), 1);
  EXPECT_NE(access((dir.path + "/t").c_str(), F_OK), 0);
}

// Passed to CFileHooks to fake an incomplete write: a size of 3 becomes 2.
int OneShort(int size) { return size - 1; }

// Every failure after the open keeps the target as it was and leaves no
// temporary file.
TEST(BlobFile, FailedWriteLeavesTheTargetAlone) {
  struct Case {
    const char* name;
    const char* raw;
    bool shortWrite;
  };
  const Case cases[] = {
      {"short write", "10 64 D0 66 03 10 67 78 79 7A D0 68 01", true},
      {"end flag 0", "10 64 D0 66 03 10 67 78 79 7A D0 68 00", false},
      {"no end", "10 64 D0 66 03 10 67 78 79 7A", false},
  };
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      TempDir dir;
      const std::string target = dir.path + "/t";
      if (existing) dir.Write("t", "old");
      const Bytes raw = H(c.raw);
      CISBlob b;
      b.SetBuffer(raw.data(), int(raw.size()));
      bool got;
      {
        // The hook object lives just for this call, so it is gone when the target is read back.
        CFileHooks hooks(nullptr, c.shortWrite ? &OneShort : nullptr);
        got = b.GetFileFromBlob(CLBText(target.c_str()));
      }
      EXPECT_FALSE(got) << c.name;
      if (existing)
        EXPECT_EQ(ReadAll(target), "old") << c.name;
      else
        EXPECT_NE(access(target.c_str(), F_OK), 0) << c.name;
      EXPECT_NE(access((target + ".$$$").c_str(), F_OK), 0) << c.name;
      EXPECT_NE(access((target + ".$_$").c_str(), F_OK), 0) << c.name;
    }
  }
}

TEST(BlobFile, ReplacesAnExistingTarget) {
  TempDir dir;
  const std::string target = dir.path + "/t";
  // Longer than the new content, so a target overwritten without being cut would end in old text.
  dir.Write("t", "older content");
  const Bytes raw = H("10 64 D0 66 03 10 67 78 79 7A D0 68 01");
  CISBlob b;
  b.SetBuffer(raw.data(), int(raw.size()));
  EXPECT_TRUE(b.GetFileFromBlob(CLBText(target.c_str())));
  EXPECT_EQ(ReadAll(target), "xyz");
  EXPECT_TRUE(b.IsEndOfBlob());
}

TEST(BlobFile, ShortReadIsZeroFilled) {
  // A sysfs file states 4096 bytes and delivers a few.
  const char* path = "/sys/devices/system/cpu/online";
  FILE* f = fopen(path, "rb");
  if (!f) GTEST_SKIP() << "no sysfs";
  unsigned char content[4096];
  const size_t n = fread(content, 1, sizeof content, f);
  fclose(f);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 4096u);
  CISBlob b;
  // The buffer is dirty where the file data goes: what the file did not deliver must be written.
  const Bytes dirt(8192, 0xA5);
  ASSERT_TRUE(b.AddTag(T(1), dirt.data(), int(dirt.size())));
  const int allocated = b.GetAllocatedSize();
  // Clear keeps the allocation, and 8192 bytes have room for 4096 data bytes plus tags, so the
  // 0xA5 bytes lie where the file data will go.
  b.Clear();
  // False reports the short read, yet the entry is complete: it keeps the stated size, and end
  // flag 0 marks the data as unreliable.
  EXPECT_FALSE(b.AddFile(reinterpret_cast<const UTF8*>(path), false));
  ASSERT_EQ(b.GetAllocatedSize(), allocated);  // the dirty buffer was used
  b.Restart();
  ASSERT_EQ(b.GetNextTag(), EBlobTag_File);
  ASSERT_EQ(b.GetNextTag(), EBlobTag__FileSize);
  long long size = 0;
  b.GetData(size);
  ASSERT_EQ(size, 4096);
  ASSERT_EQ(b.GetNextTag(), EBlobTag__FileData);
  const unsigned char* data = b.GetBuffer() + b.GetReadPosition();
  EXPECT_EQ(Bytes(data, data + n), Bytes(content, content + n));
  EXPECT_EQ(Bytes(data + n, data + 4096), Rep(0, 4096 - n));
  EXPECT_EQ(Bytes(data + 4096, data + 4099), H("D0 68 00"));
}

TEST(BlobQueue, DestroyedWhileLinked) {
  CAssertProbe a;
  {
    CISBlob src = Numbers(3);
    CISBlobQItem q(src);
    EXPECT_EQ(Of(q), Of(src));
  }
  EXPECT_EQ(a.Count(), 0);
  {
    CISBlobQItem q;
    CISQueueLink other;
    // Locals are destroyed in reverse order, so other is already gone when q is destroyed. The
    // destructor may test this pointer but must not follow it.
    q.m_xLink.m_pNext = &other;
  }
  EXPECT_EQ(a.Count(), 1);
}

}  // namespace
