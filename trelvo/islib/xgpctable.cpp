// The membership table of the root context: look-ups, merges of received records and the
// per-device and per-share lists.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "istime.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xx.h"
#include "xx_tables.h"
#include "xxstandins.h"

using xtable::CompareGuid;

// ---- The membership table of the root context ----------------------------------

CXPointer<CXGPC> CXX::GetGPCPointer(int index) {
  CISCrit lock(m_xTableCrit);
  return __TableAt(m_vGPCs, index);
}

int CXX::GetGPCCount() {
  CISCrit lock(m_xTableCrit);
  return int(m_vGPCs.size());
}

bool CXX::__VerifySortedGPC() { return __TableVerifySorted(m_vGPCs, &CXGPC::__compareGPC); }

// With a server store and sync set, the look-up may also go to the record file through the hint.
// __MergeGPCWithRecord passes sync as false because it runs inside that load step and would
// otherwise start it again.
CXPointer<CXGPC> CXX::GetGPCPointer(CXGroup *group, CXPC *pc, EAuto mode, bool sync) {
  if (group == nullptr || pc == nullptr) {
    IS_ASSERT();
    return CXPointer<CXGPC>();
  }
  CISCrit lock(m_xTableCrit);
  const CISGuidBase account = group->GetAccountGuid(), share = group->GetGroupGuid(), device = pc->GetGuid();
  return __TableLookup(
      m_vGPCs, [&](const CXGPC &m) { return m.__compare(account, share, device); }, m_bServerStore && sync,
      [&](CXGPC *m) { __SyncWithGPCFile(m); },
      [&] {
        m_pGPCHint->Refresh();
        return __GetFromGPCFileWithSync(*m_pGPCHint, &account, &share, &device);
      },
      mode, [&] { return new CXGPC(this, group, pc); }, m_nVectorGrowth, &CXGPC::__compareGPC);
}

CXPointer<CXGPC> CXX::GetGPCPointer(CXGroup *group, CISGuidBase pc, EAuto mode, bool sync) {
  if (group == nullptr) {
    IS_ASSERT();
    return CXPointer<CXGPC>();
  }
  CISCrit lock(m_xTableCrit);
  // The device is created when unknown, whatever mode says, so even a plain find of a membership
  // can add a device to its table.
  CXPointer<CXPC> device = GetPCPointer(pc, EAuto_Create, true);
  if (!device) {
    IS_ASSERT();
    return CXPointer<CXGPC>();
  }
  return GetGPCPointer(group, device.get(), mode, sync);
}

CXPointer<CXGPC> CXX::GetGPCPointer(CISGuidBase account, CISGuidBase group, CISGuidBase pc, EAuto mode, bool sync) {
  // The overloads called below take the same lock again, so it has to stay one that a thread can
  // re-enter.
  CISCrit lock(m_xTableCrit);
  // The share is looked up but not created: a membership whose share is unknown ends as an empty
  // pointer, after the next overload has asserted on the null share.
  CXPointer<CXGroup> share = GetGroupPointer(account, group, EAuto_Find, true, false);
  if (!share) IS_ASSERT();
  return GetGPCPointer(share.get(), pc, mode, sync);
}

CXPointer<CXGPC> CXX::GetGPCPointer(CISBlob &blob, EDirty dirty) { return __MergeGPCStructFromBlob_(blob, dirty); }

// True means that the membership was identified, not that its data was newer or changed.
bool CXX::UpdateGPCStructFromBlob(CISBlob &blob) { return bool(GetGPCPointer(blob, EDirty_Set)); }

