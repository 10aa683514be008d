#include "xsharenodeversions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isfilesystem.h"
#include "logsink.h"
#include "peer_util.h"
#include "rectest_util.h"
#include "tempdir.h"
#include "xaes.h"
#include "xparams.h"
#include "xsharenodeitem.h"

using namespace rectest;

namespace {

const Bytes kKey = Seq(32, 0x40);

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
std::string Str(const CLBText &t) {
  const UTF8 *u = t.BufferUTF8Const();
  return u ? reinterpret_cast<const char *>(u) : "";
}
Bytes FileBytes(const std::string &path) {
  const std::string s = CTempDir::Read(path);
  return Bytes(s.begin(), s.end());
}
uint64_t Le(const Bytes &b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}
Bytes Header(int32_t lastId, uint64_t end) {
  Bytes h(32, 0);
  for (int i = 0; i < 4; ++i) h[size_t(4 + i)] = uint8_t(uint32_t(lastId) >> (8 * i));
  for (int i = 0; i < 8; ++i) h[size_t(8 + i)] = uint8_t(end >> (8 * i));
  return h;
}
void WriteFile(const std::string &path, const Bytes &b) { CTempDir::Write(path, std::string(b.begin(), b.end())); }

CXShareNodeItem Version(int64_t id) {
  CXShareNodeItem item;
  item.m_i64ID = id;
  item.m_i64RefersToID = id - 1;
  item.m_i64Size = 1000 + id;
  item.m_i64Modified = 133000000000000000LL + id;
  item.m_uAttrib = 0x20;
  return item;
}

// The records of a history file, walked from the header and decrypted independently; each
// gives the version IDs it holds. Fails the test when the chain does not end at the terminator.
std::vector<std::vector<int64_t>> Records(const Bytes &file) {
  std::vector<std::vector<int64_t>> out;
  EXPECT_GE(file.size(), 34u);
  if (file.size() < 34) return out;
  const uint64_t end = Le(file, 8, 8);
  EXPECT_EQ(end, file.size() - 2);
  size_t at = 32;
  while (at + 2 <= file.size() && at < end) {
    const size_t len = size_t(Le(file, at, 2));
    EXPECT_GE(len, 16u);
    if (at + 2 + len > file.size()) break;
    const Bytes plain = OracleXts(kKey, Bytes(file.begin() + long(at + 2), file.begin() + long(at + 2 + len)), false);
    CXParams p;
    p.SetBuffGet(plain.data(), int(plain.size()));
    int opener = -1;
    EXPECT_TRUE(p.GetParam(opener));
    EXPECT_EQ(opener, 0);
    std::vector<int64_t> ids;
    while (!p.IsEndOfData()) {
      const long long tag = p.GetTag();
      if (tag == 249) break;
      EXPECT_EQ(tag, 52);
      if (tag != 52) break;
      long long v[3];
      for (long long &x : v) p.GetParam(x);
      CISGuidBase guid;
      CISHashAndSize hash;
      p.GetParam(guid);
      p.GetParam(hash);
      long long rest[5];
      for (long long &x : rest) p.GetParam(x);
      unsigned int attrib = 0;
      EnFl flags{};
      p.GetParam(attrib);
      EXPECT_TRUE(p.GetParam(flags));
      EXPECT_EQ(v[1], v[0] - 1);
      EXPECT_EQ(rest[2], 1000 + v[0]);
      EXPECT_EQ(attrib, 0x20u);
      ids.push_back(v[0]);
    }
    out.push_back(ids);
    at += 2 + len;
  }
  EXPECT_EQ(at, end);
  EXPECT_EQ(Le(file, size_t(end), 2), 0u);
  return out;
}

class VersionHistory : public testing::Test {
 protected:
  VersionHistory() : m_xAes(KeyItem(kKey)) {}
  CXPointer<CXShareNodeVersions> History(const std::string &listName = "X.BIN") {
    CXPointer<CXShareNodeVersions> v = CXShareNodeVersions::NewObject(nullptr);
    v->CreateAndSetTransFileName(Text(m_xDir.File(listName)));
    v->SetKey(&m_xAes);
    return v;
  }
  std::string Trans() const { return m_xDir.File("X_trans.BIN"); }
  // The histories set aside as damaged.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> aside;
    for (const auto &e : std::filesystem::directory_iterator(m_xDir.Path()))
      if (e.path().filename().string().rfind("X_trans.BIN.damaged-", 0) == 0) aside.push_back(e.path().string());
    return aside;
  }
  // A history of size bytes whose header gives last id 3 and the end offset, a terminator after it and
  // 0xAA bytes to the end.
  static Bytes Forged(uint64_t end, size_t size) {
    Bytes f = Header(3, end);
    f.insert(f.end(), {0, 0});
    f.resize(size, 0xAA);
    return f;
  }
  struct Flushed {
    int checks = 0;
    std::vector<std::pair<int, std::string>> lines;
    bool logged(int level, const std::string &text) const {
      for (const auto &l : lines)
        if (l.first == level && l.second == text) return true;
      return false;
    }
  };
  // One version (1 unless given) flushed over the file given as the history.
  Flushed FlushOneVersionOver(const Bytes &file, int64_t id = 1) {
    WriteFile(Trans(), file);
    CXPointer<CXShareNodeVersions> v = History();
    v->AddVersionInfo(nullptr, Version(id));
    CLogSink sink;
    CAssertProbe probe;
    EXPECT_TRUE(v->Flush());
    Flushed r;
    r.checks = probe.Count();
    r.lines = sink.LogLines();
    return r;
  }
  CTempDir m_xDir;
  CXAES m_xAes;
};

