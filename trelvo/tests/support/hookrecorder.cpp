/*
 * Turns calls of the four static CXDllLog hooks into lists a test can read. The constructor swaps
 * its own functions into the hooks and publishes itself in a global pointer; a hooked call finds
 * the recorder through that pointer and appends to its list under the lock. The getters hand out
 * copies. The destructor puts back the hooks and pointer it found, so nested recorders must end in
 * reverse order.
 */
#include "hookrecorder.h"

#include <atomic>

#include "xparams.h"

namespace {
std::atomic<CHookRecorder *> g_pRecorder{nullptr};
}  // namespace

// Members are initialised in declaration order, so the lock and the lists exist before the last
// one publishes this recorder. A call arriving between the swaps goes to the previous recorder, or
// is dropped when there is none.
CHookRecorder::CHookRecorder()
    : m_pfnPushed(CXDllLog::ms_CallBack.exchange(&OnPushed)),
      m_pfnBeginEnd(CXDllLog::ms_CallBackBeginEnd.exchange(&OnBeginEnd)),
      m_pfnFile1(CXDllLog::ms_CallBackFile_1.exchange(&OnFile1)),
      m_pfnFile2(CXDllLog::ms_CallBackFile_2.exchange(&OnFile2)),
      m_pPrevious(g_pRecorder.exchange(this)) {}

CHookRecorder::~CHookRecorder() {
  CXDllLog::ms_CallBack = m_pfnPushed;
  CXDllLog::ms_CallBackBeginEnd = m_pfnBeginEnd;
  CXDllLog::ms_CallBackFile_1 = m_pfnFile1;
  CXDllLog::ms_CallBackFile_2 = m_pfnFile2;
  g_pRecorder = m_pPrevious;
}

void CHookRecorder::OnPushed(CXX *root, CXParams &pushed, CXTcpStatus *status) {
  CHookRecorder *r = g_pRecorder.load();
  if (r == nullptr) return;
  const uint8_t *p = pushed.GetReadBuffer();
  std::lock_guard<std::mutex> l(r->m_xLock);
  // The stream's bytes are copied, so the record does not depend on the buffer afterwards; root
  // and status stay bare pointers.
  r->m_aPushed.push_back({root, std::vector<uint8_t>(p, p + pushed.GetReadLength()), status});
}

void CHookRecorder::OnBeginEnd(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive begun,
                               ECBActive ended, ESize size) {
  CHookRecorder *r = g_pRecorder.load();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> l(r->m_xLock);
  // A null content is stored as a default value, which hasContent tells apart from a given one.
  r->m_aBeginEnd.push_back({root, content != nullptr, content != nullptr ? *content : CISHashAndSize(),
                            (long long)keyHash.GetValue(), unsigned(begun), unsigned(ended), int(size)});
}

void CHookRecorder::OnFile1(CISSyncFile *file, ETransferPosition position, unsigned int number) {
  CHookRecorder *r = g_pRecorder.load();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> l(r->m_xLock);
  r->m_aFile1.push_back({file, int(position), number});
}

void CHookRecorder::OnFile2(CXShareNodeFile *file, ESyncProgress progress, ESyncDirection direction) {
  CHookRecorder *r = g_pRecorder.load();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> l(r->m_xLock);
  r->m_aFile2.push_back({file, int(progress), int(direction)});
}

std::vector<CHookRecorder::Pushed> CHookRecorder::PushedCalls() const {
  std::lock_guard<std::mutex> l(m_xLock);
  return m_aPushed;
}

std::vector<CHookRecorder::BeginEnd> CHookRecorder::BeginEndCalls() const {
  std::lock_guard<std::mutex> l(m_xLock);
  return m_aBeginEnd;
}

std::vector<CHookRecorder::File1> CHookRecorder::File1Calls() const {
  std::lock_guard<std::mutex> l(m_xLock);
  return m_aFile1;
}

std::vector<CHookRecorder::File2> CHookRecorder::File2Calls() const {
  std::lock_guard<std::mutex> l(m_xLock);
  return m_aFile2;
}

size_t CHookRecorder::Count() const {
  // One lock covers all four sizes, so the sum is of one moment.
  std::lock_guard<std::mutex> l(m_xLock);
  return m_aPushed.size() + m_aBeginEnd.size() + m_aFile1.size() + m_aFile2.size();
}

void CHookRecorder::Reset() {
  std::lock_guard<std::mutex> l(m_xLock);
  m_aPushed.clear();
  m_aBeginEnd.clear();
  m_aFile1.clear();
  m_aFile2.clear();
}
