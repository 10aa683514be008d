/*
 * Checks the 16-byte content value, twelve hash bytes and a four-byte size, against an HMAC model
 * computed here. Plain files are hashed through a short form that takes a path and a long form
 * that also takes a file object, a breaker and an error code, and the raw bytes are compared. The
 * encrypted tests start from a fixture that encrypts one plain file and keeps the hash of its
 * plain content as the expected value. Name parsing and a UTF-8 character search run from tables.
 * The breaker's call counter is global, so a test zeroes it before a call it measures.
 */
#include "ishashandsize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "defines.h"
#include "iscryptoconfig.h"
#include "isfastfile.h"
#include "lbtext.h"
#include "logsink.h"
#include "tempdir.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xenums.h"

using namespace cryptotest;

namespace {

// The model uses the library's own key, so a mismatch points to the computation and not to the
// keying.
Bytes Key() { return Bytes(IS_GetContentHashKey(), IS_GetContentHashKey() + IS_CONTENT_HASH_KEY_LENGTH); }

// The value of content of at most 2048 bytes: 12 bytes of its keyed
// HMAC-SHA-512 (a first word of 0 stored as 1), then the size, little-endian.
Bytes ShortValue(const Bytes &data) {
  Bytes h = HmacSha512(Key(), data.data(), data.size());
  h.resize(12);
  // The size follows in little-endian order and so does this word: setting its lowest byte to 1
  // makes the whole word 1.
  if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) h[0] = 1;
  const uint32_t n = uint32_t(data.size());
  // The low byte goes first: 777 is 0x309 and is stored as 09 03 00 00.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(n >> (8 * i)));
  return h;
}

// Comparing raw bytes keeps the checks independent of the class's own operator==, and a failed
// EXPECT_EQ can print them.
Bytes Of(const CISHashAndSize &v) { return Bytes(v.GetBytes(), v.GetBytes() + 16); }

// SetBytes gets a bare pointer without a length, so the caller must pass a full 16 bytes.
CISHashAndSize FromBytes(const Bytes &b) {
  CISHashAndSize v;
  v.SetBytes(b.data());
  return v;
}

