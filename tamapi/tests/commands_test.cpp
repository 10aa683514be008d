// Command functions against the scripted device-service emulator, which records every request.
#include "commonlibs_test/fake_clock.h"
#include "service_fixture.h"
#include "streams/ipcstream.h"

namespace tamapitest {
namespace {

using nlohmann::json;

// Tests call open() to script the emulator and connect. Those that never do so, or that use a
// handle of their own, leave handle_ null.
class Commands : public ServiceTest {
 protected:
  void TearDown() override {
    // The connection is ended before the base class cleans up.
    if (handle_) tamapiDeviceDisconnect(handle_);
    ServiceTest::TearDown();
  }
  // replies maps an action to its scripted answer, and extra holds further emulator switches such
  // as "silent". Version 3 is high enough for every command these tests expect to be sent.
  void open(json replies, int version = 3, json extra = json::object()) {
    extra["replies"] = replies;
    handle_ = connected(extra, R"({"server":true,"version":)" + std::to_string(version) + "}");
    ASSERT_NE(handle_, nullptr);
  }
  // The last request the emulator received (the quit of the disconnection is not one yet).
  json lastRequest() {
    // Gives a JSON null when nothing was received, so a comparison fails rather than reading from
    // an empty list.
    std::vector<json> all = requests();
    return all.empty() ? json() : all.back();
  }
  TamapiConnection *handle_ = nullptr;
};

TEST_F(Commands, RequestsCarryTheActionAndTypedParameters) {
  open(json::object());
  wchar_t serial[32];
  uint32_t length = 32;
  // The result is ignored because no serial is scripted; only the request matters here.
  tamapiGetSerial(handle_, serial, &length);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"GetSerial","parameters":{}})"));

  EXPECT_EQ(tamapiCookieWrite(handle_, L"S", L"n", L"v", 1), DE_OK);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"CookieWrite","parameters":
      {"value":"v","section":"S","name":"n","isProtected":true}})"));
  // The int argument 1 must arrive as a JSON boolean here, whereas isWriteProtected below carries
  // the same 1 as a number.
  EXPECT_TRUE(lastRequest()["parameters"]["isProtected"].is_boolean());

  EXPECT_EQ(tamapiSetWriteProtection(handle_, 1), DE_OK);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"SetWriteProtection","parameters":{"isWriteProtected":1}})"));
  EXPECT_TRUE(lastRequest()["parameters"]["isWriteProtected"].is_number());

  // The bytes 0 to 15 encode to 24 base64 characters, and the flags 0x100 appear in decimal as
  // 256.
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = uint8_t(i);
  EXPECT_EQ(tamapiLoginHash(handle_, hash, 16, 0x100), DE_OK);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"LoginHash","parameters":
      {"hash":"AAECAwQFBgcICQoLDA0ODw==","flags":256}})"));

  // Only the first three bytes (0, 1, 2) are passed, which gives "AAEC".
  EXPECT_EQ(tamapiChangePassword(handle_, hash, 3, L"new", L"hint", 2), DE_OK);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"ChangePassword","parameters":
      {"oldHash":"AAEC","newPassword":"new","hint":"hint","flags":2}})"));

  EXPECT_EQ(tamapiCookieDelete(handle_, L"S", L"n", 0), DE_OK);
  EXPECT_EQ(lastRequest()["parameters"]["isProtected"], false);
}

