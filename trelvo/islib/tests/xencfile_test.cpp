/*
 * Encrypts and decrypts real files in a temporary folder and compares the result with a layout
 * worked out by hand: a 136-byte header, then the body in chunks of 262144 bytes. The fixture owns
 * the folder, the key and one CXEncFile. Its Encrypt writes "plain" and leaves "enc", which many
 * tests then alter, cut, decrypt or read as a stream. Disk space, short writes and failing opens
 * are simulated through hooks that work on global state, so a test sets the values it needs before
 * the call and TearDown removes the space and write hooks. CAssertProbe counts raised assertions,
 * which separates misuse from ordinary file system failures.
 */
#include "xencfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <string>

#include "assertprobe.h"
#include "faultyfilesystem.h"
#include "crypto_test_util.h"
#include "defines.h"
#include "isfastfileitem.h"
#include "isfasthash.h"
#include "logsink.h"
#include "macfs.h"
#include "tempdir.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xenums.h"

using namespace cryptotest;
namespace fs = std::filesystem;

namespace {

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads a little-endian number by starting at its highest byte: the bytes 10 27 (hex) become 0x27,
// then 0x2710 = 10000. The cast to unsigned char matters because a plain char of 0x88 may be
// negative, and its sign extension would set all higher bits of v.
uint64_t LE(const std::string& file, size_t offset, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[offset + size_t(i)]);
  return v;
}

// Free bytes reported for every volume while set (-1: the real value).
long long g_llFreeSpace = -1;
// Path of the latest free-space query, kept so that a test can see which folder was asked about.
std::string g_sSpacePath;
// Queries for the total size get a fixed 1 TiB and leave g_sSpacePath alone; a free-space query
// records its path and returns g_llFreeSpace.
long long FixedSpace(const char* path, bool total) {
  if (total) return 1LL << 40;
  g_sSpacePath = path;
  return g_llFreeSpace;
}

// The n-th write from now (counting from 1) writes one byte less.
int g_nShortWrite = 0;
// With g_nShortWrite at 2, the first call counts down to 1 and passes the size through, the second
// reaches 0 and returns size - 1. Later calls go negative and pass sizes through again, so the
// counter has to be set anew before each operation under test.
int ShortWrite(int size) { return --g_nShortWrite == 0 ? size - 1 : size; }

// Shared setup for the tests: one valid key, its key store item and a CXEncFile that uses it.
// m_xFile is declared after m_pItem and is therefore destroyed first, before the item whose raw
// pointer it was given.
class EncFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw key bytes stay in m_xKey because the oracles decrypt with them directly, without
    // going through CXAESKey.
    m_xKey = Pseudo(32, 11);
    CXAESKey key;
    key.SetKey_RawDirect(m_xKey.data(), 32);
    m_pItem = new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid);
    m_xFile.SetKey_(m_pItem.get());
  }
  void TearDown() override {
    // Both hooks are process-wide; left in place, they would give the next test false disk space
    // or short writes.
    ISSetVolumeSpaceProvider(nullptr);
    CISFastFileItem::ms_pfnWriteLimit = nullptr;
    m_xFile.ClearKey_();
  }

  std::string Path(const std::string& name) const { return m_xDir.File(name); }
  // Encrypts plain (written to "plain") into "enc" and returns the file.
  std::string Encrypt(const Bytes& plain) {
    CTempDir::Write(Path("plain"), AsText(plain));
    // ASSERT_ macros need a function returning void, so this helper uses EXPECT_ and carries on
    // after a failed encryption.
    EXPECT_TRUE(m_xFile.EncryptFile(CLBText(Path("enc").c_str()), CLBText(Path("plain").c_str())));
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileOk);
    return CTempDir::Read(Path("enc"));
  }
  bool Decrypt(const std::string& target, const std::string& source) {
    return m_xFile.DecryptFile(CLBText(Path(target).c_str()), CLBText(Path(source).c_str()));
  }
  // Nothing under name, and no temporary file beside it.
  void ExpectNoFile(const std::string& name) {
    EXPECT_FALSE(fs::exists(Path(name))) << name;
    EXPECT_FALSE(fs::exists(Path(name + ".$$$"))) << name;
  }

  CTempDir m_xDir;
  Bytes m_xKey;
  CXPointer<CXAESKeyStoreItem> m_pItem;
  CXEncFile m_xFile;
};

