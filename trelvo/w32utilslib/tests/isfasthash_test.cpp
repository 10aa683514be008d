/*
 * Checks the content hash against a separately written model, then the text forms, the speed
 * statistic and the hashing of files. OracleHash recomputes the expected value from HMAC and AES
 * primitives, and WorkerHash drives the worker through init, updates and final, optionally in
 * pieces. Assertion probes count reports cumulatively over their lifetime, so the order of calls
 * within a test matters to the expected counts. The file tests share a fixture with a temporary
 * directory and a log sink, and expect 0xFF bytes for empty input but zero bytes for a failed
 * read.
 */
#include "isfasthash.h"

#include <gtest/gtest.h>

#include <thread>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "fakeclock.h"
#include "iscryptoconfig.h"
#include "isguid.h"
#include "ishashandsize.h"

using namespace cryptotest;

namespace {

Bytes Key() { return Bytes(IS_GetContentHashKey(), IS_GetContentHashKey() + IS_CONTENT_HASH_KEY_LENGTH); }

// Cuts the HMAC to 12 bytes and keeps the first word from being zero: 00 00 00 00 AB becomes 01 00
// 00 00 AB. A computed hash therefore cannot equal the all-zero value that a failed file hash
// leaves.
Bytes FixFirstWord(Bytes h) {
  h.resize(12);
  if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) h[0] = 1;
  return h;
}

// Independent model of the content hash over OpenSSL primitives.
Bytes OracleHash(const Bytes &data, long long lengthValue) {
  // The limit is inclusive: 2048 bytes still take the plain HMAC, 2049 take the table.
  if (data.size() <= 2048) return FixFirstWord(HmacSha512(Key(), data.data(), data.size()));
  Bytes table(data.begin(), data.begin() + 2048);
  // The length value fills the IV twice in little-endian order: 5000 is 0x1388, so both halves
  // read 88 13 followed by six zero bytes.
  unsigned char iv[16];
  for (int i = 0; i < 8; ++i)
    iv[i] = iv[i + 8] = static_cast<unsigned char>(static_cast<unsigned long long>(lengthValue) >> (8 * i));
  for (int pass = 0; pass < 2; ++pass) {
    // The key is the table's own last 32 bytes, copied out before the table is replaced. In the
    // second pass it comes from the first pass's output, where CBC chaining has made those bytes
    // depend on the blocks before them.
    const Bytes key(table.end() - 32, table.end());
    table = Evp(EVP_aes_256_cbc(), key, iv, table, 1);
  }
  uint32_t T[512];
  std::memcpy(T, table.data(), 2048);
  // The remainder is padded to whole 20-byte steps: 2049 bytes leave 1 and get 19 letters Z, 2068
  // leave exactly 20 and get none, 2069 leave 21 and grow to 40.
  Bytes rest(data.begin() + 2048, data.end());
  while (rest.size() % 20) rest.push_back('Z');
  // Advances by one slot per step and wraps after 512 steps, which is 10240 bytes of input.
  unsigned p = 0;
  for (size_t off = 0; off < rest.size(); off += 20) {
    uint32_t d[5];
    std::memcpy(d, rest.data() + off, 20);
    // q is the same slot in the other half of the table and half is the start of p's own half. For
    // p = 5 they are 261 and 0; for p = 300 they are 44 and 256.
    const unsigned q = p ^ 256, half = p & 256;
    T[q] += d[0];
    // Must be computed before the additions below, since one of them may land on T[p].
    const uint32_t x = d[0] ^ T[p];
    // Each byte of x picks a slot in p's half: x = 0x04030201 with half = 256 adds d[1] to slot
    // 257, d[2] to 258, d[3] to 259 and d[4] to 260. Equal bytes hit one slot repeatedly and the
    // sums accumulate.
    for (int k = 0; k < 4; ++k) T[half + ((x >> (8 * k)) & 255)] += d[k + 1];
    p = (p + 1) % 512;
  }
  std::memcpy(table.data(), T, 2048);
  return FixFirstWord(HmacSha512(Key(), table.data(), 2048));
}

