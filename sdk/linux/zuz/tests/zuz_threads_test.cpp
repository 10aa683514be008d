// The ZUZ_ interface called from several threads at once: every call runs alone, so the commands of
// one call never meet those of another at the drive.
#include "commonlibs_test/temp_folder.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"
#include "sdk/linux/zuz/zuz_api.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const std::array<uint8_t, 7> kCode{1, 2, 3, 4, 5, 6, 7};

// Passes every exchange on to the emulated drive and counts the commands sent while a node that
// another thread opened is still open.
class OneCallAtATime final : public mvk::SgBackend {
 public:
  explicit OneCallAtATime(mvk::SgBackend &drive) : drive_(drive) { previous_ = mvk::setSgBackend(this); }
  ~OneCallAtATime() override { mvk::setSgBackend(previous_); }

  int open(const char *path, int flags) override {
    check();
    int fd = drive_.open(path, flags);
    std::lock_guard hold(lock_);
    if (fd >= 0) owners_[fd] = std::this_thread::get_id();
    return fd;
  }
  int ioctl(int fd, unsigned long request, void *arg) override {
    check();
    // Gives the other threads the chance to come in between.
    std::this_thread::yield();
    return drive_.ioctl(fd, request, arg);
  }
  int close(int fd) override {
    {
      std::lock_guard hold(lock_);
      owners_.erase(fd);
    }
    return drive_.close(fd);
  }

  int overlaps() const { return overlaps_.load(); }
  int commands() const { return commands_.load(); }

 private:
  void check() {
    ++commands_;
    std::lock_guard hold(lock_);
    for (const auto &[fd, owner] : owners_)
      if (owner != std::this_thread::get_id()) ++overlaps_;
  }

  mvk::SgBackend &drive_;
  mvk::SgBackend *previous_ = nullptr;
  std::mutex lock_;
  std::map<int, std::thread::id> owners_;
  std::atomic<int> overlaps_{0};
  std::atomic<int> commands_{0};
};

class ZuzThreadsTest : public ::testing::Test {
 protected:
  ZuzThreadsTest() : backend_(emu_), watch_(backend_) { setenv("MVK_SDK_CLAIM_DIR", claims_.c_str(), 1); }
  ~ZuzThreadsTest() override {
    ZUZ_CloseAPI();
    unsetenv("MVK_SDK_CLAIM_DIR");
  }

  mvkemu::Emulator emu_;
  mvkemu::EmuSgBackend backend_;
  OneCallAtATime watch_;
  mvktest::VirtualClock clock_;
  commonlibs_test::TempFolder temp_{"zuz-threads"};
  const std::string claims_ = temp_.path();
};

TEST_F(ZuzThreadsTest, CallsOfSeveralThreadsRunOneAtATime) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-T", zuztest::digestOf("threads"));
  mvkemu::HiddenPage &page = emu_.state().drives[size_t(d)].hiddenPages[2];
  page.data.assign(512, 0x6B);
  page.readPassword.assign(kCode.begin(), kCode.end());
  int version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  ZUZTokenListInfos list{};
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  ASSERT_EQ(ZUZ_ListTokens(&list), 0);

  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  auto expect = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::vector<std::thread> threads;
  // Device records and status.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ZUZDeviceInfo info{};
      info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
      expect(ZUZ_GetDeviceInfo(0x10, &info) == 0 && std::strcmp(info.a_bySerialNumber, "SN-ZUZ-T") == 0);
      uint8_t open = 0;
      int attempts = 0;
      uint32_t maximum = 0;
      expect(ZUZ_GetStatus(0x10, 1, &open, &attempts, &maximum) == 0 && maximum == 10);
    }
  });
  // A protected page, read through the secure mark.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<uint8_t> buffer(512);
      expect(ZUZ_ReadProtectHidden(0x10, 1, 1, buffer.data(), kCode.data(), 7) == 0 &&
             buffer == std::vector<uint8_t>(512, 0x6B));
    }
  });
  // Sectors of the normal hidden area, one of each thread.
  for (uint32_t sector = 3; sector < 5; ++sector) {
    threads.emplace_back([&, sector] {
      for (int i = 0; i < kRounds; ++i) {
        std::vector<uint8_t> data(512, uint8_t(sector * 16 + i)), back(512);
        expect(ZUZ_WriteHiddenArea(0x10, sector, 1, data.data()) == 0);
        expect(ZUZ_ReadHiddenArea(0x10, sector, 1, back.data()) == 0 && back == data);
      }
    });
  }
  // Write protection switched on and off.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint8_t flag = 9;
      expect(ZUZ_SetWriteProtect(0x10, 0) == 0);
      expect(ZUZ_GetWriteProtect(0x10, &flag) == 0 && flag == 0);
    }
  });
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(watch_.commands(), kRounds * 6);
  EXPECT_EQ(watch_.overlaps(), 0);
}

// Starting and ending from several threads: one start wins (the others get 76), one end wins (the
// others get 77), and the interface is never left half started.
TEST_F(ZuzThreadsTest, StartAndEndFromSeveralThreads) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-T", std::nullopt);
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> started{0}, already{0}, ended{0}, notStarted{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        int version = 0;
        int rc = ZUZ_InitAPI(&version);
        (rc == 0 ? started : rc == 76 ? already : other)++;
      });
    for (std::thread &t : threads) t.join();
    threads.clear();
    ZUZTokenListInfos list{};
    list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
    EXPECT_EQ(ZUZ_ListTokens(&list), 0);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        int rc = ZUZ_CloseAPI();
        (rc == 0 ? ended : rc == 77 ? notStarted : other)++;
      });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(already.load(), 3);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(notStarted.load(), 3);
    EXPECT_EQ(other.load(), 0);
  }
  EXPECT_EQ(watch_.overlaps(), 0);
}

}  // namespace
