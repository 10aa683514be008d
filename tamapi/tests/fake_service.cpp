// The device-service emulator of the client API tests: a program that the tests copy onto a test
// volume, sign and start as {path, "--gui-hidden"}. It reads what to do from the JSON file named by
// FAKE_SERVICE_SCRIPT and writes what it sees, one line each, to the script's "record" file:
//   argv <argument> ...        at start
//   request <JSON>             each request on the command tunnel
//   closed command | closed event   when a tunnel ends
//   quit                       after answering {"action": "quit"}
//   ended                      last, when the program has released everything
//
// Script members:
//   "device", "slot"           the tunnels "<device>c<slot>" and "<device>e<slot>"
//   "greeting"                 the first message (default {"authenticated": true})
//   "closeBeforeGreeting"      close both tunnels instead of greeting
//   "noGreeting"               keep both tunnels open and never greet (records "accepted")
//   "eventDelay"               milliseconds between the command and the event tunnel
//   "eventNever"               never serve the event tunnel (the command tunnel is served again and again)
//   "eventByOtherPid"          a second process serves the event tunnel
//   "silent"                   never answer, not even "quit"; keep the tunnels open
//   "events"                   event messages sent after the greeting
//   "eventsOn"                 action -> event messages sent when that request arrives, before the reply
//   "replies"                  action -> reply object, or a list of replies used in turn (the last
//                              one stays); the reply {"close": true} closes the command tunnel
//   "streamData"               CookieStreamOpen serves these characters as a stream on a new name
//   "core"                     answer through the device core: {"env": {name: value}} is set (and the
//                              program started again with it) before the core is loaded in the working
//                              folder "folder"
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/ipc.h"
#include "core/device.h"
#include "data/json.h"
#include "internal/text.h"
#include "platform/thread.h"
#include "streams/ipcstream.h"
#include "tamapi/tamapi.h"

