// The last error of a thread is one for both Windows stand-ins.
#include <gtest/gtest.h>

#include <thread>

#include "winshare/winshare.h"
#include "winsys/windows.h"

namespace {
TEST(LastError, AFailedCallOfEitherStandInIsSeenThroughTheOther) {
  int unknown = 0;
  EXPECT_EQ(0, winsh::CloseHandle(&unknown));
  EXPECT_EQ(winsh::ERROR_INVALID_HANDLE, win::GetLastError());
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(winsh::ERROR_ACCESS_DENIED, winsh::GetLastError());
}

TEST(LastError, EachThreadHasItsOwn) {
  winsh::SetLastError(winsh::ERROR_NOT_READY);
  // Starts at 1 so that the 0 expected below must come from the new thread.
  win::DWORD other = 1;
  std::thread([&other] { other = win::GetLastError(); }).join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(winsh::ERROR_NOT_READY, win::GetLastError());
}
}  // namespace
