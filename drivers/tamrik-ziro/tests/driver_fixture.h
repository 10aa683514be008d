// The driver's code in this process over the ZUZ_ interface, the SDK and the emulated drive, with a
// session record of the core's and every ZUZ_ call recorded.
#pragma once

#include "commonlibs_test/temp_folder.h"
#include "core/device.h"
#include "driver_session.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"
#include "session.h"
#include "support.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "ziro_config.h"
#include "ziro_driver.h"
#include "zuz_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
void Prepare(ListNode **devices);
int Manages(const DeviceInfo *device, JSONValue *database);
DeviceVTable *Load(DeviceSession *session, JSONValue *database, Event *cancelEvent);
}

namespace zirotest {

using zuztest::hex;
template <size_t N>
std::string hex(const std::array<uint8_t, N> &bytes) {
  return hex(bytes.data(), N);
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : backend_(emu_) {
    setenv("MVK_SDK_CLAIM_DIR", claims_.c_str(), 1);
    zuzrec::calls().clear();
    zuzrec::script().clear();
    zuzrec::infoFilter() = nullptr;
  }
  ~DriverTest() override {
    zuzrec::infoFilter() = nullptr;
    zuzrec::script().clear();
    unsetenv("MVK_SDK_CLAIM_DIR");
  }

  mvkemu::Drive &drive(int i = 0) { return emu_.state().drives[size_t(i)]; }
  // Calls of one function, in order.
  std::vector<zuzrec::Call> callsOf(const std::string &name) const {
    std::vector<zuzrec::Call> out;
    for (const auto &c : zuzrec::calls())
      if (c.name == name) out.push_back(c);
    return out;
  }
  // Names of the calls from index from on.
  std::vector<std::string> names(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < zuzrec::calls().size(); ++i) out.push_back(zuzrec::calls()[i].name);
    return out;
  }
  void script(const std::string &name, std::initializer_list<int> statuses) {
    for (int s : statuses) zuzrec::script()[name].push_back(s);
  }

  // The factory code of a serial number with the initial value of these tests (zero bytes), by
  // OpenSSL's MD5.
  static std::array<uint8_t, 7> factoryCode(const std::string &serial, const std::array<uint8_t, 16> *seed = nullptr) {
    std::array<uint8_t, 16> digest{};
    unsigned int n = 0;
    EVP_Digest(serial.data(), serial.size(), digest.data(), &n, EVP_md5(), nullptr);
    std::array<uint8_t, 7> code{};
    for (int i = 0; i < 16; ++i) code[i % 7] ^= digest[i];
    if (seed)
      for (int i = 0; i < 16; ++i) code[i % 7] ^= (*seed)[i];
    return code;
  }

  mvkemu::Emulator emu_;
  mvkemu::EmuSgBackend backend_;
  mvktest::VirtualClock clock_;
  LogCapture log_{3};
  commonlibs_test::TempFolder temp_{"ziro-claims"};
  const std::string claims_ = temp_.path();
};

}  // namespace zirotest
