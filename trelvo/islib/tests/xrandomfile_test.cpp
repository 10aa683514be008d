/*
 * Exercises an encrypted record file on real files in a temporary folder: one 1024-byte header
 * block, then one 1024-byte block per record. The fixture wraps opening, appending, reading and
 * rewriting, and the tests compare the results with the raw bytes on disk, decrypted by a separate
 * test helper. Locking between processes and recovery after a kill are checked with a second
 * process started through peer. Record access keeps a fixed order: lock offset 0 when allocating,
 * lock the record's block, read it, write it, then unlock in reverse.
 */
#include "xrandomfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "defines.h"
#include "logsink.h"
#include "peer_util.h"
#include "tempdir.h"
#include "xaes.h"
#include "xx.h"

using cryptotest::Bytes;

namespace {

// The store passphrase the test's environment sets.
const char kPass[] = "k3j5h6g7f8d9s0a1q2w3e4r5t6y7u8i9o0p1l2k3j4h5g6f7d8s9a0z1x2c3v4b5n6m7q";
// sizeof counts the terminating zero, hence the minus one. The build stops if the text is not 69
// characters long.
static_assert(sizeof kPass - 1 == 69);

const int kAccounts = 0xA8A6AA;

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

LARGE_INTEGER Off(__int64 v) {
  LARGE_INTEGER o;
  o.QuadPart = v;
  return o;
}

Bytes FileBytes(const std::string &path) {
  const std::string s = CTempDir::Read(path);
  return Bytes(s.begin(), s.end());
}

// Reads a little-endian word, so bytes 03 00 00 00 give 3. Four bytes must exist from the given
// position, as nothing checks the range.
uint32_t U32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Writes the low byte first, the inverse of U32; the string must already reach four bytes past the
// position.
void PutU32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// Derives the key from kPass through CXAESKey, so that a test can decrypt or forge a block without
// going through CXRandomFile.
Bytes FileKey() {
  CXAESKey k;
  k.SetKey_(kPass);
  return Bytes(k.GetKeyBuf(), k.GetKeyBuf() + 32);
}

// 1016 is the 1024-byte block less its 8-byte prefix. The text must fit in that, since the copy is
// not bounded; the remainder stays zero.
Bytes Payload(const std::string &text) {
  Bytes p(1016, 0);
  std::memcpy(p.data(), text.data(), text.size());
  return p;
}

bool HasLine(const std::vector<std::pair<int, std::string> > &lines, int level, const std::string &text) {
  for (const auto &l : lines)
    if (l.first == level && l.second == text) return true;
  return false;
}

// Ignores the level and the rest of the line, for messages whose tail holds a function signature.
bool HasPrefix(const std::vector<std::pair<int, std::string> > &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l.second.compare(0, text.size(), text) == 0) return true;
  return false;
}

// Each file object is given the address of m_xRoot. The tests keep their files in local variables,
// which are destroyed before the fixture's members, so the root outlives them.
class RecordFile : public ::testing::Test {
 protected:
  std::string Path(const char *name = "Table__XAC_.BIN") const { return m_xDir.File(name); }
  // Opens name (writable unless said) with the given id.
  std::unique_ptr<CXRandomFile> OpenFile(const std::string &path, int id = kAccounts, bool writable = true) {
    auto f = std::make_unique<CXRandomFile>(&m_xRoot, writable);
    f->SetName(Text(path), 1024, id);
    // The result goes into m_bOpened and the object is returned either way, so a test can look at
    // a file that failed to open. The next call overwrites the flag.
    m_bOpened = f->Open();
    return f;
  }
  // Appends a record through the allocation cycle.
  static int Append(CXRandomFile &f, const Bytes &payload) {
    // The header's offset is locked first and released last, so no other process following this
    // cycle can pick the same record number before this one is written. It also comes first
    // because locks are taken in ascending order.
    f.__RawLock_(Off(0));
    const int n = f.GetNextAvailRecNo();
    f.__RawLock_(f.__RawOffset(n));
    int counter = -1;
    Bytes dummy(payload.size());
    // Reading a record that does not exist yet returns false with counter 0. The call is still
    // needed, because it makes n the record that Write_ expects; a write without it is reported.
    EXPECT_FALSE(f.Read_(n, dummy.data(), int(dummy.size()), counter, false, true));
    EXPECT_EQ(counter, 0);
    EXPECT_TRUE(f.Write_(n, payload.data(), int(payload.size())));
    f.__RawUnlock_(f.__RawOffset(n));
    f.__RawUnlock_(Off(0));
    return n;
  }
  static bool ReadRecord(CXRandomFile &f, int n, Bytes &payload, int &counter) {
    payload.assign(1016, 0);
    f.__RawLock_(f.__RawOffset(n));
    const bool ok = f.Read_(n, payload.data(), 1016, counter, true, false);
    f.__RawUnlock_(f.__RawOffset(n));
    return ok;
  }
  static bool Rewrite(CXRandomFile &f, int n, const Bytes &payload) {
    Bytes old(1016);
    int counter = 0;
    f.__RawLock_(f.__RawOffset(n));
    // The old content is thrown away. The read is here because Write_ reports a record that was
    // not read before it.
    f.Read_(n, old.data(), 1016, counter, true, false);
    const bool ok = f.Write_(n, payload.data(), 1016);
    f.__RawUnlock_(f.__RawOffset(n));
    return ok;
  }

