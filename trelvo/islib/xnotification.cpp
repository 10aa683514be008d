#include "xnotification.h"

#include <vector>

#include "isblock.h"
#include "issyncserver.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xparams.h"
#include "xpc.h"
#include "xqueue.h"

namespace {
// Reachable for the life of the process; the sessions empty it as they close.
CXQueue<CXNotification> &Registry() {
  static CXQueue<CXNotification> *queue = new CXQueue<CXNotification>();
  return *queue;
}

template <class T>
T *Live(const CXPointerX<T> &p) {
  return p.IsZoombie() ? nullptr : p.get();
}
}  // namespace

CXNotification::~CXNotification() = default;

const char *CXNotification::GetObjectName() const { return "virtual const char *CXNotification::GetObjectName() const"; }

void CXNotification::ReleasedByCreator() {
  m_bReleased = true;
  m_pSession.SetZoombie(false);
  m_pAccount.SetZoombie(false);
  m_pGroup.SetZoombie(false);
  m_pGPC.SetZoombie(false);
  m_pPC.SetZoombie(false);
}

bool CXNotification::__SameAs(const CISSyncServer *session, const CXAccount *account, const CXGroup *share,
                              const CXGPC *node, const CXPC *device) const {
  return Live(m_pSession) == session && Live(m_pAccount) == account && Live(m_pGroup) == share &&
         Live(m_pGPC) == node && Live(m_pPC) == device;
}

void CXNotification::CreateNotification(CXPointer<CXNotification> &out, CISSyncServer *session, CXAccount *account,
                                        CXGroup *share, CXGPC *node, CXPC *device) {
  CXQueue<CXNotification> &registry = Registry();
  {
    CXQueueBase::Handle h;
    bool restart = false;
    for (CXNotification *n = registry.GetFirst(h); n != nullptr;) {
      if (!n->m_bReleased && n->__SameAs(session, account, share, node, device)) {
        out = n;
        return;
      }
      n = registry.GetNext(h, restart);
      if (restart) n = registry.GetFirst(h);
    }
  }
  CXPointer<CXNotification> item(new CXNotification());
  item->m_pSession = session;
  item->m_pAccount = account;
  item->m_pGroup = share;
  item->m_pGPC = node;
  item->m_pPC = device;
  registry.PutLast(item.get());
  out = item;
}

bool CXNotification::__Matches(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device) const {
  if (const CXAccount *a = Live(m_pAccount))
    if (a->GetGuid() == account) return true;
  if (const CXGroup *g = Live(m_pGroup))
    if (g->GetAccountGuid() == account || g->GetGroupGuid() == share) return true;
  if (const CXGPC *n = Live(m_pGPC))
    if (n->GetAccountGuid() == account || n->GetGroupGuid() == share || n->GetPCGuid() == device) return true;
  if (const CXPC *d = Live(m_pPC))
    if (d->GetGuid() == device) return true;
  return false;
}

void CXNotification::__Push(CISSyncServer *session, const CXParams &params) {
  CXPointer<CTcpItem> item = session->GetConnection();
  if (item) CISBlock::PushParamBlockToClient(item.get(), params);
}

void CXNotification::SendNotification(const CXParams &params, const CISGuidBase &account, const CISGuidBase &share,
                                      const CISGuidBase &device) {
  std::vector<CXPointer<CISSyncServer>> targets;
  targets.reserve(100);
  {
    CXQueue<CXNotification> &registry = Registry();
    CXQueueBase::Handle h;
    bool restart = false;
    for (CXNotification *n = registry.GetFirst(h); n != nullptr;) {
      CISSyncServer *session = Live(n->m_pSession);
      if (session == nullptr || session->IsZoombie()) {
        if (!n->m_bReleased) IS_ASSERT();
      } else if (n->__Matches(account, share, device)) {
        bool listed = false;
        for (const auto &t : targets) listed = listed || t.get() == session;
        if (!listed) targets.emplace_back(session);
      }
      n = registry.GetNext(h, restart);
      if (restart) {
        targets.clear();
        n = registry.GetFirst(h);
      }
    }
  }
  for (const auto &t : targets) {
    if (t->IsZoombie()) {
      IS_ASSERT();
      continue;
    }
    __Push(t.get(), params);
  }
}

void CXNotification::SendNotificationToDevice(const CXParams &params, const CISGuidBase &device) {
  CXPointer<CISSyncServer> target;
  {
    CXQueue<CXNotification> &registry = Registry();
    CXQueueBase::Handle h;
    bool restart = false;
    for (CXNotification *n = registry.GetFirst(h); n != nullptr && !target;) {
      const CXPC *d = Live(n->m_pPC);
      if (d != nullptr && d->GetGuid() == device) target = Live(n->m_pSession);
      if (target) break;
      n = registry.GetNext(h, restart);
      if (restart) n = registry.GetFirst(h);
    }
  }
  if (!target) return;
  if (target->IsZoombie()) {
    IS_ASSERT();
    return;
  }
  __Push(target.get(), params);
}

void CXNotification::RemoveServerObject(CISSyncServer *session) {
  CXQueue<CXNotification> &registry = Registry();
  for (;;) {
    CXPointer<CXNotification> taken;
    bool interrupted = false;
    {
      CXQueueBase::Handle h;
      bool restart = false;
      for (CXNotification *n = registry.GetFirst(h); n != nullptr;) {
        if (n->m_pSession.get() == session) {
          if (registry.PickItem(taken, h, restart)) break;
          interrupted = true;
          break;
        }
        n = registry.GetNext(h, restart);
        if (restart) {
          interrupted = true;
          break;
        }
      }
    }
    if (taken) {
      taken->ReleasedByCreator();
      continue;
    }
    if (!interrupted) return;
  }
}

int CXNotification::GetRegistrationCount() { return Registry().GetCount(); }