TEST(VersionHistoryName, TransGoesBeforeTheLastDotOfTheName) {
  const struct {
    const char *list;
    const char *trans;
    int checks;
  } cases[] = {
      {"X.BIN", "X_trans.BIN", 0},
      {"\\srv\\a.b\\S_SYNCP2__.BIN", "\\srv\\a.b\\S_SYNCP2___trans.BIN", 0},
      {"X", "X_trans", 1},
      {"\\srv\\v1.0\\X", "\\srv\\v1.0\\X_trans", 1},
  };
  for (const auto &c : cases) {
    CAssertProbe probe;
    EXPECT_EQ(Str(CXShareNodeVersions::CreateTransactionFileName(Text(c.list))), c.trans);
    EXPECT_EQ(probe.Count(), c.checks) << c.list;
  }
}

TEST_F(VersionHistory, ANewFileIsAHeaderAndATerminator) {
  CXPointer<CXShareNodeVersions> v = History();
  ASSERT_TRUE(v->__OpenAndLock(true));
  Bytes expect = Header(0, 32);
  expect.push_back(0);
  expect.push_back(0);
  EXPECT_EQ(FileBytes(Trans()), expect);
}

TEST_F(VersionHistory, AFlushAppendsOneRecordAndAnEmptyFlushNothing) {
  CXPointer<CXShareNodeVersions> v = History();
  EXPECT_TRUE(v->Flush());
  EXPECT_NE(access(Trans().c_str(), F_OK), 0);
  EXPECT_TRUE(v->AddVersionInfo(nullptr, Version(7)));
  EXPECT_TRUE(v->AddVersionInfo(nullptr, Version(8)));
  EXPECT_TRUE(v->Flush());
  const Bytes file = FileBytes(Trans());
  ASSERT_GE(file.size(), 36u);
  const uint64_t len = Le(file, 32, 2);
  EXPECT_EQ(file.size(), 36 + len);
  EXPECT_EQ(Le(file, 8, 8), 34 + len);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 32), Bytes(16, 0));
  EXPECT_EQ(Records(file), (std::vector<std::vector<int64_t>>{{7, 8}}));
  EXPECT_TRUE(v->Flush());
  EXPECT_EQ(FileBytes(Trans()), file);
}