// Feeds the listed piece sizes and then whatever is left, so the sizes need not add up to the data
// but must not exceed it.
Bytes WorkerHash(const Bytes &data, long long lengthValue, const std::vector<size_t> &pieces = {}) {
  CISFastHashWorker w;
  w.HashInit(IS_GetContentHashKey(), IS_CONTENT_HASH_KEY_LENGTH, lengthValue);
  size_t off = 0;
  for (size_t n : pieces) {
    w.HashUpdate(data.data() + off, static_cast<int>(n));
    off += n;
  }
  w.HashUpdate(data.data() + off, static_cast<int>(data.size() - off));
  const CISFullHashShort &h = w.HashFinal();
  // Copies the bytes while the worker still exists, because HashFinal returned a reference.
  return Bytes(h.GetBytes(), h.GetBytes() + 12);
}

TEST(FastHash, ShortDataIsTheTruncatedHmacWhateverTheLengthValue) {
  const Bytes data = Pseudo(100, 1);
  const Bytes want = FixFirstWord(HmacSha512(Key(), data.data(), data.size()));
  for (long long lv : {100LL, 0LL, -1LL, 123456789LL}) EXPECT_EQ(WorkerHash(data, lv), want);
  CISFullHashShort h;
  EXPECT_TRUE(h.CalculateHash_(data.data(), 100));
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), want);
}

TEST(FastHash, TablePathMatchesTheModel) {
  // The sizes surround the edges: the last HMAC size, the first table size, one exact step, one
  // byte more, and lengths with many steps. At 70000 bytes the table position has wrapped several
  // times.
  for (size_t n : {2048u, 2049u, 2068u, 2069u, 5000u, 70000u}) {
    const Bytes data = Pseudo(n, static_cast<unsigned>(n));
    CISFullHashShort h;
    h.CalculateHash_(data.data(), static_cast<int>(n));
    EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), OracleHash(data, static_cast<long long>(n))) << n;
  }
  const Bytes d = Pseudo(2049, 3);
  // Shows that 2049 bytes really leave the HMAC path, which a match with the model alone would not
  // say.
  EXPECT_NE(WorkerHash(d, 2049), FixFirstWord(HmacSha512(Key(), d.data(), d.size())));
}

TEST(FastHash, OneByteDifferenceChangesTheHash) {
  Bytes a = Pseudo(2048, 4), b = a;
  b[1000] ^= 0x40;
  EXPECT_NE(WorkerHash(a, 2048), WorkerHash(b, 2048));
  Bytes c = Pseudo(9000, 5), d = c;
  // Byte 8000 lies 5952 bytes past the start table, in step 297 at offset 12. It changes d[3], a
  // word that is added to the table but does not choose the slots.
  d[8000] ^= 1;
  EXPECT_NE(WorkerHash(c, 9000), WorkerHash(d, 9000));
}

TEST(FastHash, PiecesGiveTheSameHash) {
  const Bytes data = Pseudo(2115, 6);
  const Bytes whole = WorkerHash(data, 2115);
  // The second piece crosses the 2048-byte edge, filling the start table and leaving 52 bytes for
  // the folding; the final update brings the last 15.
  EXPECT_EQ(WorkerHash(data, 2115, {1000, 1100}), whole);
  // Here the start table fills exactly at a piece's end. The sizes 3, 7, 19 and 21 then split the
  // 20-byte steps at uneven places, and 17 bytes remain for the last update.
  EXPECT_EQ(WorkerHash(data, 2115, {1, 2047, 3, 7, 19, 21}), whole);
  EXPECT_EQ(whole, OracleHash(data, 2115));
}

