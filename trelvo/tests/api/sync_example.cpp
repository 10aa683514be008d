// One computer of a shared folder, through the library's exported functions: trelvo_sync_example. Its usage,
// settings and exit codes are in kUsage and kHelp below (trelvo_sync_example --help).
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trvexports.h"

// Runs one computer of a shared folder as a command-line program, from argument checks through
// opening the account and share to synchronising until told to stop. main drives it in one pass:
// local checks and files come first, then the server, then the share, and a failure returns
// through Fail or Usage with its own exit code. What a create or join makes is noted in Made and
// MadeOnServer, whose destructors take it back unless synchronising starts. The library reports
// through OnAccount and OnShare, which print to the shared stream g_out. The share's ids and key
// travel as text, written by IdsText and read back by ParseIds.
static const char kUsage[] =
    "usage: trelvo_sync_example [OPTION]... create ADDRESS DEVICE-ID E-MAIL FOLDER INVITATION-FILE\n"
    "       trelvo_sync_example [OPTION]... join ADDRESS DEVICE-ID E-MAIL FOLDER INVITATION-FILE\n"
    "       trelvo_sync_example [OPTION]... start ADDRESS DEVICE-ID E-MAIL FOLDER\n";
// Printed after kUsage by --help. The exit codes listed here repeat the numbers passed to Fail and
// returned by Usage, so a change in main needs the same change in this text.
static const char kHelp[] =
    "One computer of a folder shared through a sharing server (trelvo_server): it keeps FOLDER (the\n"
    "absolute path of a folder) equal on every computer of the share until its standard input ends, or\n"
    "SIGTERM or SIGINT, and prints the library's notifications on standard output.\n"
    "  create   makes this computer's account E-MAIL (or takes the one that exists) and the share, and\n"
    "           writes an invitation for a second computer into INVITATION-FILE, a new file (mode 0600)\n"
    "  join     makes the account E-MAIL and accepts the invitation of INVITATION-FILE\n"
    "  start    opens the account and the share kept in STATE-FOLDER again\n"
    "ADDRESS is HOST:PORT of the server (PORT 1 to 65535). A failed create or join deletes the account and\n"
    "share it made.\n"
    "Options:\n"
    "  --password-file FILE  the account's password is the first line of FILE; without it the password is\n"
    "                        asked on the terminal (not shown) when standard input is one\n"
    "  --state STATE-FOLDER  this computer's state (default $XDG_STATE_HOME/trelvo-sync/DEVICE-ID, else\n"
    "                        $HOME/.local/state/trelvo-sync/DEVICE-ID): config.txt, the library's secrets,\n"
    "                        the share (share.txt, mode 0600), the store (store), the log (ISTrc00.txt) and\n"
    "                        a lock (lock) held while it runs\n"
    "  --log-stderr          the library's log goes to standard error instead of ISTrc00.txt\n"
    "  --help                this text\n"
    "Unsafe (any user sees it in ps): PASSWORD as one more argument between E-MAIL and FOLDER, without\n"
    "--password-file.\n"
    "Settings read from the environment:\n"
    "  TRELVO_TRUST_ANCHOR   the certificates (PEM text or a file's path) that the server's certificate must\n"
    "                        be signed by (its host name is not checked); when it is not set, those of\n"
    "                        TRELVO_SERVER_PEM\n"
    "  TRELVO_CONNECT_WAIT   seconds, 1 to 3600 (default 120): how long opening the server waits for a\n"
    "                        connection that does not come up\n"
    "  XDG_STATE_HOME, HOME  the default STATE-FOLDER\n"
    "  TMPDIR                the library's temporary folder (default /tmp)\n"
    "  TRELVO_*              the library's other settings; TRELVO_CONFIG_DIR is set to STATE-FOLDER\n"
    "Exit codes, each but 0 with its message on standard error (2 with the usage too):\n"
    "  0 stopped   2 usage: the arguments, ADDRESS, the password, or TRELVO_CONNECT_WAIT\n"
    "  3 FOLDER missing, relative or not a folder\n"
    "  4 STATE-FOLDER cannot be made or used; no share in it (start), one already (create, join), or\n"
    "    share.txt cannot be read or written\n"
    "  5 the library did not start   6 the server was not reached (host name unknown, nobody listening)\n"
    "  7 the account was not made, found or opened (a wrong password)\n"
    "  8 the share or the invitation was not made, or INVITATION-FILE exists or cannot be written\n"
    "  9 INVITATION-FILE cannot be read, or the invitation was not accepted\n"
    "  10 the share was not opened or its synchronisation not started\n"
    "  11 no trust anchor: TRELVO_TRUST_ANCHOR is not set, cannot be read or holds no certificate\n"
    "  12 the server's certificate does not verify against the trust anchor\n"
    "  13 STATE-FOLDER is in use by another trelvo_sync_example\n";