CXPointer<CXGPC> CXX::__MergeGPCStructFromBlob_(CISBlob &blob, EDirty dirty) {
  CXPointer<CXGPC> member;
  // changed can become true only once a member has been found, so the notification after the lock
  // may use member without testing it.
  bool ok = false, changed = false;
  {
    CISCrit lock(m_xTableCrit);
    // The outer tag may already have been consumed by the caller, so its absence is no error.
    blob.GetNextConditionalTag(EBlobTag_CXGPC);
    CISGuidBase account, group, pc;
    // The three keys come first and in this order, since they select the membership that reads the
    // remaining fields. The chain stops at the first wrong tag, and then nothing is looked up or
    // created.
    ok = blob.GetNextTag() == EBlobTag_DataBaseNO && blob.GetData(account) && blob.GetNextTag() == EBlobTag_Field2 &&
         blob.GetData(group) && blob.GetNextTag() == EBlobTag_Field3 && blob.GetData(pc);
    if (ok) member = GetGPCPointer(account, group, pc, EAuto_Create, true);
    if (member) {
      if (member->IsDirty() && member->GetStatus() >= EStatus_Zoombie_Required) IS_ASSERT();
      ok = member->__MergeFromBlob(blob, changed) && ok;
      if (changed && dirty == EDirty_Set) member->SetDirty();
    }
  }
  // The share nodes take their array's lock, under which they look records up in this table: they hear of
  // the change once the table's lock is let go.
  if (changed) m_xShareNodes.DetectChangedInfo(member.get());
  if (!ok) IS_ASSERT();
  if (!member) IS_ASSERT();
  return member;
}

void CXX::__UpdateGPCHint(int recno, const CXGPCFileItem &item) {
  m_pGPCHint->Update(recno, item.m_xData.m_xAccount, item.m_xData.m_xGroup, item.m_xData.m_xPC);
}

bool CXX::__SyncWithGPCFile(CXGPC *member) {
  // Clearing the mark before the sync means that a mark set while the sync runs is not wiped by
  // this call.
  if (member != nullptr) member->SetFlushMark(false);
  return __TableSyncWithFile<CXGPC, CXGPCFileItem>(
      m_bServerStore, m_xTableCrit, m_xGPCFile, member,
      [&](int recno, const CXGPCFileItem &item) { __UpdateGPCHint(recno, item); });
}

// Loads into memory the records that the hint lists for the given keys, null standing for any
// value. The callers refresh the hint first, as otherwise newly added records would not be listed.
bool CXX::__GetFromGPCFileWithSync(CXGPCHint &hint, const CISGuidBase *account, const CISGuidBase *group,
                                   const CISGuidBase *pc) {
  if (!m_bServerStore) {
    IS_ASSERT();
    return false;
  }
  return __TableLoadListed([&](int i) { return hint.FindNextIndex(i, account, group, pc); },
                           [&](int i) { return __MergeGPCWithRecord(i); });
}

bool CXX::__MergeGPCWithRecord(int recno) {
  if (!m_bServerStore) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xTableCrit);
  return __TableMergeRecord<CXGPCFileItem>(
      m_xGPCFile, recno,
      [&](const CXGPCFileItem &item) {
        // The share is found, not created, so a record whose share is unknown yields an empty
        // pointer and adds no membership to the table.
        CXPointer<CXGroup> share =
            GetGroupPointer(item.m_xData.m_xAccount, item.m_xData.m_xGroup, EAuto_Find, true, true);
        return share ? GetGPCPointer(share.get(), item.m_xData.m_xPC, EAuto_Create, false) : CXPointer<CXGPC>();
      },
      [&](int n, const CXGPCFileItem &item) { __UpdateGPCHint(n, item); });
}

bool CXX::FlushAllGPC() {
  if (!m_bServerStore) return false;
  CISCrit lock(m_xTableCrit);
  return __TableFlushTwoPass(
      m_vGPCs,
      [](CXGPC *m) {
        // A dirty membership is picked after its mark is cleared; a clean one is picked only when
        // flush-marked, and __SyncWithGPCFile then takes that mark away.
        if (m->IsDirty()) {
          m->__ClearDirty();
          return true;
        }
        return m->IsFlushMarked();
      },
      [&](CXGPC *m) { __SyncWithGPCFile(m); });
}

void CXX::DumpAllGPC() {
  CISCrit lock(m_xTableCrit);
  __TableDump(m_vGPCs, "_______ Dump all GPC's:  Count = ");
}