TEST(FastHash, EmptyAndNegativeLengths) {
  CISFullHashShort h;
  // Zero length succeeds and gives 0xFF bytes instead of the HMAC of no data.
  EXPECT_TRUE(h.CalculateHash_("x", 0));
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), Bytes(12, 0xFF));
  CISGuidBase g;
  h.GetAsGuid(g);
  Bytes want(12, 0xFF);
  want.insert(want.end(), 4, 0);
  EXPECT_EQ(Bytes(g.GetBytes(), g.GetBytes() + 16), want);
  // Twelve 0xFF bytes resemble a marker, but IsSpecial also needs word 3 to be all ones, and here
  // it is zero.
  EXPECT_TRUE(g.IsValidGuid());

  CAssertProbe probe;
  CISFullHashShort n;
  n.CalculateHash_("x", -5);
  // A negative length is reported once and then gives the same value as empty input.
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(Bytes(n.GetBytes(), n.GetBytes() + 12), Bytes(12, 0xFF));
  CISFastHashWorker w;
  w.HashInit(IS_GetContentHashKey(), 10, 0);
  w.HashUpdate("x", -1);
  // The worker reports the negative length and takes no data, so the final call below has nothing
  // to hash.
  EXPECT_EQ(probe.Count(), 2);
  const CISFullHashShort &r = w.HashFinal();  // nothing given
  EXPECT_EQ(probe.Count(), 3);
  EXPECT_EQ(Bytes(r.GetBytes(), r.GetBytes() + 12), Bytes(12, 0xFF));
}

TEST(FastHash, ShortFormAndPendingCarry) {
  const Bytes data = Pseudo(2060, 7);
  CISFastHashWorker w;
  w.HashInit(IS_GetContentHashKey(), 10, 2060);
  w.HashUpdate(data.data(), 2060);  // 11 bytes wait in the carry
  CAssertProbe probe;
  // 2060 is not 2048 plus a multiple of 20, so bytes are still waiting. The short form is then
  // reported and returns 0 instead of a value that ignores them.
  EXPECT_EQ(w.GetFastHashShort(), 0u);
  EXPECT_EQ(probe.Count(), 1);
  w.HashFinal();
  const Bytes o = OracleHash(data, 2060);
  uint32_t words[3];
  std::memcpy(words, o.data(), 12);
  // The sum is taken in 32-bit unsigned arithmetic and wraps, as the worker's must.
  EXPECT_EQ(w.GetFastHashShort(), words[0] + words[1] + words[2]);
  CISFastHashShort s;
  s = w;
  EXPECT_EQ(s.m_dwValue, words[0] + words[1] + words[2]);
  CISFastHash f;
  f = w;
  EXPECT_EQ(Bytes(f.m_aData, f.m_aData + 12), o);
  // Calls HashFinal twice more; running the finishing step again would change the bytes.
  EXPECT_EQ(Bytes(w.HashFinal().GetBytes(), w.HashFinal().GetBytes() + 12), o);  // finished once
}

TEST(HashText, FileNameAndUserAlphabets) {
  const Bytes b = Seq(12);
  UTF8 out[32];
  CISHashBase::__UnpackHashToString_FN(out, 32, b.data(), 12);
  // Bytes 0 to 7 read as 506097522914230528, which leaves 16 when divided by 36 and so starts the
  // text with G. Bytes 8 to 11 read as 185207048, leave 8, and so put an 8 at the fourteenth
  // place.
  EXPECT_STREQ(reinterpret_cast<char *>(out), "G0JBSCKL8FU308OM9230");
  CISHashBase::__UnpackHashToString_USER(out, 32, b.data(), 12);
  EXPECT_STREQ(reinterpret_cast<char *>(out), "m9fk8wgkmexm1x8wge71");

  CISFullHashShort h;
  EXPECT_TRUE(h.PackStringToHash_("G0JBSCKL8FU308OM9230"));
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), b);
  EXPECT_TRUE(h.PackStringToHash_(L"G0JBSCKL8FU308OM9230"));
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), b);
  // Upper case is accepted on input although the user form is written in lower case.
  EXPECT_TRUE(h.PackStringToHash_USER("M9FK8WGKMEXM1X8WGE71"));
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), b);
  EXPECT_TRUE(h.PackStringToHash_USER(L"m9fk8wgkmexm1x8wge71"));
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), b);
  EXPECT_FALSE(h.PackStringToHash_("G0JBSCKL8F-308OM9230"));
  EXPECT_FALSE(h.PackStringToHash_USER("m9fk8wgkmexm1x8wgi71"));  // 'i' is not a user letter
  // One character short of the 20 that 12 bytes need.
  EXPECT_FALSE(h.PackStringToHash_("G0JBSCKL8FU308OM923"));
  // A character beyond ASCII is no letter, whatever its low byte.
  EXPECT_FALSE(h.PackStringToHash_(L"\u01470JBSCKL8FU308OM9230"));
  EXPECT_FALSE(h.PackStringToHash_("\307\2070JBSCKL8FU308OM9230"));

  // Cut at the end of the buffer.
  CISHashBase::__UnpackHashToString_FN(out, 6, b.data(), 12);
  // A capacity of 6 leaves five characters and the terminator.
  EXPECT_STREQ(reinterpret_cast<char *>(out), "G0JBS");
  CAssertProbe probe;
  CISHashBase::__UnpackHashToString_FN(out, 32, b.data(), 8);
  // A count of 8 is reported here, where 12 passed without a report.
  EXPECT_EQ(probe.Count(), 1);
}

