/*
 * Keeps one process-wide queue of registrations, each tying a server session to an account, share,
 * node or device, and pushes parameter blocks to the sessions whose registration matches. Senders
 * first walk the queue and collect counted references to the sessions, then push after the walk
 * has ended. A queue walk can demand a restart, and the loops here then begin again at the first
 * entry. RemoveServerObject takes a closing session's registrations out and releases them, which
 * empties their pointers; Held and Drop guard those pointers with PointerCrit.
 */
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

#if !TRELVO_WINDOWS_FLAVOUR
namespace {
// Reachable for the life of the process; the sessions empty it as they close.
CXQueue<CXNotification> &Registry() {
  // Allocated and never deleted, so it is still usable while other static objects are destroyed at
  // exit.
  static CXQueue<CXNotification> *queue = new CXQueue<CXNotification>();
  return *queue;
}

// Guards the registrations' object pointers: their targets are read, and
// dropped when a registration is released, only under it.
CISCritObject &PointerCrit() {
  static CISCritObject *crit = new CISCritObject();
  return *crit;
}

// The target with a reference of the caller's own; empty once released.
template <class T>
CXPointer<T> Held(const CXPointerX<T> &p) {
  CISCrit lock(PointerCrit());
  return CXPointer<T>(p.IsZoombie() ? nullptr : p.get());
}

// Drops the registration's reference under the lock; a last reference goes
// after the lock is left.
template <class T>
void Drop(CXPointerX<T> &p) {
  CXPointer<T> last;
  {
    CISCrit lock(PointerCrit());
    if (!p.IsZoombie()) last = p.get();
    p.SetZoombie(false);
  }
}
}  // namespace

CXNotification::~CXNotification() = default;

const char *CXNotification::GetObjectName() const {
  return "virtual const char *CXNotification::GetObjectName() const";
}

void CXNotification::ReleasedByCreator() {
  // Set before the pointers are dropped: SendNotification asserts on a registration without a
  // session unless this flag already explains it.
  m_bReleased = true;
  Drop(m_pSession);
  Drop(m_pAccount);
  Drop(m_pGroup);
  Drop(m_pGPC);
  Drop(m_pPC);
}

bool CXNotification::__SameAs(const CISSyncServer *session, const CXAccount *account, const CXGroup *share,
                              const CXGPC *node, const CXPC *device) const {
  // Identity of the objects counts, not their GUIDs; a null argument equals an empty pointer, so
  // an absent object must be absent on both sides.
  return Held(m_pSession) == session && Held(m_pAccount) == account && Held(m_pGroup) == share &&
         Held(m_pGPC) == node && Held(m_pPC) == device;
}

void CXNotification::CreateNotification(CXPointer<CXNotification> &out, CISSyncServer *session, CXAccount *account,
                                        CXGroup *share, CXGPC *node, CXPC *device) {
  CXQueue<CXNotification> &registry = Registry();
  {
    CXQueueBase::Handle h;
    bool restart = false;
    for (CXPointer<CXNotification> n = registry.GetFirst(h); n;) {
      // A released registration has lost its pointers and is passed over, so the session gets a
      // new one.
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
  // One hit is enough: a node registration answers to its account, its share or its device, while
  // one for a device alone ignores the account and share given.
  if (CXPointer<CXAccount> a = Held(m_pAccount))
    if (a->GetGuid() == account) return true;
  if (CXPointer<CXGroup> g = Held(m_pGroup))
    if (g->GetAccountGuid() == account || g->GetGroupGuid() == share) return true;
  if (CXPointer<CXGPC> n = Held(m_pGPC))
    if (n->GetAccountGuid() == account || n->GetGroupGuid() == share || n->GetPCGuid() == device) return true;
  if (CXPointer<CXPC> d = Held(m_pPC))
    if (d->GetGuid() == device) return true;
  return false;
}

void CXNotification::__Push(CISSyncServer *session, const CXParams &params) {
  // A session without a connection is skipped silently; nothing is kept here for a later push.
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
    for (CXPointer<CXNotification> n = registry.GetFirst(h); n;) {
      CXPointer<CISSyncServer> session = Held(n->m_pSession);
      if (!session || session->IsZoombie()) {
        if (!n->m_bReleased) IS_ASSERT();
      } else if (n->__Matches(account, share, device)) {
        // A session may hold several matching registrations but gets the block once.
        bool listed = false;
        for (const auto &t : targets) listed = listed || t.get() == session.get();
        if (!listed) targets.push_back(session);
      }
      n = registry.GetNext(h, restart);
      if (restart) {
        // The walk starts over, so sessions collected from the broken-off one are forgotten.
        targets.clear();
        n = registry.GetFirst(h);
      }
    }
  }
  for (const auto &t : targets) {
    // The state is tested again because it can change between the walk and this push; the
    // reference in targets only keeps the object alive.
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
    for (CXPointer<CXNotification> n = registry.GetFirst(h); n && !target;) {
      CXPointer<CXPC> d = Held(n->m_pPC);
      // A device match whose session is already gone leaves target empty, and the search goes on
      // to the next registration.
      if (d && d->GetGuid() == device) target = Held(n->m_pSession);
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
  // Each pass takes out at most one registration and then starts from the front: a session with
  // three needs four passes, the last finding none. Only a pass that reached the end undisturbed
  // may finish the loop.
  for (;;) {
    CXPointer<CXNotification> taken;
    bool interrupted = false;
    {
      CXQueueBase::Handle h;
      bool restart = false;
      for (CXPointer<CXNotification> n = registry.GetFirst(h); n;) {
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
#else
// The Windows build holds no server sessions, so nothing registers and nothing is pushed.
void CXNotification::SendNotification(const CXParams &, const CISGuidBase &, const CISGuidBase &, const CISGuidBase &) {
}

void CXNotification::SendNotificationToDevice(const CXParams &, const CISGuidBase &) {}

int CXNotification::GetRegistrationCount() { return 0; }
#endif
