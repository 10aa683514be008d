// The receiving computer of a shared folder as a user meets it, through the programs a user runs (the server and
// two example computers, each in a process of its own): folders that cannot be written, a file system that holds
// a file only once, a name reused while a computer is off, restarts; every program's log free of assertions.
// The fixture of programrun.h starts TRV_SERVER_PROGRAM and TRV_EXAMPLE_PROGRAM.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "folderlisting.h"
#include "programrun.h"
#include "treedigest.h"

using namespace programrun;

namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A folder mounted over itself read-only for the object's life, where mounting is permitted.
class CReadOnlyFolder {
 public:
  explicit CReadOnlyFolder(const std::string& folder) : m_sFolder(folder) {
    m_bMounted = mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (m_bMounted && mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) End();
  }
  ~CReadOnlyFolder() { End(); }
  bool Mounted() const { return m_bMounted; }
  // Writable again.
  void End() {
    if (m_bMounted) umount2(m_sFolder.c_str(), MNT_DETACH);
    m_bMounted = false;
  }

 private:
  std::string m_sFolder;
  bool m_bMounted = false;
};

// A tmpfs of the given size at a folder for the object's life, where mounting is permitted.
class CSmallFileSystem {
 public:
  CSmallFileSystem(const std::string& folder, const std::string& size) : m_sFolder(folder) {
    mkdir(folder.c_str(), 0700);
    m_bMounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~CSmallFileSystem() {
    if (m_bMounted) umount2(m_sFolder.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_bMounted; }

 private:
  std::string m_sFolder;
  bool m_bMounted = false;
};

// The server and two computers ("a" makes the share, "b" joins it), with every log of every run collected: a
// program started again keeps its earlier run's log beside the new one. The model holds what both folders are
// to hold.
class ReceivingSide : public Programs {
 protected:
  void StartAll() {
    m_pServer = Server();
    m_pA = Computer("a", "create");
    m_pB = Computer("b", "join", "server.crt", m_vEnvB);
  }
  std::unique_ptr<CProgram>& Of(const std::string& who) { return who == "a" ? m_pA : m_pB; }
  // Stops a computer by the end of its input; its log is kept beside the next run's.
  void Stop(const std::string& who) {
    std::unique_ptr<CProgram>& p = Of(who);
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
    m_mOut[who] += p->Out();
    p.reset();
    const std::string log = Place(who + ".state") + "/ISTrc00.txt";
    std::rename(log.c_str(), (log + "." + std::to_string(++m_nRuns)).c_str());
  }
  void Start(const std::string& who) {
    Of(who) = Computer(who, "start", "server.crt", who == "b" ? m_vEnvB : std::vector<std::string>{});
  }
  // What the computer printed, in this run and the earlier ones.
  std::string Out(const std::string& who) {
    std::unique_ptr<CProgram>& p = Of(who);
    return m_mOut[who] + (p ? p->Out() : std::string());
  }
  void Put(const std::string& who, const std::string& name, const std::string& bytes) {
    WriteFile(Place(who) + "/" + name, bytes);
    m_xModel[name] = bytes;
  }
  void MakeFolder(const std::string& who, const std::string& name) {
    EXPECT_EQ(mkdir((Place(who) + "/" + name).c_str(), 0755), 0) << name;
    m_xModel[name + "/"] = "";
  }
  void Remove(const std::string& who, const std::string& name) {
    std::filesystem::remove_all(Place(who) + "/" + name);
    for (auto it = m_xModel.begin(); it != m_xModel.end();)
      it = it->first == name || it->first.rfind(name + "/", 0) == 0 ? m_xModel.erase(it) : ++it;
  }
  void Move(const std::string& who, const std::string& from, const std::string& to) {
    EXPECT_EQ(rename((Place(who) + "/" + from).c_str(), (Place(who) + "/" + to).c_str()), 0) << from;
    MoveInModel(m_xModel, from, to);
  }
  // Both folders come to hold the model.
  void Converged(const std::string& when) {
    const std::string want = treedigest::BySha256(m_xModel);
    EXPECT_TRUE(Eventually([&] {
      return treedigest::TreeBySha256(Place("a")) == want && treedigest::TreeBySha256(Place("b")) == want;
    })) << when
        << "\nmodel:\n"
        << want << "a:\n"
        << treedigest::TreeBySha256(Place("a")) << "b:\n"
        << treedigest::TreeBySha256(Place("b"));
  }
  // Waits until the computer has printed the line once more than it had when `before` was taken.
  bool Printed(const std::string& who, const std::string& line, size_t before) {
    return Eventually([&] {
      Of(who)->WaitForLine(std::regex("^$"), nullptr, 50);
      return Occurrences(Out(who), "\n" + line + "\n") + (Out(who).rfind(line + "\n", 0) == 0) > before;
    });
  }
  size_t Count(const std::string& who, const std::string& line) {
    return Occurrences(Out(who), "\n" + line + "\n") + (Out(who).rfind(line + "\n", 0) == 0);
  }
  // The logs of every run of the three programs and their standard error.
  std::vector<std::filesystem::path> Logs() {
    std::vector<std::filesystem::path> all;
    for (const std::string& log : std::vector<std::string>{
             Place("a.state") + "/ISTrc00.txt", Place("b.state") + "/ISTrc00.txt", m_xDir.file("store/ISTrc00.txt"),
             m_xDir.file("a.err"), m_xDir.file("b.err"), m_xDir.file("server.err")}) {
      std::error_code missing;
      const std::filesystem::path from(log);
      for (const auto& entry : std::filesystem::directory_iterator(from.parent_path(), missing))
        if (entry.path().filename().string().rfind(from.filename().string(), 0) == 0) all.push_back(entry.path());
    }
    return all;
  }
  // Stops everything; every log of every run holds no assertion (those found are printed).
  void StopAllAndCheckLogs(const std::string& name) {
    for (const char* who : {"a", "b"})
      if (Of(who)) Stop(who);
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->Wait(), 0) << m_pServer->Err();
    for (const std::filesystem::path& log : Logs()) {
      const std::string text = ReadFile(log.string());
      EXPECT_EQ(Occurrences(text, "Assertion failure"), 0u) << log;
      for (size_t at = text.find("Assertion failure"); at != std::string::npos;
           at = text.find("Assertion failure", at + 1))
        std::cout << log.string() << ": " << text.substr(at, text.find('\n', at) - at) << "\n";
    }
    if (!HasFailure()) return;
    const std::string kept =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name + "-logs-" + std::to_string(getpid());
    std::filesystem::create_directories(kept);
    std::error_code failed;
    int n = 0;
    for (const std::filesystem::path& log : Logs())
      std::filesystem::copy_file(log, kept + "/" + std::to_string(n++) + "-" + log.filename().string(),
                                 std::filesystem::copy_options::overwrite_existing, failed);
    std::cout << "the computers' and the server's logs are in " << kept << "\n";
  }

  std::unique_ptr<CProgram> m_pServer, m_pA, m_pB;
  std::vector<std::string> m_vEnvB;
  std::map<std::string, std::string> m_mOut;
  int m_nRuns = 0;
  Model m_xModel;
};

}  // namespace