void WriteBytes(const std::string &path, const Bytes &data) {
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete when the caller goes on. Existing content is replaced.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

Bytes ReadBytes(const std::string &path) {
  // A file that cannot be opened yields an empty result, not an error, so callers check the size
  // before they index into it.
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int g_nBreakerCalls = 0;
// Returning true lets the hash go on. The count shows whether content was read at all, which the
// return value of a verification cannot tell.
bool CountingBreaker(void *, void *) {
  ++g_nBreakerCalls;
  return true;
}
bool StoppingBreaker(void *, void *) { return false; }

class ContentHash : public ::testing::Test {
 protected:
  // Runs the long form with a new file object per call, so no open handle or position carries over
  // from one hash to the next.
  bool Long(const std::string &path, CISHashAndSize &v, DWORD &error, TP_CallbackBreaker breaker = nullptr) {
    CISFastFile file;
    return v.CalculateHashRawFile(reinterpret_cast<const UTF8 *>(path.c_str()), file, nullptr, breaker, nullptr,
                                  &error);
  }
  CTempDir m_dir;
};

// A missing file is treated like an empty one: the call succeeds and gives the same sixteen FF
// bytes. A caller that must tell the two apart has to look at the file itself.
TEST_F(ContentHash, EmptyAndMissingFilesGiveSixteenFFBytesAndSucceedInBothForms) {
  const std::string empty = m_dir.File("empty");
  CTempDir::Write(empty, "");
  const Bytes ff(16, 0xFF);
  for (const std::string &path : {empty, m_dir.File("missing")}) {
    CISHashAndSize a, b;
    DWORD error = 0;
    EXPECT_TRUE(a.CalculateHashRawFile(CLBText(path.c_str()))) << path;
    EXPECT_TRUE(Long(path, b, error)) << path;
    EXPECT_EQ(Of(a), ff);
    EXPECT_EQ(Of(b), ff);
  }
}

TEST_F(ContentHash, FileValueIsTheKeyedHashThenTheLowSizeWord) {
  // 2048 is the largest size for which ShortValue holds, so it is tested as the edge.
  for (size_t n : {size_t(1), size_t(777), size_t(2048)}) {
    const Bytes data = Pseudo(n, unsigned(n));
    const std::string path = m_dir.File("f" + std::to_string(n));
    WriteBytes(path, data);
    CISHashAndSize a, b, c;
    // Starts at 1 so that the check for 0 proves a successful hash writes the error code.
    DWORD error = 1;
    EXPECT_TRUE(a.CalculateHashRawFile(CLBText(path.c_str())));
    EXPECT_TRUE(Long(path, b, error));
    EXPECT_EQ(error, 0u);
    c.CalculateHash(data.data(), int(data.size()));
    EXPECT_EQ(Of(a), ShortValue(data)) << n;
    EXPECT_EQ(Of(b), ShortValue(data)) << n;
    EXPECT_EQ(Of(c), ShortValue(data)) << n;
    EXPECT_EQ(a.GetSizeWord(), uint32_t(n));
  }
  // A file of many read blocks: both forms agree with the buffer form.
  const Bytes big = Pseudo(100000, 3);
  // ShortValue no longer applies at this size, so the buffer form becomes the reference for both
  // file forms.
  const std::string path = m_dir.File("big");
  WriteBytes(path, big);
  CISHashAndSize a, b, c;
  DWORD error = 0;
  EXPECT_TRUE(a.CalculateHashRawFile(CLBText(path.c_str())));
  EXPECT_TRUE(Long(path, b, error));
  c.CalculateHash(big.data(), int(big.size()));
  EXPECT_TRUE(a == c);
  EXPECT_TRUE(b == c);
  // 100000 is 0x000186A0, which gives A0 86 01 00 with the low byte first.
  const unsigned char size[4] = {0xA0, 0x86, 0x01, 0x00};  // 100000
  EXPECT_EQ(std::memcmp(c.GetBytes() + 12, size, 4), 0);
}

// A value is refused when it is all zero, all FF, FF with a first byte of FE, or has a size word
// of 0. The last rule holds even when the hash part is not zero.
TEST(ContentHashValue, ValidityAndTheThreeConstants) {
  struct Case {
    Bytes bytes;
    bool valid;
  } cases[] = {
      {Bytes(16, 0), false},
      {Bytes(16, 0xFF), false},
      {[] {
         // The same pattern as ms_xInvalidHash below; it differs from the zero-sized value in the
         // first byte alone.
         Bytes b(16, 0xFF);
         b[0] = 0xFE;
         return b;
       }(),
       false},
      {[] {
         Bytes b(16, 0);
         b[0] = 1;
         return b;
       }(),
       false},  // size word 0
      {[] {
         Bytes b(16, 0);
         b[0] = 1;
         // Byte 12 is the low byte of the size word, so this is a size of 1, the smallest that
         // passes.
         b[12] = 1;
         return b;
       }(),
       true},
      {[] {
         Bytes b(16, 0x11);
         return b;
       }(),
       true},
  };
  for (const Case &c : cases) EXPECT_EQ(FromBytes(c.bytes).IsValid(), c.valid);
  EXPECT_EQ(Of(CISHashAndSize::ms_xEmptyHash), Bytes(16, 0));
  EXPECT_EQ(Of(CISHashAndSize::ms_xZeroSizedHash), Bytes(16, 0xFF));
  Bytes invalid(16, 0xFF);
  invalid[0] = 0xFE;
  EXPECT_EQ(Of(CISHashAndSize::ms_xInvalidHash), invalid);
}

TEST(ContentHashValue, FullNameParsesBackWithItsKeyHashAndItsFollowers) {
  Bytes b = Pseudo(16, 9);
  // Keeps the size word from being 0, which would make the value invalid whatever the
  // pseudo-random bytes are.
  b[12] = 5;
  const CISHashAndSize v = FromBytes(b);
  CLBText withKey, plain;
  // The 16 bytes take 26 characters. A real key hash adds an underscore and 13 more, 26 + 1 + 13 =
  // 40, while eComputeFromKey adds nothing.
  ASSERT_TRUE(v.GetFullFileName(CXKeyHash(0x123456789ALL), withKey, 0));
  ASSERT_TRUE(v.GetFullFileName(CXKeyHash(CXKeyHash::eComputeFromKey), plain, 0));
  const std::string k = reinterpret_cast<const char *>(withKey.BufferUTF8Const());
  const std::string p = reinterpret_cast<const char *>(plain.BufferUTF8Const());
  ASSERT_EQ(k.size(), 40u);
  ASSERT_EQ(p.size(), 26u);
  EXPECT_EQ(k[26], '_');

  CISHashAndSize back;
  CXKeyHash key;
  EXPECT_TRUE(CISHashAndSize::GetHashForFullFileName(k.c_str(), back, &key));
  EXPECT_TRUE(back == v);
  EXPECT_EQ(key.GetValue(), 0x123456789ALL);

  // After the 26 characters the name may end or go on with "-" or "_", and what follows these need
  // not be a key. A dot or a multi-byte character refuses the name, as does a name that is too
  // short.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{p, true},
               {p + "-", true},
               {p + "-1.tmp", true},
               {p + "_", true},
               {p + ".", false},
               {p + ".TRFR", false},
               {p.substr(0, 20), false},
               {p + "\xE2\x80\x94", false}};  // an em dash is not "-"
  for (const Case &c : cases) {
    CAssertProbe probe;
    CISHashAndSize parsed;
    EXPECT_EQ(CISHashAndSize::GetHashForFullFileName(c.name.c_str(), parsed, nullptr), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(parsed == v) << c.name;
    }
  }
}

// Offsets from the UTF-8 encoding rules: U+00E9 is C3 A9, U+20AC is E2 82 AC, U+1F600 is F0 9F 98 80.
TEST(Utf8CharacterSearch, FindsWholeSequencesOnly) {
  // The result is a byte offset, not a character index: in "caf\xC3\xA9!" the two-byte character
  // starts at 3, so "!" is at 5.
  struct Case {
    const char *text;
    uint32_t c;
    int at;  // -1: not found
  } cases[] = {
      {"abc", 'b', 1},
      {"abc", 0, 3},  // the terminating zero
      {"abc", 'z', -1},
      {"", 0, 0},
      {"caf\xC3\xA9!", 0xE9, 3},
      {"caf\xC3\xA9!", '!', 5},
      {"\xC3\xA9", 0xA9, -1},  // a continuation byte is no character
      {"\xC3\xA9", 0xC3, -1},  // nor is a lead byte alone
      {"x\xE2\x82\xAC", 0x20AC, 1},
      {"\xF0\x9F\x98\x80z", 0x1F600, 0},
      {"\xF0\x9F\x98\x80z", 'z', 4},
      {"\xE2\x82", 0x20AC, -1},       // cut short by the end
      {"\xE2\x82\xC3\xA9", 0xE9, 2},  // cut short by the next sequence
      {"\xE0\x83\xA9", 0xE9, -1},     // an overlong form
      {"\xE9t\xC3\xA9", 0xE9, 2},     // a Latin-1 byte is no character either
  };
  for (const Case &c : cases) {
    const char *p = __strchr(c.text, c.c);
    // The subtraction is made only for a found character; a null result is mapped to -1 first.
    EXPECT_EQ(p == nullptr ? -1 : int(p - c.text), c.at) << c.text << " " << c.c;
  }
  EXPECT_EQ(__strchr(nullptr, 'a'), nullptr);
}

TEST_F(ContentHash, WrongSizeWordIsRefusedWithoutReadingTheFile) {
  const Bytes data = Pseudo(5000, 2);
  const std::string path = m_dir.File("f");
  WriteBytes(path, data);
  CISHashAndSize v;
  v.CalculateHash(data.data(), int(data.size()));
  CISFastFile file;
  DWORD error = 0;
  g_nBreakerCalls = 0;
  // This passing run proves that the breaker is called while content is read. Without it, the
  // count of 0 below would say nothing.
  EXPECT_TRUE(
      v.VerifyHashRawFile(CLBText(path.c_str()).BufferWideConst(), file, nullptr, CountingBreaker, nullptr, &error));
  EXPECT_GT(g_nBreakerCalls, 0);

  Bytes wrong = Of(v);
  // 5000 is 0x1388, so flipping the lowest bit turns 88 into 89 and the claimed size into 5001.
  // The hash part stays right, which leaves the size as the sole reason to refuse.
  wrong[12] ^= 1;
  g_nBreakerCalls = 0;
  EXPECT_FALSE(FromBytes(wrong).VerifyHashRawFile(CLBText(path.c_str()).BufferWideConst(), file, nullptr,
                                                  CountingBreaker, nullptr, &error));
  EXPECT_EQ(g_nBreakerCalls, 0);

  // Same size, one byte changed: read and refused.
  Bytes changed = data;
  // The length stays 5000, so the size comparison passes and the hash has to find the difference.
  changed[4000] ^= 0x40;
  WriteBytes(path, changed);
  EXPECT_FALSE(v.VerifyHashRawFile(CLBText(path.c_str()), &error));
}

// A stopped hash ends as ms_xEmptyHash, which is not valid, and so differs from the FF value of an
// empty or missing file.
TEST_F(ContentHash, BreakerStopsTheHashWithAnAllZeroValue) {
  const std::string path = m_dir.File("f");
  WriteBytes(path, Pseudo(70000, 4));
  CISHashAndSize v(-1);
  DWORD error = 0;
  EXPECT_FALSE(Long(path, v, error, StoppingBreaker));
  EXPECT_EQ(Of(v), Bytes(16, 0));
}

TEST_F(ContentHash, ReadErrorsAreTracedAndCheckedByTheirCode) {
  // A directory opens but cannot be read: the read error and the open's error path.
  const std::string dir = m_dir.File("sub");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // A reported size of 0 could take the empty-file path, which succeeds, and the read error would
  // not occur. Skipping returns from the whole test, so the access-denied part below is not run
  // either.
  if (st.st_size == 0) GTEST_SKIP() << "directory size 0 on this file system";
  {
    // The sink and the probe live in this block so that their lines and counts do not mix with
    // those of the second part.
    CLogSink sink;
    CAssertProbe probe;
    CISHashAndSize v;
    DWORD error = 0;
    EXPECT_FALSE(Long(dir, v, error));
    EXPECT_TRUE(sink.SawTrace("Read Error #4 : -1 "));
    EXPECT_NE(error, 0u);
    EXPECT_EQ(Of(v), Bytes(16, 0));
  }
  // Access denied (when the test does not run with every right): no line, no check.
  const std::string locked = m_dir.File("locked");
  WriteBytes(locked, Pseudo(100, 1));
  chmod(locked.c_str(), 0);
  if (access(locked.c_str(), R_OK) == 0) GTEST_SKIP() << "running with every file right";
  CLogSink sink;
  CAssertProbe probe;
  CISHashAndSize v;
  DWORD error = 0;
  EXPECT_FALSE(Long(locked, v, error));
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
  // This must be checked before the short form runs, because that form writes the very line to the
  // same sink. The long form hands the code to its caller instead.
  EXPECT_FALSE(sink.SawTrace("Read Error #3"));
  EXPECT_EQ(probe.Count(), 0);
  CISHashAndSize s;
  EXPECT_FALSE(s.CalculateHashRawFile(CLBText(locked.c_str())));
  // The 5 in the line is ERROR_ACCESS_DENIED.
  EXPECT_TRUE(sink.SawTrace("Read Error #3 : 5 "));
  EXPECT_EQ(probe.Count(), 0);
}

TEST(ContentHashValue, PathHashIsOverTheUpperCasedWideText) {
  CISHashAndSize a, b;
  a.ConvertFilepathToHash(CLBText("c:\\Some\\dir\\file.txt"));
  const std::wstring upper = L"C:\\SOME\\DIR\\FILE.TXT";
  // The length is in bytes and leaves out the terminating zero.
  b.CalculateHash(upper.data(), int(upper.size() * sizeof(wchar_t)));
  EXPECT_TRUE(a == b);
  // 20 characters of four bytes give a size word of 80. The literal 4 holds only where wchar_t is
  // four bytes wide.
  EXPECT_EQ(a.GetSizeWord(), uint32_t(upper.size() * 4));
}

class EncryptedContent : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes raw = Pseudo(32, 11);
    CXAESKey key;
    key.SetKey_RawDirect(raw.data(), 32);
    m_pItem = new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid);
    m_xFile.SetKey_(m_pItem.get());
    m_xPlain = Pseudo(300000, 5);
    WriteBytes(m_dir.File("plain"), m_xPlain);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on "enc"
    // being there.
    ASSERT_TRUE(m_xFile.EncryptFile(CLBText(m_dir.File("enc").c_str()), CLBText(m_dir.File("plain").c_str())));
    m_xValue.CalculateHash(m_xPlain.data(), int(m_xPlain.size()));
  }
  CTempDir m_dir;
  // Declared before m_xFile and therefore destroyed after it, so the key item handed over as a raw
  // pointer is still held while the file object goes away.
  CXPointer<CXAESKeyStoreItem> m_pItem;
  CXEncFile m_xFile;
  Bytes m_xPlain;
  CISHashAndSize m_xValue;
};

