// The server's per-path decision between a device node's file and the share-wide file: upload, download,
// collision or nothing, with the version numbers, the exists-on-server flags, the device's wanted version and
// the version history kept right.
#include <algorithm>
#include <atomic>
#include <string>

#include "issynccommon.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xsettings.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xx.h"

namespace {

// The flags the compared versions of a file share: validity, hashing, wanted restore, deletion, presence in
// the server store, and a detected collision.
constexpr uint32_t kCompared = 0x11CF;
// The flags a new share version keeps from the device's record.
constexpr uint32_t kUploaded = 0x2047;
constexpr uint32_t kPresence = EnFl_FileExistOnSever | EnFl_FileExistValid;

std::atomic<bool> g_bBackupTypeReported{false};

std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

void Log(CXShareNode *node, int level, const char *format, const std::string &name) {
  if (CISSyncCommon *c = node != nullptr ? node->GetCommon() : nullptr)
    c->Logger(level, format, name.c_str());
  else
    CISSyncCommon::LoggerStatic(level, format, name.c_str());
}

bool SameContent(const CXShareNodeItem &a, const CXShareNodeItem &b) {
  return a.IsDeleted() == b.IsDeleted() && a.m_xHash == b.m_xHash;
}

bool CreatesVersionFiles(CXX *root) {
  return root != nullptr && root->GetSettings() != nullptr && root->GetSettings()->GetCreateListVersionFiles() != 0;
}

// Logs, once per process, that an old client cannot run a Backup share.
void ReportBackupType(CXShareNode *node) {
  if (g_bBackupTypeReported.exchange(true)) return;
  IS_ASSERT();
  static const char kText[] =
      "Server, Client program must be updated to use Backup synctype. This message will not repeat "
      "!!!!!!!!!!!!!!!!!!!\n";
  if (CISSyncCommon *c = node != nullptr ? node->GetCommon() : nullptr)
    c->Logger(4, "%s", kText);
  else
    CISSyncCommon::LoggerStatic(4, "%s", kText);
}

// The rows that stop a decision on records the walk should never hand over: logged and reported.
bool DeviceUnhashed(CXShareNodeFile *file) {
  if (file->GetBackupItem().IsHashCalculated()) return false;
  Log(file->GetShareNode(), 0, "Server, Client have not calculated hash for file:   %s\n",
      Utf8(file->GetFileNameRel()));
  IS_ASSERT();
  return true;
}

bool CenterUnusable(CXShareNode *node, CXShareNodeFile *center) {
  const CXShareNodeItem &c = center->GetBackupItem();
  const char *format = nullptr;
  if (!c.IsValid())
    format = "Server, Server item not valid for file:   %s\n";
  else if (!c.IsDeleted() && !c.IsHashCalculated())
    format = "Server, Server item not hash calculated for file:   %s\n";
  if (format == nullptr) return false;
  Log(node, 0, format, Utf8(center->GetFileNameRel()));
  IS_ASSERT();
  return true;
}

}  // namespace

bool CXShareNodeFile::InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks, bool centerLacks,
                                           ESyncType requested, bool mayUpload, bool mayDownload) {
  if (m_pNode == nullptr || center == nullptr || center->m_pNode == nullptr) {
    IS_ASSERT();
    return false;
  }
  if (m_pNode->GetConnectionStatus() == nullptr) IS_ASSERT();
  if (m_pNode->IsClientV3())
    return __V3__InitializeUpDownload(center, changed, deviceLacks, centerLacks, requested, mayUpload, mayDownload);
  return __V2__InitializeUpDownload(center, changed, deviceLacks, centerLacks, requested);
}

ESyncType CXShareNodeFile::__SetSyncTypes(CXShareNodeFile *center, ESyncType requested, ESyncType minimum) {
  CXShareNode *share = center->m_pNode;
  const ESyncType effective = std::max(requested, share->GetMinSyncType());
  m_pNode->SetNodeSyncType(effective);
  share->SetMinSyncType(minimum);
  return effective;
}

void CXShareNodeFile::__TakeFilenameIds(CXShareNodeFile *center, bool deviceLacks, bool centerLacks) {
  if (center->m_nFilenameId == 0) {
    if (!centerLacks) IS_ASSERT();
    center->SetFileNameId(center->m_pNode->GetNextFilenameId(), true);
    center->SetDirty();
  }
  if (m_nFilenameId == 0) {
    if (!deviceLacks && !centerLacks) IS_ASSERT();
    if (center->m_nFilenameId == 0) IS_ASSERT();
    m_nFilenameId = center->m_nFilenameId;
    SetDirty();
    m_bMustSendFilenameToClient = true;
  }
}