// Searches by account alone, which works because the account is the leading sort key and an
// account's memberships lie side by side. The search may land inside that run, so it walks back:
// for a run at 4 to 9 and a hit at 7, the result is 4.
int CXX::__GetFirstGPCForAccount(const CXAccount *account) {
  if (account == nullptr) return -1;
  CISCrit lock(m_xTableCrit);
  const CISGuidBase guid = account->GetGuid();
  const CXTableSearch s = __TableFind(m_vGPCs, [&](const CXGPC &m) { return CompareGuid(m.GetAccountGuid(), guid); });
  if (s.found < 0) return -1;
  auto owns = [&](size_t i) {
    const CXGroup *g = m_vGPCs[i]->GetGroup();
    return g != nullptr && g->GetAccount() == account;
  };
  size_t i = size_t(s.found);
  while (i > 0 && owns(i - 1)) i--;
  return int(i);
}

// Counts active memberships in nodes and returns the number of different devices among them. Three
// active memberships, two on one device and one on another, give nodes 3 and a result of 2.
int CXX::_GetPCAndNodesInUse(const CXAccount *account, int &nodes) {
  nodes = 0;
  if (account == nullptr) return 0;
  CISCrit lock(m_xTableCrit);
  // The account's records are loaded first, so that memberships so far present only in the file
  // are counted too.
  if (m_bServerStore) {
    const CISGuidBase guid = account->GetGuid();
    m_pGPCHint->Refresh();
    __GetFromGPCFileWithSync(*m_pGPCHint, &guid, nullptr, nullptr);
  }
  std::vector<const CXPC *> devices;
  devices.reserve(200);
  for (int i = __GetFirstGPCForAccount(account); i >= 0 && size_t(i) < m_vGPCs.size(); i++) {
    const CXGPC *m = m_vGPCs[size_t(i)].get();
    const CXGroup *g = m->GetGroup();
    // Entries are sorted by account, so the first foreign one ends the run.
    if (g == nullptr || g->GetAccount() != account) break;
    if (!m->IsActive()) continue;
    nodes++;
    if (std::find(devices.begin(), devices.end(), m->GetPC()) == devices.end()) devices.push_back(m->GetPC());
  }
  return int(devices.size());
}

void CXX::GetGPCArray(std::vector<CXPointer<CXGPC>> &out, const CXPC *pc) {
  out.clear();
  if (pc == nullptr) {
    IS_ASSERT();
    return;
  }
  out.reserve(100);
  CISCrit lock(m_xTableCrit);
  if (m_bServerStore) {
    const CISGuidBase guid = pc->GetGuid();
    m_pGPCHint->Refresh();
    __GetFromGPCFileWithSync(*m_pGPCHint, nullptr, nullptr, &guid);
  }
  // The device is not the leading sort key, so its memberships are scattered and the whole table
  // has to be scanned.
  for (const CXPointerX<CXGPC> &m : m_vGPCs)
    if (m && m->GetPC() == pc) out.emplace_back(m.get());
}

int CXX::GetGPCArray(std::vector<CXPointer<CXGPC>> &out, const CXGroup *group) {
  if (group == nullptr) {
    IS_ASSERT();
    return 0;
  }
  CISCrit lock(m_xTableCrit);
  const CISGuidBase account = group->GetAccountGuid(), share = group->GetGroupGuid();
  if (m_bServerStore) {
    m_pAccountHint->Refresh();
    m_pGPCHint->Refresh();
    __GetFromGPCFileWithSync(*m_pGPCHint, &account, &share, nullptr);
  }
  const CXAccount *owner = group->GetAccount();
  const int first = __GetFirstGPCForAccount(owner);
  if (first < 0) return 0;
  out.clear();
  out.reserve(2000);
  for (size_t i = size_t(first); i < m_vGPCs.size(); i++) {
    const CXGPC *m = m_vGPCs[i].get();
    const CXGroup *g = m->GetGroup();
    if (g == nullptr || g->GetAccount() != owner) break;
    // Only this share's memberships, not those of the account's other shares.
    if (m->GetStatus() >= EStatus_Expired && m->GetData().m_xGroup == share) out.emplace_back(m_vGPCs[i].get());
  }
  return int(out.size());
}

// The identifiers handed out are the change counters. Without all, memberships that are not active
// are left out, so the result can be shorter than members.
void CXX::GetIdentifiers(std::vector<int> &out, const std::vector<CXPointer<CXGPC>> &members, bool all) {
  out.clear();
  out.reserve(100);
  CISCrit lock(m_xTableCrit);
  for (const CXPointer<CXGPC> &m : members)
    if (m && (all || m->GetStatus() == EStatus_Active)) out.push_back(m->GetData().m_nChangeCounter);
}

