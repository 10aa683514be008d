// The receiving computer of a shared folder as a user meets it, through the programs a user runs (the server and
// two example computers, each in a process of its own): folders that cannot be written, a file system that holds
// a file only once, a name reused while a computer is off, restarts; every program's log free of assertions.
// The fixture of programrun.h starts TRV_SERVER_PROGRAM and TRV_EXAMPLE_PROGRAM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

// A small tmpfs at a folder for the object's life, its subfolders bound over folders elsewhere and a filler file
// beside them that leaves only a given number of bytes free, where mounting is permitted.
class CFullDisk {
 public:
  CFullDisk(const std::string& at, const std::string& size) : m_xFs(at, size), m_sAt(at) {}
  ~CFullDisk() {
    for (auto it = m_vBound.rbegin(); it != m_vBound.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_xFs.Mounted(); }
  // The folder is on this file system from now on (empty, as a subfolder of it).
  bool Bind(const std::string& name, const std::string& over) {
    const std::string from = m_sAt + "/" + name;
    if (mkdir(from.c_str(), 0700) != 0 || mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    m_vBound.push_back(over);
    return true;
  }
  void Fill(size_t left) {
    const size_t free = size_t(std::filesystem::space(m_sAt).available);
    WriteFile(m_sAt + "/filler", std::string(free > left ? free - left : 0, 'f'));
  }
  void Free() { std::filesystem::remove(m_sAt + "/filler"); }

 private:
  CSmallFileSystem m_xFs;
  std::string m_sAt;
  std::vector<std::string> m_vBound;
};

// A folder of the same file system bound over another for the object's life, where mounting is permitted: a
// rename between the two mounts is refused (EXDEV) although both report one device.
class CBoundFolder {
 public:
  CBoundFolder(const std::string& from, const std::string& over) : m_sOver(over) {
    m_bMounted = mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~CBoundFolder() {
    if (m_bMounted) umount2(m_sOver.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_bMounted; }

 private:
  std::string m_sOver;
  bool m_bMounted = false;
};

// A port scan of the server: a connection closed at once, one that sends garbage, one that sends an HTTP request
// line, and a TLS client that trusts another anchor; each ends when the server closes it.
void ScanPort(int port, const std::string& otherAnchor) {
  for (const std::string& send :
       {std::string(), std::string("\x01\x02garbage\xff\r\n", 12), std::string("GET / HTTP/1.0\r\n\r\n")}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    if (!send.empty()) {
      EXPECT_EQ(write(fd, send.data(), send.size()), ssize_t(send.size()));
      char buf[256];
      pollfd p = {fd, POLLIN, 0};
      for (int i = 0; i < 100 && poll(&p, 1, 100) >= 0; ++i)
        if ((p.revents & POLLIN) != 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    close(fd);
  }
  const std::string client = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                             otherAnchor + "' -verify_return_error </dev/null >/dev/null 2>&1";
  EXPECT_NE(std::system(client.c_str()), 0);
}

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
  // The store folder of the computer's state where staged files of the kind lie ("DOWNLOAD", "UPLOAD").
  std::string Staging(const std::string& who, const std::string& kind) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Place(who + ".state") + "/store"))
      if (entry.path().filename() == kind) return entry.path().string();
    return std::string();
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
// system's reason, and the file arrives once the folder is writable), a port scan of the server, a name deleted and
// then reused while the second computer is off, restarts, and full disks under the second computer's staged files
// and a receiving folder (told once with the system's reason; the files arrive once there is space). Both folders
// end equal to the model and no program logs an assertion.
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
    SCOPED_TRACE("a port scan of the server while the computers run");
    MakeKey(m_xDir, "other");
    ScanPort(m_nPort, m_xDir.file("other.crt"));
    Put("a", "after-the-scan.txt", folderlisting::Content("after the scan", 1800));
    Converged("after the scan");
  }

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
    const std::string staging = Staging("b", "DOWNLOAD");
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

  // Mounted until every program has stopped: the receiving folder on one (an empty one of the road) holds files. The
  // staged files and the folder lie on file systems of their own, so that a file is placed by a copy.
  CFullDisk stagingDisk(m_xDir.file("full-staging"), "1m"), folderDisk(m_xDir.file("full-folder"), "1m");
  {
    SCOPED_TRACE("full disks under the second computer's staged files and a receiving folder, then space freed");
    if (!stagingDisk.Mounted() || !folderDisk.Mounted()) {
      std::cout << "skipped the full disk: no tmpfs can be mounted here\n";
    } else {
      ASSERT_TRUE(stagingDisk.Bind("download", Staging("b", "DOWNLOAD")));
      ASSERT_TRUE(folderDisk.Bind("docs2", Place("b") + "/docs2"));
      stagingDisk.Fill(300 << 10);
      folderDisk.Fill(64 << 10);
      // Staged whole, it does not fit in the folder.
      const std::string placed = "share: TVS_FILE_SYNC_ERROR docs2/placed.txt: No space left on device";
      Put("a", "docs2/placed.txt", folderlisting::Content("staged, not placed", 180 << 10));
      EXPECT_TRUE(Printed("b", placed, 0)) << Out("b");
      // Staged in part.
      const std::string staged = "share: TVS_FILE_SYNC_ERROR staged-in-part.txt: No space left on device";
      Put("a", "staged-in-part.txt", folderlisting::Content("staged in part", 400 << 10));
      EXPECT_TRUE(Printed("b", staged, 0)) << Out("b");
      stagingDisk.Free();
      folderDisk.Free();
      Converged("space freed");
      EXPECT_EQ(Count("b", placed), 1u) << Out("b");
      EXPECT_EQ(Count("b", staged), 1u) << Out("b");
    }
  }
  StopAllAndCheckLogs("users-road");
  const std::string serverLog = ReadFile(m_xDir.file("store/ISTrc00.txt"));
  // The port scan: one plain line for each of its connections.
  EXPECT_EQ(Occurrences(serverLog, "SSL error in the TLS handshake with 127.0.0.1:"), 4u);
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

// A receiving folder bound from elsewhere on the file system of the store: the staged copy cannot be renamed into
// it, and the file arrives all the same.
TEST_F(ReceivingSide, AFolderBoundFromElsewhereOnItsFileSystemTakesItsFile) {
  StartAll();
  MakeFolder("a", "bound");
  Converged("the folder");
  const std::string elsewhere = m_xDir.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  CBoundFolder bound(elsewhere, Place("b") + "/bound");
  if (!bound.Mounted()) GTEST_SKIP() << "no folder can be bound here (mounting is not permitted)";
  Put("a", "bound/arrives.txt", folderlisting::Content("bound", 300000));
  Converged("the file in the bound folder");
  StopAllAndCheckLogs("bound");
}
