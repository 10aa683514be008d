// Second process of the IPC tests.
//   client NAME            connects, sends {"pid":<pid>}, {"count":5} and "hello", then
//                          answers until it reads {"exit":1} (ends at once) or the end
//   server NAME            serves NAME, prints "served", sends {"pid":<pid>}, and ends
//                          without disconnecting when its standard input ends
//   foreign SOCKET UID     as user UID (reaching the folder as root), connects to SOCKET
//                          and prints "closed" when the server ends the connection
//   stranger NAME UID      as user UID, prints "connected" or "none" for NAME
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ipc.h"

namespace {

std::wstring wide(const char *text) { return std::wstring(text, text + std::strlen(text)); }

void say(const char *line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

JSONValue *pidMessage() {
  JSONValue *message = jsonObjectCreate(nullptr);
  jsonObjectSet(message, L"pid", jsonNumberCreate(double(getpid())));
  return message;
}

int client(const char *name) {
  IpcConnection *c = ipcClientCreate(wide(name).c_str());
  if (!c) return say("none"), 1;
  JSONValue *message = pidMessage();
  ipcCommandWrite(c, message);
  jsonValueFree(message);
  message = jsonObjectCreate(nullptr);
  jsonObjectSet(message, L"count", jsonNumberCreate(5));
  ipcCommandWrite(c, message);
  jsonValueFree(message);
  ipcDataWrite(c, "hello", 5);
  while (JSONValue *request = ipcCommandRead(c)) {
    bool exit = jsonNumberDef(jsonObjectGet(request, L"exit"), 0) == 1;
    jsonValueFree(request);
    if (exit) _exit(0);
  }
  ipcDisconnect(c);
  return 0;
}

int server(const char *name) {
  IpcConnection *c = ipcServerCreate(wide(name).c_str(), nullptr);
  if (!c) return say("failed"), 1;
  say("served");
  JSONValue *message = pidMessage();
  ipcCommandWrite(c, message);
  jsonValueFree(message);
  char line[16];
  while (std::fgets(line, sizeof line, stdin)) {
  }
  _exit(0);
}

bool becomeUser(uid_t uid, bool keepFiles) {
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0) return false;
  if (setresuid(uid, uid, keepFiles ? 0 : uid) != 0) return false;
  if (keepFiles) setfsuid(0);
  return geteuid() == uid;
}

int foreign(const char *path, uid_t uid) {
  if (!becomeUser(uid, true)) return say("no user"), 1;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return say("unreachable"), 1;
  char byte;
  say(recv(fd, &byte, 1, 0) <= 0 ? "closed" : "data");
  return 0;
}

int stranger(const char *name, uid_t uid) {
  if (!becomeUser(uid, false)) return say("no user"), 1;
  IpcConnection *c = ipcClientCreate(wide(name).c_str());
  say(c ? "connected" : "none");
  ipcDisconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "client") return client(argv[2]);
  if (mode == "server") return server(argv[2]);
  if (mode == "foreign" && argc == 4) return foreign(argv[2], uid_t(std::atoi(argv[3])));
  if (mode == "stranger" && argc == 4) return stranger(argv[2], uid_t(std::atoi(argv[3])));
  return 2;
}