// Both lists are filled in step: accounts[i] and groups[i] belong to the same membership.
void CXX::GetGuids(std::vector<CISGuidBase> &accounts, std::vector<CISGuidBase> &groups,
                   const std::vector<CXPointer<CXGPC>> &members, bool all) {
  accounts.clear();
  groups.clear();
  accounts.reserve(100);
  groups.reserve(100);
  CISCrit lock(m_xTableCrit);
  for (const CXPointer<CXGPC> &m : members) {
    if (!m || !(all || m->GetStatus() == EStatus_Active)) continue;
    accounts.push_back(m->GetAccountGuid());
    groups.push_back(m->GetGroupGuid());
  }
}

// Takes no lock itself, so the caller must hold m_xTableCrit for the whole walk. The share narrows
// what is loaded from the file, not what is visited: visit sees the account's memberships in other
// shares too and has to filter them.
template <class Visit>
void CXX::__VisitOwnerGPCs(const CISGuidBase &account, const CISGuidBase *share, const CXAccount *owner, Visit visit) {
  m_pGPCHint->Refresh();
  __GetFromGPCFileWithSync(*m_pGPCHint, &account, share, nullptr);
  for (int i = __GetFirstGPCForAccount(owner); i >= 0 && size_t(i) < m_vGPCs.size(); i++) {
    CXGPC *m = m_vGPCs[size_t(i)].get();
    if (m->GetGroup() == nullptr || m->GetGroup()->GetAccount() != owner) break;
    visit(m);
  }
}

namespace {
// The format must take an int, two wide strings and one narrow string, in that order.
void LogBlocking(const char *format, const CXGPC *m) {
  CISSyncCommon::LoggerStatic(0, format, int(m->GetStatus()), m->GetAccountName().BufferWideConst(),
                              m->GetGroupName().BufferWideConst(), CISGuid(m->GetData().m_xPC).GuidToString());
}
}  // namespace

// A membership ranked at EStatus_Suspended or above blocks the deletion. The walk goes on after
// the first one, so the log names them all.
bool CXX::CanDeleteAccount_InvestigateGPC(const CXAccount *account) {
  if (!m_bServerStore || account == nullptr) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xTableCrit);
  bool ok = true;
  __VisitOwnerGPCs(account->GetGuid(), nullptr, account, [&](const CXGPC *m) {
    if (m->GetStatus() < EStatus_Suspended) return;
    LogBlocking("Cannot Del Account:   stat %d : %S - %S - %s\n", m);
    ok = false;
  });
  return ok;
}

bool CXX::CanDeleteGroup_InvestigateGPC(const CXGroup *group) {
  if (!m_bServerStore || group == nullptr) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xTableCrit);
  const CISGuidBase share = group->GetGroupGuid();
  bool ok = true;
  __VisitOwnerGPCs(group->GetAccountGuid(), &share, group->GetAccount(), [&](const CXGPC *m) {
    // The visit covers the whole account, so memberships of its other shares are passed over here.
    if (m->GetGroup() != group || m->GetStatus() < EStatus_Suspended) return;
    LogBlocking("Cannot Del Group:     stat %d : %S - %S - %s\n", m);
    ok = false;
  });
  return ok;
}

// Works downwards only: a membership already at or below status keeps its own, so the call cannot
// revive one that ranks lower.
bool CXX::SetStatusForGroup_InvestigateGPC(const CXGroup *group, EStatus status, CXDllLog &log) {
  if (!m_bServerStore || group == nullptr) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xTableCrit);
  const CISGuidBase share = group->GetGroupGuid();
  __VisitOwnerGPCs(group->GetAccountGuid(), &share, group->GetAccount(), [&](CXGPC *m) {
    if (m->GetGroup() != group || m->GetStatus() <= status) return;
    // The log gets the object before the change and is written after it, so the order of these
    // three calls matters.
    log.SetObject(m);
    m->SetStatus_(status);
    log.LogAfter(EParamStat_OK);
  });
  return true;
}
