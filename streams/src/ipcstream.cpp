// The IPC stream: a server thread that answers JSON requests on a stream,
// and the client stream that sends them.
#include "streams/ipcstream.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/ipc.h"
#include "data/json.h"
#include "logging/logging.h"
#include "platform/thread.h"
#include "stream_kind.h"

// The record shared by the creator and the server thread. The mutex guards stream, connection and
// clientMessage; the atomics can be read without it. The record is freed once, either by the
// thread when the callback asks for that, or by ipcstreamServerFree after the thread has signalled
// ended.
struct IpcStreamServer {
  Stream *stream = nullptr;
  LMutex *mutex = nullptr;
  std::wstring name;
  IpcStreamEndCallback callback = nullptr;
  void *context = nullptr;
  // Handed to ipcServerCreate, so that signalling it can end the wait for a client.
  Event *stop = nullptr;
  Event *handedOver = nullptr;        // the creator has returned the server
  Event *ended = nullptr;             // the thread no longer touches the record
  // Atomic because the creator polls it while the thread holds the mutex. It lets the creator stop
  // waiting even when the server never came to listen.
  std::atomic<bool> leftWait{false};  // the wait for a client is over
  // Stays 0 until a client has connected.
  std::atomic<pid_t> peer{0};
  IpcConnection *connection = nullptr;
  // The client's opening message, kept until the record is freed. Without one the session does not
  // begin.
  JSONValue *clientMessage = nullptr;
};