// Checks the header field by field on the smallest possible source. One plain byte gives a body of
// 16 bytes, so the file has 136 + 16 = 152.
TEST_F(EncFileTest, OneByteFileHasTheFormatsHeaderAndZeroPadding) {
  Encrypt(Pseudo(5000, 3));  // leaves other bytes in the shared scratch block
  const std::string enc = Encrypt({0x5A});
  ASSERT_EQ(enc.size(), 152u);
  // Read as little-endian, bytes 10 and 11 hold 0x0088 = 136, the size of the header itself.
  EXPECT_EQ(ToHex(AsBytes(enc.substr(0, 16))),
            "436f7276616e6500"
            "0000"
            "8800"
            "00000000");
  EXPECT_EQ(LE(enc, 104, 8), 0u);
  // The header keeps two sizes: the plain one (1) at offset 112 and the padded body (16) at 120.
  // Decryption needs the first to drop the 15 padding bytes.
  EXPECT_EQ(LE(enc, 112, 8), 1u);
  EXPECT_EQ(LE(enc, 120, 8), 16u);
  // The first four bytes are 0x00040000 = 262144, the chunk size.
  EXPECT_EQ(ToHex(AsBytes(enc.substr(128, 8))), "0000040002000000");

  // The checksum at offset 16 is the sum of the twelve 8-byte words from 40 to 135, wrapping on
  // overflow as uint64_t does. It and the hash at 24 lie before that range, so neither covers
  // itself.
  uint64_t sum = 0;
  for (size_t o = 40; o < 136; o += 8) sum += LE(enc, o, 8);
  EXPECT_EQ(LE(enc, 16, 8), sum);
  CISHashAndSize headerHash;
  headerHash.CalculateHash(enc.data() + 40, 96);
  EXPECT_EQ(ToHex(AsBytes(enc.substr(24, 16))), ToHex(headerHash.GetBytes(), 16));

  // Offset 40 holds 32 bytes derived from the key, not the key as it was set.
  CXAESKey check;
  m_pItem->GetKey().GetEncryptedKeyAndHash(&check);
  EXPECT_EQ(ToHex(AsBytes(enc.substr(40, 32))), ToHex(check.GetKeyBuf(), 32));

  // The body is one 16-byte sector: the byte, then zeros.
  const Bytes body = AsBytes(enc.substr(136));
  EXPECT_EQ(ToHex(XtsEcbOracle(m_xKey, 16, body, 0)), "5a000000000000000000000000000000");
  // Two different hashes are stored: the one at 72 covers the single plain byte without padding,
  // the one at 88 covers the 16 encrypted bytes as they stand in the file.
  CISHashAndSize plainHash;
  plainHash.CalculateHash("\x5A", 1);
  EXPECT_EQ(ToHex(AsBytes(enc.substr(72, 16))), ToHex(plainHash.GetBytes(), 16));
  CISFastHashWorker worker;
  CISHashAndSize bodyHash;
  bodyHash.CalculateHash_Init(worker, 1);
  bodyHash.CalculateHash_Update(worker, body.data(), 16);
  bodyHash.CalculateHash_Finish(worker);
  EXPECT_EQ(ToHex(AsBytes(enc.substr(88, 16))), ToHex(bodyHash.GetBytes(), 16));

  ASSERT_TRUE(Decrypt("back", "enc"));
  EXPECT_EQ(CTempDir::Read(Path("back")), "\x5A");
  EXPECT_EQ(ToHex(m_xFile.GetOrigFileHash().GetBytes(), 16), ToHex(plainHash.GetBytes(), 16));
}

