// Sweeps over the library's file writes: with the k-th write, sync, rename,
// open or close failing (alone, or with every later one), each write either completes or leaves the earlier version,
// reports the failure and leaves no temporary file behind, for every k.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "crypto_test_util.h"
#include "fakeclock.h"
#include "faultyfilesystem.h"
#include "iscryptoconfig.h"
#include "isfastfile.h"
#include "programpath.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "xaccounthint.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xenums.h"
#include "xrandomfile.h"
#include "xsettings.h"
#include "xx.h"

namespace fs = std::filesystem;

namespace {

CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

LARGE_INTEGER Off(__int64 v) {
  LARGE_INTEGER o;
  o.QuadPart = v;
  return o;
}

// One kind of write: it sets up the earlier version in a folder, writes the
// new one (true when it reports success) and tells which version is there.
struct Subject {
  const char* name;
  std::function<void(const CTempDir&, CXX&)> prepare;
  std::function<bool(const CTempDir&, CXX&)> write;
  std::function<std::string(const CTempDir&, CXX&)> version;  // "old", "new" or what else is found
  // Every write and sync belongs to the new version, so that any failed one
  // fails the write (else some keep other data, such as a count of openers).
  bool everyWriteCounts = true;
  // The write ends with its close, so a failed close fails it (else the file stays open across writes, each
  // one synced, and is closed after the write has reported).
  bool closeCounts = true;
};

// ---- the subjects -------------------------------------------------------------------

std::string RecordPath(const CTempDir& d) { return d.File("Table__XAC_.BIN"); }

std::string Record(const char* text) {
  std::string p(1016, '\0');
  std::memcpy(&p[0], text, std::strlen(text));
  return p;
}

bool WriteRecord(CXRandomFile& f, int n, const std::string& payload) {
  if (!f.__RawLock_(f.__RawOffset(n))) return false;
  std::string old(1016, '\0');
  int counter = 0;
  f.Read_(n, &old[0], 1016, counter, false, n == f.Size());
  const bool written = f.Write_(n, payload.data(), 1016);
  const bool unlocked = f.__RawUnlock_(f.__RawOffset(n));
  return written && unlocked;
}

Subject RecordFileWrite() {
  return {"record-file write",
          [](const CTempDir& d, CXX& root) {
            CXRandomFile f(&root, true);
            f.SetName(Text(RecordPath(d)), 1024, 0xA8A6AA);
            ASSERT_TRUE(f.Open());
            f.__RawLock_(Off(0));
            const int n = f.GetNextAvailRecNo();
            f.__RawUnlock_(Off(0));
            ASSERT_EQ(n, 0);
            ASSERT_TRUE(WriteRecord(f, 0, Record("old")));
            f.Close();
          },
          [](const CTempDir& d, CXX& root) {
            CXRandomFile f(&root, true);
            f.SetName(Text(RecordPath(d)), 1024, 0xA8A6AA);
            if (!f.Open()) return false;
            const bool ok = WriteRecord(f, 0, Record("new"));
            f.Close();
            return ok;
          },
          [](const CTempDir& d, CXX& root) -> std::string {
            CXRandomFile f(&root, false);
            f.SetName(Text(RecordPath(d)), 1024, 0xA8A6AA);
            if (!f.Open()) return "unreadable";
            std::string p(1016, '\0');
            int counter = 0;
            f.__RawLock_(f.__RawOffset(0));
            const bool read = f.Read_(0, &p[0], 1016, counter, true, false);
            f.__RawUnlock_(f.__RawOffset(0));
            f.Close();
            if (!read) return "unreadable";
            if (p == Record("old")) return "old";
            if (p == Record("new")) return "new";
            return "torn";
          },
          false,
          false};
}

std::string HintPath(const CTempDir& d) { return d.File("Table__XACH.BIN"); }

Subject HintFileAppend() {
  return {"hint-file append",
          [](const CTempDir& d, CXX& root) {
            CXAccountHint h(&root, true);
            h.SetName(Text(HintPath(d)), CXAccountHint::mc_nId);
            ASSERT_TRUE(h.Open());
            const CXAccountHintItem item{1, 0, 0x41};
            ASSERT_TRUE(h.CXHintFileBase::Update(0, &item));
          },
          [](const CTempDir& d, CXX& root) {
            CXAccountHint h(&root, true);
            h.SetName(Text(HintPath(d)), CXAccountHint::mc_nId);
            if (!h.Open()) return false;
            const CXAccountHintItem item{2, 1, 0x42};
            return h.CXHintFileBase::Update(1, &item);
          },
          [](const CTempDir& d, CXX& root) -> std::string {
            CXAccountHint h(&root, false);
            h.SetName(Text(HintPath(d)), CXAccountHint::mc_nId);
            if (!h.Open()) return "unreadable";
            CXAccountHintItem first{}, second{};
            if (!h.Read(0, &first, sizeof first) || first.m_dwAccount != 1) return "first item lost";
            if (h.Size() == 1) return "old";
            if (h.Size() == 2 && h.Read(1, &second, sizeof second) && second.m_dwAccount == 2) return "new";
            return "torn";
          },
          true,
          false};
}

std::string EncPath(const CTempDir& d) { return d.File("enc"); }

// The key of every encrypted file of the sweep.
CXPointer<CXAESKeyStoreItem> FileKey() {
  const cryptotest::Bytes raw = cryptotest::Pseudo(32, 11);
  CXAESKey key;
  key.SetKey_RawDirect(raw.data(), 32);
  return CXPointer<CXAESKeyStoreItem>(new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid));
}