TEST_F(VersionHistory, TheNextFilenameIdFollowsTheHeaderAndNeverFallsBelowTheCandidate) {
  const struct {
    int32_t stored;
    int candidate;
    int next;
    int checks;
  } cases[] = {{9, 5, 10, 0}, {2, 5, 5, 1}, {0, 1, 1, 0}};
  for (const auto &c : cases) {
    Bytes f = Header(c.stored, 32);
    f.insert(f.end(), {0, 0});
    WriteFile(Trans(), f);
    CAssertProbe probe;
    CXPointer<CXShareNodeVersions> v = History();
    EXPECT_EQ(v->GetNextAvailableFileNumber(c.candidate), c.next) << c.stored;
    EXPECT_EQ(probe.Count(), c.checks) << c.stored;
    EXPECT_EQ(Le(FileBytes(Trans()), 4, 4), uint64_t(c.next));
  }
}

TEST_F(VersionHistory, ASizeThatDisagreesWithTheHeaderIsLoggedAndTheRecordGoesToTheEndOffset) {
  const Flushed r = FlushOneVersionOver(Forged(32, 40));
  EXPECT_TRUE(r.logged(0, "Bad Filesize  l1=32, size=40  - " + Trans() + "\n"));
  EXPECT_EQ(r.checks, 1);
  const Bytes file = FileBytes(Trans());
  const uint64_t len = Le(file, 32, 2);
  EXPECT_EQ(Le(file, 8, 8), 34 + len);
  EXPECT_EQ(Le(file, 4, 4), 3u);
  EXPECT_EQ(Records(Bytes(file.begin(), file.begin() + long(36 + len))), (std::vector<std::vector<int64_t>>{{1}}));
}

TEST_F(VersionHistory, AnEndOffsetOutsideTheFileSetsTheHistoryAsideAndANewOneTakesTheRecord) {
  for (const uint64_t end : {uint64_t(1000000), uint64_t(53), uint64_t(5)}) {
    SCOPED_TRACE(end);
    const Bytes f = Forged(end, 52);
    const Flushed r = FlushOneVersionOver(f);
    EXPECT_EQ(r.checks, 1);
    const std::vector<std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(FileBytes(aside[0]), f);
    EXPECT_TRUE(r.logged(0, "The damaged version history is kept as " + aside[0] + "\n"));
    const Bytes file = FileBytes(Trans());
    EXPECT_LT(file.size(), 1000u);
    EXPECT_EQ(Records(file), (std::vector<std::vector<int64_t>>{{1}}));
    // The filename ids handed out before stay handed out.
    EXPECT_EQ(Le(file, 4, 4), 3u);
    std::filesystem::remove(aside[0]);
  }
}

// A history whose terminator lost one or both bytes: the next record goes where the terminator was, and every
// record reads back.
TEST_F(VersionHistory, ACutTerminatorIsWrittenOverAndEveryRecordReadsBack) {
  {
    CXPointer<CXShareNodeVersions> v = History();
    v->AddVersionInfo(nullptr, Version(1));
    ASSERT_TRUE(v->Flush());
  }
  const Bytes whole = FileBytes(Trans());
  ASSERT_EQ(Records(whole), (std::vector<std::vector<int64_t>>{{1}}));
  const uint64_t end = Le(whole, 8, 8);
  for (const size_t cut : {size_t(1), size_t(2)}) {
    SCOPED_TRACE(cut);
    const Bytes damaged(whole.begin(), whole.end() - long(cut));
    const Flushed r = FlushOneVersionOver(damaged, 2);
    EXPECT_EQ(r.checks, 1);
    EXPECT_TRUE(r.logged(0, "Bad Filesize  l1=" + std::to_string(end) + ", size=" + std::to_string(damaged.size()) +
                                "  - " + Trans() + "\n"));
    const Bytes file = FileBytes(Trans());
    EXPECT_EQ(Bytes(file.begin() + 32, file.begin() + long(end)), Bytes(whole.begin() + 32, whole.begin() + long(end)));
    EXPECT_EQ(Records(file), (std::vector<std::vector<int64_t>>{{1}, {2}}));
    EXPECT_EQ(SetAside(), std::vector<std::string>{});
  }
}