  CTempDir m_xDir;
  CXX m_xRoot;
  bool m_bOpened = false;
};

TEST_F(RecordFile, NewFileIsOneHeaderBlock) {
  auto f = OpenFile(Path());
  ASSERT_TRUE(m_bOpened);
  const Bytes b = FileBytes(Path());
  ASSERT_EQ(b.size(), 1024u);
  // Four little-endian words: the id 0xA8A6AA, the block size 0x400 = 1024, the record count 0 and
  // the open instance count 1.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), cryptotest::FromHex("AAA6A800000400000000000001000000"));
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 32), Bytes(16, 0));
  CXAESKey k, check;
  k.SetKey_(kPass);
  k.GetEncryptedKeyAndHash(&check);
  // The key itself is not in the header; bytes 32 to 63 match what GetEncryptedKeyAndHash gives
  // for the same passphrase.
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 64), Bytes(check.GetKeyBuf(), check.GetKeyBuf() + 32));
  EXPECT_EQ(Bytes(b.begin() + 64, b.end()), Bytes(960, 0));
  EXPECT_EQ(f->Size(), 0);
}

TEST_F(RecordFile, AllocatedRecordIsOneEncryptedBlock) {
  auto f = OpenFile(Path());
  ASSERT_TRUE(m_bOpened);
  const Bytes payload = cryptotest::Pseudo(1016, 4);
  EXPECT_EQ(Append(*f, payload), 0);
  Bytes b = FileBytes(Path());
  ASSERT_EQ(b.size(), 2048u);
  EXPECT_EQ(U32(b, 8), 1u);
  // The last argument 0 makes the helper decrypt; DamagedBlockIsNotReturned passes 1 to encrypt.
  // The plain block is a reserved word of 0, the write counter at offset 4, then the payload from
  // offset 8.
  const Bytes plain = cryptotest::XtsEcbOracle(FileKey(), 1024, Bytes(b.begin() + 1024, b.end()), 0);
  EXPECT_EQ(U32(plain, 0), 0u);
  EXPECT_EQ(U32(plain, 4), 1u);
  EXPECT_EQ(Bytes(plain.begin() + 8, plain.end()), payload);
  ASSERT_TRUE(Rewrite(*f, 0, payload));
  b = FileBytes(Path());
  // Writing the same payload again still raises the counter, here from 1 to 2.
  EXPECT_EQ(U32(cryptotest::XtsEcbOracle(FileKey(), 1024, Bytes(b.begin() + 1024, b.end()), 0), 4), 2u);
  Bytes back;
  int counter = 0;
  ASSERT_TRUE(ReadRecord(*f, 0, back, counter));
  EXPECT_EQ(counter, 2);
  EXPECT_EQ(back, payload);
}

TEST_F(RecordFile, RecordCountIsCorrectedFromTheFileSize) {
  {
    auto f = OpenFile(Path());
    for (int i = 0; i < 3; ++i) Append(*f, Payload("r"));
  }
  std::string s = CTempDir::Read(Path());
  ASSERT_EQ(s.size(), 4096u);
  // The header now claims 5 records, while the size gives 4096 / 1024 - 1 = 3. The open must trust
  // the size, log both numbers and write 3 back.
  PutU32(s, 8, 5);
  CTempDir::Write(Path(), s);
  CLogSink sink;
  auto f = OpenFile(Path());
  ASSERT_TRUE(m_bOpened);
  // The signature text between "in" and "-" is the compiler's.
  bool logged = false;
  const std::string head = "Bad free block in file (size = 4096, calcblocks=3, hdrblocks=5) in bool CXRandomFile::";
  const std::string tail = " - " + Path() + "\n";
  for (const auto &l : sink.LogLines())
    logged |= l.first == 0 && l.second.compare(0, head.size(), head) == 0 && l.second.size() > tail.size() &&
              l.second.compare(l.second.size() - tail.size(), tail.size(), tail) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(U32(FileBytes(Path()), 8), 3u);
}