// Replaced in main by a copy of standard output before the library starts, so both callbacks must
// print here and not to stdout.
static FILE* g_out = stdout;  // the notifications

static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A null pointer gives an empty text, so a result of the library can be passed straight in.
static std::string Narrow(const wchar_t* t) {
  std::string s;
  for (; t && *t; ++t) s += char(*t);
  return s;
}

// Returns the code it was given, so that main can report and leave in one statement. The library's
// text for the error is added after a colon only when an error is passed; callers with an errno
// put strerror into the text themselves.
static int Fail(int code, const std::string& text, TrelvoError error = TVE_OK) {
  const std::string why = error != TVE_OK ? Narrow(trvGetText(error)) : "";
  fprintf(stderr, "trelvo_sync_example: %s%s%s\n", text.c_str(), why.empty() ? "" : ": ", why.c_str());
  return code;
}

// Returns 2, the exit code of every refusal made through it.
static int Usage(const std::string& text) {
  fprintf(stderr, "trelvo_sync_example: %s\n%s(--help tells more)\n", text.c_str(), kUsage);
  return 2;
}

static void OnAccount(void*, TrelvoAccount*, TrelvoAccountNotificationCode code, const void*) {
  fprintf(g_out, "account: %ls\n", trvGetText(code));
  // Flushed after each notification, because output to a pipe or file is buffered and a reader
  // would otherwise see it late.
  fflush(g_out);
}

// The type behind data depends on the code, so each cast stands under the test of its own codes.
// For TVS_SHARE_STARTED only null or not null counts: not null is printed as started, null as
// stopped.
static void OnShare(void*, TrelvoShare*, TrelvoShareNotificationCode code, const void* data) {
  std::string line = "share: " + Narrow(trvGetText(code));
  if (code == TVS_FILE_SYNC_BEGIN || code == TVS_FILE_SYNC_END)
    line += std::string(" ") + static_cast<const TrelvoShareNotificationFileInfo*>(data)->name;
  if (code == TVS_FILE_SYNC_ERROR) {
    const auto* e = static_cast<const TrelvoShareNotificationFileError*>(data);
    line += std::string(" ") + e->name + ": " + e->reason;
  }
  if (code == TVS_SHARE_STARTED) line += data ? " (started)" : " (stopped)";
  if (code == TVS_SYNC_PROGRESS) {
    const auto* p = static_cast<const TrelvoShareNotificationProgress*>(data);
    // With done 3 and total 10 the line ends in " 3/10".
    line += " " + std::to_string(p->done) + "/" + std::to_string(p->total);
  }
  fprintf(g_out, "%s\n", line.c_str());
  fflush(g_out);
}

// Writes two lower-case digits a byte, high half first: 175 is 10 * 16 + 15 and gives "af".
// FromHex accepts just this form.
static std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {"0123456789abcdef"[bytes[i] >> 4], "0123456789abcdef"[bytes[i] & 15]};
  return out;
}

static bool FromHex(const std::string& text, TrelvoShareKey& key) {
  // Exactly 64 lower-case digits, two for each of the 32 key bytes. Checking them first also means
  // that std::stoi below cannot throw.
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The file's bytes; 0, or the errno of the failure.
static int ReadText(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Returned at once as the result; text is left as it was.
  if (fd < 0) return errno;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  // Kept before close, which may change errno. A folder can be opened for reading but fails here
  // with EISDIR.
  const int error = n < 0 ? errno : 0;
  close(fd);
  return error;
}

// Leaves the descriptor open for the caller, who also checks close. On failure errno tells the
// reason to the caller's message.
static bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // write may take fewer bytes than asked: if it takes 60 of 100, the next round starts at byte
    // 60 and asks for 40.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  // Success is reported only once the system has been asked to put the data on the disk, since a
  // lost key could not be read back from anywhere here.
  return fsync(fd) == 0;
}

