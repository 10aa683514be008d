#include "xtcpcontroller.h"

#include "defines.h"
#include "xtcpitem.h"

CXTcpController::CXTcpController(CXX* root) : m_xItems(&m_xWakeEvent), m_pRoot(root) {}

CXTcpController::~CXTcpController() { m_xItems.ClearQueue(); }

const char* CXTcpController::GetObjectName() const { return "virtual const char *CXTcpController::GetObjectName() const"; }

CXPointer<CXTcpController> CXTcpController::NewObject(CXX* root) {
  CXPointer<CXTcpController> p(new CXTcpController(root));
  p->StartThread();
  return p;
}

void CXTcpController::AddItem(CXTcpItem* item) { m_xItems.PutLast(item); }

void CXTcpController::Process(CXTcpItem*) { m_xWakeEvent.SetEvent(); }

int CXTcpController::MainThread() {
  for (;;) {
    m_xWakeEvent.WaitForEvent(2);
    const bool running = !IsStopRequested();
    bool met = false;
    const int n = m_xItems.GetCount();
    for (int i = 0; i < n; ++i) {
      CXPointer<CXTcpItem> item = m_xItems.PickFirst();
      if (!item) break;
      met = true;
      if (!running) item->CloseConnection();
      if (item->Process()) m_xItems.PutLast(item.get());
    }
    if (!running && !met) break;
  }
  m_xItems.ClearQueue();
  return 0;
}

void CXTcpController::ReleasedByCreator() {
  CISThreadBase::ReleasedByCreator();
  if (!IsRunning()) m_xItems.ClearQueue();
}