TEST_F(Commands, TextResultsReportTheLengthTheyNeed) {
  open({{"GetSerial", {{"result", {{"serial", "0123456789"}}}}}});
  // The filler text shows whether a failed call wrote to the buffer.
  wchar_t serial[11] = L"untouched";
  // Ten characters plus the terminator need 11, so 10 is one too few. The refused call stores 11
  // in length, and the second call succeeds with exactly that value.
  uint32_t length = 10;
  EXPECT_EQ(tamapiGetSerial(handle_, serial, &length), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(std::wstring(serial), L"untouched");
  EXPECT_EQ(tamapiGetSerial(handle_, serial, &length), DE_OK);
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(std::wstring(serial), L"0123456789");
}

TEST_F(Commands, BinaryResultsReportTheirBase64LengthWhenTheyDoNotFit) {
  open({{"PasswordHash", {{"result", {{"hash", "AAECAwQFBgcICQoLDA0ODw=="}}}}}});
  uint8_t hash[16] = {};
  uint32_t length = 4;
  EXPECT_EQ(tamapiPasswordHash(handle_, L"pw", hash, &length), DE_BUFFER_TOO_SMALL);
  // The reported length is that of the base64 text with its terminator, 24 + 1, not the 16 bytes
  // it decodes to.
  EXPECT_EQ(length, 25u);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"PasswordHash","parameters":{"password":"pw"}})"));
  // A buffer of the decoded size is enough, although the previous call asked for 25.
  length = 16;
  EXPECT_EQ(tamapiPasswordHash(handle_, L"pw", hash, &length), DE_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(hash[15], 15);
}

TEST_F(Commands, ErrorsAreTheCodesTheServiceNames) {
  // DE_NO_SUCH_CODE is not a known name and must come back as the general DE_ERROR, while the two
  // known names keep their own codes.
  open({{"GetSerial", {{"error", "DE_ACCESS_DENIED"}}},
        {"GetStatus", {{"error", "DE_NO_SUCH_CODE"}}},
        {"GetInvalidAttempts", {{"error", "DE_NOT_FOUND"}}}});
  wchar_t serial[16] = L"untouched";
  uint32_t length = 16;
  EXPECT_EQ(tamapiGetSerial(handle_, serial, &length), DE_ACCESS_DENIED);
  EXPECT_EQ(std::wstring(serial), L"untouched");
  EXPECT_EQ(length, 16u);
  // 77, like 5 and 6 below, is a marker: a command that fails must leave its outputs as they were.
  DeviceStatus status = 77;
  EXPECT_EQ(tamapiGetStatus(handle_, &status), DE_ERROR);
  EXPECT_EQ(status, 77);
  uint32_t used = 5, total = 6;
  EXPECT_EQ(tamapiGetInvalidAttempts(handle_, &used, &total), DE_NOT_FOUND);
  EXPECT_EQ(used, 5u);
  EXPECT_EQ(total, 6u);
}

TEST_F(Commands, AServiceClosingTheCommandTunnelInsteadOfAReplyIsDisconnected) {
  open({{"GetSerial", {{"close", true}}}});
  wchar_t serial[16];
  uint32_t length = 16;
  EXPECT_EQ(tamapiGetSerial(handle_, serial, &length), DE_DISCONNECTED);
  // The second call checks that the closed tunnel keeps giving DE_DISCONNECTED, and not
  // DE_INVALID_ARGUMENT, which tamapiCommandSend returns when the handle has no command tunnel.
  EXPECT_EQ(tamapiGetSerial(handle_, serial, &length), DE_DISCONNECTED);
}

TEST_F(Commands, AReplyThatNeverComesEndsTheCommandAfterABoundedWait) {
  open(json::object(), 3, {{"silent", true}});
  {
    commonlibs_test::FakeClock clock;  // still until the test moves it
    // -1 means the command has not returned yet. The value is atomic because the asking thread
    // writes it while this one polls.
    std::atomic<DeviceError> result{-1};
    std::thread asking([&] {
      wchar_t serial[16];
      uint32_t length = 16;
      result = tamapiGetSerial(handle_, serial, &length);
    });
    // Time moves only once the emulator has the request, so the command is known to have been sent
    // before the wait is measured.
    EXPECT_TRUE(waitRecorded(R"(request {"action":"GetSerial","parameters":{}})"));
    EXPECT_EQ(result.load(), -1);
    // 30000 is kReplyWait of the exchange code. The check is a lower bound: the command must not
    // give up earlier.
    EXPECT_GE(advanceUntil(clock, [&] { return result.load() != -1; }), 30000u);
    // Joined before result and clock go out of scope, since the thread still refers to them.
    asking.join();
    EXPECT_EQ(result.load(), DE_DISCONNECTED);
  }
  // A late reply could not be taken for the answer to the next command: the tunnel stays closed.
  EXPECT_EQ(tamapiCookiesFlush(handle_), DE_DISCONNECTED);
}