bool Encrypt(const CTempDir& d, const std::string& plain) {
  CTempDir::Write(d.File("plain"), plain);
  CXPointer<CXAESKeyStoreItem> item = FileKey();
  CXEncFile f;
  f.SetKey_(item.get());
  const bool ok = f.EncryptFile(Text(EncPath(d)), Text(d.File("plain")));
  f.ClearKey_();
  return ok;
}

// What the next reader of path finds: opening it first finishes a placing
// that only a rename could have finished.
void OpenToRead(const std::string& path) {
  CISFastFile f;
  if (f->Open(Text(path), "rb", false)) f->Close(false);
}

std::string Decrypted(const CTempDir& d) {
  OpenToRead(EncPath(d));
  CXPointer<CXAESKeyStoreItem> item = FileKey();
  CXEncFile f;
  f.SetKey_(item.get());
  fs::remove(d.File("check"));
  const bool ok = f.DecryptFile(Text(d.File("check")), Text(EncPath(d)));
  f.ClearKey_();
  const std::string text = ok ? CTempDir::Read(d.File("check")) : "unreadable";
  fs::remove(d.File("check"));
  return text;
}

// Long enough to take several chunks.
const std::string kOldPlain = std::string(70000, 'o');
const std::string kNewPlain = std::string(150000, 'n');

Subject EncryptedFileWrite() {
  return {"encrypted-file write", [](const CTempDir& d, CXX&) { ASSERT_TRUE(Encrypt(d, kOldPlain)); },
          [](const CTempDir& d, CXX&) { return Encrypt(d, kNewPlain); },
          [](const CTempDir& d, CXX&) -> std::string {
            const std::string text = Decrypted(d);
            if (text == kOldPlain) return "old";
            if (text == kNewPlain) return "new";
            return text == "unreadable" ? text : "torn";
          }};
}

Subject SettingsSave() {
  return {"settings save", [](const CTempDir& d, CXX&) { CTempDir::Write(d.File("cur.txt"), "old"); },
          [](const CTempDir&, CXX& root) {
            CXPointer<CXSettings> s = CXSettings::NewObject(false);
            s->SetType(&root, 1);
            return s->SetParameterValue(Text("LISTCURRENTSETTINGS=cur.txt"), true);
          },
          [](const CTempDir& d, CXX&) -> std::string {
            OpenToRead(d.File("cur.txt"));
            if (!fs::exists(d.File("cur.txt"))) return "missing";
            const std::string text = CTempDir::Read(d.File("cur.txt"));
            if (text == "old") return "old";
            if (text.compare(0, 2, "# ") == 0 && text.find("# HOSTPORT ") != std::string::npos) return "new";
            return "torn";
          }};
}

// The file is made once and never replaced: its earlier version is none.
Subject PassphraseFileWrite() {
  static const std::string kPhrase = std::string(IS_STORE_PASSPHRASE_LENGTH, 'p');
  return {"passphrase file write", [](const CTempDir&, CXX&) {},
          [](const CTempDir& d, CXX&) { return IS_CreateSecretFile(d.File(IS_STORE_PASSPHRASE_FILE), kPhrase); },
          [](const CTempDir& d, CXX&) -> std::string {
            const std::string path = d.File(IS_STORE_PASSPHRASE_FILE);
            if (!fs::exists(path)) return "old";
            return CTempDir::Read(path) == kPhrase ? "new" : "torn";
          }};
}