namespace {

// Builds {"version": 1}, the opening message that each side sends.
JSONValue *versionMessage() {
  JSONValue *message = jsonObjectCreate(nullptr);
  if (message && !jsonObjectSet(message, L"version", jsonNumberCreate(1))) {
    jsonValueFree(message);
    return nullptr;
  }
  return message;
}

// A member that must hold an integral number within [low, high].
bool integerMember(const JSONValue *object, const wchar_t *key, double low, double high, double *out) {
  const JSONValue *value = jsonObjectGet(object, key);
  if (!value || value->type != JSON_TYPE_NUMBER) return false;
  double number = jsonNumberDef(value, 0);
  // Rejects NaN and infinities, then fractions such as 3.5, then values out of range. Callers rely
  // on this to cast the number to an integer without loss. The output is written only on success.
  if (!std::isfinite(number) || number != std::floor(number) || number < low || number > high) return false;
  *out = number;
  return true;
}

// The reply is the request itself with "result" added, so {"action":"Tell"} comes back as
// {"action":"Tell","result":12} at position 12.
bool setResult(JSONValue *reply, double result) { return jsonObjectSet(reply, L"result", jsonNumberCreate(result)); }

// Answers one request under the mutex; false ends the session.
bool serve(IpcStreamServer *server, JSONValue *request) {
  IpcConnection *c = server->connection;
  Stream *s = server->stream;
  std::wstring action = jsonStringDef(jsonObjectGet(request, L"action"), L"");
  if (action == L"GetError") {
    return setResult(request, s ? s->GetError(s) : -1) && ipcCommandWrite(c, request);
  }
  if (action == L"Read" || action == L"Write") {
    double count = 0;
    // The limit bounds the memory a client can make the server allocate. For Write the count also
    // tells how many raw bytes follow, so without a usable one the start of the next request
    // cannot be found.
    if (!integerMember(request, L"count", 0, IPCSTREAM_MAX_COUNT, &count)) {
      LOG_ERROR("Ending the stream session on a bad count in a %ls request", action.c_str());
      return false;
    }
    std::vector<unsigned char> bytes;
    // An exception that left this function would skip lmutexLeave in serverThread and the cleanup
    // in finish.
    try {
      bytes.resize(size_t(count));
    } catch (...) {
      return false;
    }
    if (action == L"Read") {
      uint32_t n = s ? s->Read(s, bytes.data(), uint32_t(count)) : 0;
      // A stream may return a failure code such as -1, which is 4294967295 as unsigned. Sending
      // that many bytes would run past the vector.
      if (n > uint32_t(count)) n = 0;
      // The client reads the JSON reply first to learn n and then takes exactly n raw bytes, so
      // this order is part of the protocol.
      return setResult(request, n) && ipcCommandWrite(c, request) && ipcDataWrite(c, bytes.data(), n) == n;
    }
    // The payload is taken off the connection before the stream sees it. Even if the stream
    // accepts only part, the next message then starts at the right place, and the result reports
    // the accepted count.
    if (ipcDataRead(c, bytes.data(), bytes.size()) != bytes.size()) return false;
    uint32_t n = s ? s->Write(s, bytes.data(), uint32_t(count)) : 0;
    return setResult(request, n) && ipcCommandWrite(c, request);
  }
  if (action == L"Flush") {
    // The stream's return value is not sent; the client can ask for the state with GetError. Seek
    // below does the same.
    if (s) s->Flush(s);
    return ipcCommandWrite(c, request);
  }
  if (action == L"Tell" || action == L"Size") {
    int32_t result = !s ? 0 : action == L"Tell" ? s->Tell(s) : s->Size(s);
    return setResult(request, result) && ipcCommandWrite(c, request);
  }
  if (action == L"Seek") {
    double whence = 0, offset = 0;
    if (!integerMember(request, L"whence", INT32_MIN, INT32_MAX, &whence) ||
        !integerMember(request, L"offset", INT32_MIN, INT32_MAX, &offset)) {
      LOG_ERROR("Ending the stream session on a bad Seek request");
      return false;
    }
    if (s) s->Seek(s, int(whence), int32_t(offset));
    return ipcCommandWrite(c, request);
  }
  return true;  // not ours: no reply
}

// Needs stream and connection to be finished with, as neither is closed here. Entering the mutex
// waits for a holder to leave it.
void freeRecord(IpcStreamServer *server) {
  lmutexEnter(server->mutex);
  jsonValueFree(server->clientMessage);
  eventFree(server->stop);
  eventFree(server->handedOver);
  eventFree(server->ended);
  // The mutex outlives the record for a moment: it has to be left and freed after the delete, so
  // its pointer is saved first.
  LMutex *mutex = server->mutex;
  delete server;
  lmutexLeave(mutex);
  lmutexFree(mutex);
}

// The end of a session (or of the wait for one): the stream is closed and
// the callback decides whether the server frees itself.
void finish(IpcStreamServer *server, bool cancelled) {
  lmutexEnter(server->mutex);
  if (server->stream) server->stream->Close(server->stream);
  server->stream = nullptr;
  ipcDisconnect(server->connection);
  // Cleared under the mutex so that ipcstreamServerFree cannot cancel I/O on a connection that is
  // already gone.
  server->connection = nullptr;
  lmutexLeave(server->mutex);
  // Runs on the server thread, outside the mutex and before ended is signalled. A callback must
  // not call ipcstreamServerFree, which would wait for ended forever; it returns nonzero to have
  // the record freed.
  int freeIt = server->callback ? server->callback(server->context, server) : 0;
  // A cancelled wait comes from ipcstreamServerFree, which is waiting for ended and frees the
  // record itself, so the callback's wish is ignored then.
  if (freeIt && !cancelled)
    freeRecord(server);
  else
    eventSignal(server->ended);
}

// Waits for one client, exchanges opening messages, answers requests until one fails, and
// finishes. The mutex is held from the start to the end of the opening exchange, and after that
// only while a request is served.
int serverThread(void *argument) {
  auto *server = static_cast<IpcStreamServer *>(argument);
  lmutexEnter(server->mutex);
  IpcConnection *c = ipcServerCreate(server->name.c_str(), server->stop);
  // The creator may still be waiting for the server to listen.
  server->leftWait = true;
  // The creator still reads the record until it signals this event, and finish may free the
  // record, so the thread must not go on earlier.
  eventWait(server->handedOver, THREAD_WAIT_FOREVER);
  // IPC_CANCELLED is a marker and no connection, so it is never stored in the record, where finish
  // would disconnect it.
  if (!c || c == IPC_CANCELLED) {
    lmutexLeave(server->mutex);
    finish(server, c == IPC_CANCELLED);
    return 0;
  }
  server->connection = c;
  server->peer = ipcGetPeerPID(c);
  JSONValue *version = versionMessage();
  bool ok = version && ipcCommandWrite(c, version);
  jsonValueFree(version);
  // The server writes first and reads second, the reverse of ipcstreamOpen. The client's message
  // only has to arrive; its content is not checked here.
  if (ok) ok = (server->clientMessage = ipcCommandRead(c)) != nullptr;
  lmutexLeave(server->mutex);
  while (ok) {
    // Read without the mutex, so that ipcstreamServerFree can enter it and cancel a read that is
    // waiting for the client.
    JSONValue *request = ipcCommandRead(c);
    if (!request) break;
    lmutexEnter(server->mutex);
    ok = request->type == JSON_TYPE_OBJECT && serve(server, request);
    lmutexLeave(server->mutex);
    jsonValueFree(request);
  }
  finish(server, false);
  return 0;
}

// The client stream.
struct ClientStream {
  Stream ops;
  // Null once the session has failed; later calls then return their failure values without any
  // I/O.
  IpcConnection *connection;
  JSONValue *serverMessage;
};

// Turns each stream call into a request and its reply. Nothing here locks, so calls on one stream
// must not overlap, or their messages and raw bytes would mix.
struct ClientKind : streams::Kind<ClientKind, ClientStream> {
  // Used after a failed exchange, when the two sides may no longer agree on where the next message
  // starts and the connection cannot be used further.
  static void drop(ClientStream *c) {
    ipcDisconnect(c->connection);
    c->connection = nullptr;
  }
  // {"action": action} with up to two number members; NULL on failure.
  static JSONValue *request(const wchar_t *action, const wchar_t *key = nullptr, double value = 0,
                            const wchar_t *key2 = nullptr, double value2 = 0) {
    // Seek with whence 0 and offset -4 becomes {"action":"Seek","whence":0,"offset":-4}.
    JSONValue *r = jsonObjectCreate(nullptr);
    if (r && jsonObjectSet(r, L"action", jsonStringCreate(action)) &&
        (!key || jsonObjectSet(r, key, jsonNumberCreate(value))) &&
        (!key2 || jsonObjectSet(r, key2, jsonNumberCreate(value2))))
      return r;
    jsonValueFree(r);
    return nullptr;
  }
  // Sends and frees r; a failure disconnects.
  static bool send(ClientStream *c, JSONValue *r) {
    // A null r, left by a failed request(), counts as a failure too and ends the session.
    bool ok = c->connection && r && ipcCommandWrite(c->connection, r);
    jsonValueFree(r);
    if (!ok) drop(c);
    return ok;
  }
  // Sends r and reads the reply; NULL (disconnected) on failure.
  static JSONValue *exchange(ClientStream *c, JSONValue *r) {
    if (!send(c, r)) return nullptr;
    JSONValue *answer = ipcCommandRead(c->connection);
    if (!answer) drop(c);
    return answer;
  }
  // The reply's "result": false when it is present but no integer within
  // [0, count]; 0 when it is missing.
  static bool countOf(JSONValue *answer, uint32_t count, uint32_t *n) {
    // Stays 0 when the result is missing or refused, so the count is defined in every case. The
    // answer is freed here and must not be used by the caller afterwards.
    double value = 0;
    bool ok = !jsonObjectGet(answer, L"result") || integerMember(answer, L"result", 0, count, &value);
    jsonValueFree(answer);
    *n = uint32_t(value);
    return ok;
  }
  // Returns -1 for a lost connection, a missing reply or an unusable result. Unlike in Read and
  // Write, an unusable result does not disconnect, because no raw bytes depend on it.
  static int32_t query(Stream *s, const wchar_t *action) {
    ClientStream *c = self(s);
    if (!c->connection) return -1;
    JSONValue *answer = exchange(c, request(action));
    double value = -1;
    if (answer && !integerMember(answer, L"result", INT32_MIN, INT32_MAX, &value)) value = -1;
    jsonValueFree(answer);
    return int32_t(value);
  }
  // Gives -1 after a disconnect, which lets a caller tell a lost session from the end of the data
  // when Read returns 0.
  static int GetError(Stream *s) { return query(s, L"GetError"); }
  static int32_t Tell(Stream *s) { return query(s, L"Tell"); }
  static int32_t Size(Stream *s) { return query(s, L"Size"); }
  static uint32_t Read(Stream *s, void *buffer, uint32_t count) {
    ClientStream *c = self(s);
    if (!c->connection) return 0;
    // The count must not exceed IPCSTREAM_MAX_COUNT, or the server ends the session instead of
    // replying.
    JSONValue *answer = exchange(c, request(L"Read", L"count", count));
    uint32_t n = 0;
    if (!answer) return 0;
    // A result above the count would overrun the caller's buffer.
    if (!countOf(answer, count, &n) || (n && ipcDataRead(c->connection, buffer, n) != n)) {
      drop(c);
      return 0;
    }
    return n;
  }
  static uint32_t Write(Stream *s, const void *buffer, uint32_t count) {
    ClientStream *c = self(s);
    // Does not use exchange, because the raw bytes have to go out between the request and the
    // reply.
    if (!c->connection || !send(c, request(L"Write", L"count", count))) return 0;
    if (ipcDataWrite(c->connection, buffer, count) != count) {
      drop(c);
      return 0;
    }
    JSONValue *answer = ipcCommandRead(c->connection);
    uint32_t n = 0;
    if (!answer || !countOf(answer, count, &n)) {
      drop(c);
      return 0;
    }
    return n;
  }
  static int Flush(Stream *s) {
    ClientStream *c = self(s);
    if (!c->connection) return -1;
    JSONValue *answer = exchange(c, request(L"Flush"));
    // Success means only that the server answered, not that its stream was flushed without error.
    bool ok = answer != nullptr;
    jsonValueFree(answer);
    return ok ? 0 : -1;
  }
  static int Seek(Stream *s, int whence, int32_t offset) {
    ClientStream *c = self(s);
    if (!c->connection) return -1;
    JSONValue *answer = exchange(c, request(L"Seek", L"whence", whence, L"offset", offset));
    bool ok = answer != nullptr;
    jsonValueFree(answer);
    return ok ? 0 : -1;
  }
  // Sends no closing request; the session ends by disconnecting. It also cleans up a stream that
  // ipcstreamOpen could not complete.
  static int Close(Stream *s) {
    if (!s) return -1;
    ClientStream *c = self(s);
    drop(c);
    jsonValueFree(c->serverMessage);
    delete c;
    return 0;
  }
};

}  // namespace