TEST(HashText, FullFileNameAndParse) {
  CISFullHashShort h;
  ASSERT_TRUE(h.PackStringToHash_("AB3456789XYZ01KLMN00"));
  UTF8 buf[64];
  h.GetFullFileName_(buf, 2, 64);
  // Two levels turn the first two characters into directories, and the file name still repeats
  // them, so it parses without its path.
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "A\\B\\AB3456789XYZ01KLMN00");
  // 21 is the smallest capacity that fits: 20 characters and the terminator.
  h.GetFullFileName_(buf, 0, 21);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "AB3456789XYZ01KLMN00");
  {
    CAssertProbe probe;
    // One less is reported, and the name is cut to 19 characters but still terminated.
    h.GetFullFileName_(buf, 0, 20);
    EXPECT_GE(probe.Count(), 1);
    EXPECT_EQ(std::strlen(reinterpret_cast<char *>(buf)), 19u);
  }
  for (unsigned seed = 1; seed < 20; ++seed) {
    const Bytes b = Pseudo(12, seed);
    CISFullHashShort a;
    std::memcpy(a.GetBytes(), b.data(), 12);
    a.UnpackHashToString_(buf, 64);
    std::string name(reinterpret_cast<char *>(buf));
    CISFullHashShort back;
    EXPECT_TRUE(back.GetHashForFullFileName_(reinterpret_cast<const UTF8 *>(name.c_str())));
    EXPECT_TRUE(back == a);
    // Parsing must ignore case, so a name that comes back in lower case yields the same hash.
    for (char &c : name) c = static_cast<char>(std::tolower(c));
    CISFullHashShort lower;
    EXPECT_TRUE(lower.GetHashForFullFileName_(reinterpret_cast<const UTF8 *>(name.c_str())));
    EXPECT_TRUE(lower == a);
    name.pop_back();
    // Filling with 7 first proves that the failed parse writes zeros and does not merely leave the
    // object alone.
    std::memset(lower.GetBytes(), 7, 12);
    EXPECT_FALSE(lower.GetHashForFullFileName_(reinterpret_cast<const UTF8 *>(name.c_str())));
    EXPECT_EQ(Bytes(lower.GetBytes(), lower.GetBytes() + 12), Bytes(12, 0));
  }
}

TEST(HashText, HexTextAndPerThreadBuffer) {
  CISFullHashShort h;
  const Bytes b = Seq(12);
  std::memcpy(h.GetBytes(), b.data(), 12);
  // A blank follows the eighth byte and another closes the text.
  EXPECT_STREQ(h.GetHex(12), "0001020304050607 08090A0B ");
  EXPECT_STREQ(h.GetHex(-1), "0001020304050607 08090A0B ");
  EXPECT_STREQ(h.GetHex(2), "0001 ");
  const char *mine = h.GetHex(12);
  const char *theirs = nullptr;
  std::thread t([&] { theirs = h.GetHex(3); });
  t.join();
  // Both calls use the same object, so different addresses show that the buffer belongs to the
  // thread. The other thread has ended by now; its pointer is compared, not read.
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "0001020304050607 08090A0B ");
  EXPECT_STREQ(h.GetHex(0), "0001020304050607 08090A0B ");  // count 0 leaves the buffer
}

