#include "issyncstatistics.h"

#include "issyncfile.h"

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
  if (m_nQueued > 0) --m_nQueued;
  const __int64 size = file != nullptr ? file->GetFileQueueSize() : 0;
  m_i64Queued -= size;
  return size;
}

__int64 CISSyncStatistics::SubQueued(CISSyncFile *file, __int64 n) {
  const __int64 s = file != nullptr ? file->SubFileQueueSize(n) : 0;
  m_i64Queued = m_i64Queued < s ? 0 : m_i64Queued - s;
  return s;
}
