// What the client API tests share: a test PKI whose CA is the trust anchor, a test volume folder,
// the device-service emulator copied onto it and signed, its script and its record.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "commonlibs_test/child_process.h"
#include "common/ipc.h"
#include "pki.h"
#include "tamapi/tamapi.h"

namespace tamapitest {

// Waits, within a generous bound, until a condition holds.
inline bool eventually(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Moves clock on in steps until done holds (within a generous bound); returns how far it moved.
template <typename Clock>
uint64_t advanceUntil(Clock &clock, const std::function<bool()> &done) {
  uint64_t moved = 0;
  eventually([&] {
    if (done()) return true;
    clock.advance(100);
    moved += 100;
    return false;
  });
  return moved;
}

inline std::wstring wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }
inline std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

// The events a connection delivered, with copies of their data.
class EventLog {
 public:
  struct Entry {
    DeviceEvent code;
    std::vector<uint8_t> bytes;  // the binary data of the sized events
    intptr_t value;              // the data pointer as a number
    std::thread::id thread;
  };

  static int callback(void *user, TamapiConnection *, DeviceEvent code, void *data) {
    auto *self = static_cast<EventLog *>(user);
    Entry entry{code, {}, reinterpret_cast<intptr_t>(data), std::this_thread::get_id()};
    auto known = self->sizes.find(code);
    size_t size = known == self->sizes.end() ? 0 : known->second;
    if (data && size) entry.bytes.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->entries_.push_back(entry);
    self->changed_.notify_all();
    return 0;
  }
  // The size of the binary data of each sized event; set before the connection is made.
  std::map<DeviceEvent, size_t> sizes = {{DEV_UNLOCKED, 40}, {DEV_LOCKED, 4}, {DEV_PASSWORD_CHANGED, 72}};

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return entries_.size() >= count; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path();
    volume_ = folder_ + "/volume";
    std::filesystem::create_directories(volume_);
    ca_ = tampki::makeCa("Tamapi test CA");
    signer_ = tampki::issue(ca_, "Tamapi test signer", tampki::Purpose::Signer);
    ASSERT_TRUE(tampki::writeFile(folder_ + "/ca.pem", tampki::pem(ca_.certificate)));
    setenv("TAMAPI_CA_FILE", (folder_ + "/ca.pem").c_str(), 1);
    static int serial = 0;
    deviceId_ = "D" + std::to_string(getpid()) + "n" + std::to_string(serial++);
    recordPath_ = folder_ + "/record.txt";
    ASSERT_NE(tamapiInitialize(), 0);
  }
  void TearDown() override {
    services_.clear();
    tamapiFinalize();
    unsetenv("TAMAPI_CA_FILE");
    unsetenv("FAKE_SERVICE_SCRIPT");
  }

  // Copies the emulator onto the volume as name; signs it unless privileges is empty.
  std::string install(const std::string &name, const std::string &privileges = R"({"server":true,"version":3})",
                      const std::string &folder = "") {
    std::string path = (folder.empty() ? volume_ : folder) + "/" + name;
    std::filesystem::copy_file(FAKE_SERVICE, path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    if (!privileges.empty()) {
      EXPECT_TRUE(tampki::signPath(path, privileges, signer_));
    }
    return path;
  }

  // The emulator's script: the test's device and slot 0 unless extra says otherwise.
  void script(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s = {{"device", deviceId_}, {"slot", 0}, {"record", recordPath_}};
    s.update(extra);
    std::string path = folder_ + "/script.json";
    std::ofstream(path) << s.dump();
    setenv("FAKE_SERVICE_SCRIPT", path.c_str(), 1);
  }

  // Starts the program at path as the library would, and waits until it listens on slot.
  commonlibs_test::ChildProcess &start(const std::string &path, int slot = 0, bool wait = true) {
    services_.push_back(
        std::make_unique<commonlibs_test::ChildProcess>(std::vector<std::string>{path, "--gui-hidden"}));
    if (wait) {
      EXPECT_TRUE(eventually([&] { return listening(slot); }));
    }
    return *services_.back();
  }

  bool listening(int slot = 0) {
    wchar_t name[64];
    tamapiMakeTunnelName(wide(deviceId_).c_str(), name, 64, 1, slot);
    return ipcIsServerConnected(name) != 0;
  }

  std::vector<std::string> recorded() const {
    std::ifstream in(recordPath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool wasRecorded(const std::string &line) const {
    for (const std::string &l : recorded())
      if (l == line) return true;
    return false;
  }
  bool waitRecorded(const std::string &line) {
    return eventually([&] { return wasRecorded(line); });
  }
  // The requests the emulator received, as JSON.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const std::string &line : recorded())
      if (line.rfind("request ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(8)));
    return out;
  }

  DeviceServiceRecord recordOf(const std::string &path, int version = 3) const {
    DeviceServiceRecord r{};
    std::wstring p = wide(path), id = wide(deviceId_);
    std::wcsncpy(r.path, p.c_str(), TAMAPI_PATH_SIZE - 1);
    std::wcsncpy(r.deviceId, id.c_str(), TAMAPI_DEVICE_ID_SIZE - 1);
    r.version = version;
    return r;
  }

  // Installs a signed emulator with script extra, starts it and connects to it.
  TamapiConnection *connected(nlohmann::json extra = nlohmann::json::object(),
                              const std::string &privileges = R"({"server":true,"version":3})") {
    std::string path = install("service.app", privileges);
    script(extra);
    start(path);
    DeviceServiceRecord r = recordOf(path);
    TamapiConnection *handle = nullptr;
    EXPECT_EQ(tamapiDeviceConnect(&r, &handle, EventLog::callback, &events_, 5000), DE_OK);
    return handle;
  }

  commonlibs_test::TempFolder temp_{"tamapi-test"};
  std::string folder_, volume_, deviceId_, recordPath_;
  tampki::Identity ca_, signer_;
  EventLog events_;
  std::vector<std::unique_ptr<commonlibs_test::ChildProcess>> services_;
};

}  // namespace tamapitest