TEST_F(EncryptedContent, HeaderHashIsThePlainContentHash) {
  CISHashAndSize v;
  EXPECT_TRUE(v.CalculateHashEncFile(CLBText(m_dir.File("enc").c_str())));
  EXPECT_TRUE(v == m_xValue);
  EXPECT_TRUE(m_xValue.VerifyHashEncFile(CLBText(m_dir.File("enc").c_str())));
  EXPECT_TRUE(m_xValue.VerifyHashEncFileAndBody(CLBText(m_dir.File("enc").c_str())));
}

TEST_F(EncryptedContent, ChangedBodyByteUnderAnIntactHeaderFailsOnlyTheBodyCheck) {
  const std::string enc = m_dir.File("enc");
  {
    // The block closes the stream, which puts the changed byte on disk before the checks open the
    // file.
    std::fstream f(enc, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(136 + 200000);
    char c = 0;
    f.seekg(136 + 200000);
    f.read(&c, 1);
    c = char(c ^ 0x01);
    // A file stream has one position for reading and writing. The read moved it on by one, and a
    // seek is also required between a read and a write.
    f.seekp(136 + 200000);
    f.write(&c, 1);
  }
  CAssertProbe probe;
  // The header alone still passes: that is why the body is checked too.
  EXPECT_TRUE(m_xValue.VerifyHashEncFile(CLBText(enc.c_str())));
  EXPECT_FALSE(m_xValue.VerifyHashEncFileAndBody(CLBText(enc.c_str())));
}

TEST_F(EncryptedContent, CutBodyFailsTheBodyCheck) {
  const std::string enc = m_dir.File("enc");
  // Cuts well inside the body, so the header with its hash stays whole.
  ASSERT_EQ(truncate(enc.c_str(), 136 + 1000), 0);
  CAssertProbe probe;
  EXPECT_FALSE(m_xValue.VerifyHashEncFileAndBody(CLBText(enc.c_str())));
}

// A running hash stands for reading the file back only when it took every byte of the file, each one after the
// one before: one that took only a part, or took parts out of order, leaves the check to the file's own bytes.
TEST_F(EncryptedContent, ARunningHashStandsForTheFileOnlyWhenItTookEveryByteInOrder) {
  const std::string enc = m_dir.File("enc");
  const Bytes good = ReadBytes(enc);
  ASSERT_GT(good.size(), 200000u);
  Bytes damaged = good;
  // Lies in the second part, since 150136 is above half, and leaves the file size unchanged.
  damaged[136 + 150000] ^= 0x04;
  const int half = 120000;
  const int size = int(good.size());
  struct Part {
    int from, to, at;  // the bytes [from, to) of the good file, taken as written at offset at
  };
  // The rows over a good file pass whether the running hash or the file is used. The damaged rows
  // tell the two apart: they fail only if the file's own bytes were read.
  struct Case {
    const char *what;
    const Bytes *onDisk;
    std::vector<Part> taken;
    bool verified;
  } cases[] = {
      {"every byte in order", &good, {{0, half, 0}, {half, size, half}}, true},
      {"the first part only", &good, {{0, half, 0}}, true},
      {"the parts the wrong way round", &good, {{half, size, half}, {0, half, 0}}, true},
      {"a part taken one byte late over a damaged file", &damaged, {{0, half, 0}, {half, size, half + 1}}, false},
      {"the parts the wrong way round over a damaged file", &damaged, {{half, size, half}, {0, half, 0}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(enc, *c.onDisk);
    CISEncBodyHash taken;
    // The bytes come from the good copy even when the damaged one is on disk, as if the damage
    // happened after the write. Adding the second part at half + 1 leaves offset 120000 uncovered.
    for (const Part &p : c.taken) taken.Add(p.at, good.data() + p.from, p.to - p.from);
    CAssertProbe probe;
    EXPECT_EQ(m_xValue.VerifyHashEncFileAndBody(CLBText(enc.c_str()), &taken), c.verified);
  }
}

}  // namespace