// A history cut at the end of its first record while its header still gives the end of the second. Written at
// that end offset, the next record would stand behind a gap of zeros, which a reader takes for the terminator
// right after the first record: it would never be read. The history is set aside whole and a new one, with the
// filename ids handed out so far, takes the record.
TEST_F(VersionHistory, AHistoryCutShortOfItsEndOffsetIsSetAsideAndANewOneTakesTheRecord) {
  {
    CXPointer<CXShareNodeVersions> v = History();
    for (int id = 1; id <= 2; ++id) {
      v->AddVersionInfo(nullptr, Version(id));
      ASSERT_TRUE(v->Flush());
    }
  }
  Bytes full = FileBytes(Trans());
  ASSERT_EQ(Records(full), (std::vector<std::vector<int64_t>>{{1}, {2}}));
  full[4] = 9;  // last filename id 9
  const size_t first = 34 + size_t(Le(full, 32, 2));
  const Bytes cut(full.begin(), full.begin() + long(first));
  const uint64_t end = Le(cut, 8, 8);
  ASSERT_GT(end, cut.size());
  const Flushed r = FlushOneVersionOver(cut, 3);
  EXPECT_EQ(r.checks, 1);
  const std::vector<std::string> aside = SetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(FileBytes(aside[0]), cut);
  const Bytes file = FileBytes(Trans());
  EXPECT_EQ(Records(file), (std::vector<std::vector<int64_t>>{{3}}));
  EXPECT_EQ(Le(file, 4, 4), 9u);
  EXPECT_EQ(History()->GetNextAvailableFileNumber(1), 10);

  // The same record appended at the damaged file's end offset: the walk from the header stops after the first
  // record.
  Bytes atEnd = cut;
  atEnd.resize(size_t(end), 0);
  atEnd.insert(atEnd.end(), file.begin() + 32, file.end());
  EXPECT_EQ(Le(atEnd, first, 2), 0u);
}