TEST_F(Commands, StatusNamesBecomeCodes) {
  // An array answers successive requests in turn: first a known status name, then an unknown one.
  open({{"GetStatus", json::array({{{"result", {{"status", "DS_OPEN"}}}}, {{"result", {{"status", "DS_WHAT"}}}}})}});
  DeviceStatus status = 0;
  EXPECT_EQ(tamapiGetStatus(handle_, &status), DE_OK);
  EXPECT_EQ(status, DS_OPEN);
  EXPECT_EQ(tamapiGetStatus(handle_, &status), DE_OK);
  // An unknown status name is not an error of the command: it succeeds and stores -1.
  EXPECT_EQ(status, -1);
  // The output pointer is optional here, unlike the length of tamapiGetSerial.
  EXPECT_EQ(tamapiGetStatus(handle_, nullptr), DE_OK);
}

TEST_F(Commands, NumbersAndListsReachTheCaller) {
  open({{"GetInvalidAttempts", {{"result", {{"used", 2}, {"total", 10}}}}},
        {"CookiesList", {{"result", {{"names", json::array({"a", {{"x", 1}}})}}}}},
        {"CookieStreamSizeGetMax", {{"result", {{"size", 4096}}}}}});
  uint32_t used = 0, total = 0;
  EXPECT_EQ(tamapiGetInvalidAttempts(handle_, &used, &total), DE_OK);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(total, 10u);
  // Each of the two outputs can be left out by itself.
  EXPECT_EQ(tamapiGetInvalidAttempts(handle_, nullptr, &total), DE_OK);
  ListNode *names = nullptr;
  ASSERT_EQ(tamapiCookiesList(handle_, L"S", &names), DE_OK);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"CookiesList","parameters":{"section":"S"}})"));
  ASSERT_EQ(listCount(names), 2u);
  EXPECT_EQ(std::wstring(static_cast<wchar_t *>(listGet(names, 0))), L"a");
  // An entry that is not a text is handed over as its JSON text instead of being dropped.
  EXPECT_EQ(std::wstring(static_cast<wchar_t *>(listGet(names, 1))), L"{\"x\":1}");
  // The caller owns the list and its texts, which are released with free.
  listRelease(names, free);
  uint32_t size = 0;
  EXPECT_EQ(tamapiCookieStreamSizeGetMax(handle_, &size), DE_OK);
  EXPECT_EQ(size, 4096u);
}

TEST_F(Commands, CommandsAboveTheServicesVersionAreNotSent) {
  struct Case {
    int version;
    std::function<DeviceError(TamapiConnection *)> call;
  };
  wchar_t buffer[16];
  uint32_t length = 16;
  // Each version is too low for its call: 2 for tamapiDisable, 1 for tamapiGetHint and
  // tamapiReset, 0 for tamapiGetProductName.
  std::vector<Case> cases = {
      {2, [](TamapiConnection *h) { return tamapiDisable(h); }},
      {1, [&](TamapiConnection *h) { return tamapiGetHint(h, buffer, &length); }},
      {1, [](TamapiConnection *h) { return tamapiReset(h); }},
      {0, [&](TamapiConnection *h) { return tamapiGetProductName(h, buffer, &length); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    // The index of the case, taken from its address in the vector, gives every service a path of
    // its own: service-0.app to service-3.app.
    std::string path = install("service-" + std::to_string(&c - cases.data()) + ".app",
                               R"({"server":true,"version":)" + std::to_string(c.version) + "}");
    script();
    start(path);
    DeviceServiceRecord r = recordOf(path, 3);  // the version comes from the signature, not from here
    TamapiConnection *handle = nullptr;
    ASSERT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 5000), DE_OK);
    EXPECT_EQ(c.call(handle), DE_UNSUPPORTED_VERSION);
    // No request was recorded, so the refusal happens before anything is written to the tunnel.
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
    // The record file is removed only after the emulator has noted its quit, so that a late entry
    // cannot end up among those of the next case.
    ASSERT_TRUE(waitRecorded("quit"));
    std::filesystem::remove(recordPath_);
    services_.clear();
  }
}

