/*
 * Turns a working-set item into a blob item that carries the lock type, sequence and GUIDs of its
 * object, and copies such items. The constructor picks the source object by the item's kind and
 * sets only the GUIDs that name it, so an account leaves the share and device GUIDs at their
 * defaults.
 */
#include "xagpblobitem.h"

#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"

CXAGPBlobItem::CXAGPBlobItem(const CXAGPItem &item) {
  m_dwLockType = item.GetLockType();
  switch (item.GetKind()) {
    case CXAGPItem::EKind_Account:
      if (const CXAccount *a = item.GetAccount()) {
        m_nSequence = a->GetData1().m_nChangeCounter;
        m_xAccount = a->GetGuid();
        return;
      }
      break;
    case CXAGPItem::EKind_Group:
      if (const CXGroup *g = item.GetGroup()) {
        m_nSequence = g->GetData().m_nChangeCounter;
        m_xAccount = g->GetAccountGuid();
        m_xGroup = g->GetGroupGuid();
        return;
      }
      break;
    case CXAGPItem::EKind_PC:
      if (const CXPC *pc = item.GetPC()) {
        // Goes through uint32_t so that the low 32 bits are kept as a pattern: 0xFFFFFFFF becomes
        // -1.
        m_nSequence = int32_t(uint32_t(pc->GetSequence()));
        m_xPC = pc->GetGuid();
        return;
      }
      break;
    case CXAGPItem::EKind_GPC:
      if (const CXGPC *m = item.GetGPC()) {
        m_nSequence = m->GetData().m_nChangeCounter;
        m_xAccount = m->GetAccountGuid();
        m_xGroup = m->GetGroupGuid();
        m_xPC = m->GetPCGuid();
        return;
      }
      break;
    default: break;
  }
  IS_ASSERT();
  // The lock type was copied before the switch, so it is cleared again here.
  m_dwLockType = 0;
}

CXAGPBlobItem::~CXAGPBlobItem() = default;

const char *CXAGPBlobItem::GetObjectName() const { return "virtual const char *CXAGPBlobItem::GetObjectName() const"; }

CXAGPBlobItem *CXAGPBlobItem::GetCopy() const {
  CXAGPBlobItem *copy = new CXAGPBlobItem();
  copy->m_dwLockType = m_dwLockType;
  copy->m_nSequence = m_nSequence;
  copy->m_xAccount = m_xAccount;
  copy->m_xGroup = m_xGroup;
  copy->m_xPC = m_xPC;
  return copy;
}
