// The server's walk that brings a device node and its share's list into step, file by file.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xgpc.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"

namespace {

// Marks beyond this many on a device node (and beyond half its files) give way to a walk of every file.
constexpr size_t kMostWalkNames = 1024;

bool NameBefore(const CLBText &a, const CLBText &b) { return a.compareIcase(b) < 0; }
bool SameName(const CLBText &a, const CLBText &b) { return a.compareIcase(b) == 0; }

}  // namespace

uint64_t CXShareNode::__NewWalkId() {
  static std::atomic<uint64_t> ids{0};
  return ++ids;
}

bool CXShareNode::SyncOnServer(CISSyncServer *session) { return __SyncOnServer(session, true); }

bool CXShareNode::SyncChangesOnServer(CISSyncServer *session) { return __SyncOnServer(session, false); }

bool CXShareNode::__SyncOnServer(CISSyncServer *session, bool all) {
  if (!m_bServerInstance || m_bRevivIdoder || m_pOwner == nullptr) {
    IS_ASSERT();
    return false;
  }
  CXPointer<CXShareNode> center = m_pOwner->GetShareNode(nullptr, m_xAccountGuid, m_xShareGuid, true, nullptr);
  if (!center) {
    IS_ASSERT();
    return false;
  }
  ESyncType type = m_pRecord ? m_pRecord->GetSyncType() : ESyncType_NotUsed;
  bool up = false, down = false;
  if (type == ESyncType_NewChanged || type == ESyncType_Full) {
    up = down = true;
  } else if (type == ESyncType_Broadcast || type == ESyncType_Backup) {
    up = m_pRecord->IsMaster();
    down = m_pRecord->IsSlave();
  } else {
    IS_ASSERT();
    type = ESyncType_Full;
  }
  // One hold of the array's lock for the whole walk, the other device nodes included.
  CISCrit lock(m_pLock);
  if (all) m_bWalkAll = true;
  bool otherChanged = false;
  bool changed = center->__SyncWithOneNode(this, session, otherChanged, type, up, down);
  if (otherChanged) changed = center->__SyncWithAllOtherNodes(this, session, type) || changed;
  center->__HandWalkChangesOn();
  return changed;
}

// The share's list changed: every other device node of the share learns of it in one pass.
bool CXShareNode::__SyncWithAllOtherNodes(CXShareNode *skip, CISSyncServer *session, ESyncType type) {
  if (!m_bRevivIdoder || m_pOwner == nullptr) {
    IS_ASSERT();
    return false;
  }
  std::vector<CXPointer<CXShareNode>> nodes;
  m_pOwner->CloneNodeArrayForShare(nodes, m_xAccountGuid, m_xShareGuid);
  bool changed = false;
  for (const CXPointer<CXShareNode> &node : nodes) {
    if (node.get() == skip || node.get() == this) continue;
    // A device's own new file can change the share's list again here (two devices each with new files): the
    // nodes passed before it learn of that at their next request, without a second pass.
    bool again = false;
    changed = __SyncWithOneNode(node.get(), session, again, type, node->IsMaster(), node->IsSlave()) || changed;
  }
  return changed;
}

// A device node's last walk was against this list with the same settings, and the node's marks and this list's
// changes since then name every path that may have something to do. Upload and download rights count for the
// one-way types only.
bool CXShareNode::__IsWalkKnown(CXShareNode *device, ESyncType type, bool up, bool down) {
  const bool oneWay = std::max(type, m_eMinSyncType) >= ESyncType_Broadcast;
  return !device->m_bWalkAll && device->m_uWalkShareId == m_uWalkId && device->m_eWalkType == type &&
         (!oneWay || (device->m_bWalkUp == up && device->m_bWalkDown == down)) && device->m_pStatus &&
         device->IsClientV3();
}

// Both lists are sorted by name without regard to case: one cursor each, paired by name, so that an entry
// skipped on one side never pairs the other side's entries with the wrong names. A node whose changes are known
// has only the paths they name visited, each looked up by name in both lists.
bool CXShareNode::__SyncWithOneNode(CXShareNode *device, CISSyncServer *session, bool &otherChanged, ESyncType type,
                                    bool up, bool down) {
  (void)session;
  if (!m_bRevivIdoder || device == nullptr || device->m_bRevivIdoder) {
    IS_ASSERT();
    return false;
  }
  char guid[40];
  device->m_xNodeGuid.GuidToString(guid, int(sizeof guid));
  if (CISSyncCommon *c = GetCommon()) c->Logger(4, "S: synchronizing with PC Node    %s\n", guid);
  CISCrit lock(m_pLock);
  CISCrit deviceLock(device->m_pLock);
  const ESyncType minType = m_eMinSyncType;
  bool changed = false;
  if (__IsWalkKnown(device, type, up, down)) {
    std::vector<CLBText> names;
    names.swap(device->m_vWalkNames);
    const size_t seen = std::min(device->m_nWalkShareSeen, m_vWalkShareChanged.size());
    names.insert(names.end(), m_vWalkShareChanged.begin() + std::ptrdiff_t(seen), m_vWalkShareChanged.end());
    std::sort(names.begin(), names.end(), NameBefore);
    names.erase(std::unique(names.begin(), names.end(), SameName), names.end());
    for (const CLBText &name : names) {
      CXPointer<CXShareNodeFile> c = __FindFile(name, false), d = device->__FindFile(name, false);
      if (c || d) changed = __SyncOnePath(device, c.get(), d.get(), otherChanged, type, up, down) || changed;
    }
  } else {
    std::vector<CXPointer<CXShareNodeFile>> centerFiles, deviceFiles;
    CloneFileArray(centerFiles);
    device->CloneFileArray(deviceFiles);
    size_t i = 0, j = 0;
    while (i < centerFiles.size() || j < deviceFiles.size()) {
      CXShareNodeFile *c = i < centerFiles.size() ? centerFiles[i].get() : nullptr;
      CXShareNodeFile *d = j < deviceFiles.size() ? deviceFiles[j].get() : nullptr;
      const int order = c == nullptr ? 1 : d == nullptr ? -1 : c->CompareName(*d);
      changed =
          __SyncOnePath(device, order <= 0 ? c : nullptr, order >= 0 ? d : nullptr, otherChanged, type, up, down) ||
          changed;
      if (order <= 0) ++i;
      if (order >= 0) ++j;
    }
  }
  device->m_vWalkNames.clear();
  device->m_bWalkAll = false;
  device->m_eWalkType = type;
  device->m_bWalkUp = up;
  device->m_bWalkDown = down;
  device->m_uWalkShareId = m_uWalkId;
  device->m_nWalkShareSeen = m_vWalkShareChanged.size();
  // The share's lowest sync type takes part in every path's decision, unless it stays below the walk's own.
  if (m_eMinSyncType != minType && m_pOwner != nullptr) {
    std::vector<CXPointer<CXShareNode>> nodes;
    m_pOwner->CloneNodeArrayForShare(nodes, m_xAccountGuid, m_xShareGuid);
    for (const CXPointer<CXShareNode> &node : nodes)
      if (node.get() != device || m_eMinSyncType > type) node->m_bWalkAll = true;
  }
  return changed;
}

