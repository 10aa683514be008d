// Two records of the driver used from two threads at once: the SDK session is started by the first
// Load and ended with the last record, and the calls of both records go through the one interface.
#include "driver_fixture.h"

#include <barrier>
#include <thread>

namespace {

using zirotest::DriverTest;
using zirotest::Session;

const std::string kPassword = "ziro-pass";

TEST_F(DriverTest, RecordsOfTwoThreadsShareTheSdkSession) {
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword), 0);
  zuztest::addHiddenDrive(emu_, "S2", zuztest::digestOf(kPassword), 1);
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    zuzrec::calls().clear();
    std::atomic<int> failures{0};
    // Both records exist before either is finalised.
    std::barrier loaded(2);
    auto work = [&](const wchar_t *serial, uint32_t sector) {
      Session session(serial);
      DeviceVTable *table = session.load();
      loaded.arrive_and_wait();
      if (!table) {
        ++failures;
        return;
      }
      HiddenArea *streams = table->HiddenAreaGet(session.get(), 1);
      for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> data(512, uint8_t(sector + i)), back(512);
        if (table->DevicePresent(session.get()) != DE_OK) ++failures;
        if (streams->Write(streams, data.data(), sector, 1) != DE_OK) ++failures;
        if (streams->Read(streams, back.data(), sector, 1) != DE_OK || back != data) ++failures;
      }
      if (session.finalize() != DE_OK) ++failures;
    };
    std::thread first(work, L"S1", 3), second(work, L"S2", 4);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<int> starts, ends;
    int notStarted = 0;
    for (const zuzrec::Call &c : zuzrec::calls()) {
      if (c.name == "InitAPI") starts.push_back(c.status);
      if (c.name == "CloseAPI") ends.push_back(c.status);
      if (c.status == ZUZ_ERR_NOT_INITIALISED) ++notStarted;
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<int>{0, 76}));
    EXPECT_EQ(ends, std::vector<int>{0});
    EXPECT_EQ(zuzrec::calls().back().name, "CloseAPI");
    EXPECT_EQ(notStarted, 0);
  }
  // Each record wrote its own drive.
  EXPECT_EQ(drive(0).hiddenSectors.at(3), std::vector<uint8_t>(512, uint8_t(3 + 9)));
  EXPECT_EQ(drive(1).hiddenSectors.at(4), std::vector<uint8_t>(512, uint8_t(4 + 9)));
}

}  // namespace