TEST(HashSpeed, WindowShrinksToOneMinute) {
  CFakeClock clock;
  clock.SetTickMs(1000000);
  // The statistic is static and shared by the whole process, so the test sets it before relying on
  // it.
  CISHashBase::ms_i64TotalHashed = 0;
  CISHashBase::InitHashSpeedCalculation();
  EXPECT_EQ(CISHashBase::ms_dwTotalTics.load(), 1000000u);
  CISHashBase::ms_i64TotalHashed = 6000000;
  // 180 seconds after the start, so 6,000,000 bytes over three minutes scale to 2,000,000 for one.
  clock.SetTickMs(1180000);
  CISHashBase::InitHashSpeedCalculation();
  EXPECT_EQ(CISHashBase::ms_i64TotalHashed.load(), 2000000);
  // The new start lies one minute back, so the scaled count still gives the same rate on the next
  // line.
  EXPECT_EQ(CISHashBase::ms_dwTotalTics.load(), 1180000u - 60000u);
  EXPECT_EQ(CISHashBase::BytesPerMinute(), 2000000);
  // No time passed with bytes counted: no rate.
  CISHashBase::ms_dwTotalTics = 1180000;
  EXPECT_EQ(CISHashBase::BytesPerMinute(), 0);
  // A window over 30 minutes is reset.
  CISHashBase::ms_dwTotalTics = 1000;
  CISHashBase::ms_i64TotalHashed = 5;
  CISHashBase::InitHashSpeedCalculation();
  EXPECT_EQ(CISHashBase::ms_i64TotalHashed.load(), 0);
  EXPECT_EQ(CISHashBase::BytesPerMinute(), 0);
  // A start after now is reset.
  CISHashBase::ms_dwTotalTics = 2000000;
  CISHashBase::ms_i64TotalHashed = 5;
  EXPECT_EQ(CISHashBase::BytesPerMinute(), 0);
  // BytesPerMinute clears the count itself here; InitHashSpeedCalculation was not called again.
  EXPECT_EQ(CISHashBase::ms_i64TotalHashed.load(), 0);
}