TEST_F(RecordFile, SizeThatIsNoWholeBlockCountIsRefused) {
  OpenFile(Path()).reset();
  std::string s = CTempDir::Read(Path());
  // 1024 + 6 = 1030 bytes is no multiple of the block size. Unlike a wrong record count, this is
  // not corrected: the open fails.
  CTempDir::Write(Path(), s + "123456");
  CLogSink sink;
  CAssertProbe probe;
  auto f = OpenFile(Path());
  EXPECT_FALSE(m_bOpened);
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(HasPrefix(sink.LogLines(), "Bad file size (1030) in "));
}

TEST_F(RecordFile, FileIds) {
  // The device and membership files share one id; a header carrying the unused id opens nowhere.
  for (const char *name : {"Table__XGP_.BIN", "Table__XPC_.BIN"}) {
    auto f = OpenFile(Path(name), 0xA8A6AD);
    EXPECT_TRUE(m_bOpened) << name;
  }
  // Creating a file with this id works. The refusals below come from opening it with an id other
  // than the one stored in its header.
  OpenFile(Path("odd.bin"), 0xA8A6AC).reset();
  for (int id : {0xA8A6AA, 0xA8A6AB, 0xA8A6AD}) {
    CLogSink sink;
    CAssertProbe probe;
    auto f = OpenFile(Path("odd.bin"), id);
    EXPECT_FALSE(m_bOpened) << id;
    EXPECT_TRUE(HasPrefix(sink.LogLines(), "IO Error ")) << id;
  }
}

TEST_F(RecordFile, WrongPassphraseIsRefused) {
  OpenFile(Path()).reset();
  const std::string other(69, 'z');
  // The other passphrase is set in the peer's environment only, so this process keeps its own. It
  // has the same length, so only the content differs.
  const std::string out = peer::Run({"open", Path(), std::to_string(kAccounts)}, {"TRELVO_STORE_PASSPHRASE=" + other});
  EXPECT_NE(out.find("ERR "), std::string::npos) << out;
  EXPECT_NE(out.find("LOG IO Error "), std::string::npos) << out;
  EXPECT_NE(out.find(" in bool CXRandomFile::Open() - " + Path()), std::string::npos) << out;
  // The right one opens it.
  const std::string good = peer::Run({"open", Path(), std::to_string(kAccounts)});
  // Expects at least three characters of output; with fewer the subtraction wraps and substr
  // throws.
  EXPECT_EQ(good.substr(good.size() - 3), "OK\n") << good;
}

TEST_F(RecordFile, LocksComeInAscendingOrder) {
  auto f = OpenFile(Path());
  CAssertProbe probe;
  ASSERT_TRUE(f->__RawLock_(Off(2048)));
  EXPECT_EQ(probe.Count(), 0);
  // A lower offset than one already held is reported but still granted. With one common order, two
  // processes cannot each hold the block the other is waiting for.
  ASSERT_TRUE(f->__RawLock_(Off(1024)));
  EXPECT_TRUE(probe.Saw("bool CXRandomFile::__RawLock_(LARGE_INTEGER)"));
  f->__UnlockAll();
}

