// One computer of a shared folder, through the library's exported functions.
// usage: sync_example [--state STATE-FOLDER] [--log-stderr] COMMAND ADDRESS DEVICE-ID E-MAIL PASSWORD FOLDER
//                     [INVITATION-FILE]
//   create INVITATION-FILE  makes the share and this computer's account (or takes the account that
//                           exists), and writes an invitation for a second computer into the file
//   join INVITATION-FILE    accepts the invitation of the file, which gives the share's key
//   start                   opens the account and the share kept in STATE-FOLDER again
// Each then synchronises FOLDER (an absolute path of a folder) until standard input closes, SIGTERM
// or SIGINT. STATE-FOLDER (default $XDG_STATE_HOME/trelvo-sync/DEVICE-ID, else
// ~/.local/state/trelvo-sync/DEVICE-ID) holds config.txt, the installation's secrets, the share
// ("share.txt"), the store ("store") and the log ("ISTrc00.txt"; --log-stderr sends it to standard
// error). Standard output carries only the notifications. Exit codes, each with one line on standard
// error: 0 stopped, 2 usage, 3 FOLDER refused, 4 STATE-FOLDER unusable, or without a share for start,
// or with one for create or join, 5 library not initialised, 6 server not reached, 7 account not
// created, found or opened, 8 share or invitation not made or not written, 9 invitation not read or
// not accepted, 10 share not opened or not started.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "trvexports.h"

static FILE* g_out = stdout;  // the notifications

static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

static int Fail(int code, const std::string& text, TrelvoError error = TVE_OK) {
  std::string why;
  if (error != TVE_OK)
    for (const wchar_t* t = trvGetText(error); *t; ++t) why += char(*t);
  fprintf(stderr, "sync_example: %s%s%s\n", text.c_str(), why.empty() ? "" : ": ", why.c_str());
  return code;
}

static void OnAccount(void*, TrelvoAccount*, TrelvoAccountNotificationCode code, const void*) {
  fprintf(g_out, "account: %ls\n", trvGetText(code));
  fflush(g_out);
}

static void OnShare(void*, TrelvoShare*, TrelvoShareNotificationCode code, const void* data) {
  std::string line = "share: ";
  for (const wchar_t* t = trvGetText(code); *t; ++t) line += char(*t);
  if (code == TVS_FILE_SYNC_BEGIN || code == TVS_FILE_SYNC_END)
    line += std::string(" ") + static_cast<const TrelvoShareNotificationFileInfo*>(data)->name;
  if (code == TVS_FILE_SYNC_ERROR) {
    const auto* e = static_cast<const TrelvoShareNotificationFileError*>(data);
    line += std::string(" ") + e->name + ": " + e->reason;
  }
  if (code == TVS_SHARE_STARTED) line += data ? " (started)" : " (stopped)";
  if (code == TVS_SYNC_PROGRESS) {
    const auto* p = static_cast<const TrelvoShareNotificationProgress*>(data);
    line += " " + std::to_string(p->done) + "/" + std::to_string(p->total);
  }
  fprintf(g_out, "%s\n", line.c_str());
  fflush(g_out);
}

static std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {"0123456789abcdef"[bytes[i] >> 4], "0123456789abcdef"[bytes[i] & 15]};
  return out;
}

static bool FromHex(const std::string& text, TrelvoShareKey& key) {
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Three GUID texts and a key: the share ("share.txt": owner, share, key) or an invitation (owner,
// share, invitation, one-time key).
static bool ReadIds(const std::string& path, std::string (&ids)[3], TrelvoShareKey& key, int count) {
  std::ifstream in(path);
  std::string keyText;
  for (int i = 0; i < count; ++i) in >> ids[i];
  in >> keyText;
  return in && FromHex(keyText, key);
}

static bool WriteIds(const std::string& path, const std::initializer_list<TrelvoGUID*>& ids,
                     const TrelvoShareKey& key) {
  std::ofstream out(path, std::ios::trunc);
  for (TrelvoGUID* g : ids) {
    for (const wchar_t* t = trvGUIDStringGet(g); *t; ++t) out << char(*t);
    out << "\n";
  }
  return bool(out << Hex(key.key, 32) << "\n" << std::flush);
}

static bool Folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and those above it that are missing.
static bool MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!Folder(part) && mkdir(part.c_str(), 0700) != 0) return false;
    if (at == std::string::npos) return true;
  }
}