// A user's road: adds, edits, renames and deletions on both computers, a receiving folder and then the store's
// folder for arriving files read-only for a while (one error notification for each file, naming it and the
// system's reason, and the file arrives once the folder is writable), a name deleted and then reused while the
// second computer is off, and restarts. Both folders end equal
// to the model and no program logs an assertion.
TEST_F(ReceivingSide, AUsersRoadEndsWithEqualFoldersAndNoAssertionInAnyLog) {
  StartAll();
  MakeFolder("a", "docs");
  Put("a", "docs/one.txt", folderlisting::Content("one", 3000));
  Put("a", "top.txt", folderlisting::Content("top", 2000));
  Put("a", "reuse.txt", folderlisting::Content("reuse", 1500));
  MakeFolder("a", "locked");
  Converged("added");
  Put("b", "top.txt", folderlisting::Content("top edited in b", 2600));
  Move("a", "docs", "docs2");
  Converged("edited and renamed");
  Remove("b", "docs2/one.txt");
  Converged("deleted");

  {
    SCOPED_TRACE("a read-only receiving folder, then writable");
    CReadOnlyFolder locked(Place("b") + "/locked");
    if (!locked.Mounted()) {
      std::cout << "skipped the read-only folder: no bind mount can be made here\n";
    } else {
      // A file, one in a folder that cannot be made there, an empty folder and an empty file.
      const std::string error = "share: TVS_FILE_SYNC_ERROR locked/new.txt: Read-only file system",
                        inner = "share: TVS_FILE_SYNC_ERROR locked/inner/deep.txt: Read-only file system",
                        empty = "share: TVS_FILE_SYNC_ERROR locked/empty: Read-only file system",
                        nothing = "share: TVS_FILE_SYNC_ERROR locked/nothing.txt: Read-only file system";
      Put("a", "locked/new.txt", folderlisting::Content("into a read-only folder", 2200));
      MakeFolder("a", "locked/inner");
      Put("a", "locked/inner/deep.txt", folderlisting::Content("into a folder not made yet", 2300));
      MakeFolder("a", "locked/empty");
      Put("a", "locked/nothing.txt", "");
      EXPECT_TRUE(Printed("b", error, 0)) << Out("b");
      EXPECT_TRUE(Printed("b", inner, 0)) << Out("b");
      EXPECT_TRUE(Printed("b", empty, 0)) << Out("b");
      EXPECT_TRUE(Printed("b", nothing, 0)) << Out("b");
      // Tried again meanwhile (every 2 s), and told once.
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
      EXPECT_EQ(Count("b", error), 1u) << Out("b");
      EXPECT_EQ(Count("b", inner), 1u) << Out("b");
      EXPECT_EQ(Count("b", empty), 1u) << Out("b");
      EXPECT_FALSE(std::filesystem::exists(Place("b") + "/locked/new.txt"));
      locked.End();
      Converged("the folder writable again");
      EXPECT_EQ(Count("b", error), 1u) << Out("b");
      EXPECT_EQ(Count("b", inner), 1u) << Out("b");
      EXPECT_EQ(Count("b", empty), 1u) << Out("b");
    }
  }

  {
    SCOPED_TRACE("a read-only folder where the store keeps arriving files, then writable");
    std::string staging;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Place("b.state") + "/store"))
      if (entry.path().filename() == "DOWNLOAD") staging = entry.path().string();
    ASSERT_FALSE(staging.empty());
    CReadOnlyFolder locked(staging);
    if (!locked.Mounted()) {
      std::cout << "skipped the read-only store folder: no bind mount can be made here\n";
    } else {
      const std::string error = "share: TVS_FILE_SYNC_ERROR staged.txt: Read-only file system";
      Put("a", "staged.txt", folderlisting::Content("not stored yet", 2500));
      EXPECT_TRUE(Printed("b", error, 0)) << Out("b");
      // Its download tried again, and told once.
      EXPECT_TRUE(Printed("b", "share: TVS_FILE_SYNC_BEGIN staged.txt", 1)) << Out("b");
      EXPECT_EQ(Count("b", error), 1u) << Out("b");
      locked.End();
      Converged("the store's folder writable again");
      EXPECT_EQ(Count("b", error), 1u) << Out("b");
    }
  }

  {
    SCOPED_TRACE("a name deleted and reused while the second computer is off");
    Stop("b");
    const size_t ends = Count("a", "share: TVS_SYNC_END");
    Remove("a", "reuse.txt");
    ASSERT_TRUE(Printed("a", "share: TVS_SYNC_END", ends)) << Out("a");
    const size_t uploads = Count("a", "share: TVS_FILE_SYNC_END reuse.txt");
    Put("a", "reuse.txt", folderlisting::Content("a new file under the old name", 1900));
    ASSERT_TRUE(Printed("a", "share: TVS_FILE_SYNC_END reuse.txt", uploads)) << Out("a");
    Start("b");
    Converged("the second computer started again");
  }

  {
    SCOPED_TRACE("the first computer restarted");
    Stop("a");
    Put("b", "while-a-was-off.txt", folderlisting::Content("made while a was off", 2100));
    Start("a");
    Put("a", "after-a-started.txt", folderlisting::Content("made after a started", 1700));
    Converged("the first computer started again");
  }
  StopAllAndCheckLogs("users-road");
}
// The second computer's state (with the store where arriving files are staged) and its folder on one small file
// system: a file that fits there once, with a margin, but not twice arrives whole, and nothing of it is left
// staged.
TEST_F(ReceivingSide, AFileThatFitsOnceBesideItsStagedCopyArrives) {
  const std::string small = m_xDir.file("small");
  CSmallFileSystem fs(small, "12m");
  if (!fs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (mounting is not permitted)";
  m_mPlaces["b"] = small;
  ASSERT_EQ(mkdir(Place("b").c_str(), 0700), 0);
  // A temporary folder of the computer's lies there too.
  ASSERT_EQ(mkdir((small + "/tmp").c_str(), 0700), 0);
  m_vEnvB = {"TMPDIR=" + small + "/tmp"};
  StartAll();
  const long long free = std::filesystem::space(small).available;
  const size_t size = size_t(7) << 20;
  ASSERT_LT(size + (size_t(1) << 20), size_t(free));
  ASSERT_GT(2 * size, size_t(free));
  Put("a", "large.bin", folderlisting::Content("large", size));
  Converged("the large file");
  EXPECT_EQ(treedigest::LargestMatch(Place("b.state") + "/store/TrelvoClient/*/*/DOWNLOAD/*/*"), -1);
  StopAllAndCheckLogs("fits-once");
}
