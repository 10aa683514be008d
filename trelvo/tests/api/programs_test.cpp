// The programs a user runs, through their command lines: the sharing server (trelvo_server) with a
// key and certificate made by openssl, and computers of a shared folder (the example program), each
// in a process of its own on 127.0.0.1 over TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "folderlisting.h"
#include "freeport.h"
#include "listenline.h"
#include "treedigest.h"
#include "waitfor.h"

#include "programrun.h"

using namespace programrun;

TEST_F(Programs, TheServerAndTwoComputersShareAFolderAndEachResumesAfterItStopped) {
  std::unique_ptr<CProgram> server = Server();
  std::unique_ptr<CProgram> a = Computer("a", "create");
  std::unique_ptr<CProgram> b = Computer("b", "join");
  Arrives("a", "b", "one.txt", "written on the first computer\n");
  // The server serves the deployment's key from its store folder.
  EXPECT_EQ(ReadFile(m_xDir.file("store/Trelvo_AutoCert.pem")), ReadFile(m_xDir.file("server.pem")));

  // Each stops in its own way and says why.
  a->CloseInput();
  EXPECT_EQ(a->Wait(), 0) << a->Err();
  EXPECT_NE(a->Out().find("\nstopped (end of input)\n"), std::string::npos) << a->Out();
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0) << b->Err();
  EXPECT_NE(b->Out().find("\nstopped (Terminated)\n"), std::string::npos) << b->Out();
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  // Changes made while everything was stopped.
  WriteFile(m_xDir.file("a/offline-a.txt"), "made on the first computer while it was off\n");
  WriteFile(m_xDir.file("b/offline-b.txt"), "made on the second computer while it was off\n");

  server = Server();
  a = Computer("a", "start");
  b = Computer("b", "start");
  Arrives("", "b", "offline-a.txt", "made on the first computer while it was off\n");
  Arrives("", "a", "offline-b.txt", "made on the second computer while it was off\n");
  Arrives("b", "a", "two.txt", "written on the second computer after the restart\n");
  EXPECT_EQ(ReadFile(m_xDir.file("b/one.txt")), "written on the first computer\n");

  for (CProgram* p : {a.get(), b.get()}) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
    EXPECT_TRUE(OnlyNotifications(p->Out())) << p->Out();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  EXPECT_EQ(server->Out(), ListeningLine("localhost", m_nPort) + "\n");
  // Each computer keeps its state in its own folder, the server in its store.
  for (const char* f : {"a.state/config.txt", "a.state/share.txt", "a.state/ISTrc00.txt", "a.state/store/TrelvoClient",
                        "b.state/config.txt", "b.state/share.txt", "b.state/ISTrc00.txt", "b.state/store/TrelvoClient",
                        "store/config.txt", "store/Trelvo_StorePassphrase.txt", "store/ISTrc00.txt", "store/SERV"}) {
    struct stat st;
    EXPECT_EQ(stat(m_xDir.file(f).c_str(), &st), 0) << f;
  }
  KeepLogsOnFailure("share-and-resume", {"a.state/ISTrc00.txt", "b.state/ISTrc00.txt", "store/ISTrc00.txt", "a.err",
                                         "b.err", "server.err"});
}

// A bad input of one of the programs: its arguments and environment, and what it must end with.
struct BadInput {
  const char* what;
  std::vector<std::string> args;  // "@" + name stands for the file of that name in the test's folder
  std::vector<std::string> env;
  int code;
  std::string message;   // on standard error
  std::string why = "";  // also there, from the library's log (the computer's --log-stderr)
};