// Names in the folder the library uses only while it writes.
std::string TemporaryFiles(const CTempDir& d) {
  std::string found;
  for (const auto& e : fs::directory_iterator(d.Path())) {
    const std::string n = e.path().filename().string();
    if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".$$$") == 0 || n.compare(n.size() - 4, 4, ".$_$") == 0 ||
                         n.compare(n.size() - 4, 4, ".tmp") == 0))
      found += n + " ";
  }
  return found;
}

// What one run of a write left behind.
struct Outcome {
  bool ok = false;
  bool failed = false;
  int calls = 0;
  std::string version;
  std::string temporary;
};

// Prepares the earlier version, then writes with the k-th call of op failing
// (k = 0: none), and with lasting set every later one too. The library's
// reports stay off the test's output; its retries do not wait.
Outcome WriteWithFault(const Subject& s, CFaultyFileSystem::EOp op, int k, int error, bool lasting) {
  CQuietTracer quiet;
  CFakeClock clock;
  CTempDir dir;
  CProgramPath program(dir.File("program"));
  CXX root;
  s.prepare(dir, root);
  Outcome o;
  {
    CFaultyFileSystem faulty(dir.Path());
    faulty.FailNth(op, k, error, lasting);
    o.ok = s.write(dir, root);
    o.failed = faulty.Failed();
    o.calls = faulty.Calls(op);
  }
  o.version = s.version(dir, root);
  o.temporary = TemporaryFiles(dir);
  return o;
}

void PrintTo(const Subject& s, std::ostream* os) { *os << s.name; }

class FileFaultSweep : public ::testing::TestWithParam<Subject> {};

TEST_P(FileFaultSweep, EveryFailedCallLeavesOneWholeVersionAndIsReported) {
  const Subject& s = GetParam();
  const CFaultyFileSystem::EOp ops[] = {CFaultyFileSystem::eWrite, CFaultyFileSystem::eSync, CFaultyFileSystem::eRename,
                                        CFaultyFileSystem::eOpen, CFaultyFileSystem::eClose};
  const int errors[] = {ENOSPC, EIO, EACCES};
  for (const CFaultyFileSystem::EOp op : ops) {
    // How many calls of op the write makes when nothing fails.
    const Outcome clean = WriteWithFault(s, op, 0, 0, false);
    ASSERT_TRUE(clean.ok) << s.name;
    EXPECT_EQ(clean.version, "new") << s.name;
    if (op != CFaultyFileSystem::eRename) {
      EXPECT_GT(clean.calls, 0) << s.name << " " << CFaultyFileSystem::Name(op);
    }
    for (int run = 0; run < 2 * clean.calls; ++run) {
      const int k = 1 + run / 2;
      const bool lasting = run % 2 == 1;
      const int error = errors[k % 3];
      SCOPED_TRACE(std::string(s.name) + ": " + CFaultyFileSystem::Name(op) + " " + std::to_string(k) + " of " +
                   std::to_string(clean.calls) + (lasting ? " and every later one" : "") + " fails with " +
                   std::strerror(error));
      const Outcome o = WriteWithFault(s, op, k, error, lasting);
      EXPECT_TRUE(o.failed);
      if (o.ok) {
        EXPECT_EQ(o.version, "new");
      } else {
        EXPECT_TRUE(o.version == "old" || o.version == "new") << o.version;
      }
      // A failed write, sync or close of the new version never counts as success;
      // a failed open or rename may be one the write does without.
      if ((s.everyWriteCounts && (op == CFaultyFileSystem::eWrite || op == CFaultyFileSystem::eSync)) ||
          (s.closeCounts && op == CFaultyFileSystem::eClose)) {
        EXPECT_FALSE(o.ok);
      }
      // What a failed close may have lost never takes the earlier version's place.
      if (s.closeCounts && op == CFaultyFileSystem::eClose) {
        EXPECT_EQ(o.version, "old");
      }
      EXPECT_EQ(o.temporary, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, FileFaultSweep,
                         ::testing::Values(RecordFileWrite(), HintFileAppend(), EncryptedFileWrite(), SettingsSave(),
                                           PassphraseFileWrite()),
                         [](const ::testing::TestParamInfo<Subject>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

}  // namespace
