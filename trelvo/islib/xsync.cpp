#include "xsync.h"

#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xxstandins.h"

CXSync::CXSync(CISSyncCommon *common, CXX *root) : m_pCommon(common), m_pRoot(root) {}

CXSync::~CXSync() { SetSyncThread_(nullptr); }

void CXSync::SetSyncThread_(CISSyncThread *thread) { m_pSyncThread = thread; }

CXTcpStatus *CXSync::GetTcpStatus() const { return m_pSyncThread ? m_pSyncThread->GetTcpStatus() : nullptr; }

CISSyncClient *CXSync::GetSyncClient() const { return m_pSyncThread ? m_pSyncThread->GetSyncClient() : nullptr; }

bool CXSync::IsConnected() const { return m_pSyncThread && m_pSyncThread->IsConnected(); }

void CXSync::__SetLastStatus(bool sent, CISBlob &answer) {
  m_eLastStatus = sent ? answer.PeekNextTag() : EBlobTag_Status_ParameterError;
}

void CXSync::__Timeout() {
  if (m_pCommon)
    m_pCommon->Logger(0, "Communication timeout");
  else
    CISSyncCommon::LoggerStatic(0, "Communication timeout");
  IS_ASSERT();
}