TEST_F(EncFileTest, BodyIsFullChunksAndAPaddedShortLastChunk) {
  struct Case {
    size_t plain;
    uint64_t body;
  };
  // A full chunk stays as it is; one byte more adds a sector of 16 (262144 + 16 = 262160); 16
  // bytes more fill that sector without padding. 17 stays 17, which shows that padding applies
  // only below one block and does not round up to a multiple of 16.
  for (const Case c : {Case{262144, 262144}, Case{262145, 262160}, Case{262160, 262160}, Case{17, 17}}) {
    const Bytes plain = Pseudo(c.plain, unsigned(c.plain));
    const std::string enc = Encrypt(plain);
    EXPECT_EQ(LE(enc, 120, 8), c.body) << c.plain;
    EXPECT_EQ(enc.size(), 136 + c.body);
    // Each chunk is its own sector, numbered by its length; a last chunk shorter than a block is
    // padded with zeros to 16 bytes, whatever the earlier chunks left in the scratch block.
    for (size_t at = 0; at < c.body; at += 262144) {
      const Bytes sector = AsBytes(enc.substr(136 + at, std::min<size_t>(c.body - at, 262144)));
      // The plain bytes of this chunk, cut at the end of the source. For 262145 the second chunk
      // holds one byte, and the resize below adds the 15 zeros that the body must contain.
      Bytes expected(plain.begin() + long(at), plain.begin() + long(std::min<size_t>(c.plain, at + 262144)));
      expected.resize(sector.size(), 0);
      EXPECT_EQ(XtsOracle(m_xKey, long(sector.size()), sector, 0), expected) << c.plain << " at " << at;
    }
    ASSERT_TRUE(Decrypt("back", "enc"));
    EXPECT_EQ(CTempDir::Read(Path("back")), AsText(plain));
  }
}

// Refused sources leave neither a target nor a temporary file, and the file state tells the
// reasons apart.
TEST_F(EncFileTest, EncryptedAndEmptyFilesAreNotEncrypted) {
  CAssertProbe probe;
  Encrypt(Pseudo(100, 1));
  EXPECT_FALSE(m_xFile.EncryptFile(CLBText(Path("twice").c_str()), CLBText(Path("enc").c_str())));
  EXPECT_EQ(m_xFile.GetFileStat(), EncFileAlreadyEncrypted);
  ExpectNoFile("twice");

  CTempDir::Write(Path("empty"), "");
  EXPECT_FALSE(m_xFile.EncryptFile(CLBText(Path("out").c_str()), CLBText(Path("empty").c_str())));
  EXPECT_EQ(m_xFile.GetFileStat(), EncFileEmpty);
  ExpectNoFile("out");

  // Encrypting an encrypted file is a fault; an empty source (a file being written over) and a missing one
  // (see below) are the file system's state, no fault.
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_FALSE(m_xFile.EncryptFile(CLBText(Path("out").c_str()), CLBText(Path("missing").c_str())));
  EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
  ExpectNoFile("out");
}

// A missing key and an item lacking its valid bit both end in EncFileNoKey. Unlike a missing
// source, this counts as misuse and raises assertions.
TEST_F(EncFileTest, WithoutAKeyNothingIsDone) {
  CAssertProbe probe;
  CXEncFile bare;
  CTempDir::Write(Path("plain"), "text");
  EXPECT_FALSE(bare.EncryptFile(CLBText(Path("enc").c_str()), CLBText(Path("plain").c_str())));
  EXPECT_EQ(bare.GetFileStat(), EncFileNoKey);
  ExpectNoFile("enc");
  // An item without the key-valid bit is refused.
  CXPointer<CXAESKeyStoreItem> invalid = new CXAESKeyStoreItem(m_pItem->GetKey(), 0);
  bare.SetKey_(invalid.get());
  EXPECT_FALSE(bare.EncryptFile(CLBText(Path("enc").c_str()), CLBText(Path("plain").c_str())));
  EXPECT_EQ(bare.GetFileStat(), EncFileNoKey);
  EXPECT_GE(probe.Count(), 3);
}