bool CXShareNode::__SyncOnePath(CXShareNode *device, CXShareNodeFile *c, CXShareNodeFile *d, bool &otherChanged,
                                ESyncType type, bool up, bool down) {
  const bool listed = c != nullptr;
  const CXShareNodeItem before = listed ? CXShareNodeItem(c->GetBackupItem()) : CXShareNodeItem(true);
  const int beforeId = listed ? c->GetFileNameId() : 0;
  CXPointer<CXShareNodeFile> created;
  bool changed = false;
  if (c != nullptr && d != nullptr) {
    const bool deviceHas = d->GetBackupItem().IsValid();
    if (!deviceHas && !d->GetRestoreItem().IsValid()) IS_ASSERT();
    changed = d->InitializeUpDownload(c, otherChanged, !deviceHas, false, type, up, down);
  } else if (c != nullptr) {
    // The device does not list the file; one it never had and that is already deleted it need not learn of.
    const CXShareNodeItem &item = c->GetBackupItem();
    if (!item.IsValid()) {
      IS_ASSERT();
    } else if (!item.IsDeleted()) {
      if (!item.IsHashCalculated()) IS_ASSERT();
      created = device->__FindFile(c->FileNameRel(), true);
      if (created) changed = created->InitializeUpDownload(c, otherChanged, true, false, type, up, down);
    }
  } else if (d != nullptr) {
    // The share does not know the file.
    const CXShareNodeItem &item = d->GetBackupItem();
    if (!item.IsValid() || item.IsDeleted() || !item.IsHashCalculated()) {
      IS_ASSERT();
    } else {
      created = __FindFile(d->FileNameRel(), true);
      c = created.get();
      if (created) changed = d->InitializeUpDownload(c, otherChanged, false, true, type, up, down);
    }
  }
  // What the share's list took here, the other device nodes' walks visit.
  if (c != nullptr && (!listed || c->GetFileNameId() != beforeId || !c->GetBackupItem().IsSame(before)))
    m_vWalkShareChanged.push_back(c->FileNameRel());
  return changed;
}

void CXShareNode::__MarkForWalk(const CXShareNodeFile *file) {
  if (!m_bServerInstance || file == nullptr) return;
  CISCrit lock(m_pLock);
  if (m_bRevivIdoder) {
    m_vWalkShareChanged.push_back(file->FileNameRel());
    return;
  }
  __AddWalkName(file->FileNameRel());
}

void CXShareNode::__AddWalkName(const CLBText &name) {
  if (m_bWalkAll) return;
  if (m_vWalkNames.size() >= std::max(kMostWalkNames, m_vFiles.size() / 2)) {
    m_bWalkAll = true;
    m_vWalkNames.clear();
    return;
  }
  m_vWalkNames.push_back(name);
}

// The changes this list took reach the device nodes that have not visited them; their next walks do.
void CXShareNode::__HandWalkChangesOn() {
  if (!m_bRevivIdoder || m_pOwner == nullptr) {
    IS_ASSERT();
    return;
  }
  std::vector<CXPointer<CXShareNode>> nodes;
  m_pOwner->CloneNodeArrayForShare(nodes, m_xAccountGuid, m_xShareGuid);
  CISCrit lock(m_pLock);
  for (const CXPointer<CXShareNode> &node : nodes) {
    if (node.get() == this) continue;
    CISCrit nodeLock(node->m_pLock);
    // A node whose last walk was not against this list walks every file anyway.
    if (node->m_uWalkShareId == m_uWalkId && !node->m_bWalkAll) {
      for (size_t k = std::min(node->m_nWalkShareSeen, m_vWalkShareChanged.size()); k < m_vWalkShareChanged.size(); ++k)
        node->__AddWalkName(m_vWalkShareChanged[k]);
    }
    node->m_nWalkShareSeen = 0;
  }
  m_vWalkShareChanged.clear();
}