// Three GUID texts and a key: the share ("share.txt": owner, share, key) or an invitation (owner,
// share, invitation, one-time key).
static bool ParseIds(const std::string& text, std::string (&ids)[3], TrelvoShareKey& key, int count) {
  // Fields are separated by any white space. count says how many ids come before the key: 2 for
  // share.txt, 3 for an invitation; it must not exceed the 3 places of ids.
  std::istringstream in(text);
  std::string keyText;
  for (int i = 0; i < count; ++i) in >> ids[i];
  in >> keyText;
  // A missing field fails the stream, so an empty or cut-off file gives false. The ids are not
  // checked here; trvGUIDCreate does that later in main.
  return in && FromHex(keyText, key);
}

// One id a line in the order given, then the key: owner and share give three lines, the last of 64
// digits. ParseIds relies on this order.
static std::string IdsText(const std::initializer_list<TrelvoGUID*>& ids, const TrelvoShareKey& key) {
  std::string text;
  for (TrelvoGUID* g : ids) text += Narrow(trvGUIDStringGet(g)) + "\n";
  return text + Hex(key.key, 32) + "\n";
}

// stat follows links, so a link to a folder counts as one.
static bool Folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and those above it that are missing.
static bool MakeFolders(const std::string& path) {
  // Starts at 1 to pass over the leading slash, so part is never empty in an absolute path. "/a/b"
  // gives "/a", then, with no slash left, the whole "/a/b".
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    // errno of mkdir is left for the caller's message. A file standing in the way is not a folder,
    // so mkdir is tried and fails with EEXIST.
    if (!Folder(part) && mkdir(part.c_str(), 0700) != 0) return false;
    if (at == std::string::npos) return true;
  }
}

// The terminal's echo while the password is typed: put back on every way out.
static termios g_terminal;
// A signal handler gets only the signal's number, which is why the saved settings are in a global.
static void RestoreTerminal(int signal) {
  tcsetattr(0, TCSANOW, &g_terminal);
  ::signal(signal, SIG_DFL);
  // Sent again with the default action restored, so the process ends by the signal and its parent
  // sees that, not an ordinary exit.
  raise(signal);
}

// The password from the terminal of standard input, not shown; false when none was typed.
static bool AskPassword(const std::string& mail, std::string& pw) {
  // Must succeed before the handlers are set, because they put g_terminal back.
  if (tcgetattr(0, &g_terminal) != 0) return false;
  termios quiet = g_terminal;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  // The handlers are in place before the echo goes off, so an interrupt at any point of the typing
  // finds the terminal's settings restored.
  signal(SIGINT, RestoreTerminal);
  signal(SIGTERM, RestoreTerminal);
  tcsetattr(0, TCSAFLUSH, &quiet);
  // Asked on standard error, which keeps standard output for the notifications.
  fprintf(stderr, "password of %s: ", mail.c_str());
  const bool typed = bool(std::getline(std::cin, pw));
  // Reached at end of input too, since getline returns false and does not leave the function.
  tcsetattr(0, TCSAFLUSH, &g_terminal);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // The Enter key was not echoed either, so the line is ended here.
  fprintf(stderr, "\n");
  return typed && !pw.empty();
}

// The library from its start on: the server handle freed and the library ended on every way out.
struct Library {
  // Construct a Library only after trvAPIInitialize has succeeded: running starts as true, and the
  // destructor then calls trvAPIFinalize.
  TrelvoServer* server = nullptr;
  bool running = true;
  ~Library() { End(); }
  // Can be called more than once: the handle is cleared and running set to false, so the
  // destructor does nothing after an explicit call. The server is freed before the library is
  // finalized.
  void End() {
    if (server) trvFree(server);
    server = nullptr;
    if (running) trvAPIFinalize();
    running = false;
  }
};

