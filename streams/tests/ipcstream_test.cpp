/*
 * Checks both ends of a stream shared over IPC: the client stream, the server behind it and the
 * messages between them. Some tests use a stream that the peer program serves; others serve one
 * here to the peer or to a hand-driven raw client, or play a lying server on a thread. A session
 * opens with an exchange of versions, then runs as request and reply until the client goes or a
 * bad request ends it. The peer's printed lines and the server's end callback keep the two sides
 * in step.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "common/base64.h"
#include "common/ipc.h"
#include "commonlibs_test/child_process.h"
#include "doubles.h"
#include "streams/ipcstream.h"

using commonlibs_test::ChildProcess;

namespace {

// The process id keeps names apart between test programs running at once, the counter within one
// program.
std::wstring freshName() {
  static std::atomic<int> counter{0};
  return L"stream" + std::to_wstring(getpid()) + L"-" + std::to_wstring(++counter);
}

std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

// The bytes the peer's served stream holds.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  // Must stay the formula the peer uses in serve. It wraps at 256, so byte 40 is 283 - 256 = 27,
  // and as 7 is odd the values repeat only every 256 bytes: data from a slightly wrong offset does
  // not match.
  for (size_t i = 0; i < size; ++i) out[i] = char(static_cast<unsigned char>(i * 7 + 3));
  return out;
}

JSONValue *parse(const wchar_t *text) { return jsonValueParseWcs(text, nullptr, 0); }

bool send(IpcConnection *c, const wchar_t *text) {
  JSONValue *message = parse(text);
  bool ok = message && ipcCommandWrite(c, message);
  jsonValueFree(message);
  return ok;
}

// Takes over value and frees it, so a reply can be passed straight in. The first call only
// measures; the extra character is room for the terminator, which pop_back removes again.
std::wstring serialized(JSONValue *value) {
  std::wstring text(jsonValueSerialize(value, nullptr) + 1, L'\0');
  jsonValueSerializeWcs(value, text.data(), text.size());
  text.pop_back();
  jsonValueFree(value);
  return text;
}

// A raw client that has done the version exchange.
IpcConnection *rawClient(const std::wstring &name) {
  IpcConnection *c = ipcClientCreate(name.c_str());
  if (!c) return nullptr;
  JSONValue *version = ipcCommandRead(c);
  EXPECT_EQ(serialized(version), L"{\"version\":1}");
  send(c, L"{\"version\":1}");
  return c;
}

// A peer process serving pattern(size) on a fresh name.
struct ServingPeer {
  // Declared before child because members are initialised in this order and child's arguments use
  // the name.
  std::wstring name = freshName();
  ChildProcess child;
  explicit ServingPeer(size_t size) : child({IPCSTREAM_PEER, "serve", narrow(name), std::to_string(size)}) {
    // Blocks until the peer listens; a client that came earlier would find no server.
    EXPECT_EQ(child.readLine(), "served");
  }
};

TEST(IpcStream, ClientUsesAStreamOfAnotherProcess) {
  ServingPeer peer(1000);
  Stream *s = ipcstreamOpen(peer.name.c_str());
  ASSERT_TRUE(s);
  EXPECT_EQ(ipcstreamGetPeerPID(s), peer.child.pid());
  EXPECT_EQ(s->Size(s), 1000);
  // Whence 1 counts from the end: 1000 - 40 = 960, so the read of 100 gets the last 40 bytes and
  // the next one gets 0, which is no error.
  s->Seek(s, 1, -40);
  EXPECT_EQ(s->Tell(s), 960);
  std::string buffer(100, '\0');
  EXPECT_EQ(s->Read(s, buffer.data(), 100), 40u);
  EXPECT_EQ(buffer.substr(0, 40), pattern(1000).substr(960));
  EXPECT_EQ(s->Read(s, buffer.data(), 100), 0u);
  EXPECT_EQ(s->GetError(s), 0);
  EXPECT_EQ(s->Write(s, "tail!", 5), 5u);
  EXPECT_EQ(s->Size(s), 1005);
  s->Seek(s, 1, -5);
  EXPECT_EQ(s->Read(s, buffer.data(), 100), 5u);
  EXPECT_EQ(buffer.substr(0, 5), "tail!");
  EXPECT_EQ(s->Flush(s), 0);
  EXPECT_EQ(s->Close(s), 0);
  EXPECT_EQ(peer.child.readLine(), "ended");
  EXPECT_EQ(ipcstreamGetPeerPID(nullptr), 0);
  EXPECT_EQ(ipcstreamOpen(freshName().c_str()), nullptr);
}

TEST(IpcStream, SecondServerOnANameFails) {
  ServingPeer peer(10);
  doubles::Source local("x");
  EXPECT_EQ(ipcstreamServerCreate(local.stream(), peer.name.c_str(), nullptr, nullptr), nullptr);
  EXPECT_FALSE(local.closed);  // still the caller's
}

TEST(IpcStream, RepliesAreTheRequestsWithTheirResults) {
  ServingPeer peer(1000);
  IpcConnection *c = rawClient(peer.name);
  ASSERT_TRUE(c);
  send(c, L"{\"action\":\"Seek\",\"whence\":1,\"offset\":-40}");
  EXPECT_EQ(serialized(ipcCommandRead(c)), L"{\"action\":\"Seek\",\"whence\":1,\"offset\":-40}");
  send(c, L"{\"action\":\"Read\",\"count\":100}");
  // The result is the count of raw bytes that follow the reply outside the JSON, so it has to be
  // read before them.
  EXPECT_EQ(serialized(ipcCommandRead(c)), L"{\"action\":\"Read\",\"count\":100,\"result\":40}");
  std::string data(40, '\0');
  ASSERT_EQ(ipcDataRead(c, data.data(), 40), 40u);
  EXPECT_EQ(data, pattern(1000).substr(960));
  // Exactly 40 bytes came: the next message is the next reply.
  send(c, L"{\"action\":\"Tell\"}");
  EXPECT_EQ(serialized(ipcCommandRead(c)), L"{\"action\":\"Tell\",\"result\":1000}");
  // A reply to this would be read below in place of the one to Flush.
  send(c, L"{\"action\":\"Unknown\"}");  // no reply
  send(c, L"{\"action\":\"Flush\"}");
  EXPECT_EQ(serialized(ipcCommandRead(c)), L"{\"action\":\"Flush\"}");
  send(c, L"{\"action\":\"GetError\"}");
  EXPECT_EQ(serialized(ipcCommandRead(c)), L"{\"action\":\"GetError\",\"result\":0}");
  ipcDisconnect(c);
  EXPECT_EQ(peer.child.readLine(), "ended");
}

TEST(IpcStream, KilledServerFailsEveryLaterCallAtOnce) {
  ServingPeer peer(100);
  Stream *s = ipcstreamOpen(peer.name.c_str());
  ASSERT_TRUE(s);
  char buffer[10];
  EXPECT_EQ(s->Read(s, buffer, 10), 10u);
  peer.child.killNow();
  // Once the process has been waited for, its end of the connection is closed, so no call below
  // can still reach it. Close succeeds all the same.
  peer.child.wait();
  EXPECT_EQ(s->Read(s, buffer, 10), 0u);
  EXPECT_EQ(s->Tell(s), -1);
  EXPECT_EQ(s->GetError(s), -1);
  EXPECT_EQ(s->Write(s, "x", 1), 0u);
  EXPECT_EQ(s->Seek(s, 0, 0), -1);
  EXPECT_EQ(ipcstreamGetPeerPID(s), 0);
  EXPECT_EQ(s->Close(s), 0);
}

// Context for a server's end callback. The result it hands back chooses the owner: with 1 the
// server frees itself after the callback, with 0 the test must call ipcstreamServerFree.
struct Ending {
  Event *called = eventCreate(1);
  int result = 0;
  pid_t peer = -1;  // the server's peer as its callback saw it
  ~Ending() { eventFree(called); }
  // Once signalled, the test may end and this object with it: nothing of it is read afterwards.
  static int callback(void *context, IpcStreamServer *server) {
    auto *e = static_cast<Ending *>(context);
    const int result = e->result;
    // Has to be stored before the signal, since the waiting test reads it once it wakes.
    e->peer = ipcstreamServerGetPeerPID(server);
    eventSignal(e->called);
    return result;
  }
};

TEST(IpcStream, ServerSeesTheClientProcessAndFreesItselfWhenAsked) {
  std::string data = pattern(3000);
  Ending ending;
  ending.result = 1;
  wchar_t name[25];
  IpcStreamServer *server =
      ipcstreamServerCreateNewName(memoryStreamOpen(data.data(), 3000, 0), name, 25, Ending::callback, &ending);
  ASSERT_TRUE(server);
  ChildProcess child({IPCSTREAM_PEER, "open", narrow(name)});
  EXPECT_EQ(child.readLine(), "opened 3000");
  // End of input stops the peer's fgets loop; it then closes the stream, which ends the session
  // here.
  child.closeInput();
  // The server may free itself as soon as the child closes its end, so the test reads nothing of it
  // from here on: its callback notes the peer.
  EXPECT_TRUE(eventWait(ending.called, THREAD_WAIT_FOREVER));
  EXPECT_EQ(ending.peer, child.pid());
  // The server frees itself: the leak checker reports it otherwise.
}

TEST(IpcStream, NewNamesFillTheBuffer) {
  doubles::Source source("abc");
  wchar_t name[25];
  IpcStreamServer *server = ipcstreamServerCreateNewName(source.stream(), name, 25, nullptr, nullptr);
  ASSERT_TRUE(server);
  EXPECT_EQ(std::wcslen(name), 24u);
  EXPECT_EQ(base64DecodedSize(name), 18);
  EXPECT_TRUE(ipcIsServerConnected(name));
  EXPECT_EQ(ipcstreamServerGetPeerPID(server), 0);  // no client yet
  ipcstreamServerFree(server);
  EXPECT_TRUE(source.closed);

  wchar_t small[8];
  doubles::Source other("abc");
  // Four elements leave 3 characters beside the terminator, less than one base64 group of 4, so no
  // name fits; five hold exactly one group. The failed call leaves the stream with the caller, so
  // it can be served next.
  EXPECT_EQ(ipcstreamServerCreateNewName(other.stream(), small, 4, nullptr, nullptr), nullptr);
  server = ipcstreamServerCreateNewName(other.stream(), small, 5, nullptr, nullptr);
  ASSERT_TRUE(server);
  EXPECT_EQ(std::wcslen(small), 4u);
  ipcstreamServerFree(server);
}

TEST(IpcStream, FreeingAWaitingServerEndsItOnce) {
  doubles::Source source("abc");
  Ending ending;
  ending.result = 1;  // ignored: the creator frees a cancelled server
  wchar_t name[25];
  IpcStreamServer *server = ipcstreamServerCreateNewName(source.stream(), name, 25, Ending::callback, &ending);
  ASSERT_TRUE(server);
  ipcstreamServerFree(server);
  // A wait of 0 does not block, so the callback must have run before ipcstreamServerFree returned.
  EXPECT_TRUE(eventWait(ending.called, 0));
  EXPECT_TRUE(source.closed);
  EXPECT_FALSE(ipcIsServerConnected(name));
}

// Requests whose count is missing, no number, negative, fractional or above
// the cap end the session.
TEST(IpcStream, BadCountsEndTheSession) {
  // The cap is 16777216, so 16777217 is the first count above it. The last request is valid JSON
  // but an array, with no action to look up.
  const wchar_t *requests[] = {
      L"{\"action\":\"Read\"}",
      L"{\"action\":\"Read\",\"count\":\"5\"}",
      L"{\"action\":\"Read\",\"count\":-1}",
      L"{\"action\":\"Read\",\"count\":2.5}",
      L"{\"action\":\"Read\",\"count\":16777217}",
      L"{\"action\":\"Read\",\"count\":1e300}",
      L"{\"action\":\"Write\",\"count\":-3}",
      L"{\"action\":\"Write\",\"count\":true}",
      L"{\"action\":\"Seek\",\"whence\":0,\"offset\":1e12}",
      L"{\"action\":\"Seek\",\"whence\":0}",
      L"[\"Read\"]",
  };
  for (const wchar_t *request : requests) {
    SCOPED_TRACE(narrow(request));
    std::string data = pattern(100);
    Ending ending;
    wchar_t name[25];
    IpcStreamServer *server =
        ipcstreamServerCreateNewName(memoryStreamOpen(data.data(), 100, 0), name, 25, Ending::callback, &ending);
    ASSERT_TRUE(server);
    IpcConnection *c = rawClient(name);
    ASSERT_TRUE(c);
    send(c, request);
    EXPECT_EQ(ipcCommandRead(c), nullptr);
    // Waiting before the disconnect shows that the server ended the session by itself and not
    // because the client left.
    EXPECT_TRUE(eventWait(ending.called, THREAD_WAIT_FOREVER));
    ipcDisconnect(c);
    ipcstreamServerFree(server);
  }
}

TEST(IpcStream, CountAtTheCapIsServed) {
  std::string data = pattern(100);
  wchar_t name[25];
  IpcStreamServer *server =
      ipcstreamServerCreateNewName(memoryStreamOpen(data.data(), 100, 0), name, 25, nullptr, nullptr);
  IpcConnection *c = rawClient(name);
  ASSERT_TRUE(c);
  send(c, L"{\"action\":\"Read\",\"count\":16777216}");
  EXPECT_EQ(serialized(ipcCommandRead(c)), L"{\"action\":\"Read\",\"count\":16777216,\"result\":100}");
  ipcDisconnect(c);
  ipcstreamServerFree(server);
}

// A server that answers a Read with more bytes than were asked for.
TEST(IpcStream, ClientRefusesAResultAboveItsCount) {
  for (size_t result : {size_t(101), size_t(200)}) {
    SCOPED_TRACE(result);
    std::wstring name = freshName();
    // Plays the server. It captures locals by reference, so it has to finish within the iteration;
    // fake.get() below waits for that.
    auto fake = std::async(std::launch::async, [&] {
      IpcConnection *c = ipcServerCreate(name.c_str(), nullptr);
      send(c, L"{\"version\":1}");
      jsonValueFree(ipcCommandRead(c));  // the client's version
      jsonValueFree(ipcCommandRead(c));  // the Read request
      const std::wstring answer = L"{\"action\":\"Read\",\"count\":100,\"result\":" + std::to_wstring(result) + L"}";
      send(c, answer.c_str());
      std::string bytes(result, 'z');
      ipcDataWrite(c, bytes.data(), bytes.size());
      // Null here shows that the client dropped the connection instead of sending another request.
      JSONValue *next = ipcCommandRead(c);  // the client has gone
      ipcDisconnect(c);
      return next;
    });
    while (!ipcIsServerConnected(name.c_str())) std::this_thread::yield();
    Stream *s = ipcstreamOpen(name.c_str());
    ASSERT_TRUE(s);
    // Exactly the count: a byte more is outside the buffer.
    std::vector<char> buffer(100, '\0');
    // The client must check the result before it copies: nothing reaches the buffer, and the
    // connection counts as lost, so Tell gives -1.
    EXPECT_EQ(s->Read(s, buffer.data(), 100), 0u);
    EXPECT_EQ(buffer, std::vector<char>(100, '\0'));
    EXPECT_EQ(s->Tell(s), -1);
    s->Close(s);
    EXPECT_EQ(fake.get(), nullptr);
  }
}

}  // namespace