TEST_F(RecordFile, NestedLockKeepsTheOsLockUntilTheLastUnlock) {
  auto f = OpenFile(Path());
  ASSERT_TRUE(f->__RawLock_(Off(1024)));
  ASSERT_TRUE(f->__RawLock_(Off(1024)));
  EXPECT_TRUE(f->__RawUnlock_(Off(1024)));
  peer::Peer p = peer::Start({"lock", Path(), std::to_string(kAccounts), "1024"});
  // One of the two nested locks is still held, so the peer must not have got through yet. It may
  // only finish after the second unlock.
  EXPECT_EQ(peer::ReadFor(p, 300).find("LOCKED"), std::string::npos);
  EXPECT_TRUE(f->__RawUnlock_(Off(1024)));
  const std::string out = peer::Finish(p);
  EXPECT_NE(out.find("LOCKED"), std::string::npos) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST_F(RecordFile, HundredAndFirstLockFails) {
  auto f = OpenFile(Path());
  // Offsets rise from 0 to 99 * 1024, so the order rule stays quiet and only the limit can raise
  // the assertion below. Most of them lie past the end of the one-block file, which locking
  // allows.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f->__RawLock_(Off(1024LL * i))) << i;
  CAssertProbe probe;
  EXPECT_FALSE(f->__RawLock_(Off(1024LL * 100)));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(f->__UnlockAll());
}

TEST_F(RecordFile, NewRecordFlagAndWriteOrder) {
  auto f = OpenFile(Path());
  f->__RawLock_(Off(0));
  f->__RawLock_(f->__RawOffset(0));
  // The 0xEE fill shows that reading a new record leaves the caller's buffer untouched.
  Bytes buf(1016, 0xEE);
  int counter = -1;
  EXPECT_FALSE(f->Read_(0, buf.data(), 1016, counter, false, true));
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(buf, Bytes(1016, 0xEE));
  EXPECT_TRUE(f->Write_(0, Payload("a").data(), 1016));
  {
    CAssertProbe probe;
    f->__RawLock_(f->__RawOffset(1));
    EXPECT_TRUE(f->Write_(1, Payload("b").data(), 1016));  // never read: reported, still written
    EXPECT_TRUE(probe.Saw("bool CXRandomFile::Write_(int, const void *, int)"));
  }
  f->__UnlockAll();
  Bytes back;
  ASSERT_TRUE(ReadRecord(*f, 0, back, counter));
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(back, Payload("a"));
}

TEST_F(RecordFile, EqualPlainBlocksGiveEqualCiphertext) {
  auto f = OpenFile(Path());
  Append(*f, Payload("same"));
  Append(*f, Payload("same"));
  const Bytes b = FileBytes(Path());
  ASSERT_EQ(b.size(), 3072u);
  // Both plain blocks have reserved word 0, counter 1 and the same payload. Equal ciphertext shows
  // that a record's position does not enter its encryption, so a test can forge a block for any
  // record.
  EXPECT_EQ(Bytes(b.begin() + 1024, b.begin() + 2048), Bytes(b.begin() + 2048, b.end()));
}

TEST_F(RecordFile, AnotherProcessWaitsForTheReadMergeWriteCycle) {
  auto f = OpenFile(Path());
  Bytes p = Payload("");
  // The first payload byte serves as a shared number: 41 at the start, 42 from this process, 43
  // from the peer. The write counter goes 1, 2, 3 alongside it.
  p[0] = 41;
  Append(*f, p);
  const LARGE_INTEGER rec = f->__RawOffset(0);
  // The lock is held from the read to the write. If it were dropped in between, the peer could
  // also read 41 and one of the two increments would be lost.
  ASSERT_TRUE(f->__RawLock_(rec));
  int counter = 0;
  ASSERT_TRUE(f->Read_(0, p.data(), 1016, counter, true, false));
  peer::Peer child = peer::Start({"rw", Path(), std::to_string(kAccounts), "0"});
  EXPECT_EQ(peer::ReadFor(child, 200).find("OK"), std::string::npos);  // the parent's pause
  p[0] = 42;
  ASSERT_TRUE(f->Write_(0, p.data(), 1016));
  ASSERT_TRUE(f->__RawUnlock_(rec));
  const std::string out = peer::Finish(child);
  EXPECT_NE(out.find("OK 43 3"), std::string::npos) << out;
  Bytes back;
  ASSERT_TRUE(ReadRecord(*f, 0, back, counter));
  EXPECT_EQ(back[0], 43);
  EXPECT_EQ(counter, 3);
}

TEST_F(RecordFile, CloseCountsTheInstanceDown) {
  auto a = OpenFile(Path());
  CLogSink sink;
  a->Close();
  EXPECT_TRUE(HasLine(sink.LogLines(), 0, "Instance closed, left = 0 - " + Path() + "\n"));
  // Offset 12 holds the count of open instances, which was 1 while the file was open.
  EXPECT_EQ(U32(FileBytes(Path()), 12), 0u);
}

TEST_F(RecordFile, ReadOnlyObjectLeavesTheHeaderAlone) {
  {
    auto f = OpenFile(Path());
    Append(*f, Payload("x"));
  }
  // Taken once the writable object is gone, so its own closing update of the instance count is
  // already in these bytes.
  const std::string before = CTempDir::Read(Path());
  auto f = OpenFile(Path(), kAccounts, false);
  ASSERT_TRUE(m_bOpened);
  Bytes back;
  int counter = 0;
  ASSERT_TRUE(ReadRecord(*f, 0, back, counter));
  EXPECT_EQ(back, Payload("x"));
  CLogSink sink;
  CAssertProbe probe;
  f->__RawLock_(f->__RawOffset(0));
  f->Read_(0, back.data(), 1016, counter, true, false);
  EXPECT_FALSE(f->Write_(0, Payload("y").data(), 1016));
  f->__RawUnlock_(f->__RawOffset(0));
  EXPECT_TRUE(HasPrefix(sink.LogLines(), "IO Error "));
  f->Close();
  // Compares the whole file: neither the open, the refused write nor the close may change a byte,
  // the instance count included.
  EXPECT_EQ(CTempDir::Read(Path()), before);
}

std::atomic<int> g_nFaults{0};
std::atomic<DWORD> g_dwFault{0};
// Open hook: 0 lets the call go ahead, another value makes it fail with that error. Only
// OPEN_EXISTING calls use up a fault, and g_nFaults says how many are left.
DWORD Fault(const CLBText &, DWORD disposition) {
  if (disposition != OPEN_EXISTING || g_nFaults.load() <= 0) return 0;
  --g_nFaults;
  return g_dwFault.load();
}

TEST_F(RecordFile, OnlySharingViolationsAreRetried) {
  OpenFile(Path()).reset();
  CreateFileFault prev = SetCreateFileFault(&Fault);
  {
    g_dwFault = ERROR_SHARING_VIOLATION;
    // Three attempts fail and the fourth succeeds, which gives three retry lines.
    g_nFaults = 3;
    CLogSink sink;
    auto f = OpenFile(Path());
    EXPECT_TRUE(m_bOpened);
    int retries = 0;
    for (const auto &l : sink.LogLines()) retries += l.second == "Retrying open - " + Path() + "\n";
    EXPECT_EQ(retries, 3);
  }
  {
    // Any other error ends the open at the first failure; the 5 in the expected log line is
    // ERROR_ACCESS_DENIED.
    g_dwFault = ERROR_ACCESS_DENIED;
    g_nFaults = 1;
    CLogSink sink;
    CAssertProbe probe;
    auto f = OpenFile(Path());
    EXPECT_FALSE(m_bOpened);
    EXPECT_FALSE(HasPrefix(sink.LogLines(), "Retrying open"));
    EXPECT_TRUE(HasLine(sink.LogLines(), 0, "IO Error 5 in bool CXRandomFile::Open() - " + Path() + "\n"));
  }
  // Puts the earlier hook back for the tests that follow. The checks above are EXPECT and not
  // ASSERT, so this line is reached even when one of them fails.
  SetCreateFileFault(prev);
}

TEST_F(RecordFile, BadRecordNumbersAndLengths) {
  auto f = OpenFile(Path());
  // One byte more than the 1016 a block can carry.
  Bytes big(1017, 1);
  int counter = 0;
  CAssertProbe probe;
  EXPECT_FALSE(f->Read_(-1, big.data(), 1016, counter, true, false));
  EXPECT_FALSE(f->Write_(-1, big.data(), 1016));
  EXPECT_EQ(probe.Count(), 2);
  f->__RawLock_(Off(0));
  const int n = f->GetNextAvailRecNo();
  f->__RawLock_(f->__RawOffset(n));
  f->Read_(n, big.data(), 1016, counter, false, true);
  probe.Reset();
  EXPECT_FALSE(f->Write_(n, big.data(), 1017));
  EXPECT_EQ(probe.Count(), 1);
  // The refused write touched nothing: the record read last is still the current one, and a
  // payload of the block size less the 8-byte prefix is written whole.
  Bytes exact(1016, 2);
  EXPECT_TRUE(f->Write_(n, exact.data(), 1016));
  EXPECT_EQ(probe.Count(), 1);
  Bytes back(1016, 0);
  EXPECT_TRUE(f->Read_(n, back.data(), 1016, counter, true, false));
  EXPECT_EQ(back, exact);
  // The counter is 1 and not 2, so the refused write did not count.
  EXPECT_EQ(counter, 1);
  f->__UnlockAll();
}

// A damaged block (reserved word not 0 after decryption) is unreadable.
TEST_F(RecordFile, DamagedBlockIsNotReturned) {
  auto f = OpenFile(Path());
  Append(*f, Payload("ok"));
  f->Close();
  Bytes plain(1024, 0);
  // Only the reserved word is wrong; the counter at offset 4 holds a normal 1, so the refusal
  // cannot come from there.
  plain[0] = 1;
  plain[4] = 1;
  const Bytes enc = cryptotest::XtsEcbOracle(FileKey(), 1024, plain, 1);
  std::string s = CTempDir::Read(Path());
  s.replace(1024, 1024, std::string(enc.begin(), enc.end()));
  CTempDir::Write(Path(), s);
  f = OpenFile(Path());
  // The 0x55 fill and the 7 are markers: a failed read must leave the payload alone but set the
  // counter to 0.
  Bytes back(1016, 0x55);
  int counter = 7;
  CAssertProbe probe;
  f->__RawLock_(f->__RawOffset(0));
  EXPECT_FALSE(f->Read_(0, back.data(), 1016, counter, true, false));
  f->__RawUnlock_(f->__RawOffset(0));
  EXPECT_EQ(back, Bytes(1016, 0x55));
  EXPECT_EQ(counter, 0);
}

// A peer killed before any one system call of an allocation or a rewrite
// leaves a file that opens (repairing what it must) and a record that reads
// as the old or the new payload.
class KilledPeer : public RecordFile {
 protected:
  void SetUp() override {
    auto f = OpenFile(Path());
    Append(*f, Payload("OLD"));
  }
  // Steps the whole operation takes, from a run that is never killed.
  int StepCount(const std::vector<std::string> &op) {
    // Runs on a copy, so the file that Check starts from stays as SetUp left it. Step 1000000 lies
    // beyond the operation's end, so the peer finishes and prints its step count.
    CTempDir other;
    std::string copy = other.File("copy.bin");
    CTempDir::Write(copy, CTempDir::Read(Path()));
    std::vector<std::string> args = {"kill-at", copy, std::to_string(kAccounts), "1000000"};
    args.insert(args.end(), op.begin(), op.end());
    const std::string out = peer::Run(args);
    const size_t at = out.find("OK steps=");
    // 9 is the length of "OK steps=". Without that text the result is 0, which Check then rejects.
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 9);
  }
  // Repeats the operation once per step k, killing the peer at step k, then reopens the file here
  // and checks what is left.
  void Check(const std::vector<std::string> &op, bool appends) {
    const int steps = StepCount(op);
    // With a step count of 0 the loop would run no rounds and the test would pass without checking
    // anything.
    ASSERT_GT(steps, 5);
    const std::string original = CTempDir::Read(Path());
    for (int k = 1; k <= steps; ++k) {
      // Each round starts from the same bytes, because the reopen in the previous round may have
      // changed the file.
      CTempDir::Write(Path(), original);
      std::vector<std::string> args = {"kill-at", Path(), std::to_string(kAccounts), std::to_string(k)};
      args.insert(args.end(), op.begin(), op.end());
      int status = 0;
      peer::Run(args, {}, &status);
      // A peer that ended in any other way was not cut off at step k, so its file would prove
      // nothing.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << k;
      auto f = OpenFile(Path());
      ASSERT_TRUE(m_bOpened) << k;
      Bytes back;
      int counter = 0;
      ASSERT_TRUE(ReadRecord(*f, 0, back, counter)) << k;
      if (appends) {
        EXPECT_EQ(back, Payload("OLD")) << k;
        ASSERT_GE(f->Size(), 1) << k;
        // The interrupted allocation may leave one record or two. If the second one is counted, it
        // must already hold its full payload.
        if (f->Size() == 2) {
          ASSERT_TRUE(ReadRecord(*f, 1, back, counter)) << k;
          EXPECT_EQ(back, Payload("NEW")) << k;
        }
      } else {
        EXPECT_TRUE(back == Payload("OLD") || back == Payload("NEW")) << k;
      }
      // The header agrees with the file size after the open.
      const Bytes b = FileBytes(Path());
      // For example, 2048 bytes are a header and one record: 2048 / 1024 - 1 = 1.
      EXPECT_EQ(U32(b, 8), b.size() / 1024 - 1) << k;
    }
  }
};

TEST_F(KilledPeer, AllocationOfARecord) { Check({"alloc"}, true); }
TEST_F(KilledPeer, RewriteOfARecord) { Check({"rewrite", "0"}, false); }

}  // namespace