// With version files on, a new share version (a changed number) gets its time and a version record; an unchanged
// number with other changes (under the compare mask) is reported.
void CXShareNodeFile::__RecordNewVersion(CXShareNodeFile *center, const CXShareNodeItem &before, uint32_t compareMask,
                                         bool markDirty) {
  if (!CreatesVersionFiles(m_pRoot)) return;
  CXShareNodeItem &c = center->m_xBackupItem;
  const CXShareNodeItem copy(c);
  if (c.m_i64ID != before.m_i64ID) {
    c.m_i64VersionTime = ISTime::ISGetSystemTime();
    center->m_pNode->AddVersionInfo(this, copy);
    if (markDirty) center->m_pNode->SetDirty();
  } else if (!copy.__V3__IsEqual(before, compareMask)) {
    IS_ASSERT();
  }
}

bool CXShareNodeFile::__V3__InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks,
                                                 bool centerLacks, ESyncType requested, bool mayUpload,
                                                 bool mayDownload) {
  CXShareNodeItem &d = m_xBackupItem;
  CXShareNodeItem &c = center->m_xBackupItem;
  const CXShareNodeItem c0(c);
  CXShareNodeItem w(d);
  bool deviceChanged = false;
  if ((w.m_uFlags & EnFl_BackupReset) != 0) {
    w.m_uFlags = (w.m_uFlags & ~uint32_t(EnFl_BackupReset)) | EnFl_MustSendToClient;
    deviceChanged = true;
  }
  if (!IsServer() || IsRevivIdoder()) IS_ASSERT();
  if (!center->IsRevivIdoder()) IS_ASSERT();
  ESyncType minimum = ESyncType_NotUsed;
  if (requested == ESyncType_NewChanged || requested == ESyncType_Full)
    minimum = ESyncType_NewChanged;
  else if (requested == ESyncType_Broadcast || requested == ESyncType_Backup)
    minimum = requested;
  else
    IS_ASSERT();
  const ESyncType effective = __SetSyncTypes(center, requested, minimum);
  bool up = true, down = true;
  if (effective == ESyncType_Broadcast || effective == ESyncType_Backup) {
    up = mayUpload;
    down = mayDownload;
    if (up == down) IS_ASSERT();
  }
  const bool oneWay = !up || !down;
  __TakeFilenameIds(center, deviceLacks, centerLacks);

  const CISGuidBase &device = m_pNode->GetNodeGuid();
  enum class EStep { eDecide, eDownload, eUpload, eConflict, eCheck, eEnd };
  EStep step = EStep::eDecide;
  bool collision = false;
  while (step != EStep::eEnd) {
    switch (step) {
      case EStep::eDecide:
        step = EStep::eCheck;
        if (!deviceLacks && !d.IsValid()) {
          IS_ASSERT();
        } else if (!deviceLacks && DeviceUnhashed(this)) {
          // logged and reported: nothing is transferred
        } else if (centerLacks) {
          if (d.IsDeleted())
            IS_ASSERT();
          else
            step = EStep::eUpload;
        } else if (CenterUnusable(m_pNode, center)) {
          // logged and reported: nothing is transferred
        } else {
          if ((c.m_uFlags & EnFl_FileExistValid) == 0) c.__V3__SetFlagsExistOnServer(this, false);
          if (deviceLacks) {
            if (c.IsDeleted())
              IS_ASSERT();
            else
              step = EStep::eDownload;
          } else if (m_nFilenameId != center->m_nFilenameId) {
            char guid[40];
            device.GuidToString(guid, int(sizeof guid));
            const std::string name = Utf8(GetFileNameRel()), centerName = Utf8(center->GetFileNameRel());
            if (CISSyncCommon *common = GetCommon())
              common->Logger(0, "Diff id (center=%d node=%d) for file..: %s, share: %s %s\n", center->m_nFilenameId,
                             m_nFilenameId, name.c_str(), guid, centerName.c_str());
            IS_ASSERT();
            if (name == centerName) {
              m_nFilenameId = center->m_nFilenameId;
              SetDirty();
              m_bMustSendFilenameToClient = true;
            } else {
              IS_ASSERT();
            }
          } else {
            if (c.m_i64ID == 0 || m_nFilenameId == 0) IS_ASSERT();
            if (c.m_i64ID == 0) {
              step = EStep::eUpload;
            } else if (d.m_i64ID == 0) {
              if (d.m_i64RefersToID == 0) {
                step = up ? EStep::eConflict : EStep::eDownload;
              } else if (d.m_i64RefersToID == c.m_i64ID) {
                step = EStep::eUpload;
              } else if (d.m_i64RefersToID > c.m_i64ID) {
                IS_ASSERT();
                step = EStep::eConflict;
              } else if (c.m_xChangedByGuid == device) {
                step = EStep::eUpload;
              } else {
                IS_ASSERT();
                step = EStep::eConflict;
              }
            } else if (d.m_i64ID < c.m_i64ID) {
              step = EStep::eDownload;
            } else if (d.m_i64ID > c.m_i64ID) {
              IS_ASSERT();
              step = EStep::eConflict;
            }
          }
        }
        break;
      case EStep::eDownload:
        if (down) {
          w.CopyAll(c);
          w.m_uFlags |= EnFl_MustRestore_;
        } else {
          IS_ASSERT();
        }
        step = EStep::eCheck;
        break;
      case EStep::eUpload:
        step = EStep::eCheck;
        if (!up) {
          step = EStep::eDownload;
        } else if (c.IsValid() && SameContent(c, w)) {
          w.CopyAll(c);
        } else {
          w.SetID(center->m_pNode->GetNextVersionSequence());
          if (d.m_xChangedByGuid != device) IS_ASSERT();
          if (!w.IsValid()) IS_ASSERT();
          w.m_uFlags &= kUploaded;
          w.__V3__SetFlagsExistOnServer(this, true);
          w.ValidateNodeflags(true);
          c.CopyAll(w);
          changed = true;
        }
        break;
      case EStep::eConflict:
        step = EStep::eCheck;
        if (SameContent(c, d)) {
          w.CopyAll(c);
        } else if (oneWay) {
          IS_ASSERT();
        } else {
          collision = true;
          if (!(d.m_i64RefersToID < c.m_i64ID)) IS_ASSERT();
          step = EStep::eDownload;
        }
        break;
      case EStep::eCheck:
        if (!w.IsDeleted() && (w.IsValid() || !c.IsDeleted())) {
          if (w.m_i64Size == c.m_i64Size && w.m_xHash == c.m_xHash && !c.IsDeleted())
            w.m_uFlags = (w.m_uFlags & ~kPresence) | (c.m_uFlags & kPresence);
          else
            w.__V3__SetFlagsExistOnServer(this, true);
        }
        step = EStep::eEnd;
        break;
      case EStep::eEnd: break;
    }
  }

  w.ClearAddedByCollision();
  if (collision) w.SetCollisionDetected();
  if (!deviceChanged) deviceChanged = !w.__V3__IsEqual(d, kCompared);
  if ((w.m_uFlags & EnFl_MustRestore_) != 0 && (w.m_uFlags & kPresence) != kPresence)
    AddDownloadWhenFileReceived(m_pRoot, this, m_pNode->GetShareGuid(), GetPathstoreItem(), w.m_xHash,
                                m_pNode->GetKeyHash(true));
  if (!deviceChanged && m_xRestoreItem.IsValid()) deviceChanged = m_xRestoreItem.TestMustSendChangesToClient();
  if (deviceChanged && !m_xRestoreItem.__V3__IsEqual(w, kCompared)) {
    m_xRestoreItem.CopyAll(w);
    m_xRestoreItem.m_uFlags |= EnFl_WantedItem | EnFl_MustSendToClient;
    SetMustSendChangesToClient();
  }
  __RecordNewVersion(center, c0, ~uint32_t(0x180), true);
  return deviceChanged;
}