// Flips the lowest bit of one byte at a time, over all 136 + 40 = 176 bytes of the file. "back"
// exists beforehand, so a failed decryption also has to leave an older target untouched.
TEST_F(EncFileTest, EveryHeaderByteIsCheckedAndAnAlteredFileIsNeverRestored) {
  CAssertProbe probe;
  const std::string enc = Encrypt(Pseudo(40, 7));
  CTempDir::Write(Path("back"), "earlier content");
  for (size_t offset = 0; offset < enc.size(); ++offset) {
    std::string altered = enc;
    altered[offset] = char(altered[offset] ^ 0x01);
    CTempDir::Write(Path("altered"), altered);
    // A fresh reader without a key is enough, since LoadHeader does not need one.
    CXEncFile reader;
    // The header check sees the header; the body is caught by its hashes.
    EXPECT_EQ(reader.LoadHeader(CLBText(Path("altered").c_str())), offset >= 136) << offset;
    if (offset < 136) {
      // A wrong byte in the magic (0 to 7) or in the header size (10 and 11) means the file is not
      // recognised as encrypted. Other header bytes give a bad checksum, including 8, 9 and 12 to
      // 15, which lie outside the summed range.
      const bool noHeader = offset < 8 || offset == 10 || offset == 11;
      EXPECT_EQ(reader.GetFileStat(), noHeader ? EncFileNoHeader : EncFileBadChecksum) << offset;
    }
    // Decrypting stops with the reader's state when the header is wrong, and with EncFileFailed
    // when only the body is.
    EXPECT_FALSE(Decrypt("back", "altered")) << offset;
    EXPECT_EQ(m_xFile.GetFileStat(), offset < 136 ? reader.GetFileStat() : EncFileFailed) << offset;
    EXPECT_EQ(CTempDir::Read(Path("back")), "earlier content") << offset;
    EXPECT_FALSE(fs::exists(Path("back.$$$")));
  }
  EXPECT_GT(probe.Count(), 0);
}

// A file still arriving (cut in its body, or a header alone) has no plain size yet; read as one that may still
// be arriving, no file reports an internal check.
TEST_F(EncFileTest, LoadHeaderTellsCutFilesAndPlainFiles) {
  const std::string enc = Encrypt(Pseudo(300, 2));
  struct Case {
    const char* what;
    std::string contents;
    EEncFileStat stat;
  };
  // The whole file has 136 + 300 = 436 bytes. Half a header is still a size mismatch because its
  // magic is intact, while "Corvana" differs from the magic in its seventh byte alone (0x61 for
  // 0x65) and so counts as no header.
  const Case cases[] = {
      {"whole", enc, EncFileOk},
      {"cut by one byte", enc.substr(0, enc.size() - 1), EncFileSizeMismatch},
      {"one byte more", enc + "x", EncFileSizeMismatch},
      {"header only", enc.substr(0, 136), EncFileSizeMismatch},
      {"half a header", enc.substr(0, 60), EncFileSizeMismatch},
      {"no magic", "Corvana" + enc.substr(7), EncFileNoHeader},
      {"plain text", std::string(400, 'p'), EncFileNoHeader},
      {"empty", "", EncFileNoHeader},
  };
  for (const Case& c : cases) {
    CTempDir::Write(Path("file"), c.contents);
    const __int64 plain = c.stat == EncFileOk ? 300 : 0;
    {
      CAssertProbe probe;
      CXEncFile reader;
      EXPECT_EQ(reader.LoadHeader(CLBText(Path("file").c_str())), c.stat == EncFileOk) << c.what;
      EXPECT_EQ(reader.GetFileStat(), c.stat) << c.what;
      EXPECT_EQ(CXEncFile::FileSizeOrigFile(CLBText(Path("file").c_str())), plain) << c.what;
    }
    // A new probe, so that only FileSizeOrigPartial is held to raising no assertion; the calls in
    // the block above are not checked for that.
    CAssertProbe probe;
    EXPECT_EQ(CXEncFile::FileSizeOrigPartial(CLBText(Path("file").c_str())), plain) << c.what;
    EXPECT_EQ(probe.Count(), 0) << c.what;
  }
  EXPECT_EQ(CXEncFile::FileSizeOrigPartial(CLBText(Path("missing").c_str())), 0);
}

// A valid item with a different key is reported as EncFileNoKey, not as EncFileFailed, which is
// the state for an altered body.
TEST_F(EncFileTest, AnotherKeyIsRefusedBeforeAnythingIsWritten) {
  CAssertProbe probe;
  Encrypt(Pseudo(1000, 4));
  CXAESKey other;
  const Bytes otherKey = Pseudo(32, 12);
  other.SetKey_RawDirect(otherKey.data(), 32);
  CXPointer<CXAESKeyStoreItem> item = new CXAESKeyStoreItem(other, EKeyStoreType_Bit_KeyValid);
  CXEncFile reader;
  reader.SetKey_(item.get());
  EXPECT_FALSE(reader.DecryptFile(CLBText(Path("back").c_str()), CLBText(Path("enc").c_str())));
  EXPECT_EQ(reader.GetFileStat(), EncFileNoKey);
  ExpectNoFile("back");
}