TEST_F(Programs, BadInputsEndWithTheirMessageAndExitCode) {
  MakeKey(m_xDir, "other");
  WriteFile(m_xDir.file("garbage.pem"), "not a certificate\n");
  WriteFile(m_xDir.file("a-file"), "a file, not a folder\n");
  mkdir(m_xDir.file("made.state").c_str(), 0700);
  WriteFile(m_xDir.file("made.state/share.txt"), "kept by an earlier create\n");
  // A port another socket listens on.
  const CHeldPort taken;
  ASSERT_NE(taken.Port(), 0);
  const std::string takenPort = std::to_string(taken.Port());
  // A port nothing listens on.
  const std::string nobody = "127.0.0.1:" + std::to_string(freeport::FreePort());
  // The cases that reach a server reach this one.
  std::unique_ptr<CProgram> server = Server();

  const std::string S = TRV_SERVER_PROGRAM, E = TRV_EXAMPLE_PROGRAM, port = std::to_string(freeport::FreePort());
  const std::vector<std::string> anchor{"TRELVO_TRUST_ANCHOR=@server.crt"};
  auto example = [&](const std::string& command, const std::string& address, const std::string& folder,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{E,       "--log-stderr", "--state",       "@x.state", command,
                                  address, "computer-x",   "x@example.com", "pw-x",     folder};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // A computer refused before it reaches the server ends with its own code, not that of a server
  // that cannot be reached.
  const std::vector<BadInput> cases = {
      {"server: a port that is not a number", {S, "--key", "@server.pem", "@s1", "notaport"}, {}, 2, "not a port"},
      {"server: a port above 65535", {S, "--key", "@server.pem", "@s2", "70000"}, {}, 2, "not a port"},
      {"server: no key", {S, "@s3", port}, {}, 4, "no key"},
      {"server: a key file that is missing",
       {S, "--key", "@missing.pem", "@s4", port},
       {},
       4,
       "cannot read the key file"},
      {"server: a key file of garbage", {S, "--key", "@garbage.pem", "@s5", port}, {}, 4, "holds no private key"},
      {"server: a certificate without its key",
       {S, "--key", "@server.crt", "@s6", port},
       {},
       4,
       "holds no private key"},
      {"server: a key from the setting, without its certificate",
       {S, "@s7", port},
       {"TRELVO_SERVER_PEM=@server.key"},
       4,
       "holds no private key"},
      {"server: a port in use",
       {S, "--key", "@server.pem", "@s8", takenPort},
       {},
       5,
       "cannot listen on 127.0.0.1:" + takenPort},
      {"server: a store that is a file", {S, "--key", "@server.pem", "@a-file", port}, {}, 3, "not a folder"},
      {"computer: no command", {E, nobody}, {}, 2, "usage"},
      {"computer: a sync folder that is missing", example("create", nobody, "@missing", {"@inv1"}), anchor, 3,
       "not the absolute path of a folder"},
      {"computer: a relative sync folder", example("create", nobody, "relative/folder", {"@inv2"}), anchor, 3,
       "not the absolute path of a folder"},
      {"computer: a sync folder that is a file", example("create", nobody, "@a-file", {"@inv3"}), anchor, 3,
       "not the absolute path of a folder"},
      {"computer: start before create or join", example("start", nobody, "@a"), anchor, 4, "no share in"},
      {"computer: create again",
       {E, "--state", "@made.state", "create", nobody, "computer-m", "m@example.com", "pw-m", "@a", "@inv4"},
       anchor,
       4,
       "already has a share"},
      {"computer: an invitation that cannot be written", example("create", nobody, "@a", {"@missing/inv5"}), anchor, 8,
       "cannot write the invitation file"},
      {"computer: an invitation that cannot be read", example("join", nobody, "@a", {"@missing.txt"}), anchor, 9,
       "cannot read the invitation"},
      {"computer: no server listening", example("create", nobody, "@a", {"@inv6"}), anchor, 6,
       "cannot reach the server at " + nobody, "Connection refused (111)"},
      {"computer: a server whose certificate does not verify",
       example("create", m_sAddress, "@a", {"@inv7"}),
       {"TRELVO_TRUST_ANCHOR=@other.crt"},
       12,
       "server " + m_sAddress + ": the server's certificate did not verify against the trust anchor: ",
       "the server's certificate did not verify against the trust anchor"},
      {"computer: a trust anchor of garbage",
       example("create", m_sAddress, "@a", {"@inv8"}),
       {"TRELVO_TRUST_ANCHOR=@garbage.pem"},
       11,
       "no trust anchor: setting TRELVO_TRUST_ANCHOR holds no certificate",
       "holds no certificate, so no server certificate can verify"},
  };
  const auto resolve = [&](std::string s) {
    for (size_t at; (at = s.find('@')) != std::string::npos && (at == 0 || s[at - 1] == '=');) {
      const size_t end = s.find('/', at);
      s = s.substr(0, at) + m_xDir.file(s.substr(at + 1, end == std::string::npos ? end : end - at - 1)) +
          (end == std::string::npos ? "" : s.substr(end));
    }
    return s;
  };
  // All at once: the cases that wait for a server wait side by side.
  std::vector<std::unique_ptr<CProgram>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args, env;
    for (const std::string& a : cases[i].args) args.push_back(resolve(a));
    for (const std::string& e : cases[i].env) env.push_back(resolve(e));
    // Each case's computer has a state folder of its own.
    for (std::string& a : args)
      if (a == m_xDir.file("x.state")) a = m_xDir.file("x" + std::to_string(i) + ".state");
    runs.push_back(std::make_unique<CProgram>(args, env, m_xDir.file("case" + std::to_string(i) + ".err")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The longest of them, no server listening, gives up about 5 s after its last connect.
    EXPECT_EQ(runs[i]->Wait(300000), cases[i].code) << runs[i]->Err();
    EXPECT_NE(runs[i]->Err().find(cases[i].message), std::string::npos) << runs[i]->Err();
    EXPECT_NE(runs[i]->Err().find(cases[i].why), std::string::npos) << runs[i]->Err();
    EXPECT_EQ(runs[i]->Out(), "");
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
}

TEST_F(Programs, AnAutoCertificateFileThatDiffersFromTheKeyGivenIsServedWithOneWarningNamingIt) {
  MakeKey(m_xDir, "other");
  mkdir(m_xDir.file("store").c_str(), 0700);
  WriteFile(m_xDir.file("store/Trelvo_AutoCert.pem"), ReadFile(m_xDir.file("other.pem")));
  std::unique_ptr<CProgram> server = Server();
  // The file's key is served: a computer that trusts its certificate reaches the server.
  std::unique_ptr<CProgram> a = Computer("a", "create", "other.crt");
  a->CloseInput();
  EXPECT_EQ(a->Wait(), 0) << a->Err();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  const std::string err = server->Err();
  const std::string warning = "warning: " + m_xDir.file("store/Trelvo_AutoCert.pem") + " differs from the key given";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
  EXPECT_EQ(ReadFile(m_xDir.file("store/Trelvo_AutoCert.pem")), ReadFile(m_xDir.file("other.pem")));
}

namespace {

// The changes one computer makes in its own part of the shared folder (names starting with its letter),
// batch after batch, and what they leave in the model of both folders. Batch k makes a folder with files;
// it edits a file of batch k-1's folder and renames that folder; it removes a file of batch k-2's folder
// and moves another out of it; it removes batch k-3's folder with what it holds.
class CChanges {
 public:
  CChanges(std::string root, std::string side, Model& model)
      : m_sRoot(std::move(root)), m_sSide(std::move(side)), m_rModel(model) {}
  // large: the new folder also gets a file large enough to be under way when the batch is followed by a stop;
  // its name.
  std::string Batch(bool large = false) {
    const size_t k = m_vFolders.size();
    const std::string tag = m_sSide + std::to_string(k);
    m_vFolders.push_back(tag);
    Folder(tag);
    Folder(tag + "/deep");
    Put(tag + "/one.txt", folderlisting::Content(tag + " one", 3000 + k * 17));
    Put(tag + "/deep/two.txt", folderlisting::Content(tag + " two", 2000 + k * 29));
    if (large) Put(tag + "/large.bin", folderlisting::Content(tag + " large", size_t(16) << 20));
    if (k >= 1) {
      std::string& before = m_vFolders[k - 1];
      Put(before + "/one.txt", folderlisting::Content(tag + " edit", 4100));
      Move(before, before + "m");
      before += "m";
    }
    if (k >= 2) {
      const std::string& older = m_vFolders[k - 2];
      EXPECT_EQ(unlink(Path(older + "/deep/two.txt").c_str()), 0) << older;
      m_rModel.erase(older + "/deep/two.txt");
      Move(older + "/one.txt", tag + "-top.txt");
    }
    if (k >= 3) {
      const std::string oldest = m_vFolders[k - 3];
      std::filesystem::remove_all(Path(oldest));
      for (auto it = m_rModel.begin(); it != m_rModel.end();)
        it = it->first.rfind(oldest + "/", 0) == 0 ? m_rModel.erase(it) : ++it;
    }
    return large ? tag + "/large.bin" : std::string();
  }

 private:
  std::string Path(const std::string& name) const { return m_sRoot + "/" + name; }
  void Folder(const std::string& name) {
    EXPECT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name;
    m_rModel[name + "/"] = "";
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(Path(name), bytes);
    m_rModel[name] = bytes;
  }
  void Move(const std::string& from, const std::string& to) {
    EXPECT_EQ(rename(Path(from).c_str(), Path(to).c_str()), 0) << from;
    MoveInModel(m_rModel, from, to);
  }

  std::string m_sRoot, m_sSide;
  Model& m_rModel;
  std::vector<std::string> m_vFolders;  // each batch's folder by its name now
};

}  // namespace

// The first computer, the second and the server are stopped and started again in turn, round after round,
// with changes on both sides just before each stop (a large file among them, its upload begun at the stop),
// while one is down, and just after it started. After each restart both folders become equal by name, kind
// and sha256, every file and folder of the model is there with its bytes, and no file or folder of an old name
// is left. The server is ended by SIGTERM each time.
TEST_F(Programs, RestartingEitherComputerOrTheServerRoundAfterRoundLosesNothingAndLeavesNoStaleName) {
  const char* const logs[] = {"a.state/ISTrc00.txt", "b.state/ISTrc00.txt", "store/ISTrc00.txt"};
  std::unique_ptr<CProgram> server = Server();
  std::unique_ptr<CProgram> a = Computer("a", "create");
  std::unique_ptr<CProgram> b = Computer("b", "join");
  Model model;
  CChanges inA(m_xDir.file("a"), "a", model), inB(m_xDir.file("b"), "b", model);
  const auto converged = [&](const std::string& when) {
    const auto met = [&] {
      // Names and sizes first: while they differ no bytes need reading.
      const std::map<std::string, long long> sizesA = folderlisting::Sizes(m_xDir.file("a"));
      if (sizesA != folderlisting::Sizes(m_xDir.file("b"))) return false;
      for (const auto& [name, bytes] : model) {
        const auto it = sizesA.find(name);
        if (it == sizesA.end() || (it->second >= 0 && size_t(it->second) != bytes.size())) return false;
      }
      for (const auto& [name, size] : sizesA)
        if (size >= 0 && model.count(name) == 0) return false;
      const Model inFolderA = folderlisting::Tree(m_xDir.file("a"));
      if (treedigest::BySha256(inFolderA) != treedigest::TreeBySha256(m_xDir.file("b"))) return false;
      for (const auto& [name, bytes] : model) {
        const auto it = inFolderA.find(name);
        if (it == inFolderA.end() || it->second != bytes) return false;
      }
      for (const auto& [name, bytes] : inFolderA)
        if (name.back() != '/' && model.count(name) == 0) return false;
      return true;
    };
    EXPECT_TRUE(Eventually(met)) << when << "\nmodel:\n"
                                 << treedigest::BySha256(model) << "a:\n"
                                 << treedigest::TreeBySha256(m_xDir.file("a")) << "b:\n"
                                 << treedigest::TreeBySha256(m_xDir.file("b"));
    for (const auto& [name, bytes] : folderlisting::Tree(m_xDir.file("a")))
      if (model.count(name) == 0) ADD_FAILURE() << "an empty folder of an old name came back, " << when << ": " << name;
  };
  inA.Batch();
  inB.Batch();
  converged("before the first restart");
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    for (const char* who : {"a", "b", "server"}) {
      const std::string when = "round " + std::to_string(round) + ", " + who + " restarted";
      SCOPED_TRACE(when);
      const bool isA = who[0] == 'a', isB = who[0] == 'b', isServer = !isA && !isB;
      // Just before the stop, which comes once the large file's upload has begun.
      const std::string largeA = inA.Batch(isA || isServer), largeB = inB.Batch(isB);
      CProgram& uploader = isB ? *b : *a;
      EXPECT_TRUE(uploader.WaitForLine(std::regex("^share: TVS_FILE_SYNC_BEGIN " + (isB ? largeB : largeA) + "$")))
          << uploader.Out();
      if (isA) {
        a->CloseInput();
        EXPECT_EQ(a->Wait(), 0) << a->Err();
      } else if (isB) {
        b->Signal(SIGTERM);
        EXPECT_EQ(b->Wait(), 0) << b->Err();
      } else {
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(), 0) << server->Err();
      }
      // A start writes its log anew: the stopped run's log is kept beside it.
      const std::string log = logs[isA ? 0 : isB ? 1 : 2];
      std::rename(m_xDir.file(log).c_str(), m_xDir.file(log + "." + std::to_string(round)).c_str());
      // While it is down, in both folders.
      inA.Batch();
      inB.Batch();
      if (isA) a = Computer("a", "start");
      if (isB) b = Computer("b", "start");
      if (isServer) server = Server();
      // Just after the start.
      if (!isB) inA.Batch();
      if (!isA) inB.Batch();
      converged(when);
      if (HasFailure()) break;
    }
  }
  for (CProgram* p : {a.get(), b.get()}) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  // Still open, so told and not failed: a stop that lands while a transfer is under way can log checks. Every
  // run's log is looked at, the stopped runs' copies included.
  for (const char* log : logs)
    for (const std::filesystem::path& copy : LogAndCopies(log)) {
      const std::string text = ReadFile(copy.string());
      for (size_t at = text.find("Assertion failure at line"); at != std::string::npos;
           at = text.find("Assertion failure at line", at + 1))
        std::cout << copy.filename().string() << " of " << log << ": " << text.substr(at, text.find('\n', at) - at)
                  << "\n";
    }
  // A failing run keeps the logs of every run of the three programs.
  KeepLogsOnFailure("restart-rounds", {logs[0], logs[1], logs[2], "a.err", "b.err", "server.err"});
}

namespace {
// The length of the largest partial download ("*.TRFR") in a computer's store; -1 while there is none.
off_t PartialIn(const std::string& state) {
  return treedigest::LargestMatch(state + "/store/TrelvoClient/*/*/DOWNLOAD/*/*.TRFR");
}
}  // namespace

// A computer asked to stop while a download is under way ends cleanly without waiting for it: it has said it
// stopped while its partial file is still short of the whole, also while the server does not answer at all
// (its process stopped). The partial stays, and after the start the download goes on from it (it is never
// seen shorter than it was kept) and the file arrives whole.
TEST_F(Programs, AComputerStoppedWhileItsDownloadIsUnderWayEndsAndGoesOnFromItsPartialFile) {
  std::unique_ptr<CProgram> server = Server();
  std::unique_ptr<CProgram> a = Computer("a", "create");
  std::unique_ptr<CProgram> b = Computer("b", "join");
  const std::string state = m_xDir.file("b.state");
  for (const bool serverAnswers : {true, false}) {
    SCOPED_TRACE(serverAnswers ? "the server answers" : "the server does not answer");
    const std::string name = serverAnswers ? "answered.bin" : "unanswered.bin";
    const std::string bytes = folderlisting::Content(name + std::to_string(m_nPort), size_t(96) << 20);
    WriteFile(m_xDir.file("a/" + name), bytes);
    const off_t chunk = 32728, whole = off_t(bytes.size());
    ASSERT_TRUE(Eventually(
        [&] {
          const off_t now = PartialIn(state);
          return now > chunk && now < whole;
        },
        120000))
        << PartialIn(state);
    if (!serverAnswers) server->Signal(SIGSTOP);
    b->CloseInput();
    // Within the bound, which is shorter than the server's answer is waited for by a command.
    EXPECT_EQ(b->Wait(), 0) << b->Err();
    EXPECT_NE(b->Out().find("\nstopped (end of input)\n"), std::string::npos) << b->Out();
    const off_t kept = PartialIn(state);
    EXPECT_GT(kept, chunk);
    EXPECT_LT(kept, whole);
    if (!serverAnswers) server->Signal(SIGCONT);
    b = Computer("b", "start");
    off_t least = whole;
    const auto arrived = [&] {
      const off_t now = PartialIn(state);
      if (now >= 0) least = std::min(least, now);
      return ReadFile(m_xDir.file("b/" + name)) == bytes;
    };
    EXPECT_TRUE(Eventually(arrived));
    EXPECT_GE(least, kept);
    EXPECT_EQ(PartialIn(state), -1);
  }
  for (CProgram* p : {a.get(), b.get()}) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
}
