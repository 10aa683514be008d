// Scripting interface of the test driver plug-in (exported as "testDriverControl").
#ifndef CORE_TESTS_TEST_DRIVER_H
#define CORE_TESTS_TEST_DRIVER_H

#include "core/driver.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

enum TestLoadMode {
  kLoadNormal = 0,        // loadNulls null results, then a table
  kLoadCancelAware = 1,   // waits for the cancel event, then returns -1
  kLoadIgnoreCancel = 2,  // waits for the cancel event, then returns a table all the same
};

struct TestDriverControl {
  std::atomic<uint32_t> manageVid{0};
  std::atomic<int> prepareCalls{0};
  std::atomic<void *> lastPrepareHead{nullptr};
  // When non-zero, Prepare appends a device with this vendor id (product id 0x00AA).
  std::atomic<uint32_t> prepareAppendVid{0};

  std::atomic<int> loadMode{kLoadNormal};
  std::atomic<int> loadNulls{0};
  std::atomic<int> loadCalls{0};
  // Called by Load with the number of calls so far (set before the session starts).
  std::function<void(int)> onLoad;
  std::atomic<int> loadEntered{0};

  std::atomic<DeviceError> initializeResult{DE_OK};
  std::atomic<uint32_t> initializeTimeout{0};
  std::atomic<int> initializeCalls{0};
  std::atomic<uint32_t> finalizeTimeout{0};
  std::atomic<int> finalizeCalls{0};
  // Finalize calls whose session did not hold the table this driver handed out.
  std::atomic<int> finalizeForeign{0};
  std::atomic<DeviceError> presentResult{DE_OK};
  std::atomic<int> logoutCalls{0};

  // Hidden areas offered by HiddenAreaCount/HiddenAreaGet (set before the session starts); with
  // hiddenAreaCount -1 the driver offers one normal area of its own.
  std::atomic<int> hiddenAreaCount{-1};
  HiddenArea *hiddenAreas[4]{};

  // ProtectedAreaPasswordHash: the MD5 digest of the UTF-16LE password. ProtectedAreaChangePassword
  // records its hashes and answers changeResult.
  std::atomic<int> hashCalls{0};
  std::atomic<DeviceError> changeResult{DE_OK};
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> changes;  // old hash, new hash, per call

  // Log in: the hashes given to ProtectedAreaLogin (under mutex) and the slots' answers.
  std::vector<std::vector<uint8_t>> logins;
  std::atomic<DeviceError> loginResult{DE_OK};
  std::atomic<DeviceError> afterLoginResult{DE_OK};
  std::atomic<uint32_t> attemptsCurrent{0};
  std::atomic<uint32_t> attemptsMax{10};
  std::atomic<DeviceError> initializedResult{DE_OK};

  // DeviceHasCapability: bit n for capability n. ProtectedAreaDisable answers disableResult.
  std::atomic<uint32_t> capabilities{0};
  std::atomic<DeviceError> disableResult{DE_OK};
  std::atomic<int> disableCalls{0};

  // Public area (capability 1): its geometry, and the opens, closes and writes (under mutex).
  std::atomic<uint32_t> publicBlockSize{2048};
  std::atomic<uint32_t> publicBlockCount{4096};
  std::atomic<DeviceError> publicResult{DE_OK};
  // When not -1, the answers of PublicAreaClose and PublicAreaWrite in place of publicResult.
  std::atomic<DeviceError> publicCloseResult{-1};
  std::atomic<DeviceError> publicWriteResult{-1};
  std::vector<std::vector<uint8_t>> publicOpens;  // the keys given (empty for null) and their lengths
  std::vector<uint32_t> publicOpenLengths;
  std::atomic<int> publicCloses{0};
  // Public-area calls that came while Finalize ran; with finalizeHoldMs, Finalize waits that long
  // at most for one to come.
  std::atomic<int> publicWhileFinalizing{0};
  std::atomic<int> finalizeHoldMs{0};
  struct PublicWrite {
    uint32_t first;
    uint32_t count;
    std::vector<uint8_t> data;
  };
  std::vector<PublicWrite> publicWrites;

  // The reset slots' answers and calls.
  std::atomic<DeviceError> beforeResetResult{DE_OK};
  std::atomic<DeviceError> resetResult{DE_OK};
  std::atomic<DeviceError> afterResetResult{DE_OK};
  std::atomic<int> beforeResetCalls{0};
  std::atomic<int> resetCalls{0};
  std::atomic<int> afterResetCalls{0};
};

typedef TestDriverControl *(*TestDriverControlFn)(void);

#endif