TEST_F(EncFileTest, AlteredBodyOfALargeFileIsRefused) {
  CAssertProbe probe;
  const std::string enc = Encrypt(Pseudo(600000, 5));
  // 600000 bytes make three chunks: 262144, 262144 and 75712. The offsets hit the first byte of
  // the first chunk, the first byte of the second and the last byte of the third.
  for (size_t offset : {size_t(136), size_t(136 + 262144), enc.size() - 1}) {
    std::string altered = enc;
    altered[offset] = char(altered[offset] ^ 0x80);
    CTempDir::Write(Path("altered"), altered);
    EXPECT_FALSE(Decrypt("back", "altered")) << offset;
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
    ExpectNoFile("back");
  }
}

// Encrypting and decrypting both compare the free space first and set ERROR_DISK_FULL, but only
// encrypting writes a log line.
TEST_F(EncFileTest, TooLittleFreeSpaceIsDiskFull) {
  CAssertProbe probe;
  const Bytes plain = Pseudo(5000, 6);
  Encrypt(plain);
  ISSetVolumeSpaceProvider(&FixedSpace);

  {
    CLogSink log;
    g_llFreeSpace = 100;
    EXPECT_FALSE(m_xFile.EncryptFile(CLBText(Path("enc2").c_str()), CLBText(Path("plain").c_str())));
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
    EXPECT_EQ(m_xFile.GetLastError(), DWORD(ERROR_DISK_FULL));
    ASSERT_EQ(log.LogLines().size(), 1u);
    EXPECT_EQ(log.LogLines()[0].second, "No space on disk\n");
    ExpectNoFile("enc2");
  }
  {
    CLogSink log;
    g_llFreeSpace = 5000;  // the plain size: not enough
    EXPECT_FALSE(Decrypt("back", "enc"));
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
    EXPECT_EQ(m_xFile.GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_TRUE(log.LogLines().empty());
    ExpectNoFile("back");
  }
  // One byte more than the plain size is enough, so the free space must be strictly greater than
  // 5000. The success also resets the error left by the failure before.
  g_llFreeSpace = 5001;
  EXPECT_TRUE(Decrypt("back", "enc"));
  EXPECT_EQ(m_xFile.GetLastError(), 0u);
}

// What the file system refuses in a normal run (a source deleted or locked before it is read, a full
// disk, a folder that takes no file) fails the operation with its state and no assertion.
TEST_F(EncFileTest, AGoneSourceAFullDiskAndAnUnwritableTargetFailWithoutAnAssertion) {
  const Bytes plain = Pseudo(5000, 13);
  Encrypt(plain);
  // The folder is really writable. The injected EROFS makes it refuse files, so the outcome does
  // not depend on the permissions of the user running the tests.
  mkdir(Path("ro").c_str(), 0755);
  struct Case {
    const char* name;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"encrypt a gone source",
       [&] { return m_xFile.EncryptFile(CLBText(Path("enc2").c_str()), CLBText(Path("gone").c_str())); }},
      {"decrypt a gone source", [&] { return Decrypt("back", "gone"); }},
      {"encrypt onto a full disk",
       [&] {
         ISSetVolumeSpaceProvider(&FixedSpace);
         g_llFreeSpace = 100;
         const bool ok = m_xFile.EncryptFile(CLBText(Path("enc2").c_str()), CLBText(Path("plain").c_str()));
         // Removed inside the case, because later cases run in the same test: with 100 free bytes
         // still reported, the read-only cases would fail for lack of space before showing
         // anything about the folder.
         ISSetVolumeSpaceProvider(nullptr);
         return ok;
       }},
      {"decrypt onto a full disk",
       [&] {
         ISSetVolumeSpaceProvider(&FixedSpace);
         g_llFreeSpace = 100;
         const bool ok = Decrypt("back", "enc");
         ISSetVolumeSpaceProvider(nullptr);
         return ok;
       }},
      {"encrypt into a read-only folder",
       [&] {
         CFaultyFileSystem faulty(Path("ro"));
         faulty.FailNth(CFaultyFileSystem::eOpen, 1, EROFS, true);
         return m_xFile.EncryptFile(CLBText(Path("ro/enc2").c_str()), CLBText(Path("plain").c_str()));
       }},
      {"decrypt into a read-only folder",
       [&] {
         CFaultyFileSystem faulty(Path("ro"));
         faulty.FailNth(CFaultyFileSystem::eOpen, 1, EROFS, true);
         return Decrypt("ro/back", "enc");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One probe per case, so that an assertion is charged to the case that raised it.
    CAssertProbe probe;
    EXPECT_FALSE(c.run());
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
    EXPECT_EQ(probe.Count(), 0) << probe.LastFile() << ":" << probe.LastLine();
    ExpectNoFile("enc2");
    ExpectNoFile("back");
    ExpectNoFile("ro/enc2");
    ExpectNoFile("ro/back");
  }
}

// Missing folders of the target path are created, with '/' and '\\' both taken as separators;
// "other\\deeper\\back" ends up as the file back in other/deeper.
TEST_F(EncFileTest, TargetFolderIsCutAtEitherSeparatorAndMade) {
  Encrypt(Pseudo(64, 8));
  ISSetVolumeSpaceProvider(&FixedSpace);
  // With -1 the real free space applies, so the hook serves only to record the path. An earlier
  // test may have left another value here.
  g_llFreeSpace = -1;
  struct Case {
    std::string target;  // below the test folder
    std::string folder;
  };
  for (const Case& c : {Case{"made/deeper/back", "made/deeper"}, Case{"other\\deeper\\back", "other/deeper"}}) {
    SCOPED_TRACE(c.target);
    // Cleared so that the path of the previous case cannot satisfy the check, which expects the
    // folder and not the target file.
    g_sSpacePath.clear();
    EXPECT_TRUE(m_xFile.DecryptFile(CLBText((m_xDir.Path() + "/" + c.target).c_str()), CLBText(Path("enc").c_str())));
    EXPECT_EQ(g_sSpacePath, Path(c.folder));
    EXPECT_EQ(CTempDir::Read(Path(c.folder + "/back")), AsText(Pseudo(64, 8)));
  }
}

// Lets each write in turn come up one byte short. 300000 bytes make two chunks, 262144 and 37856,
// which gives the write counts used below.
TEST_F(EncFileTest, ShortWriteLeavesNothingUnderTheFinalName) {
  CAssertProbe probe;
  const Bytes plain = Pseudo(300000, 9);
  Encrypt(plain);
  // Set only after "enc" has been written whole, as the decryption runs below need a good source.
  CISFastFileItem::ms_pfnWriteLimit = &ShortWrite;
  // Encrypting writes the header, two chunks and the sealed header.
  for (int n : {1, 2, 3, 4}) {
    // Value 4 hits the rewritten header, when the body is already complete; even then nothing may
    // stay behind under the final or the temporary name.
    g_nShortWrite = n;
    EXPECT_FALSE(m_xFile.EncryptFile(CLBText(Path("enc2").c_str()), CLBText(Path("plain").c_str()))) << n;
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
    ExpectNoFile("enc2");
  }
  // Decrypting writes two chunks.
  for (int n : {1, 2}) {
    g_nShortWrite = n;
    EXPECT_FALSE(Decrypt("back", "enc")) << n;
    EXPECT_EQ(m_xFile.GetFileStat(), EncFileFailed);
    ExpectNoFile("back");
  }
}

TEST_F(EncFileTest, TargetTakesTheSourceTimes) {
  CTempDir::Write(Path("plain"), "dated");
  // utimes takes the access time first, then the modification time. Two different values reveal a
  // swap.
  const struct timeval times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimes(Path("plain").c_str(), times), 0);
  ASSERT_TRUE(m_xFile.EncryptFile(CLBText(Path("enc").c_str()), CLBText(Path("plain").c_str())));
  ASSERT_TRUE(Decrypt("back", "enc"));
  // Decrypting read "enc" again, which may have moved its access time.
  for (const char* name : {"enc", "back"}) {
    struct stat info {};
    ASSERT_EQ(stat(Path(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1100000000) << name;
    if (std::string(name) == "back") {
      EXPECT_EQ(info.st_atime, 1000000000);
    }
  }
}

// Reads the plain content through an attached handle, as a stream. Such a file is read-only and
// cannot be repositioned.
TEST_F(EncFileTest, StreamingReadGivesThePlainBytes) {
  CAssertProbe probe;
  const Bytes plain = Pseudo(600000, 10);
  Encrypt(plain);
  HANDLE h =
      CreateFileW(CLBText(Path("enc").c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(m_xFile.AttachHandle(h));
  ASSERT_TRUE(m_xFile.IsFileEncrypted());
  EXPECT_EQ(m_xFile.GetFileSize_(), 600000);
  // Starts at a value other than the expected 0, so that an output left unset is noticed; written
  // below starts at 9 for the same reason.
  DWORD high = 7;
  EXPECT_EQ(m_xFile.GetFileSize_(&high), 600000u);
  EXPECT_EQ(high, 0u);

  Bytes back;
  // 262144 is no multiple of 1000, so a full read starting at byte 262000 crosses from the first
  // chunk into the second.
  unsigned char buffer[1000];
  for (;;) {
    DWORD read = 0;
    ASSERT_TRUE(m_xFile.ReadFile(buffer, sizeof buffer, &read, nullptr));
    // The end of the stream is a successful read of 0 bytes, not a failure.
    if (read == 0) break;
    back.insert(back.end(), buffer, buffer + read);
    // Ends the loop if the stream delivers more than the source held.
    ASSERT_LE(back.size(), plain.size());
  }
  EXPECT_EQ(back, plain);

  probe.Reset();
  DWORD written = 9;
  EXPECT_FALSE(m_xFile.WriteFile(buffer, 10, &written, nullptr));
  EXPECT_EQ(written, 0u);
  // 0 is also what a successful move to the start would return; the refusal shows in the probe,
  // which counts one report for each of the three calls.
  EXPECT_EQ(m_xFile.SetFilePointer(0, nullptr, FILE_BEGIN), 0u);
  EXPECT_FALSE(m_xFile.SetEndOfFile());
  EXPECT_EQ(probe.Count(), 3);
  // Detached before the handle is closed, since m_xFile lives on until after TearDown.
  m_xFile.AttachHandle(NULL_HANDLE);
  CloseHandle(h);
}

// The translator replaces the size in a directory entry with the plain size. It goes by the form
// of the name and the header of the file: the name here is the hash of "content", which has
// nothing to do with what the file holds.
TEST_F(EncFileTest, FindTranslatorShowsThePlainSizeOfContentHashNames) {
  CAssertProbe probe;
  CISFullHashShort hash;
  ASSERT_TRUE(hash.CalculateHash_("content", 7));
  UTF8 name[32];
  hash.GetFullFileName_(name, 0, sizeof name);
  const std::string hashName(reinterpret_cast<const char*>(name));
  Encrypt(Pseudo(12345, 13));
  fs::rename(Path("enc"), Path(hashName));
  CTempDir::Write(Path("notes.txt"), "plain");

  // 99 matches neither the plain size (12345) nor the stored one (136 + 12345 = 12481), so an
  // entry left alone can be told from a translated one.
  auto entryFor = [](const std::string& file) {
    __WIN32_FIND_DATAW entry{};
    CLBText wide(file.c_str());
    wcsncpy(entry.cFileName, wide.BufferWideConst(), 1023);
    entry.nFileSizeLow = 99;
    return entry;
  };
  // The entry carries just a file name; the folder comes from the search pattern.
  const std::string pattern = m_xDir.Path() + "/*";
  __WIN32_FIND_DATAW stored = entryFor(hashName);
  CXEncFile::FindTranslator(pattern.c_str(), &stored);
  EXPECT_EQ(stored.nFileSizeLow, 12345u);
  EXPECT_EQ(stored.nFileSizeHigh, 0u);

  __WIN32_FIND_DATAW other = entryFor("notes.txt");
  CXEncFile::FindTranslator(pattern.c_str(), &other);
  EXPECT_EQ(other.nFileSizeLow, 99u);

  // A content-hash name whose file is no encrypted file stays as it is.
  CTempDir::Write(Path(hashName), "not encrypted");
  probe.Reset();
  __WIN32_FIND_DATAW plainEntry = entryFor(hashName);
  CXEncFile::FindTranslator(pattern.c_str(), &plainEntry);
  EXPECT_EQ(plainEntry.nFileSizeLow, 99u);
  EXPECT_GE(probe.Count(), 1);
}

}  // namespace
