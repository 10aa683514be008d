/*
 * Exercises the IPC tunnel from both ends, either with server and client in one process or against
 * a helper program run as a child process. ipcServerCreate blocks until a client arrives, so a
 * test runs it on another thread through std::async, waits in awaitServer until the name is
 * served, and only then connects. Where no client is wanted, the test passes an event and signals
 * it to get that thread back. XDG_RUNTIME_DIR must be set, since the path helpers put its value
 * straight into a std::string.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "common/ipc.h"
#include "commonlibs_test/child_process.h"
#include "commonlibs_test/log_capture.h"

using commonlibs_test::ChildProcess;

namespace {

// The process ID keeps test processes that run at the same time apart, and the counter keeps the
// names within one process apart: process 4711 gets tunnel4711-1, then tunnel4711-2.
std::wstring freshName(const std::wstring &stem = L"tunnel") {
  static std::atomic<int> counter{0};
  return stem + std::to_wstring(getpid()) + L"-" + std::to_wstring(++counter);
}

// Casts each wide character to one char without any UTF-8 encoding, so the text is kept intact
// only for ASCII names such as those of freshName.
std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

std::string folder() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/tamrik-ipc"; }

// A folder that cannot be opened gives an empty list. Names that start with a dot are left out,
// which also drops the "." and ".." entries.
std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder().c_str())) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// The socket of a tunnel: named by the first 16 bytes of the SHA-256 of the name.
std::string socketOf(const std::wstring &name) {
  std::string text = narrow(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  char hex[33];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one, at i = 15, fills hex[30] and hex[31] and ends the text in hex[32], hence the
  // size of 33.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return folder() + "/" + hex + ".sock";
}

// Waits (without a time bound) until a server listens on name.
void awaitServer(const std::wstring &name) {
  while (!ipcIsServerConnected(name.c_str())) std::this_thread::yield();
}

// The caller frees the result with jsonValueFree, which frees the number as well, because
// jsonObjectSet takes it over.
JSONValue *object(const wchar_t *key, double value) {
  JSONValue *o = jsonObjectCreate(nullptr);
  jsonObjectSet(o, key, jsonNumberCreate(value));
  return o;
}

// A server and a client in this process.
struct Pair {
  IpcConnection *server = nullptr;
  IpcConnection *client = nullptr;
  explicit Pair(const std::wstring &name) {
    auto served = std::async(std::launch::async, [&] { return ipcServerCreate(name.c_str(), nullptr); });
    awaitServer(name);
    // The client must connect before served.get() is called: the server has no cancel event, so
    // without a client that call would wait for ever.
    client = ipcClientCreate(name.c_str());
    server = served.get();
  }
  // Also runs when an ASSERT leaves the test early, so a test that uses Pair must not disconnect
  // the two ends itself.
  ~Pair() {
    ipcDisconnect(server);
    ipcDisconnect(client);
  }
};

TEST(Ipc, ServerWaitsForAClientInAnotherProcess) {
  std::wstring name = freshName();
  EXPECT_FALSE(ipcIsServerConnected(name.c_str()));
  auto served = std::async(std::launch::async, [&] { return ipcServerCreate(name.c_str(), nullptr); });
  awaitServer(name);
  ChildProcess child({IPC_PEER, "client", narrow(name)});
  IpcConnection *c = served.get();
  ASSERT_TRUE(c);
  EXPECT_FALSE(ipcIsServerConnected(name.c_str()));  // one client per server
  EXPECT_EQ(ipcGetPeerPID(c), child.pid());

  JSONValue *message = ipcCommandRead(c);
  // The JSON readers accept null, so a failed read shows up as 0 against the child's process ID
  // and not as a crash.
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(message, L"pid"), 0), double(child.pid()));
  jsonValueFree(message);
  message = ipcCommandRead(c);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(message, L"count"), 0), 5);
  jsonValueFree(message);
  char data[5];
  // Commands and raw bytes share one connection, so the reads here must follow the order in which
  // the peer wrote: two commands, then five bytes.
  ASSERT_EQ(ipcDataRead(c, data, 5), 5u);
  EXPECT_EQ(std::string(data, 5), "hello");

  // The peer ends without disconnecting: the next read sees it gone.
  message = object(L"exit", 1);
  EXPECT_TRUE(ipcCommandWrite(c, message));
  jsonValueFree(message);
  EXPECT_EQ(ipcCommandRead(c), nullptr);
  child.wait();
  EXPECT_EQ(ipcCommandRead(c), nullptr);
  ipcDisconnect(c);
}

TEST(Ipc, ClientSeesTheServerProcess) {
  std::wstring name = freshName();
  ChildProcess child({IPC_PEER, "server", narrow(name)});
  awaitServer(name);
  IpcConnection *c = ipcClientCreate(name.c_str());
  ASSERT_TRUE(c);
  EXPECT_EQ(child.readLine(), "served");
  EXPECT_EQ(ipcGetPeerPID(c), child.pid());
  JSONValue *message = ipcCommandRead(c);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(message, L"pid"), 0), double(child.pid()));
  jsonValueFree(message);
  // The child's input is closed and its end awaited first, so that the read and the write below
  // meet a peer process that is already gone.
  child.closeInput();
  child.wait();
  EXPECT_EQ(ipcCommandRead(c), nullptr);
  // Leaves open what a failed write returns; it must only not report the one byte as written.
  EXPECT_NE(ipcDataWrite(c, "x", 1), 1u);
  ipcDisconnect(c);
}

TEST(Ipc, ClientWithoutServerGetsNull) {
  EXPECT_EQ(ipcClientCreate(freshName().c_str()), nullptr);
  EXPECT_EQ(ipcClientCreate(nullptr), nullptr);
  EXPECT_EQ(ipcClientCreate(L""), nullptr);
}

TEST(Ipc, MessagesAndBytesArriveInOrder) {
  Pair pair(freshName());
  ASSERT_TRUE(pair.server && pair.client);
  // All three writes are made before the first read and on the same thread, so the connection has
  // to buffer them. A write that waited for its reader would hang this test.
  JSONValue *message = object(L"count", 5);
  ASSERT_TRUE(ipcCommandWrite(pair.client, message));
  jsonValueFree(message);
  ASSERT_EQ(ipcDataWrite(pair.client, "abcde", 5), 5u);
  JSONValue *text = jsonObjectCreate(nullptr);
  // Characters outside ASCII show that the text survives its way through the connection unchanged.
  jsonObjectSet(text, L"text", jsonStringCreate(L"gr\u00fc\u00dfe \u2713"));
  ASSERT_TRUE(ipcCommandWrite(pair.client, text));

  message = ipcCommandRead(pair.server);
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(message, L"count"), 0), 5);
  jsonValueFree(message);
  char data[5];
  ASSERT_EQ(ipcDataRead(pair.server, data, 5), 5u);
  EXPECT_EQ(std::string(data, 5), "abcde");
  message = ipcCommandRead(pair.server);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(message, L"text"), L""), L"gr\u00fc\u00dfe \u2713");
  jsonValueFree(message);
  jsonValueFree(text);
}

TEST(Ipc, CancelFromAnotherThreadEndsABlockedRead) {
  Pair pair(freshName());
  ASSERT_TRUE(pair.server);
  auto reading = std::async(std::launch::async, [&] { return ipcCommandRead(pair.server); });
  // Nothing ensures that the other thread is already reading at this point. Both orders must end
  // in null, because a cancel also holds for reads that start after it.
  ipcCancelIO(pair.server);
  EXPECT_EQ(reading.get(), nullptr);
  EXPECT_EQ(ipcCommandRead(pair.server), nullptr);  // cancelled for good
}

TEST(Ipc, SignalledEventCancelsTheWait) {
  std::wstring name = freshName();
  Event *stop = eventCreate(0);
  auto served = std::async(std::launch::async, [&] { return ipcServerCreate(name.c_str(), stop); });
  awaitServer(name);
  eventSignal(stop);
  EXPECT_EQ(served.get(), IPC_CANCELLED);
  // The cancelled server has given up its name: it no longer counts as listening, and a client
  // gets null.
  EXPECT_FALSE(ipcIsServerConnected(name.c_str()));
  EXPECT_EQ(ipcClientCreate(name.c_str()), nullptr);
  eventFree(stop);
}

TEST(Ipc, SecondServerOnANameFails) {
  std::wstring name = freshName();
  Event *stop = eventCreate(0);
  auto served = std::async(std::launch::async, [&] { return ipcServerCreate(name.c_str(), stop); });
  awaitServer(name);
  // Runs on the test's own thread without an event, so it has to fail at once and not wait for a
  // client. The first server is left undisturbed, as its IPC_CANCELLED result below shows.
  EXPECT_EQ(ipcServerCreate(name.c_str(), nullptr), nullptr);
  eventSignal(stop);
  EXPECT_EQ(served.get(), IPC_CANCELLED);
  eventFree(stop);
}

TEST(Ipc, NamesNeverPickPaths) {
  // The 32 hex digits are the 16 digest bytes that socketOf also prints, so no character of the
  // tunnel's name can reach the file system.
  const std::regex tunnelFile("[0-9a-f]{32}\\.(sock|lock)");
  for (std::wstring stem : {L"../../escape", L"a/b+c==", L"/tmp/x", L"..", L"C:\\x\u00e9"}) {
    SCOPED_TRACE(narrow(stem));
    std::wstring name = stem + freshName(L"");
    Event *stop = eventCreate(0);
    auto served = std::async(std::launch::async, [&] { return ipcServerCreate(name.c_str(), stop); });
    awaitServer(name);
    // Looks at the whole folder, so files that other tests left there must fit the pattern too.
    for (const std::string &entry : folderEntries()) EXPECT_TRUE(std::regex_match(entry, tunnelFile)) << entry;
    IpcConnection *c = ipcClientCreate(name.c_str());
    EXPECT_TRUE(c);
    IpcConnection *s = served.get();
    // IPC_CANCELLED is not null, so a test for null alone would take a cancelled wait for a
    // connection. It must not be passed to ipcDisconnect either.
    EXPECT_TRUE(s && s != IPC_CANCELLED);
    ipcDisconnect(c);
    if (s != IPC_CANCELLED) ipcDisconnect(s);
    eventFree(stop);
  }
  struct stat st {};
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Ipc, FolderOpenToOthersIsRefused) {
  std::string dir = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/open-folder";
  mkdir(dir.c_str(), 0700);
  std::string tunnels = dir + "/tamrik-ipc";
  mkdir(tunnels.c_str(), 0700);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = std::getenv("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // A folder taken as private would listen: the signalled event ends that at once.
  Event *stop = eventCreate(1);
  eventSignal(stop);
  // Open to others, to the group, or to the group alone.
  for (mode_t mode : {0755, 0750, 0770, 0710}) {
    SCOPED_TRACE(mode);
    // The mode is set with chmod because the mode given to mkdir is reduced by the umask.
    chmod(tunnels.c_str(), mode);
    commonlibs_test::LogCapture log;
    // Null, not IPC_CANCELLED, tells a refused folder from a wait that the signalled event ended.
    EXPECT_EQ(ipcServerCreate(freshName().c_str(), stop), nullptr);
    EXPECT_TRUE(log.has("ERROR The IPC folder " + tunnels + " is not a private folder of this user"));
  }
  eventFree(stop);
  // Later tests in this process need the old folder back. The loop uses only EXPECT, which carries
  // on after a failure, so this line is still reached.
  setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(Ipc, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string nobody = "65534";
  std::wstring name = freshName();
  Event *stop = eventCreate(0);
  commonlibs_test::LogCapture log;
  // A failed assertion below must not leave the server waiting for ever: the event is signalled
  // before the server's thread is joined and freed after it.
  std::unique_ptr<Event, void (*)(Event *)> freeStop(stop, eventFree);
  auto served = std::async(std::launch::async, [&] { return ipcServerCreate(name.c_str(), stop); });
  // Locals are destroyed in reverse order: this deleter signals, then served joins its thread,
  // then freeStop frees the event. A passing run therefore signals twice.
  std::unique_ptr<Event, void (*)(Event *)> stopOnExit(stop, [](Event *e) { eventSignal(e); });
  awaitServer(name);
  // The server takes its lock before it binds its socket.
  std::string socketPath = socketOf(name);
  struct stat st {};
  while (stat(socketPath.c_str(), &st) != 0) std::this_thread::yield();
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  // A process of another user that reaches the socket is turned away...
  ChildProcess foreign({IPC_PEER, "foreign", socketPath, nobody});
  EXPECT_EQ(foreign.readLine(), "closed");
  // ...and one that does not own the folder cannot even use it.
  ChildProcess stranger({IPC_PEER, "stranger", narrow(name), nobody});
  EXPECT_EQ(stranger.readLine(), "none");

  eventSignal(stop);
  EXPECT_EQ(served.get(), IPC_CANCELLED);  // no connection was handed out
  bool refused = false;
  // Read only after served.get(), when the server call has ended. rfind with position 0 matches
  // just the start of a message, so whatever follows the prefix does not matter.
  for (const std::string &m : log.messages())
    refused = refused || m.rfind("INFO Refused an IPC client of another user", 0) == 0;
  EXPECT_TRUE(refused);
}

}  // namespace
