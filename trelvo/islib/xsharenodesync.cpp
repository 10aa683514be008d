// The server's walk that brings a device node and its share's list into step, file by file.
#include <string>
#include <vector>

#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xgpc.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"

bool CXShareNode::SyncOnServer(CISSyncServer *session) {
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
  bool otherChanged = false;
  bool changed = center->__SyncWithOneNode(this, session, otherChanged, type, up, down);
  if (otherChanged) changed = center->__SyncWithAllOtherNodes(this, session, type) || changed;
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

// Both lists are sorted by name without regard to case: one cursor each, paired by name, so that an entry
// skipped on one side never pairs the other side's entries with the wrong names.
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
  std::vector<CXPointer<CXShareNodeFile>> centerFiles, deviceFiles;
  CloneFileArray(centerFiles);
  device->CloneFileArray(deviceFiles);
  bool changed = false;
  size_t i = 0, j = 0;
  while (i < centerFiles.size() || j < deviceFiles.size()) {
    CXShareNodeFile *c = i < centerFiles.size() ? centerFiles[i].get() : nullptr;
    CXShareNodeFile *d = j < deviceFiles.size() ? deviceFiles[j].get() : nullptr;
    const int order = c == nullptr ? 1 : d == nullptr ? -1 : c->GetFileNameRel().compareIcase(d->GetFileNameRel());
    if (order == 0) {
      const bool deviceHas = d->GetBackupItem().IsValid();
      if (!deviceHas && !d->GetRestoreItem().IsValid()) IS_ASSERT();
      changed = d->InitializeUpDownload(c, otherChanged, !deviceHas, false, type, up, down) || changed;
      ++i, ++j;
    } else if (order < 0) {
      // The device does not list the file; one it never had and that is already deleted it need not learn of.
      const CXShareNodeItem &item = c->GetBackupItem();
      if (!item.IsValid()) {
        IS_ASSERT();
      } else if (!item.IsDeleted()) {
        if (!item.IsHashCalculated()) IS_ASSERT();
        CXPointer<CXShareNodeFile> created = device->__FindFile(c->GetFileNameRel(), true);
        if (created) changed = created->InitializeUpDownload(c, otherChanged, true, false, type, up, down) || changed;
      }
      ++i;
    } else {
      // The share does not know the file.
      const CXShareNodeItem &item = d->GetBackupItem();
      if (!item.IsValid() || item.IsDeleted() || !item.IsHashCalculated()) {
        IS_ASSERT();
      } else {
        CXPointer<CXShareNodeFile> created = __FindFile(d->GetFileNameRel(), true);
        if (created)
          changed = d->InitializeUpDownload(created.get(), otherChanged, false, true, type, up, down) || changed;
      }
      ++j;
    }
  }
  return changed;
}
