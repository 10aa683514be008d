/*
 * Keeps the running totals of one transfer direction: AddItem counts a transfer and its bytes in,
 * SubQueued takes bytes off meanwhile, and RemoveItem books the outcome and takes off what the
 * transfer still had queued.
 */
#include "issyncstatistics.h"

#include "issyncfile.h"

CISSyncStatistics &CISSyncStatistics::operator=(const CISSyncStatistics &other) {
  m_u64Sent = other.m_u64Sent.load();
  m_i64Received = other.m_i64Received.load();
  m_i64Queued = other.m_i64Queued.load();
  m_nSuccesses = other.m_nSuccesses.load();
  m_nFailures = other.m_nFailures.load();
  m_nQueued = other.m_nQueued.load();
  return *this;
}

void CISSyncStatistics::AddItem(CISSyncFile *file) {
  ++m_nQueued;
  if (file != nullptr) m_i64Queued += file->GetFileQueueInitSize();
}

__int64 CISSyncStatistics::RemoveItem(CISSyncFile *file, bool success) {
  if (success) {
    ++m_nSuccesses;
  } else {
    ++m_nFailures;
  }
  // Counts down only from above zero; a failed exchange reloads n and tests it again.
  for (int n = m_nQueued.load(); n > 0 && !m_nQueued.compare_exchange_weak(n, n - 1);) {
  }
  const __int64 size = file != nullptr ? file->GetFileQueueSize() : 0;
  m_i64Queued -= size;
  return size;
}

__int64 CISSyncStatistics::SubQueued(CISSyncFile *file, __int64 n) {
  const __int64 s = file != nullptr ? file->SubFileQueueSize(n) : 0;
  // With 100 queued and 150 given, the record stops at 0.
  for (__int64 q = m_i64Queued.load(); !m_i64Queued.compare_exchange_weak(q, q < s ? 0 : q - s);) {
  }
  return s;
}
