// The example computer (trelvo_sync_example) through its command line, each run a process of its own: what it
// refuses before any server is reached, a server it cannot trust, a state folder in use, a failed join, the
// password kept off its command line and its screen, and its stops. One sharing server (trelvo_server) on
// 127.0.0.1 over TLS, with a key and certificate made by openssl, serves the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commonlibs_test/temp_folder.h"
#include "folderlisting.h"
#include "freeport.h"
#include "listenline.h"
#include "testprocess.h"
#include "waitfor.h"

// Each test builds an argument list and an environment, starts the program, and judges it by its
// exit code, its standard output and a standard error file in the test's own temporary folder.
// Most runs go through CProcess; the terminal test spawns its own process because it needs a
// terminal as standard input. The suite's set-up must first make the keys and see the server's
// listening line, or SetUp fails each test before its body. The server, its port and its store are
// shared, so an account made by one test is still there for the next, and each test uses e-mail
// addresses of its own.
extern char** environ;

namespace {

using testprocess::CProcess;

const char kExample[] = "trelvo_sync_example";
// Settings of the test's own environment that no run may see.
const std::vector<std::string> kNoSettings = {
    "TRELVO_TRUST_ANCHOR=", "TRELVO_SERVER_PEM=", "TRELVO_CONNECT_WAIT=", "TRELVO_CONFIG_DIR="};

std::string ReadFile(const std::string& path) { return folderlisting::ReadBytes(path); }

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives the permission bits, or 0 when stat fails, so the tests below read 0 as "there is no such
// file". stat follows links, so a link whose target is missing also gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The blanks go in front, so a run's own entry comes after the blank one of the same name.
// With({"TRELVO_CONNECT_WAIT=0"}) gives five entries: the blank wait is the third and the wait of
// 0 the last. env is a copy, so the caller's list stays as it was.
std::vector<std::string> With(std::vector<std::string> env) {
  env.insert(env.begin(), kNoSettings.begin(), kNoSettings.end());
  return env;
}

class SyncExampleProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pKeys = new commonlibs_test::TempFolder("sync-example-keys");
    // Both certificates are self-signed and carry the same subject; only the keys differ. That
    // makes other.crt a well-formed anchor that still cannot verify the server.
    for (const std::string name : {"server", "other"}) {
      const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                                  Key(name + ".key") + "' -out '" + Key(name + ".crt") + "' >/dev/null 2>&1";
      // Leaves s_bListening false and s_pServer null: SetUp then fails every test, and the
      // tear-down must cope with there being no server.
      if (std::system(command.c_str()) != 0) return;
    }
    // The server is given one file by --key, so the private key and the certificate are joined in
    // it. Clients get server.crt alone as their anchor.
    WriteFile(Key("server.pem"), ReadFile(Key("server.key")) + ReadFile(Key("server.crt")));
    s_nPort = freeport::FreePort();
    s_pServer = new CProcess();
    s_pServer->Start("trelvo_server", {"--key", Key("server.pem"), Key("store"), std::to_string(s_nPort)}, kNoSettings,
                     Key("server.err"));
    // The port was only picked as free above, not held. This line is what shows that the server
    // itself now listens on it, so no test may run without it.
    s_bListening = s_pServer->WaitForLine(ListeningLine("localhost", s_nPort));
  }
  static void TearDownTestSuite() {
    // The server is null when openssl failed. It must have ended before s_pKeys is deleted, as its
    // store, its key file and its error output lie in that folder.
    if (s_pServer) s_pServer->Signal(SIGTERM);
    if (s_pServer) s_pServer->Wait();
    delete s_pServer;
    delete s_pKeys;
    s_pServer = nullptr;
    s_pKeys = nullptr;
  }
  // A fatal failure here keeps the test's body from running, so a server that never came up shows
  // as its own error output and not as a row of timeouts.
  void SetUp() override { ASSERT_TRUE(s_bListening) << ReadFile(Key("server.err")); }

  static std::string Key(const std::string& name) { return s_pKeys->file(name); }
  static std::string Address() { return "127.0.0.1:" + std::to_string(s_nPort); }
  std::string File(const std::string& name) const { return m_xDir.file(name); }
  // NAME's password in NAME.pw.
  std::string PasswordFile(const std::string& name, const std::string& password) {
    // Only the first line of the file is the password, and the line end is not part of it.
    WriteFile(File(name + ".pw"), password + "\n");
    return File(name + ".pw");
  }
  // A computer NAME by the command line the README shows, its standard error in ERR (default NAME).err.
  std::unique_ptr<CProcess> Computer(const std::string& name, const std::string& command, const std::string& mail,
                                     const std::string& passwordFile, const std::string& invitation = "",
                                     const std::string& err = "") {
    // The result is not looked at, because a computer may be run again under the same name: its
    // folder and NAME.state then stand from the earlier run, and the new run goes on from them.
    mkdir(File(name).c_str(), 0700);
    std::vector<std::string> args{
        "--state", File(name + ".state"), "--password-file", passwordFile, command, Address(), "computer-" + mail, mail,
        File(name)};
    // create writes its invitation to this path and join reads one from it; start takes none, so
    // the argument is left out and not passed as an empty one.
    if (!invitation.empty()) args.push_back(invitation);
    auto p = std::make_unique<CProcess>();
    // Two runs of one computer at the same time need different values of err, or both would write
    // their standard error to NAME.err and neither could be judged alone.
    p->Start(kExample, args, With({"TRELVO_TRUST_ANCHOR=" + Key("server.crt")}),
             File((err.empty() ? name : err) + ".err"));
    return p;
  }
  // The line names the folder given last on the command line, so it matches this computer's run
  // only. Call it before reading the invitation or the share file, which a run still starting may
  // not have written.
  bool Synchronising(CProcess& p, const std::string& name) {
    return p.WaitForLine("synchronising " + File(name), 120000);
  }

  static commonlibs_test::TempFolder* s_pKeys;
  static CProcess* s_pServer;
  static int s_nPort;
  static bool s_bListening;
  // googletest makes a new fixture object for each test, so every test starts with an empty folder
  // and names such as "a" or "b" may be used again. The static members above live for the whole
  // suite.
  commonlibs_test::TempFolder m_xDir{"sync-example"};
};