TEST(HashAndSize, HashThenLowSizeWord) {
  const Bytes data = Pseudo(5000, 8);
  CISHashAndSize v;
  v.CalculateHash(data.data(), 5000);
  Bytes want = OracleHash(data, 5000);
  // After the 12 hash bytes comes the size in little-endian order: 5000 gives 136, 19, 0, 0.
  want.push_back(5000 & 255);
  want.push_back(5000 >> 8);
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(Bytes(v.GetBytes(), v.GetBytes() + 16), want);

  CISHashAndSize p;
  CISFastHashWorker w;
  // The full size is given before any data because it enters the encryption of the start table;
  // the 3000 bytes of the first piece already fill that table.
  p.CalculateHash_Init(w, 5000);
  p.CalculateHash_Update(w, data.data(), 3000);
  p.CalculateHash_Update(w, data.data() + 3000, 2000);
  p.CalculateHash_Finish(w);
  EXPECT_TRUE(p == v);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "isfastfile.h"
#include "logsink.h"
#include "misclib/tracer.h"
#include "tempdir.h"
#include "win32utilities/lbfile.h"

namespace {

// GoogleTest builds a new fixture for each test, so files and captured traces do not carry over.
class FileHash : public ::testing::Test {
 protected:
  bool Logged(const std::string &part) const { return m_sink.SawTrace(part); }
  CLogSink m_sink;
  // Enters through the UTF-8 overload with a new CISFastFile each time. The result goes to ok, and
  // the returned bytes are also meaningful when it is false.
  Bytes HashFile(const std::string &path, bool &ok, TP_CallbackBreaker cb = nullptr, void *ctx = nullptr) {
    CISFastFile ff;
    CISFullHashShort h;
    ok = h.CalculateHash_(reinterpret_cast<const UTF8 *>(path.c_str()), ff, ctx, cb, nullptr);
    return Bytes(h.GetBytes(), h.GetBytes() + 12);
  }
  CTempDir m_dir;
};

TEST_F(FileHash, EmptyAndOrdinaryFiles) {
  CAssertProbe probe;
  const std::string empty = m_dir.File("empty.bin");
  CTempDir::Write(empty, "");
  bool ok = false;
  EXPECT_EQ(HashFile(empty, ok), Bytes(12, 0xFF));
  EXPECT_TRUE(ok);
  // An empty file hashes successfully; the single report comes from using this variant at all. The
  // probe keeps counting, hence 2 after the second file.
  EXPECT_EQ(probe.Count(), 1);  // the not-used report

  const Bytes data = Pseudo(70000, 21);
  const std::string big = m_dir.File("big.bin");
  CTempDir::Write(big, std::string(data.begin(), data.end()));
  EXPECT_EQ(HashFile(big, ok), OracleHash(data, 70000));
  EXPECT_TRUE(ok);
  EXPECT_EQ(probe.Count(), 2);
}

TEST_F(FileHash, FileGrowingDuringTheReadFails) {
  // Grows on every piece: the hash must still end, with a failure.
  const std::string path = m_dir.File("grow.bin");
  const Bytes data = Pseudo(70000, 22);
  CTempDir::Write(path, std::string(data.begin(), data.end()));
  bool ok = true;
  auto grow = [](void *ctx, void *) {
    // The temporary stream is closed at the end of the statement, so the four bytes are in the
    // file before the next piece is read.
    std::ofstream(static_cast<const std::string *>(ctx)->c_str(), std::ios::app) << "more";
    return true;
  };
  // The context parameter is a plain void pointer, which the address of the const path cannot
  // convert to, so a modifiable copy is passed.
  std::string p = path;
  EXPECT_EQ(HashFile(path, ok, grow, &p), Bytes(12, 0));
  EXPECT_FALSE(ok);
}

TEST_F(FileHash, DanglingLinkIsReportedAsReadErrorThree) {
  const std::string link = m_dir.File("dangling");
  // The link itself exists but its target does not, so the failure arises from following it.
  ASSERT_EQ(symlink((m_dir.Path() + "/missing").c_str(), link.c_str()), 0);
  CAssertProbe probe;
  bool ok = true;
  EXPECT_EQ(HashFile(link, ok), Bytes(12, 0));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Logged("Read Error #3 : 0 2 "));
  // The call went in through the UTF-8 overload, yet the report carries the wide signature, so the
  // one forwards to the other. The text must match that signature exactly, and changing the
  // parameters means changing this string.
  EXPECT_TRUE(probe.Saw(
      "bool CISFullHashShort::CalculateHash_(const WCHAR *, CISFastFile &, void *, TP_CallbackBreaker, void *)"));
  EXPECT_GE(probe.Count(), 2);
}

TEST_F(FileHash, DirectoryIsReportedAsReadErrorFour) {
  const std::string dir = m_dir.File("sub");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  // The expected error depends on a directory that reports a size other than zero, which some file
  // systems do not provide.
  if (st.st_size == 0) GTEST_SKIP() << "directory size 0 on this file system";
  bool ok = true;
  EXPECT_EQ(HashFile(dir, ok), Bytes(12, 0));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Logged("Read Error #4 : "));
  EXPECT_FALSE(Logged("Read Error #3"));
}

