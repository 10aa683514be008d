// Counters of one direction (uploads or downloads) of a sync client's file
// queues. Updated from the sync thread and the connection's workers, each
// counter on its own; readers see whatever values are current.
#pragma once

#include <atomic>
#include <cstdint>

#include "wintypes.h"

class CISSyncFile;

class CISSyncStatistics {
 public:
  CISSyncStatistics() = default;
  CISSyncStatistics(const CISSyncStatistics &other) { *this = other; }
  CISSyncStatistics &operator=(const CISSyncStatistics &other);

  // One more queued transfer, with its initial size.
  void AddItem(CISSyncFile *file);
  // A transfer leaves the queue; returns the bytes it still had queued.
  __int64 RemoveItem(CISSyncFile *file, bool success);
  void AddSent(int n) { m_u64Sent += uint64_t(int64_t(n)); }
  void AddReceived(int n) { m_i64Received += n; }
  // Takes n bytes off the transfer's queued bytes (at most what is left) and
  // off this record (not below 0); returns what the transfer gave.
  __int64 SubQueued(CISSyncFile *file, __int64 n);

  uint64_t GetBytesSent() const { return m_u64Sent; }
  __int64 GetBytesReceived() const { return m_i64Received; }
  __int64 GetQueuedBytes() const { return m_i64Queued; }
  int GetSuccesses() const { return m_nSuccesses; }
  int GetFailures() const { return m_nFailures; }
  int GetQueuedTransfers() const { return m_nQueued; }

 private:
  std::atomic<uint64_t> m_u64Sent{0};
  std::atomic<__int64> m_i64Received{0};
  std::atomic<__int64> m_i64Queued{0};
  std::atomic<int> m_nSuccesses{0};
  std::atomic<int> m_nFailures{0};
  std::atomic<int> m_nQueued{0};
};