namespace {

JSONValue *script = nullptr;
FILE *recordFile = nullptr;

void record(const std::string &line) {
  if (!recordFile) return;
  std::fprintf(recordFile, "%s\n", line.c_str());
  std::fflush(recordFile);
}

std::string utf8(const wchar_t *text) { return commonlibs::toUtf8(text ? text : L"").value_or(""); }
std::wstring wide(const std::string &text) { return commonlibs::toWide(text).value_or(L""); }

std::string serialised(const JSONValue *value) {
  size_t length = jsonValueSerialize(value, nullptr);
  std::wstring text(length + 1, L'\0');
  jsonValueSerializeWcs(value, text.data(), text.size());
  text.resize(length);
  return utf8(text.c_str());
}

const JSONValue *member(const wchar_t *name) { return jsonObjectGet(script, name); }
bool flag(const wchar_t *name) { return jsonBooleanDef(member(name), 0) != 0; }

std::wstring tunnel(int command) {
  wchar_t name[64];
  tamapiMakeTunnelName(jsonStringDef(member(L"device"), L""), name, 64, command,
                       int(jsonNumberDef(member(L"slot"), 0)));
  return name;
}

JSONValue *parse(const std::wstring &text) { return jsonValueParseWcs(text.c_str(), nullptr, 0); }

JSONValue *object() { return jsonObjectCreate(nullptr); }

// Waits until the peer closes the connection, then records it.
void awaitClose(IpcConnection *connection, const char *which) {
  while (JSONValue *message = ipcCommandRead(connection)) jsonValueFree(message);
  record(std::string("closed ") + which);
}

std::map<std::wstring, size_t> replyTurns;

// The scripted reply to action (a new value), or NULL.
JSONValue *scriptedReply(const std::wstring &action) {
  const JSONValue *reply = jsonObjectGet(member(L"replies"), action.c_str());
  if (reply && reply->type == JSON_TYPE_LIST) {
    size_t count = listCount(jsonListDef(reply, nullptr));
    size_t turn = replyTurns[action]++;
    reply = jsonListGet(reply, turn < count ? turn : count - 1);
  }
  return reply ? jsonValueClone(reply) : nullptr;
}

// Streams served to clients end with their session and free themselves.
int endStream(void *, IpcStreamServer *) { return 1; }

JSONValue *streamReply(Stream *stream) {
  wchar_t name[25];
  if (!stream || !ipcstreamServerCreateNewName(stream, name, 25, endStream, nullptr)) {
    if (stream) stream->Close(stream);
    return parse(L"{\"error\":\"DE_ERROR\"}");
  }
  JSONValue *result = object();
  jsonObjectSet(result, L"tunnel", jsonStringCreate(name));
  JSONValue *reply = object();
  jsonObjectSet(reply, L"result", result);
  return reply;
}

// ---- Answers through the device core ----

DeviceSession *session = nullptr;
std::mutex eventLock;  // the event tunnel is written by the core's thread and the main thread
IpcConnection *eventTunnel = nullptr;
Map *mappers = nullptr;
std::mutex readyLock;
std::condition_variable readyChanged;
bool ready = false;

void sendEvent(const wchar_t *name, JSONValue *parameters) {
  JSONValue *message = object();
  jsonObjectSet(message, L"event", jsonStringCreate(name));
  if (parameters) jsonObjectSet(message, L"parameters", parameters);
  std::lock_guard<std::mutex> hold(eventLock);
  if (eventTunnel) ipcCommandWrite(eventTunnel, message);
  jsonValueFree(message);
}

int coreCallback(void *, DeviceSession *, DeviceEvent event, void *data) {
  if (event == DEV_READY) {
    std::lock_guard<std::mutex> hold(readyLock);
    ready = true;
    readyChanged.notify_all();
  }
  const wchar_t *name = evtow(event);
  auto *mapper = static_cast<EventMapper *>(mapGet(mappers, name));
  if (!mapper) return 0;
  sendEvent(name, mapper->toJson ? mapper->toJson(nullptr, data, -1) : nullptr);
  return event == DEV_RESETTING ? 1 : 0;
}

const wchar_t *text(const JSONValue *parameters, const wchar_t *name) {
  return jsonStringDef(jsonObjectGet(parameters, name), L"");
}
uint32_t number(const JSONValue *parameters, const wchar_t *name) {
  return uint32_t(jsonNumberDef(jsonObjectGet(parameters, name), 0));
}
int isProtected(const JSONValue *parameters) { return jsonBooleanDef(jsonObjectGet(parameters, L"isProtected"), 0); }
std::vector<uint8_t> bytes(const JSONValue *parameters, const wchar_t *name) {
  const wchar_t *encoded = text(parameters, name);
  long size = base64DecodedSize(encoded);
  std::vector<uint8_t> out(size > 0 ? size_t(size) : 0);
  if (size > 0) base64Decode(encoded, out.data(), out.size());
  return out;
}

JSONValue *listOf(ListNode *names) {
  ListNode *values = nullptr;
  for (ListNode *node = names; node; node = node->next)
    values = listAppend(values, jsonStringCreate(static_cast<const wchar_t *>(node->data)));
  listRelease(names, free);
  return jsonListCreate(values);
}

using TextGetter = DeviceError (*)(DeviceSession *, wchar_t *, uint32_t *);

// The groups of core requests: each sets code (and the result's members) and is true when it knows the action.
using ReplyGroup = bool (*)(const std::wstring &action, const JSONValue *p, JSONValue *result, DeviceError &code);

bool infoReply(const std::wstring &action, const JSONValue *, JSONValue *result, DeviceError &code) {
  static const std::map<std::wstring, std::pair<TextGetter, const wchar_t *>> texts = {
      {L"GetSerial", {deviceGetSerial, L"serial"}},
      {L"GetPublicPath", {deviceGetPublicPath, L"path"}},
      {L"GetProtectedPath", {deviceGetProtectedPath, L"path"}},
      {L"GetProductName", {deviceGetProductName, L"name"}},
      {L"GetHardwareName", {deviceGetHardwareName, L"name"}},
      {L"GetHardwareID", {deviceGetHardwareID, L"id"}},
      {L"GetHint", {deviceGetHint, L"hint"}}};
  if (auto found = texts.find(action); found != texts.end()) {
    wchar_t buffer[1024] = {};
    uint32_t length = 1024;
    code = found->second.first(session, buffer, &length);
    if (code == DE_OK) jsonObjectSet(result, found->second.second, jsonStringCreate(buffer));
  } else if (action == L"GetStatus") {
    DeviceStatus status = DS_ABSENT;
    code = deviceGetStatus(session, &status);
    jsonObjectSet(result, L"status", jsonStringCreate(sttow(status)));
  } else if (action == L"GetInvalidAttempts") {
    uint32_t used = 0, total = 0;
    code = deviceGetInvalidAttempts(session, &used, &total);
    jsonObjectSet(result, L"used", jsonNumberCreate(used));
    jsonObjectSet(result, L"total", jsonNumberCreate(total));
  } else {
    return false;
  }
  return true;
}

bool passwordReply(const std::wstring &action, const JSONValue *p, JSONValue *result, DeviceError &code) {
  if (action == L"PasswordHash") {
    uint8_t hash[64];
    uint32_t size = sizeof hash;
    code = devicePasswordHash(session, text(p, L"password"), hash, &size);
    if (code == DE_OK) jsonObjectSet(result, L"hash", jsonStringCreateFromBinary(hash, size));
  } else if (action == L"Login") {
    code = deviceLogin(session, text(p, L"password"), number(p, L"flags"));
  } else if (action == L"LoginHash") {
    std::vector<uint8_t> hash = bytes(p, L"hash");
    code = deviceLoginHash(session, hash.data(), uint32_t(hash.size()), number(p, L"flags"));
  } else if (action == L"Logout") {
    code = deviceLogout(session, number(p, L"flags"));
  } else if (action == L"ChangePassword") {
    std::vector<uint8_t> old = bytes(p, L"oldHash");
    code = deviceChangePassword(session, old.data(), uint32_t(old.size()), text(p, L"newPassword"), text(p, L"hint"),
                                number(p, L"flags"));
  } else {
    return false;
  }
  return true;
}

bool cookieReply(const std::wstring &action, const JSONValue *p, JSONValue *result, DeviceError &code) {
  if (action == L"CookiesListSections" || action == L"CookiesList") {
    ListNode *names = nullptr;
    code = action == L"CookiesList" ? deviceCookiesList(session, text(p, L"section"), &names)
                                    : deviceCookiesListSections(session, &names);
    if (code == DE_OK) jsonObjectSet(result, L"names", listOf(names));
  } else if (action == L"CookiesFlush") {
    code = deviceCookiesFlush(session);
  } else if (action == L"CookieRead") {
    wchar_t buffer[1024] = {};
    uint32_t length = 1024;
    code = deviceCookieRead(session, text(p, L"section"), text(p, L"name"), buffer, &length, isProtected(p));
    if (code == DE_OK) jsonObjectSet(result, L"value", jsonStringCreate(buffer));
  } else if (action == L"CookieWrite") {
    code = deviceCookieWrite(session, text(p, L"section"), text(p, L"name"), text(p, L"value"), isProtected(p));
  } else if (action == L"CookieDelete") {
    code = deviceCookieDelete(session, text(p, L"section"), text(p, L"name"), isProtected(p));
  } else if (action == L"CookieReadBinary") {
    uint8_t data[4096];
    uint32_t size = sizeof data;
    code = deviceCookieReadBinary(session, text(p, L"section"), text(p, L"name"), data, &size, isProtected(p));
    if (code == DE_OK) jsonObjectSet(result, L"value", jsonStringCreateFromBinary(data, size));
  } else if (action == L"CookieWriteBinary") {
    std::vector<uint8_t> data = bytes(p, L"value");
    code = deviceCookieWriteBinary(session, text(p, L"section"), text(p, L"name"), data.data(), uint32_t(data.size()),
                                   isProtected(p));
  } else if (action == L"CookieStreamDelete") {
    code = deviceCookieStreamDelete(session, text(p, L"name"));
  } else if (action == L"CookieStreamSizeGetMax") {
    uint32_t size = 0;
    code = deviceCookieStreamSizeGetMax(session, &size);
    jsonObjectSet(result, L"size", jsonNumberCreate(size));
  } else {
    return false;
  }
  return true;
}

bool controlReply(const std::wstring &action, const JSONValue *p, JSONValue *, DeviceError &code) {
  if (action == L"MayWrite") {
    code = deviceMayWrite(session);
  } else if (action == L"SetWriteProtection") {
    code = deviceSetWriteProtection(session, int(number(p, L"isWriteProtected")));
  } else if (action == L"MayReset") {
    code = deviceMayReset(session);
  } else if (action == L"Reset") {
    code = deviceReset(session);
  } else if (action == L"Disable") {
    code = deviceDisable(session);
  } else {
    return false;
  }
  return true;
}

// The core's answer to one request: {"error": name} or {"result": {...}}; an opened stream is served on a new name.
JSONValue *coreReply(const std::wstring &action, const JSONValue *p) {
  JSONValue *result = object();
  DeviceError code = DE_ERROR;
  if (action == L"CookieStreamOpen") {
    Stream *stream = nullptr;
    code = deviceCookieStreamOpen(session, &stream, text(p, L"name"), number(p, L"size"));
    if (code == DE_OK) {
      jsonValueFree(result);
      return streamReply(stream);
    }
  } else {
    for (ReplyGroup group : {infoReply, passwordReply, cookieReply, controlReply})
      if (group(action, p, result, code)) break;
  }
  JSONValue *reply = object();
  if (code != DE_OK) {
    jsonValueFree(result);
    jsonObjectSet(reply, L"error", jsonStringCreate(ertow(code)));
  } else {
    jsonObjectSet(reply, L"result", result);
  }
  return reply;
}

// Sets the core's environment and starts this program again with it, once.
void enterCoreEnvironment(char **argv) {
  if (std::getenv("FAKE_SERVICE_CORE_STARTED")) {
    unsetenv("LD_PRELOAD");  // the shim is for this process only, not for the programs it starts
    return;
  }
  const JSONValue *env = jsonObjectGet(member(L"core"), L"env");
  ListNode *names = jsonObjectGetKeys(env);
  for (ListNode *node = names; node; node = node->next) {
    const wchar_t *name = static_cast<const wchar_t *>(node->data);
    setenv(utf8(name).c_str(), utf8(jsonStringDef(jsonObjectGet(env, name), L"")).c_str(), 1);
  }
  listRelease(names, nullptr);
  setenv("FAKE_SERVICE_CORE_STARTED", "1", 1);
  execv("/proc/self/exe", argv);
  std::exit(3);
}

bool startCore() {
  // The core reads "hwids.json" from the working folder.
  std::string folder = utf8(jsonStringDef(jsonObjectGet(member(L"core"), L"folder"), L"."));
  if (chdir(folder.c_str()) != 0) return false;
  mappers = mapConstruct(521, nullptr);
  tamapiEventMapperInitialize(mappers);
  deviceVTableDriversLoad();
  session = deviceStartSession(nullptr, coreCallback, nullptr);
  std::unique_lock<std::mutex> hold(readyLock);
  return session && readyChanged.wait_for(hold, std::chrono::seconds(60), [] { return ready; });
}

// ---- The tunnels ----

int serveOtherEventTunnel() {
  IpcConnection *event = ipcServerCreate(tunnel(0).c_str(), nullptr);
  if (!event) return 1;
  awaitClose(event, "event");
  ipcDisconnect(event);
  return 0;
}

struct EarlyEvent {
  IpcConnection *connection = nullptr;
};

int listenEvent(void *argument) {
  static_cast<EarlyEvent *>(argument)->connection = ipcServerCreate(tunnel(0).c_str(), nullptr);
  return 0;
}

// Makes both tunnels. Unless the script delays it, the event tunnel listens before the command tunnel does, as a
// service that is ready serves both. False when a tunnel could not be made; with "eventNever" the command tunnel
// is served again and again.
bool openTunnels(IpcConnection *&command, IpcConnection *&event) {
  bool early = !flag(L"eventNever") && !flag(L"eventByOtherPid") && jsonNumberDef(member(L"eventDelay"), 0) <= 0;
  EarlyEvent earlyEvent;
  Thread *eventListener = early ? threadCreate(listenEvent, &earlyEvent) : nullptr;
  while (eventListener && !ipcIsServerConnected(tunnel(0).c_str())) threadSleep(1);
  command = ipcServerCreate(tunnel(1).c_str(), nullptr);
  if (!command) return false;
  if (flag(L"eventNever")) {
    for (;;) {
      awaitClose(command, "command");
      ipcDisconnect(command);
      command = ipcServerCreate(tunnel(1).c_str(), nullptr);
      if (!command) return false;
    }
  }
  if (eventListener) {
    threadJoin(eventListener, THREAD_WAIT_FOREVER);
    event = earlyEvent.connection;
    if (!event) return false;
  } else if (!flag(L"eventByOtherPid")) {
    if (double delay = jsonNumberDef(member(L"eventDelay"), 0); delay > 0) threadSleep(uint32_t(delay));
    event = ipcServerCreate(tunnel(0).c_str(), nullptr);
    if (!event) return false;
  }
  return true;
}

void sendScriptedEvents(IpcConnection *event, ListNode *messages) {
  for (ListNode *node = messages; node; node = node->next) {
    std::lock_guard<std::mutex> hold(eventLock);
    ipcCommandWrite(event, static_cast<const JSONValue *>(node->data));
  }
}

// Greets the client and sends the scripted events; false when the script ends the session before (closing the
// tunnels, or waiting for the client to close them).
bool greet(IpcConnection *command, IpcConnection *event) {
  if (flag(L"closeBeforeGreeting")) {
    ipcDisconnect(command);
    ipcDisconnect(event);
    record("closed");
    return false;
  }
  if (flag(L"noGreeting")) {
    record("accepted");
    awaitClose(command, "command");
    awaitClose(event, "event");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(eventLock);
    eventTunnel = event;
  }
  JSONValue *greeting = member(L"greeting") ? jsonValueClone(member(L"greeting")) : parse(L"{\"authenticated\":true}");
  ipcCommandWrite(command, greeting);
  jsonValueFree(greeting);
  sendScriptedEvents(event, jsonListDef(member(L"events"), nullptr));
  return true;
}

// The reply to one request: the scripted one, the scripted stream, or the core's; NULL for none.
JSONValue *replyTo(const std::wstring &action, const JSONValue *parameters, bool core) {
  JSONValue *reply = scriptedReply(action);
  if (!reply && action == L"CookieStreamOpen" && member(L"streamData")) {
    std::string data = utf8(jsonStringDef(member(L"streamData"), L""));
    void *copy = std::malloc(data.size() + 1);
    std::memcpy(copy, data.c_str(), data.size() + 1);
    reply = streamReply(memoryStreamOpen(copy, uint32_t(data.size()), 1));
  }
  if (!reply && core) reply = coreReply(action, parameters);
  return reply;
}

void quit(IpcConnection *command, IpcConnection *event) {
  sendEvent(L"DEV_QUIT", nullptr);
  {
    std::lock_guard<std::mutex> hold(eventLock);
    eventTunnel = nullptr;
  }
  ipcDisconnect(command);
  ipcDisconnect(event);
  record("quit");
}

// Answers requests until the client closes the command tunnel or a scripted reply closes it (command is then
// NULL), or the client asks to quit (true: both tunnels are closed then).
bool answerRequests(IpcConnection *&command, IpcConnection *event, bool core) {
  bool silent = flag(L"silent");
  for (;;) {
    JSONValue *request = ipcCommandRead(command);
    if (!request) {
      record("closed command");
      return false;
    }
    record("request " + serialised(request));
    std::wstring action = jsonStringDef(jsonObjectGet(request, L"action"), L"");
    const JSONValue *parameters = jsonObjectGet(request, L"parameters");
    if (silent) {
      jsonValueFree(request);
      continue;
    }
    if (action == L"quit") {
      jsonValueFree(request);
      quit(command, event);
      return true;
    }
    sendScriptedEvents(event, jsonListDef(jsonObjectGet(member(L"eventsOn"), action.c_str()), nullptr));
    JSONValue *reply = replyTo(action, parameters, core);
    jsonValueFree(request);
    if (jsonBooleanDef(jsonObjectGet(reply, L"close"), 0)) {
      jsonValueFree(reply);
      ipcDisconnect(command);
      command = nullptr;
      record("closed command");
      return false;
    }
    if (!reply) reply = parse(L"{}");
    ipcCommandWrite(command, reply);
    jsonValueFree(reply);
  }
}

int serve() {
  bool core = member(L"core") != nullptr;
  IpcConnection *command = nullptr, *event = nullptr;
  if (!openTunnels(command, event)) return 1;
  if (!greet(command, event) || answerRequests(command, event, core)) return 0;
  ipcDisconnect(command);
  {
    std::lock_guard<std::mutex> hold(eventLock);
    eventTunnel = nullptr;
  }
  awaitClose(event, "event");
  ipcDisconnect(event);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *scriptPath = std::getenv("FAKE_SERVICE_SCRIPT");
  if (!scriptPath) return 2;
  std::ifstream in(scriptPath);
  std::string textOfScript((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  script = parse(wide(textOfScript));
  if (!script) return 2;
  if (member(L"core")) enterCoreEnvironment(argv);
  recordFile = std::fopen(utf8(jsonStringDef(member(L"record"), L"")).c_str(), "a");
  std::string line = "argv";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  record(line);
  ipcInitialize();
  if (flag(L"eventByOtherPid")) {
    pid_t child = fork();
    if (child == 0) std::_Exit(serveOtherEventTunnel());
  }
  if (member(L"core") && !startCore()) return 4;
  int result = serve();
  if (session) deviceStopSession(session);
  if (member(L"core")) deviceVTableDriversFree();
  tamapiEventMapperFinalize(mappers);
  ipcFinalize();
  jsonValueFree(script);
  record("ended");
  if (recordFile) std::fclose(recordFile);
  return result;
}