// The CLBFile variants hash with a file object of their own: both report
// it, then the not-used report of the wide variant follows.
TEST_F(FileHash, TextLibraryFileVariants) {
  const Bytes shortData = Pseudo(100, 23), longData = Pseudo(70000, 24);
  CTempDir::Write(m_dir.File("short.bin"), std::string(shortData.begin(), shortData.end()));
  CTempDir::Write(m_dir.File("long.bin"), std::string(longData.begin(), longData.end()));
  CTempDir::Write(m_dir.File("empty.bin"), "");
  // Each case is run through the wide and the UTF-8 overload, and both must give the same bytes
  // and result.
  struct Case {
    const char *name;
    Bytes want;
    bool ok;
  };
  const Case cases[] = {
      {"short.bin", FixFirstWord(HmacSha512(Key(), shortData.data(), shortData.size())), true},
      {"long.bin", OracleHash(longData, 70000), true},
      {"empty.bin", Bytes(12, 0xFF), true},
      {"missing.bin", Bytes(12, 0), false},
  };
  const char *wideSig =
      "bool CISFullHashShort::CalculateHash_(const WCHAR *, CLBFile &, void *, TP_CallbackBreaker, void *)";
  const char *utf8Sig =
      "bool CISFullHashShort::CalculateHash_(const UTF8 *, CLBFile &, void *, TP_CallbackBreaker, void *)";
  for (const Case &c : cases) {
    const std::string path = m_dir.File(c.name);
    for (bool wide : {true, false}) {
      CAssertProbe probe;
      CLBFile file;
      CISFullHashShort h;
      // A known filling shows that success and failure both overwrite the former hash.
      h.SetAll(0x55);
      bool ok;
      if (wide) {
        const CLBText text(path.c_str());
        ok = h.CalculateHash_(text.BufferWideConst(), file, nullptr, nullptr, nullptr);
      } else {
        ok = h.CalculateHash_(reinterpret_cast<const UTF8 *>(path.c_str()), file, nullptr, nullptr, nullptr);
      }
      EXPECT_EQ(ok, c.ok) << c.name << wide;
      EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), c.want) << c.name << wide;
      EXPECT_TRUE(probe.Saw(wide ? wideSig : utf8Sig)) << c.name << wide;
      if (c.ok) {
        // Checked for successful cases alone, as a failed read may add reports of its own.
        EXPECT_EQ(probe.Count(), 2) << c.name << wide;
      }
    }
  }
}

TEST_F(FileHash, TextLibraryFileVariantsPassTheBreakerOn) {
  const Bytes data = Pseudo(70000, 25);
  const std::string path = m_dir.File("data.bin");
  CTempDir::Write(m_dir.File("data.bin"), std::string(data.begin(), data.end()));
  struct Calls {
    int count = 0;
    void *argument = nullptr;
  } calls;
  int argument = 0;
  // Without captures the lambda converts to the plain function pointer type, so its state travels
  // through the context pointer.
  auto count = [](void *ctx, void *arg) {
    auto *c = static_cast<Calls *>(ctx);
    c->argument = arg;
    // The first call makes the count 1 and continues, the second makes it 2 and stops. The file
    // must therefore be large enough for at least two pieces.
    return ++c->count < 2;
  };
  CLBFile file;
  CISFullHashShort h;
  EXPECT_FALSE(h.CalculateHash_(reinterpret_cast<const UTF8 *>(path.c_str()), file, &calls, count, &argument));
  EXPECT_EQ(calls.count, 2);
  // The address proves that the argument arrives unchanged through the forwarding overload.
  EXPECT_EQ(calls.argument, &argument);
  // A hash stopped by the callback ends like a failed one, with zero bytes and no partial result.
  EXPECT_EQ(Bytes(h.GetBytes(), h.GetBytes() + 12), Bytes(12, 0));
}

TEST_F(FileHash, TextFormOfTheFileName) {
  CISFullHashShort h;
  ASSERT_TRUE(h.PackStringToHash_("AB3456789XYZ01KLMN00"));
  CLBText name;
  // The CLBText overload takes no length and must give the same name as the buffer form.
  h.GetFullFileName_(name, 2);
  EXPECT_STREQ(name.BufferCharConst(), "A\\B\\AB3456789XYZ01KLMN00");
}

}  // namespace