// The library from its start on: the server handle freed and the library ended on every way out.
struct Library {
  TrelvoServer* server = nullptr;
  bool running = true;
  ~Library() { End(); }
  void End() {
    if (server) trvFree(server);
    server = nullptr;
    if (running) trvAPIFinalize();
    running = false;
  }
};

int main(int argc, char** argv) {
  std::string state;
  bool logToStderr = false;
  int a = 1;
  for (; a < argc && strncmp(argv[a], "--", 2) == 0; ++a) {
    if (strcmp(argv[a], "--state") == 0 && a + 1 < argc)
      state = argv[++a];
    else if (strcmp(argv[a], "--log-stderr") == 0)
      logToStderr = true;
    else
      break;
  }
  const std::string command = a < argc ? argv[a] : "";
  const bool create = command == "create", join = command == "join", start = command == "start";
  if (!(((create || join) && argc - a == 7) || (start && argc - a == 6)))
    return Fail(2,
                "usage: sync_example [--state FOLDER] [--log-stderr] create|join|start ADDRESS DEVICE-ID E-MAIL "
                "PASSWORD FOLDER [INVITATION-FILE]");
  const std::string address = argv[a + 1], device = argv[a + 2], mail = argv[a + 3], pw = argv[a + 4],
                    folder = argv[a + 5], invitationFile = create || join ? argv[a + 6] : "";

  // Checked before anything is made on the server.
  if (folder[0] != '/' || !Folder(folder)) return Fail(3, "not the absolute path of a folder: " + folder);
  if (state.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    if (xdg && xdg[0] == '/')
      state = std::string(xdg) + "/trelvo-sync/" + device;
    else if (home && home[0] == '/')
      state = std::string(home) + "/.local/state/trelvo-sync/" + device;
    else
      return Fail(4, "no state folder: give --state FOLDER, or set HOME");
  }
  if (state[0] != '/') return Fail(4, "not an absolute path: " + state);
  if (!MakeFolders(state)) return Fail(4, "cannot make the state folder " + state + ": " + strerror(errno));
  const std::string shareFile = state + "/share.txt";
  const bool made = std::ifstream(shareFile).good();
  if (start && !made) return Fail(4, "no share in " + state + ": make it with create or join first");
  if (!start && made) return Fail(4, state + " already has a share: start it with start");
  std::string ids[3];
  TrelvoShareKey oneTime{};
  if (join && !ReadIds(invitationFile, ids, oneTime, 3)) return Fail(9, "cannot read the invitation " + invitationFile);
  std::ofstream invitationOut;
  if (create) {
    invitationOut.open(invitationFile, std::ios::trunc);
    if (!invitationOut) return Fail(8, "cannot write the invitation file " + invitationFile + ": " + strerror(errno));
  }
  // This computer's settings, secrets and store live in its state folder.
  setenv("TRELVO_CONFIG_DIR", state.c_str(), 1);
  if (!std::ifstream(state + "/config.txt")) {
    std::ofstream config(state + "/config.txt");
    config << "# This computer's settings (the rows of the library's config.txt).\n"
           << "TEMPDIRECTORY = " << state << "/store\n";
    if (!config) return Fail(4, "cannot write " + state + "/config.txt");
  }

  // The library's own output goes to standard error or the log file; standard output gets the notifications.
  g_out = fdopen(dup(1), "w");
  if (!g_out) g_out = fopen("/dev/null", "w");  // no standard output to keep
  dup2(2, 1);
  if (trvAPIInitialize() != TVE_OK) return Fail(5, "the library did not start");
  Library library;
  if (__trvTestVersion(2) != TVE_OK) return Fail(5, "the library does not speak version 2");
  trvSetLogLevel(1, logToStderr ? nullptr : Wide(state).c_str());
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  TrelvoServer*& server = library.server;
  TrelvoError e = trvServerOpen(Wide(address).c_str(), 0, Wide(device).c_str(), &server);
  if (e != TVE_OK) return Fail(6, "cannot reach the server at " + address + " (the log says why)", e);
  TrelvoGUID* account = nullptr;
  TrelvoAccount* me = nullptr;
  e = start ? trvServerAccountLocate(server, Wide(mail).c_str(), &account)
            : trvServerAccountCreate(server, Wide(mail).c_str(), Wide(pw).c_str(), &account);
  if (e != TVE_OK && !(e == TVE_EXISTS && account)) return Fail(7, "no account " + mail, e);
  e = trvAccountOpen(server, account, Wide(pw).c_str(), OnAccount, nullptr, &me);
  if (e != TVE_OK) return Fail(7, "cannot open the account " + mail, e);

  TrelvoShareKey key{};
  TrelvoGUID *owner = nullptr, *share = nullptr;
  if (create) {
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(key.key), 32);
    owner = account;
    e = trvAccountShareCreate(me, L"Shared folder", L"", TVT_SYNCFULL, 1, -1, &key, &share);
    if (e == TVE_OK) e = trvAccountShareNodeCreate(me, share, Wide(device).c_str(), Wide(mail).c_str());
    if (e != TVE_OK) return Fail(8, "cannot make the share", e);
  } else if (join) {
    TrelvoGUID* invitation = nullptr;
    if (trvGUIDCreate(Wide(ids[0]).c_str(), &owner) != TVE_OK ||
        trvGUIDCreate(Wide(ids[1]).c_str(), &share) != TVE_OK ||
        trvGUIDCreate(Wide(ids[2]).c_str(), &invitation) != TVE_OK)
      return Fail(9, "not an invitation: " + invitationFile);
    e = trvShareInvitationAccept(server, invitation, &oneTime, &key);
    if (e != TVE_OK) return Fail(9, "the invitation was not accepted", e);
  } else {
    if (!ReadIds(shareFile, ids, key, 2) || trvGUIDCreate(Wide(ids[0]).c_str(), &owner) != TVE_OK ||
        trvGUIDCreate(Wide(ids[1]).c_str(), &share) != TVE_OK)
      return Fail(4, "cannot read " + shareFile);
  }
  if (!start) {
    // The share's key stays readable by this user alone.
    const mode_t mask = umask(077);
    const bool kept = WriteIds(shareFile, {owner, share}, key);
    umask(mask);
    if (!kept) return Fail(4, "cannot write " + shareFile);
  }
  TrelvoShare* opened = nullptr;
  e = trvShareOpen(server, owner, share, &key, OnShare, nullptr, &opened);
  if (e != TVE_OK) return Fail(10, "cannot open the share", e);
  if (create) {
    TrelvoGUID* invitation = nullptr;
    e = trvShareInvitationCreate(opened, &key, -1, 3, L"", &invitation, &oneTime);
    if (e != TVE_OK) return Fail(8, "cannot make the invitation", e);
    for (TrelvoGUID* g : {owner, share, invitation}) {
      for (const wchar_t* t = trvGUIDStringGet(g); *t; ++t) invitationOut << char(*t);
      invitationOut << "\n";
    }
    invitationOut << Hex(oneTime.key, 32) << "\n";
    invitationOut.close();
    if (!invitationOut) return Fail(8, "cannot write the invitation file " + invitationFile);
  }
  e = trvShareSyncStart(opened, folder.c_str());
  if (e != TVE_OK) return Fail(10, "cannot synchronise " + folder, e);
  fprintf(g_out, "synchronising %s\n", folder.c_str());
  fflush(g_out);

  // The end of standard input stops it as a signal does.
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    kill(getpid(), SIGUSR1);
  }).detach();
  int signal = 0;
  sigwait(&stops, &signal);
  const char* why = signal == SIGUSR1 ? "end of input" : strsignal(signal);
  fprintf(g_out, "stopping (%s)\n", why);
  fflush(g_out);
  trvShareSyncStop(opened);
  library.End();
  fprintf(g_out, "stopped (%s)\n", why);
  return 0;
}