TEST_F(VersionHistory, ManyEntriesAreSplitIntoRecordsThatFitTheirLengthField) {
  CXPointer<CXShareNodeVersions> v = History();
  const int count = 1500;
  for (int i = 1; i <= count; ++i) v->AddVersionInfo(nullptr, Version(i));
  EXPECT_TRUE(v->Flush());
  const std::vector<std::vector<int64_t>> records = Records(FileBytes(Trans()));
  EXPECT_GE(records.size(), 2u);
  std::vector<int64_t> all;
  for (const auto &r : records) all.insert(all.end(), r.begin(), r.end());
  ASSERT_EQ(all.size(), size_t(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(all[size_t(i)], i + 1);
}

TEST_F(VersionHistory, EntriesThatCannotBeWrittenWaitForTheNextFlush) {
  CXPointer<CXShareNodeVersions> v = History("later/X.BIN");
  v->AddVersionInfo(nullptr, Version(4));
  {
    CAssertProbe probe;
    CLogSink sink;
    EXPECT_TRUE(v->Flush());
    ASSERT_EQ(sink.LogLines().size(), 1u);
    EXPECT_EQ(sink.LogLines()[0].first, 0);
  }
  v->AddVersionInfo(nullptr, Version(5));
  ASSERT_EQ(mkdir(m_xDir.File("later").c_str(), 0700), 0);
  EXPECT_TRUE(v->Flush());
  EXPECT_EQ(Records(FileBytes(m_xDir.File("later/X_trans.BIN"))), (std::vector<std::vector<int64_t>>{{4}, {5}}));
}

// The writes ('w') and syncs ('s') of one file, in their order; every call is passed on.
class CHistoryCalls : public CISFileSystem {
 public:
  explicit CHistoryCalls(const std::string &path) : m_sPath(path), m_pPrevious(CISFileSystem::Replace(this)) {}
  ~CHistoryCalls() override { CISFileSystem::Replace(m_pPrevious); }
  ssize_t Write(int fd, const void *data, size_t length) override {
    if (Ours(fd)) m_sCalls += 'w';
    return m_pPrevious->Write(fd, data, length);
  }
  int Sync(int fd) override {
    if (Ours(fd)) m_sCalls += 's';
    return m_pPrevious->Sync(fd);
  }
  std::string m_sCalls;

 private:
  bool Ours(int fd) const {
    char link[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    return n > 0 && std::string(link, size_t(n)) == m_sPath;
  }
  std::string m_sPath;
  CISFileSystem *m_pPrevious;
};

// Filename ids handed out for one change are in the header as each is handed out, so that another history of
// the same file continues after them, and the header reaches the disk once, with the change's flush, after
// its last write.
TEST_F(VersionHistory, AChangeIsSyncedAtItsFlushRecordsBeforeTheirHeaderAfterEveryIdItHandedOut) {
  Bytes f = Header(4, 32);
  f.insert(f.end(), {0, 0});
  WriteFile(Trans(), f);
  CXPointer<CXShareNodeVersions> v = History();
  CXPointer<CXShareNodeVersions> other = History();
  CHistoryCalls calls(std::filesystem::canonical(Trans()).string());
  EXPECT_EQ(v->GetNextAvailableFileNumber(1), 5);
  EXPECT_EQ(v->GetNextAvailableFileNumber(1), 6);
  EXPECT_EQ(Le(FileBytes(Trans()), 4, 4), 6u);
  EXPECT_EQ(other->GetNextAvailableFileNumber(1), 7);
  EXPECT_EQ(calls.m_sCalls.find('s'), std::string::npos) << calls.m_sCalls;
  calls.m_sCalls.clear();
  v->AddVersionInfo(nullptr, Version(1));
  EXPECT_TRUE(v->Flush());
  // The record's length, the record and the terminator, synced before the header that points past them.
  EXPECT_EQ(calls.m_sCalls, "wwwsws");
  calls.m_sCalls.clear();
  // A change that only handed out an id syncs the header it wrote.
  EXPECT_TRUE(other->Flush());
  EXPECT_EQ(calls.m_sCalls, "s");
  const Bytes file = FileBytes(Trans());
  EXPECT_EQ(Le(file, 4, 4), 7u);
  EXPECT_EQ(Records(file), (std::vector<std::vector<int64_t>>{{1}}));
  // Nothing changed since: a flush writes and syncs nothing.
  calls.m_sCalls.clear();
  EXPECT_TRUE(v->Flush());
  EXPECT_EQ(calls.m_sCalls, "");
}

TEST_F(VersionHistory, TwoProcessesAppendingAtOnceKeepTheFileWhole) {
  const int perProcess = 60;
  peer::Peer other = peer::Start({"versions", m_xDir.File("X.BIN"), std::to_string(perProcess), "1000"});
  CXPointer<CXShareNodeVersions> v = History();
  for (int i = 1; i <= perProcess; ++i) {
    v->AddVersionInfo(nullptr, Version(i));
    v->Flush();
  }
  int status = -1;
  peer::Finish(other, &status);
  EXPECT_EQ(status, 0);
  const std::vector<std::vector<int64_t>> records = Records(FileBytes(Trans()));
  ASSERT_EQ(records.size(), size_t(2 * perProcess));
  int mine = 0, theirs = 0;
  for (const auto &r : records) {
    ASSERT_EQ(r.size(), 1u);
    if (r[0] >= 1000) {
      EXPECT_EQ(r[0], 1000 + theirs++);
    } else {
      EXPECT_EQ(r[0], 1 + mine++);
    }
  }
  EXPECT_EQ(mine, perProcess);
  EXPECT_EQ(theirs, perProcess);
}

}  // namespace