extern "C" {

// On success the server owns the stream and closes it when the session ends. On a null return the
// stream is still open and belongs to the caller.
IpcStreamServer *ipcstreamServerCreate(Stream *stream, const wchar_t *name, IpcStreamEndCallback callback,
                                       void *context) {
  if (!stream || !name || !name[0] || ipcIsServerConnected(name)) return nullptr;
  auto *server = new (std::nothrow) IpcStreamServer;
  if (!server) return nullptr;
  server->name = name;
  server->callback = callback;
  server->context = context;
  server->mutex = lmutexCreate();
  server->stop = eventCreate(1);
  server->handedOver = eventCreate(1);
  server->ended = eventCreate(1);
  if (!server->mutex || !server->stop || !server->handedOver || !server->ended) {
    freeRecord(server);
    return nullptr;
  }
  server->stream = stream;
  if (!threadRun(serverThread, server)) {
    server->stream = nullptr;
    freeRecord(server);
    return nullptr;
  }
  // Return once the thread listens, so that the caller may publish the name.
  while (!ipcIsServerConnected(name) && !server->leftWait) threadSleep(1);
  // From here on the thread may finish and even free the record, so nothing after this line may
  // read it.
  eventSignal(server->handedOver);
  return server;
}

IpcStreamServer *ipcstreamServerCreateNewName(Stream *stream, wchar_t *name, size_t size, IpcStreamEndCallback callback,
                                              void *context) {
  if (!stream || !name || size < 5) return nullptr;
  // Base64 turns 3 bytes into 4 characters, so the name uses whole groups and leaves room for the
  // terminator. A size of 30 gives 28 characters from 21 bytes, with no padding.
  size_t characters = (size - 1) / 4 * 4;
  std::vector<unsigned char> bytes(characters / 4 * 3);
  do {
    if (!cryptoRandomize(bytes.data(), bytes.size()) || base64Encode(bytes.data(), bytes.size(), name, size) < 0)
      return nullptr;
  } while (ipcIsServerConnected(name));
  return ipcstreamServerCreate(stream, name, callback, context);
}

pid_t ipcstreamServerGetPeerPID(IpcStreamServer *server) { return server ? server->peer.load() : 0; }

// Must not be called for a server whose callback had it freed. Otherwise it blocks until the
// thread has closed the stream and run the callback.
void ipcstreamServerFree(IpcStreamServer *server) {
  if (!server) return;
  // Signalled before entering the mutex, because the thread holds the mutex while it waits for a
  // client and would not leave it otherwise.
  eventSignal(server->stop);
  // Ends a session that runs; the thread itself disconnects.
  lmutexEnter(server->mutex);
  ipcCancelIO(server->connection);
  lmutexLeave(server->mutex);
  eventWait(server->ended, THREAD_WAIT_FOREVER);
  freeRecord(server);
}

Stream *ipcstreamOpen(const wchar_t *name) {
  IpcConnection *connection = ipcClientCreate(name);
  if (!connection) return nullptr;
  ClientStream *c = ClientKind::make();
  if (!c) {
    ipcDisconnect(connection);
    return nullptr;
  }
  c->connection = connection;
  // The server speaks first, so its message is read before ours is sent; both sides sending or
  // both reading first would break the exchange.
  c->serverMessage = ipcCommandRead(connection);
  if (!c->serverMessage || !ClientKind::send(c, versionMessage())) {
    ClientKind::Close(&c->ops);
    return nullptr;
  }
  return &c->ops;
}

pid_t ipcstreamGetPeerPID(Stream *stream) {
  // The Read pointer identifies a stream made by ipcstreamOpen; any other stream must not be cast
  // to ClientStream.
  if (!stream || stream->Read != ClientKind::Read) return 0;
  return ipcGetPeerPID(ClientKind::self(stream)->connection);
}

}  // extern "C"