TEST_F(Commands, ACommandAtTheServicesVersionIsSent) {
  // Version 2 is just enough for the hint but still too low for tamapiDisable, which marks the
  // boundary from both sides.
  open({{"GetHint", {{"result", {{"hint", "h"}}}}}}, 2);
  wchar_t hint[4];
  uint32_t length = 4;
  EXPECT_EQ(tamapiGetHint(handle_, hint, &length), DE_OK);
  EXPECT_EQ(std::wstring(hint), L"h");
  EXPECT_EQ(tamapiDisable(handle_), DE_UNSUPPORTED_VERSION);
}

TEST_F(Commands, NullHandlesAndArgumentsAreRefused) {
  wchar_t buffer[4];
  uint32_t length = 4;
  EXPECT_EQ(tamapiGetSerial(nullptr, buffer, &length), DE_INVALID_ARGUMENT);
  // Needs no connection: the arguments are checked before any tunnel is touched.
  EXPECT_EQ(tamapiCommandSend(nullptr, nullptr), DE_INVALID_ARGUMENT);
  open(json::object());
  EXPECT_EQ(tamapiGetSerial(handle_, buffer, nullptr), DE_INVALID_ARGUMENT);
  EXPECT_EQ(tamapiCookiesListSections(handle_, nullptr), DE_INVALID_ARGUMENT);
  // The two refused calls above must not have reached the service.
  EXPECT_TRUE(requests().empty());
}

TEST_F(Commands, ACookieStreamIsReadFromTheTunnelTheServiceNames) {
  open(json::object(), 3, {{"streamData", "stream bytes"}});
  Stream *stream = nullptr;
  ASSERT_EQ(tamapiCookieStreamOpen(handle_, &stream, L"log", 64), DE_OK);
  EXPECT_EQ(lastRequest(), json::parse(R"({"action":"CookieStreamOpen","parameters":{"name":"log","size":64}})"));
  ASSERT_NE(stream, nullptr);
  // The zeroed buffer terminates the 12 bytes read, so they can be compared as a text.
  char bytes[32] = {};
  EXPECT_EQ(stream->Read(stream, bytes, sizeof bytes), 12u);
  EXPECT_EQ(std::string(bytes), "stream bytes");
  // The opened stream belongs to the caller, who must close it.
  stream->Close(stream);
}

TEST_F(Commands, ACookieStreamServedByAnotherProcessIsNotOpened) {
  // The test process serves the named tunnel: it is not the service.
  wchar_t name[25];
  char data[] = "foreign";
  // 7 is the length of "foreign" without its terminator. The server picks the tunnel name, which
  // the scripted reply then passes on as if it were the service's own.
  IpcStreamServer *server = ipcstreamServerCreateNewName(memoryStreamOpen(data, 7, 0), name, 25, nullptr, nullptr);
  ASSERT_NE(server, nullptr);
  open({{"CookieStreamOpen", {{"result", {{"tunnel", narrow(name)}}}}}});
  // A non-null marker proves that the function itself sets the stream to null.
  Stream *stream = reinterpret_cast<Stream *>(1);
  // The command succeeds although no stream is opened, so callers must check the stream and not
  // just the code.
  EXPECT_EQ(tamapiCookieStreamOpen(handle_, &stream, L"log", 64), DE_OK);
  EXPECT_EQ(stream, nullptr);
  ipcstreamServerFree(server);
}

TEST_F(Commands, ACookieStreamReplyWithoutATunnelGivesNoStream) {
  open({{"CookieStreamOpen", {{"result", json::object()}}}});
  // As above, the marker must be overwritten: DE_OK with a null stream is the result when the
  // reply names no tunnel.
  Stream *stream = reinterpret_cast<Stream *>(1);
  EXPECT_EQ(tamapiCookieStreamOpen(handle_, &stream, L"log", 64), DE_OK);
  EXPECT_EQ(stream, nullptr);
}

}  // namespace
}  // namespace tamapitest