commonlibs_test::TempFolder* SyncExampleProgram::s_pKeys = nullptr;
CProcess* SyncExampleProgram::s_pServer = nullptr;
int SyncExampleProgram::s_nPort = 0;
bool SyncExampleProgram::s_bListening = false;

// A run that cannot work, and what it must end with.
struct Refused {
  const char* what;
  // An argument that is exactly "@state" or "@invitation" is replaced by a path of the case's own
  // before the start, so that the cases can run side by side.
  std::vector<std::string> args;  // after the program's name
  std::vector<std::string> env;
  int code;
  // The check puts the program's name and a colon in front, and replaces the first "@state" in the
  // text by the case's state folder.
  std::string message;      // on standard error
  std::string absent = "";  // nowhere on standard error, the library's log included
  // Called with the path of the state folder before the program starts. The folder does not exist
  // yet, so a case that needs something in it makes the folder too.
  std::function<void(const std::string& state)> prepare = nullptr;
};

}  // namespace

// Each ends at once with its own code and a message that names the cause; none reaches a server (a
// listener that accepts nobody, which finds no connection waiting afterwards) but the untrusted one.
TEST_F(SyncExampleProgram, WhatCannotWorkEndsTheRunAtOnceWithItsOwnCodeAndMessage) {
  int quietPort = 0;
  // Non-blocking, so that the accept at the end of the test returns at once when nobody has
  // connected, and does not hang.
  const int quiet = freeport::Listening(quietPort, SOCK_NONBLOCK);
  ASSERT_GE(quiet, 0);
  const std::string silent = "127.0.0.1:" + std::to_string(quietPort);

  mkdir(File("a").c_str(), 0700);
  // Opened as a file, a folder gives EISDIR on reading, which makes a read error that also happens
  // to root, unlike one made by file permissions.
  mkdir(File("a-folder").c_str(), 0700);
  WriteFile(File("garbage.pem"), "not a certificate\n");
  // The second line has text, so the case shows that the program does not go on to look for a
  // password below an empty first line.
  WriteFile(File("empty.pw"), "\nsecond line\n");
  WriteFile(File("taken-invitation.txt"), "an invitation of an earlier create\n");
  const std::string pw = PasswordFile("x", "pw-x");
  const std::string anchor = "TRELVO_TRUST_ANCHOR=" + Key("server.crt");
  // Builds the command line of a case: options first, then the command, the address, the device id
  // and the e-mail, then whatever more holds. An empty password means the good file pw; "-" means
  // no password option at all.
  const auto example = [&](const std::string& command, const std::string& address,
                           const std::vector<std::string>& more = {}, const std::string& password = "") {
    std::vector<std::string> args{"--log-stderr", "--state", "@state", "--password-file",
                                  password.empty() ? pw : password};
    // Keeps "--log-stderr", "--state" and "@state", and drops "--password-file" with its value.
    if (password == "-") args.resize(3);
    for (const std::string& a : {command, address, std::string("computer-x"), std::string("x@example.com")})
      args.push_back(a);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string folder = File("a"), invitation = "@invitation";
  const std::string badWait = "setting TRELVO_CONNECT_WAIT is not a number of seconds from 1 to 3600";
  const std::string noAnchor = "no trust anchor: setting TRELVO_TRUST_ANCHOR";
  // Goes into the setting itself and not through a file. It has the frame of a certificate without
  // one inside, and its case also checks that the start of its body is not repeated in the error
  // output.
  const std::string pemText = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  // A host name with a label longer than a name may have: refused by the resolver without a query.
  const std::string unknown = std::string(70, 'x') + ".invalid";
  // The system's texts come from strerror, gai_strerror and OpenSSL at run time, so the table does
  // not depend on one library's wording. A case's position in the table names its files: case 3
  // has x3.state, invitation3.txt and case3.err.
  const std::vector<Refused> cases = {
      {"an anchor file that is missing",
       example("create", silent, {folder, invitation}),
       {"TRELVO_TRUST_ANCHOR=" + File("missing-anchor.pem")},
       11,
       noAnchor + ": the file it names cannot be read (" + strerror(ENOENT) + ")",
       "missing-anchor"},
      {"an anchor that cannot be read",
       example("create", silent, {folder, invitation}),
       {"TRELVO_TRUST_ANCHOR=" + File("a-folder")},
       11,
       noAnchor + ": the file it names cannot be read (" + strerror(EISDIR) + ")",
       "a-folder"},
      {"an anchor file of garbage",
       example("create", silent, {folder, invitation}),
       {"TRELVO_TRUST_ANCHOR=" + File("garbage.pem")},
       11,
       noAnchor + " holds no certificate",
       "garbage.pem"},
      {"an anchor file with a key and no certificate",
       example("create", silent, {folder, invitation}),
       {"TRELVO_TRUST_ANCHOR=" + Key("server.key")},
       11,
       noAnchor + " holds no certificate",
       "-----BEGIN"},
      {"an anchor of PEM text without a certificate",
       example("create", silent, {folder, invitation}),
       {"TRELVO_TRUST_ANCHOR=" + pemText},
       11,
       noAnchor + " holds no certificate",
       "bm90IGEg"},
      {"no anchor", example("create", silent, {folder, invitation}), {}, 11, noAnchor + " is not set"},
      {"an address without a port",
       example("create", "127.0.0.1", {folder, invitation}),
       {anchor},
       2,
       "not HOST:PORT with a port from 1 to 65535: 127.0.0.1"},
      {"a port that is not a number",
       example("create", "127.0.0.1:abc", {folder, invitation}),
       {anchor},
       2,
       "not HOST:PORT"},
      {"a port above 65535", example("join", "127.0.0.1:99999", {folder, invitation}), {anchor}, 2, "not HOST:PORT"},
      {"a port 0", example("start", "127.0.0.1:0", {folder}), {anchor}, 2, "not HOST:PORT"},
      {"an empty host",
       example("create", silent.substr(silent.find(':')), {folder, invitation}),
       {anchor},
       2,
       "not HOST:PORT"},
      {"an unknown host",
       example("create", unknown + ":11234", {folder, invitation}),
       {anchor},
       6,
       "cannot reach the server at " + unknown + ":11234: " + unknown + ": " + gai_strerror(EAI_NONAME),
       "Unknown error"},
      {"a connection wait that is not a number",
       example("create", silent, {folder, invitation}),
       {anchor, "TRELVO_CONNECT_WAIT=7days"},
       2,
       badWait,
       "7days"},
      {"a connection wait of 0",
       example("create", silent, {folder, invitation}),
       {anchor, "TRELVO_CONNECT_WAIT=0"},
       2,
       badWait},
      {"a connection wait above an hour",
       example("start", silent, {folder}),
       {anchor, "TRELVO_CONNECT_WAIT=3601"},
       2,
       badWait},
      {"no password and no terminal to ask on",
       example("create", silent, {folder, invitation}, "-"),
       {anchor},
       2,
       "no password: give --password-file FILE"},
      {"a password file that is missing",
       example("create", silent, {folder, invitation}, File("missing.pw")),
       {anchor},
       2,
       "cannot read the password file " + File("missing.pw") + ": " + strerror(ENOENT)},
      {"a password file whose first line is empty",
       example("create", silent, {folder, invitation}, File("empty.pw")),
       {anchor},
       2,
       "the first line of the password file " + File("empty.pw") + " is empty"},
      {"a password given twice",
       example("create", silent, {"pw-x", folder, invitation}),
       {anchor},
       2,
       "the password is given twice"},
      {"an unknown option",
       {"--pasword-file", pw, "start", silent, "computer-x", "x@example.com", folder},
       {anchor},
       2,
       "unknown option --pasword-file"},
      {"an invitation file that exists",
       example("create", silent, {folder, File("taken-invitation.txt")}),
       {anchor},
       8,
       "the invitation file " + File("taken-invitation.txt") + " exists"},
      {"a share file that cannot be read",
       example("start", silent, {folder}),
       {anchor},
       4,
       "cannot read @state/share.txt: " + std::string(strerror(EISDIR)),
       "no share",
       [](const std::string& state) { std::filesystem::create_directories(state + "/share.txt"); }},
      {"a share file that holds no share",
       example("start", silent, {folder}),
       {anchor},
       4,
       "@state/share.txt does not hold a share",
       "no share in",
       [](const std::string& state) {
         mkdir(state.c_str(), 0700);
         WriteFile(state + "/share.txt", "kept by something else\n");
       }},
      // A link is not followed: the share file is made anew or not at all.
      {"a share file that cannot be made",
       example("create", silent, {folder, invitation}),
       {anchor},
       4,
       "cannot write @state/share.txt: " + std::string(strerror(EEXIST)),
       "",
       [this](const std::string& state) {
         mkdir(state.c_str(), 0700);
         // The link's target does not exist. Making share.txt through the link would create
         // elsewhere.txt, which the end of the test looks for; an exclusive create gives EEXIST on
         // a link, even on one that leads nowhere.
         symlink(File("elsewhere.txt").c_str(), (state + "/share.txt").c_str());
       }},
      {"a server whose certificate the anchor does not sign",
       example("create", Address(), {folder, invitation}),
       {"TRELVO_TRUST_ANCHOR=" + Key("other.crt")},
       12,
       "server " + Address() + ": the server's certificate did not verify against the trust anchor: " +
           X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
  };
  // All at once, each with a state folder of its own.
  std::vector<std::unique_ptr<CProcess>> runs;
  std::vector<std::string> states;
  for (size_t i = 0; i < cases.size(); ++i) {
    states.push_back(File("x" + std::to_string(i) + ".state"));
    // Must come before the start, as the program looks at its state folder while it runs.
    if (cases[i].prepare) cases[i].prepare(states[i]);
    std::vector<std::string> args = cases[i].args;
    // Only whole arguments are replaced here; "@state" inside an expected message is replaced
    // further down, when the output is judged.
    for (std::string& a : args) {
      if (a == "@state") a = states[i];
      if (a == "@invitation") a = File("invitation" + std::to_string(i) + ".txt");
    }
    runs.push_back(std::make_unique<CProcess>());
    // Every case is started before the first is waited for, so the test takes about as long as its
    // slowest case and not the sum of them all.
    ASSERT_TRUE(runs[i]->Start(kExample, args, With(cases[i].env), File("case" + std::to_string(i) + ".err")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Well within the connection wait of 120 s that a run reaching a server would spend.
    EXPECT_EQ(runs[i]->Wait(60000), cases[i].code);
    const std::string err = ReadFile(File("case" + std::to_string(i) + ".err"));
    std::string message = cases[i].message;
    // Six is the length of "@state". "cannot write @state/share.txt" becomes the same text with
    // the path of this case's state folder; a second "@state" in one message would stay as it is.
    if (message.find("@state") != std::string::npos) message.replace(message.find("@state"), 6, states[i]);
    EXPECT_TRUE(Has(err, "trelvo_sync_example: " + message)) << err;
    // An empty text is found in every string, so without this condition each case that sets no
    // absent text would fail.
    if (!cases[i].absent.empty()) {
      EXPECT_FALSE(Has(err, cases[i].absent)) << err;
    }
    EXPECT_EQ(runs[i]->Output(), "");
  }
  // Nothing was made where it was refused.
  EXPECT_EQ(ReadFile(File("taken-invitation.txt")), "an invitation of an earlier create\n");
  EXPECT_EQ(Mode(File("elsewhere.txt")), 0u);
  // Holds for every case, also for the untrusted server: no refused run may leave an invitation
  // file behind.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Mode(File("invitation" + std::to_string(i) + ".txt")), 0u) << i;
  // The kernel completes connections and queues them without an accept, so a run that had reached
  // this address would have left one here. A failure with EAGAIN means that the queue is empty. It
  // is asked only after every run has ended.
  EXPECT_LT(accept(quiet, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  close(quiet);
}

TEST_F(SyncExampleProgram, HelpTellsWhatItDoesItsSettingsAndExitCodes) {
  CProcess help;
  // Given no trust anchor, folder or server: help must work before anything is set up, and it goes
  // to standard output, with nothing on standard error.
  ASSERT_TRUE(help.Start(kExample, {"--help"}, kNoSettings, File("help.err")));
  EXPECT_EQ(help.Wait(), 0);
  const std::string text = help.Output();
  for (const char* part :
       {"usage: trelvo_sync_example [OPTION]... create ADDRESS DEVICE-ID E-MAIL FOLDER", "join ADDRESS",
        "start ADDRESS", "--password-file FILE", "--state STATE-FOLDER", "--log-stderr", "TRELVO_TRUST_ANCHOR",
        "TRELVO_CONNECT_WAIT", "XDG_STATE_HOME", "HOME", "TMPDIR", "Exit codes", "11 no trust anchor",
        "12 the server's certificate", "13 STATE-FOLDER is in use"})
    EXPECT_TRUE(Has(text, part)) << part;
  EXPECT_EQ(ReadFile(File("help.err")), "");
}

// The password stays off the command line; the invitation and the share file are private; a second computer
// on the state folder is refused while the first runs; the end of standard input stops it cleanly, saying so.
TEST_F(SyncExampleProgram, AComputerKeepsItsSecretsPrivateAndItsStateFolderToItself) {
  const std::string password = "pw-a-kept-off-the-command-line";
  const std::string passwords = PasswordFile("a", password);
  std::unique_ptr<CProcess> a = Computer("a", "create", "a@example.com", passwords, File("invitation.txt"));
  ASSERT_TRUE(Synchronising(*a, "a")) << ReadFile(File("a.err"));
  const std::string cmdline = ReadFile("/proc/" + std::to_string(a->Pid()) + "/cmdline");
  // Finding the path of the password file proves that the command line was really read; without
  // it, the check that the password is absent would also pass on an empty text.
  EXPECT_TRUE(Has(cmdline, passwords));
  EXPECT_FALSE(Has(cmdline, password));
  EXPECT_EQ(Mode(File("invitation.txt")), 0600u);
  EXPECT_EQ(Mode(File("a.state/share.txt")), 0600u);

  // The same name gives the same state folder and the same shared folder. Only the error file
  // differs, so that the refusal is read apart from the first computer's output.
  std::unique_ptr<CProcess> second = Computer("a", "start", "a@example.com", passwords, "", "second");
  EXPECT_EQ(second->Wait(10000), 13);
  EXPECT_TRUE(Has(ReadFile(File("second.err")),
                  "trelvo_sync_example: the state folder " + File("a.state") + " is in use by another"))
      << ReadFile(File("second.err"));
  // Signal 0 delivers nothing and only asks whether the process exists: the refused second run
  // must not have brought the first one down.
  EXPECT_EQ(kill(a->Pid(), 0), 0);

  // Stop gives the raw wait status, hence the macros below, while Wait gives the exit code itself.
  const int status = a->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Has(a->Output(), "\nstopped (end of input)\n")) << a->Output();
  EXPECT_TRUE(Has(ReadFile(File("a.err")), "trelvo_sync_example: stopping: its standard input ended"));
}

// A join whose invitation is refused takes back the account it made and leaves no share file: a create with
// the same e-mail and another password then makes the account anew (an account left behind would refuse the
// password). SIGINT stops a computer cleanly, and its start goes on from its state.
TEST_F(SyncExampleProgram, AJoinWhoseInvitationIsRefusedLeavesNoAccountAndSigintStopsCleanly) {
  std::unique_ptr<CProcess> a =
      Computer("a", "create", "ja@example.com", PasswordFile("a", "pw-a"), File("invitation.txt"));
  ASSERT_TRUE(Synchronising(*a, "a")) << ReadFile(File("a.err"));
  // The invitation with another invitation id: the share's, but no invitation of the server.
  std::string forged = ReadFile(File("invitation.txt"));
  // The start of the third line: the search for the second line end begins just after the first.
  // In "ab\ncd\nef" the line ends are at 2 and 5, so this is 6.
  const size_t third = forged.find('\n', forged.find('\n') + 1) + 1;
  // Starts one past the line's first character, which therefore stays as it is.
  const size_t digit = forged.find_first_of("0123456789abcdefABCDEF", third + 1);
  ASSERT_NE(digit, std::string::npos) << forged;
  // Always a different digit and never a different length: '0' becomes '1', and any other, such as
  // '7' or 'c', becomes '0'. The invitation thus keeps its form.
  forged[digit] = forged[digit] == '0' ? '1' : '0';
  WriteFile(File("forged.txt"), forged);

  std::unique_ptr<CProcess> b = Computer("b", "join", "jb@example.com", PasswordFile("b", "pw-b"), File("forged.txt"));
  EXPECT_EQ(b->Wait(), 9);
  EXPECT_TRUE(Has(ReadFile(File("b.err")), "trelvo_sync_example: the invitation was not accepted"))
      << ReadFile(File("b.err"));
  EXPECT_EQ(Mode(File("b.state/share.txt")), 0u);

  // Uses the state folder that the refused join used, with the same e-mail but the password of
  // b2.pw. It can only reach "synchronising" if neither a share file nor the account was left.
  b = Computer("b", "create", "jb@example.com", PasswordFile("b2", "pw-b-another"), File("invitation-b.txt"));
  ASSERT_TRUE(Synchronising(*b, "b")) << ReadFile(File("b.err"));
  b->Signal(SIGINT);
  // An exit code of 0 shows that the program caught the signal and ended by itself, as a process
  // killed by SIGINT has no exit code.
  EXPECT_EQ(b->Wait(), 0) << ReadFile(File("b.err"));
  EXPECT_TRUE(Has(b->Output(), "\nstopped (" + std::string(strsignal(SIGINT)) + ")\n")) << b->Output();
  // No invitation this time: the share comes from b.state, and the password must be the one of the
  // create just before, hence b2.pw.
  b = Computer("b", "start", "jb@example.com", File("b2.pw"));
  EXPECT_TRUE(Synchronising(*b, "b")) << ReadFile(File("b.err"));
  for (CProcess* p : {a.get(), b.get()}) {
    const int status = p->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Without a password argument or file, the password is asked on the terminal of standard input and not shown
// there.
TEST_F(SyncExampleProgram, APasswordTypedOnTheTerminalIsNotShown) {
  // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal, and O_CLOEXEC
  // keeps the master side out of the child, which is to see only the other side.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The other side cannot be opened before it is unlocked, so this must come before the spawn,
  // which opens it by name.
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  mkdir(File("t").c_str(), 0700);
  std::vector<std::string> args{kExample,        "--state", File("t.state"),       "create", Address(), "computer-t",
                                "t@example.com", File("t"), File("invitation.txt")};
  std::vector<std::string> env;
  // The environment is built here by hand, so the program's settings are left out altogether and
  // not blanked as With does.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TRELVO_", 7) != 0) env.push_back(*e);
  env.push_back("TRELVO_TRUST_ANCHOR=" + Key("server.crt"));
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env, so neither list may change from here
  // until the spawn.
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  // Standard output and standard error go to files, so that what is read from the master side is
  // what the terminal shows, above all any echo of the typed text.
  posix_spawn_file_actions_addopen(&fa, 1, File("t.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, File("t.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const std::string program = testprocess::Beside(kExample);
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::string shown;
  const auto readTerminal = [&] {
    char buf[512];
    // A poll with no waiting time: takes what is there and returns at once, also when the child
    // has closed its side and only a hang-up is reported.
    for (pollfd f{master, POLLIN, 0}; poll(&f, 1, 0) > 0 && (f.revents & POLLIN);) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, size_t(n));
    }
  };
  // Drains the terminal on every round, before it looks at the file, so that shown holds
  // everything up to that moment and the terminal's buffer cannot fill up.
  const auto waitFor = [&](const std::string& file, const std::string& text) {
    return WaitUntil(
        [&] {
          readTerminal();
          return Has(ReadFile(file), text);
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
  };
  // The password may only be typed after the prompt. Written while the terminal still echoes, it
  // would be shown by the terminal itself and the test would fail without the program being at
  // fault.
  EXPECT_TRUE(waitFor(File("t.err"), "password of t@example.com: ")) << ReadFile(File("t.err"));
  const std::string typed = "pw-typed-on-the-terminal\n";
  EXPECT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  EXPECT_TRUE(waitFor(File("t.out"), "synchronising " + File("t") + "\n")) << ReadFile(File("t.err"));
  // Looks for the beginning of the password only, so that a partial echo is caught as well.
  EXPECT_FALSE(Has(shown, "pw-typed")) << shown;
  // The end of the terminal's input (Ctrl-D) stops it.
  EXPECT_EQ(write(master, "\x04", 1), 1);
  int status = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        readTerminal();
        // WNOHANG gives 0 while the child runs and its pid once it has ended; that same call fills
        // in status and reaps the child.
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Checked a second time because the terminal may have shown more between the start of the
  // synchronising and the program's end.
  EXPECT_FALSE(Has(shown, "pw-typed")) << shown;
  // Closed only after the child has ended: closing the master side hangs up the terminal, which
  // would be another way to end the program than the Ctrl-D tested here.
  close(master);
}