bool CXShareNodeFile::__V2__InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks,
                                                 bool centerLacks, ESyncType requested) {
  CXShareNodeItem &d = m_xBackupItem;
  CXShareNodeItem &c = center->m_xBackupItem;
  const CXShareNodeItem c0(c);
  bool restoreToClear = m_xRestoreItem.IsValid();
  if (!IsServer() || IsRevivIdoder()) IS_ASSERT();
  if (!center->IsRevivIdoder()) IS_ASSERT();
  if ((d.m_uFlags & EnFl_MustSendToServer) != 0) IS_ASSERT();
  ESyncType minimum = ESyncType_NewChanged;
  if (requested == ESyncType_Backup) {
    ReportBackupType(m_pNode);
    return false;
  }
  if (requested == ESyncType_Broadcast) {
    IS_ASSERT();
    minimum = ESyncType_Broadcast;
  } else if (requested != ESyncType_NewChanged && requested != ESyncType_Full) {
    IS_ASSERT();
    minimum = ESyncType_NotUsed;
  }
  const ESyncType effective = __SetSyncTypes(center, requested, minimum);
  if (effective == ESyncType_Backup) {
    ReportBackupType(m_pNode);
    return false;
  }
  const bool full = effective != ESyncType_Broadcast;
  IS_ASSERT();  // every decision of the old form leaves a trace
  __TakeFilenameIds(center, deviceLacks, centerLacks);

  const CISGuidBase &device = m_pNode->GetNodeGuid();
  enum class EStep { eDecide, eDownload, eUpload, eSent, eCollision, eRefresh, eFinish };
  EStep step = EStep::eDecide;
  bool collision = false, result = false;
  while (step != EStep::eFinish) {
    switch (step) {
      case EStep::eDecide:
        step = EStep::eRefresh;
        if (!deviceLacks && !d.IsValid()) {
          Log(m_pNode, 4, "Server, Client is not valid for file:   %s\n", Utf8(GetFileNameRel()));
          if (c.IsValid())
            step = EStep::eDownload;
          else
            IS_ASSERT();
        } else if (!deviceLacks && DeviceUnhashed(this)) {
          // logged and reported: nothing is transferred
        } else if (centerLacks) {
          step = EStep::eUpload;
        } else if (CenterUnusable(m_pNode, center)) {
          // logged and reported: nothing is transferred
        } else if (deviceLacks) {
          step = EStep::eDownload;
        } else {
          if (m_nFilenameId != center->m_nFilenameId) {
            char guid[40];
            device.GuidToString(guid, int(sizeof guid));
            const std::string name = Utf8(GetFileNameRel());
            if (CISSyncCommon *common = GetCommon())
              common->Logger(0, "Diff id (center=%d node=%d) for file..: %s, share: %s\n", center->m_nFilenameId,
                             m_nFilenameId, name.c_str(), guid);
            IS_ASSERT();
          }
          d.ClearAddedByCollision();
          // A local version (number 0) is judged by its base before the numbers are compared: compared as
          // numbers it would always be older than the share's and be overwritten.
          if (c.m_i64ID == 0) {
            IS_ASSERT();
            step = EStep::eUpload;
          } else if (d.m_i64ID != 0) {
            if (d.m_i64ID < c.m_i64ID) {
              step = EStep::eDownload;
            } else if (d.m_i64ID > c.m_i64ID) {
              IS_ASSERT();
              step = EStep::eCollision;
            }
          } else if (d.m_i64RefersToID == 0) {
            step = EStep::eCollision;
          } else if (d.m_i64RefersToID == c.m_i64ID) {
            step = EStep::eUpload;
          } else {
            if (d.m_i64RefersToID > c.m_i64ID || c.m_xChangedByGuid == device) IS_ASSERT();
            step = EStep::eCollision;
          }
        }
        break;
      case EStep::eDownload:
        m_xRestoreItem.Assign_(this, c, EParamTag_End);
        m_xRestoreItem.SetAsRestoreItem_(true);
        m_xRestoreItem.SetFlags_BackupRestore(this, false);
        SetMustSendChangesToClient();
        restoreToClear = false;
        result = true;
        if (collision) m_xRestoreItem.SetCollisionDetected();
        step = EStep::eFinish;
        break;
      case EStep::eUpload:
        step = EStep::eSent;
        if (!full) {
          IS_ASSERT();
          step = EStep::eDownload;
        } else if (c.IsValid() && SameContent(c, d)) {
          d.Assign_(this, c, EParamTag_End);
        } else {
          d.SetID(center->m_pNode->GetNextVersionSequence());
          if (d.m_xChangedByGuid != device) IS_ASSERT();
          c.Assign_(center, d, EParamTag_End);
          changed = true;
        }
        break;
      case EStep::eSent:
        d.ClearMustRefresh();
        if (!d.IsDeleted() && !d.IsDirectory()) d.SetFlags_BackupRestore(this, true);
        result = true;
        SetMustSendChangesToClient();
        step = EStep::eRefresh;
        break;
      case EStep::eCollision:
        if (c.m_xChangedByGuid != device && SameContent(c, d)) {
          d.Assign_(this, c, EParamTag_End);
          step = EStep::eSent;
        } else {
          collision = true;
          if (!(d.m_i64RefersToID < c.m_i64ID)) IS_ASSERT();
          step = EStep::eDownload;
        }
        break;
      case EStep::eRefresh: step = d.IsMustRefresh() ? EStep::eSent : EStep::eFinish; break;
      case EStep::eFinish: break;
    }
  }

  if (restoreToClear) {
    m_xRestoreItem.Clear(true);
    SetMustSendChangesToClient();
  }
  if (d.IsMustRefresh()) {
    d.ClearMustRefresh();
    d.SetFlags_BackupRestore(this, true);
    result = true;
  }
  d.ValidateNodeflags(true);
  m_xRestoreItem.ValidateNodeflags(true);
  __RecordNewVersion(center, c0, ~uint32_t(0), false);
  return result;
}