// What a create or join has made so far, taken back unless it succeeds: the files it made, and the share
// and the account it made on the server (taken back while the library runs).
struct Made {
  std::vector<std::string> files;
  ~Made() {
    for (const std::string& f : files) unlink(f.c_str());
  }
  // An emptied list leaves the destructor nothing to unlink.
  void Keep() { files.clear(); }
};
// The share goes before the account, because both are deleted through the same opened account
// handle when this run made both. With an account that existed before, account stays null and only
// the share is deleted.
struct MadeOnServer {
  TrelvoAccount* account = nullptr;  // made by this run
  TrelvoAccount* owner = nullptr;
  TrelvoGUID* share = nullptr;  // made by this run, owned by owner
  ~MadeOnServer() {
    if (share && owner) trvAccountShareDelete(owner, share);
    if (account) trvAccountDelete(account);
  }
  void Keep() { account = owner = nullptr, share = nullptr; }
};

// The order of the steps matters: arguments, password, state folder and files are settled before
// the server is contacted, so a simple mistake leaves nothing there. Later failures return
// normally, never by exit, because the cleanup depends on the destructors of the locals.
int main(int argc, char** argv) {
  std::string state, passwordFile;
  bool logToStderr = false, hasPasswordFile = false;
  int a = 1;
  // Options end at the first argument without "--". An option that lacks its value falls through
  // to the last branch and is reported as unknown.
  for (; a < argc && strncmp(argv[a], "--", 2) == 0; ++a) {
    if (strcmp(argv[a], "--help") == 0) {
      printf("%s%s", kUsage, kHelp);
      return 0;
    } else if (strcmp(argv[a], "--state") == 0 && a + 1 < argc) {
      state = argv[++a];
    } else if (strcmp(argv[a], "--password-file") == 0 && a + 1 < argc) {
      passwordFile = argv[++a];
      // Kept apart from the name, so that an empty file name still counts as given and fails on
      // reading.
      hasPasswordFile = true;
    } else if (strcmp(argv[a], "--log-stderr") == 0) {
      logToStderr = true;
    } else {
      return Usage(std::string("unknown option ") + argv[a]);
    }
  }
  const std::string command = a < argc ? argv[a] : "";
  const bool create = command == "create", join = command == "join", start = command == "start";
  // COMMAND ADDRESS DEVICE-ID E-MAIL [PASSWORD] FOLDER [INVITATION-FILE]
  const int fixed = start ? 5 : 6, given = argc - a;
  // start takes 5 words counting itself, create and join take 6. One more is the unsafe password:
  // "start ADDRESS DEVICE-ID E-MAIL PASSWORD FOLDER" is 6.
  if (!(create || join || start) || (given != fixed && given != fixed + 1))
    return Usage(command.empty() ? "no command" : "not a command and its arguments: " + command);
  const bool positional = given == fixed + 1;
  // A password argument moves FOLDER from a + 4 to a + 5; the invitation file is the last argument
  // either way.
  const std::string address = argv[a + 1], device = argv[a + 2], mail = argv[a + 3],
                    folder = argv[a + (positional ? 5 : 4)], invitationFile = start ? "" : argv[argc - 1];

  // Checked before anything is made on the server.
  const size_t colon = address.find(':');
  const std::string host = address.substr(0, colon), port = colon == std::string::npos ? "" : address.substr(colon + 1);
  // At most five digits keeps std::stoi from overflowing: "70000" passes that test and is refused
  // by the range. Without a colon the port is empty, and a second colon is not a digit, so both
  // are refused.
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535)
    return Usage("not HOST:PORT with a port from 1 to 65535: " + address);
  if (const char* wait = getenv("TRELVO_CONNECT_WAIT"); wait && *wait) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older value would be taken for a
    // failure. For "12x" end points at the x and the setting is refused.
    errno = 0;
    const long seconds = strtol(wait, &end, 10);
    if (*end != 0 || errno != 0 || seconds < 1 || seconds > 3600)
      return Usage("setting TRELVO_CONNECT_WAIT is not a number of seconds from 1 to 3600");
  }
  // Only the presence of one of the two is tested here; an anchor that cannot be used shows up at
  // trvServerOpen, with the same exit code.
  if (!getenv("TRELVO_TRUST_ANCHOR") && !getenv("TRELVO_SERVER_PEM"))
    return Fail(11, "no trust anchor: setting TRELVO_TRUST_ANCHOR is not set");
  std::string pw;
  if (positional && hasPasswordFile) return Usage("the password is given twice: as an argument and --password-file");
  if (positional) {
    pw = argv[a + 4];
  } else if (hasPasswordFile) {
    std::string text;
    if (const int error = ReadText(passwordFile, text))
      return Usage("cannot read the password file " + passwordFile + ": " + strerror(error));
    // Cuts at either line ending: "abc\r\ndef" gives "abc". With no line end the whole text is the
    // password.
    pw = text.substr(0, text.find_first_of("\r\n"));
    if (pw.empty()) return Usage("the first line of the password file " + passwordFile + " is empty");
  } else if (!isatty(0)) {
    return Usage("no password: give --password-file FILE (standard input is not a terminal to ask on)");
  } else if (!AskPassword(mail, pw)) {
    return Usage("no password typed");
  }
  // An empty argument is refused as well, its first character being the terminating zero.
  if (folder[0] != '/' || !Folder(folder)) return Fail(3, "not the absolute path of a folder: " + folder);
  if (state.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    // A relative value is passed over as if not set, and HOME is tried next.
    if (xdg && xdg[0] == '/')
      state = std::string(xdg) + "/trelvo-sync/" + device;
    else if (home && home[0] == '/')
      state = std::string(home) + "/.local/state/trelvo-sync/" + device;
    else
      return Fail(4, "no state folder: give --state FOLDER, or set HOME");
  }
  if (state[0] != '/') return Fail(4, "not an absolute path: " + state);
  if (!MakeFolders(state)) return Fail(4, "cannot make the state folder " + state + ": " + strerror(errno));
  // One computer at a time in a state folder: the lock is held until the process ends.
  const int lock = open((state + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Fail(4, "cannot use the state folder " + state + ": " + strerror(errno));
  // LOCK_NB fails with EWOULDBLOCK instead of waiting for the other process. The lock counts, not
  // the file's existence, so a lock file left from an earlier run does no harm. It is taken before
  // share.txt is looked at, so two runs cannot both find it missing.
  if (flock(lock, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? Fail(13, "the state folder " + state + " is in use by another trelvo_sync_example")
                                : Fail(4, "cannot lock the state folder " + state + ": " + strerror(errno));
  const std::string shareFile = state + "/share.txt";
  struct stat shareStat;
  const bool made = stat(shareFile.c_str(), &shareStat) == 0;
  // Only ENOENT means that there is no share; any other failure, such as a denied access, must not
  // pass for an empty state folder.
  if (!made && errno != ENOENT) return Fail(4, "cannot use the state folder " + state + ": " + strerror(errno));
  if (start && !made) return Fail(4, "no share in " + state + ": make it with create or join first");
  if (!start && made) return Fail(4, state + " already has a share: start it with start");
  std::string ids[3];
  TrelvoShareKey key{}, oneTime{};
  Made undo;
  // Stays -1 where there is nothing to write, which for shareOut is tested after the share is
  // known.
  int shareOut = -1, invitationOut = -1;
  if (start) {
    std::string text;
    if (const int error = ReadText(shareFile, text))
      return Fail(4, "cannot read " + shareFile + ": " + strerror(error));
    if (!ParseIds(text, ids, key, 2))
      return Fail(4, shareFile + " does not hold a share (a create or join that did not end?): remove it, then " +
                         "create or join again");
  } else {
    // Made now, empty and private, so that the share made on the server has a place to be kept.
    shareOut = open(shareFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (shareOut < 0) return Fail(4, "cannot write " + shareFile + ": " + strerror(errno));
    // Noted only after O_EXCL has made the file, so a file that existed before is never unlinked.
    undo.files.push_back(shareFile);
  }
  if (join) {
    std::string text;
    if (const int error = ReadText(invitationFile, text))
      return Fail(9, "cannot read the invitation " + invitationFile + ": " + strerror(error));
    // The key in an invitation is the one-time key, not the share's; the share's key comes from
    // trvShareInvitationAccept.
    if (!ParseIds(text, ids, oneTime, 3)) return Fail(9, "not an invitation: " + invitationFile);
  }
  if (create) {
    // The invitation holds a one-time key: a new file that this user alone reads.
    invitationOut = open(invitationFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (invitationOut < 0 && errno == EEXIST)
      return Fail(8, "the invitation file " + invitationFile + " exists: give the name of a new file");
    if (invitationOut < 0)
      return Fail(8, "cannot write the invitation file " + invitationFile + ": " + strerror(errno));
    undo.files.push_back(invitationFile);
  }
  // This computer's settings, secrets and store live in its state folder.
  setenv("TRELVO_CONFIG_DIR", state.c_str(), 1);
  // Written only when missing, so later changes to the settings survive a restart.
  if (!std::ifstream(state + "/config.txt")) {
    std::ofstream config(state + "/config.txt");
    config << "# This computer's settings (the rows of the library's config.txt).\n"
           << "TEMPDIRECTORY = " << state << "/store\n";
    if (!config) return Fail(4, "cannot write " + state + "/config.txt");
  }
  // The library reaches the server by its IPv4 addresses.
  addrinfo hints{}, *found = nullptr;
  // The addresses found are not used: the lookup tells an unknown host name apart, with the
  // resolver's reason, before the library starts.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found))
    return Fail(6, "cannot reach the server at " + address + ": " + host + ": " + gai_strerror(error));
  freeaddrinfo(found);

  // The library's own output goes to standard error or the log file; standard output gets the notifications.
  g_out = fdopen(dup(1), "w");
  // With standard output closed, dup gives -1 and fdopen null; the callbacks need a stream they
  // can print to.
  if (!g_out) g_out = fopen("/dev/null", "w");  // no standard output to keep
  // Must follow the dup above, or g_out would lead to standard error as well, and precede the
  // library's start, so that whatever it prints on descriptor 1 is already turned away.
  dup2(2, 1);
  if (trvAPIInitialize() != TVE_OK) return Fail(5, "the library did not start");
  Library library;
  // Declared after library, so it is destroyed first and its deletions still have a running
  // library and an open server.
  MadeOnServer undoOnServer;
  if (__trvTestVersion(2) != TVE_OK) return Fail(5, "the library does not speak version 2");
  trvSetLogLevel(1, logToStderr ? nullptr : Wide(state).c_str());
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGUSR1);
  // sigwait below needs these signals blocked, and threads started from here on inherit the mask.
  // A stop signal that arrives during the setup stays pending until sigwait, so it does not cut a
  // create or join in half.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // A reference into library, so the handle is stored where the destructor frees it on every later
  // return.
  TrelvoServer*& server = library.server;
  TrelvoError e = trvServerOpen(Wide(address).c_str(), 0, Wide(device).c_str(), &server);
  if (e == TVE_NOT_FOUND) return Fail(11, "no trust anchor: " + Narrow(trvServerLastErrorGet(server)));
  if (e == TVE_ACCESS_DENIED) return Fail(12, "server " + address + ": " + Narrow(trvServerLastErrorGet(server)));
  if (e != TVE_OK) return Fail(6, "cannot reach the server at " + address + " (the log says why)", e);
  TrelvoGUID* account = nullptr;
  TrelvoAccount* me = nullptr;
  e = start ? trvServerAccountLocate(server, Wide(mail).c_str(), &account)
            : trvServerAccountCreate(server, Wide(mail).c_str(), Wide(pw).c_str(), &account);
  // An existing account is no failure for create or join as long as its id came back; the password
  // is then tried by trvAccountOpen.
  if (e != TVE_OK && !(e == TVE_EXISTS && account)) return Fail(7, "no account " + mail, e);
  const bool newAccount = !start && e == TVE_OK;
  e = trvAccountOpen(server, account, Wide(pw).c_str(), OnAccount, nullptr, &me);
  if (e != TVE_OK) return Fail(7, "cannot open the account " + mail, e);
  // An account that was there before is never handed to the undo, which would delete it.
  if (newAccount) undoOnServer.account = me;

  TrelvoGUID *owner = nullptr, *share = nullptr;
  if (create) {
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(key.key), 32);
    // Whoever creates a share owns it; a join takes the owner from the invitation instead.
    owner = account;
    e = trvAccountShareCreate(me, L"Shared folder", L"", TVT_SYNCFULL, 1, -1, &key, &share);
    // Noted before the node is made, so that a failure of the next call still takes the share
    // back.
    if (e == TVE_OK) undoOnServer.owner = me, undoOnServer.share = share;
    if (e == TVE_OK) e = trvAccountShareNodeCreate(me, share, Wide(device).c_str(), Wide(mail).c_str());
    if (e != TVE_OK) return Fail(8, "cannot make the share", e);
  } else if (join) {
    TrelvoGUID* invitation = nullptr;
    // The ids stand in the order in which create wrote them: owner, share, invitation.
    if (trvGUIDCreate(Wide(ids[0]).c_str(), &owner) != TVE_OK ||
        trvGUIDCreate(Wide(ids[1]).c_str(), &share) != TVE_OK ||
        trvGUIDCreate(Wide(ids[2]).c_str(), &invitation) != TVE_OK)
      return Fail(9, "not an invitation: " + invitationFile);
    // Fills key with the share's own key, which is saved to share.txt next and used to open the
    // share.
    e = trvShareInvitationAccept(server, invitation, &oneTime, &key);
    if (e != TVE_OK) return Fail(9, "the invitation was not accepted", e);
  } else {
    if (trvGUIDCreate(Wide(ids[0]).c_str(), &owner) != TVE_OK || trvGUIDCreate(Wide(ids[1]).c_str(), &share) != TVE_OK)
      return Fail(4, shareFile + " does not hold a share");
  }
  if (shareOut >= 0) {
    const bool kept = WriteAll(shareOut, IdsText({owner, share}, key));
    // close comes first in the test so that the descriptor is closed even after a failed write;
    // close can itself report a write error.
    if (close(shareOut) != 0 || !kept) return Fail(4, "cannot write " + shareFile + ": " + strerror(errno));
  }
  TrelvoShare* opened = nullptr;
  e = trvShareOpen(server, owner, share, &key, OnShare, nullptr, &opened);
  if (e != TVE_OK) return Fail(10, "cannot open the share", e);
  if (create) {
    TrelvoGUID* invitation = nullptr;
    // Needs the opened share, which is why the invitation is made this late although its file was
    // opened at the beginning.
    e = trvShareInvitationCreate(opened, &key, -1, 3, L"", &invitation, &oneTime);
    if (e != TVE_OK) return Fail(8, "cannot make the invitation", e);
    const bool kept = WriteAll(invitationOut, IdsText({owner, share, invitation}, oneTime));
    if (close(invitationOut) != 0 || !kept)
      return Fail(8, "cannot write the invitation file " + invitationFile + ": " + strerror(errno));
  }
  e = trvShareSyncStart(opened, folder.c_str());
  if (e != TVE_OK) return Fail(10, "cannot synchronise " + folder, e);
  // From here on the share is in use: stopping, by whatever way, leaves the files, the account and
  // the share for a later start.
  undo.Keep();
  undoOnServer.Keep();
  fprintf(g_out, "synchronising %s\n", folder.c_str());
  fflush(g_out);

  // The end of standard input stops it as a signal does.
  std::thread([] {
    // The lines themselves are dropped; only the end of input matters.
    for (std::string line; std::getline(std::cin, line);) {
    }
    // Sent to the process, so that sigwait in the main thread can take it; raise would direct it
    // to this thread alone. The thread is detached because it may still be blocked in getline when
    // a signal stops the program.
    kill(getpid(), SIGUSR1);
  }).detach();
  int signal = 0;
  sigwait(&stops, &signal);
  const char* why = signal == SIGUSR1 ? "end of input" : strsignal(signal);
  fprintf(stderr, "trelvo_sync_example: stopping: %s\n",
          signal == SIGUSR1 ? "its standard input ended (keep it open to keep synchronising)" : why);
  fprintf(g_out, "stopping (%s)\n", why);
  fflush(g_out);
  // Before library.End, which frees the server the share was opened on.
  trvShareSyncStop(opened);
  // Called here and not left to the destructor, so that "stopped" is printed only after the
  // library has ended.
  library.End();
  fprintf(g_out, "stopped (%s)\n", why);
  return 0;
}
