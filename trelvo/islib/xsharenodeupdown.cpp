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

// What the two records of a path allow: a decision on their contents, or one of the rows that settle it first.
enum class ERecords { eDeviceInvalid, eUnusable, eOnlyOnDevice, eOnlyAtShare, eBoth };

ERecords CompareRecords(CXShareNodeFile *file, CXShareNodeFile *center, bool deviceLacks, bool centerLacks) {
  if (!deviceLacks && !file->GetBackupItem().IsValid()) return ERecords::eDeviceInvalid;
  if (!deviceLacks && DeviceUnhashed(file)) return ERecords::eUnusable;
  if (centerLacks) return ERecords::eOnlyOnDevice;
  if (CenterUnusable(file->GetShareNode(), center)) return ERecords::eUnusable;
  return deviceLacks ? ERecords::eOnlyAtShare : ERecords::eBoth;
}

// Logs and reports that the device's record and the share's carry different filename ids; the new form's line
// names the share's path too.
void ReportDifferentIds(CXShareNodeFile *file, CXShareNodeFile *center, bool withSharePath) {
  char guid[40];
  file->GetShareNode()->GetNodeGuid().GuidToString(guid, int(sizeof guid));
  const std::string name = Utf8(file->GetFileNameRel());
  const std::string sharePath = withSharePath ? " " + Utf8(center->GetFileNameRel()) : std::string();
  if (CISSyncCommon *common = file->GetCommon())
    common->Logger(0, "Diff id (center=%d node=%d) for file..: %s, share: %s%s\n", center->GetFileNameId(),
                   file->GetFileNameId(), name.c_str(), guid, sharePath.c_str());
  IS_ASSERT();
}

// How the device's version stands to the share's. A local version (number 0) is judged by its base: compared as
// numbers it would always be older than the share's and be overwritten.
enum class EOrder { eShareUnnumbered, eOlder, eEqual, eNewer, eNoBase, eOnCurrent, eOnLater, eOnOwnOlder, eOnOlder };

EOrder VersionOrder(const CXShareNodeItem &d, const CXShareNodeItem &c, const CISGuidBase &device) {
  if (c.m_i64ID == 0) return EOrder::eShareUnnumbered;
  if (d.m_i64ID != 0)
    return d.m_i64ID < c.m_i64ID ? EOrder::eOlder : d.m_i64ID > c.m_i64ID ? EOrder::eNewer : EOrder::eEqual;
  // A local version of the device that made the share's: a later change of its own, even when made before
  // the share's number for that version came back.
  if (d.m_i64RefersToID == 0) return c.m_xChangedByGuid == device ? EOrder::eOnOwnOlder : EOrder::eNoBase;
  if (d.m_i64RefersToID == c.m_i64ID) return EOrder::eOnCurrent;
  if (d.m_i64RefersToID > c.m_i64ID) return EOrder::eOnLater;
  return c.m_xChangedByGuid == device ? EOrder::eOnOwnOlder : EOrder::eOnOlder;
}

// Both forms run on the server, with the device's file against the share-wide one.
void CheckRoles(CXShareNodeFile *file, CXShareNodeFile *center) {
  if (!file->IsServer() || file->IsRevivIdoder()) IS_ASSERT();
  if (!center->IsRevivIdoder()) IS_ASSERT();
}

// A collision takes the share's version; the device's local version should stand on an older one.
void CheckCollidingBase(const CXShareNodeItem &d, const CXShareNodeItem &c) {
  if (!(d.m_i64RefersToID < c.m_i64ID)) IS_ASSERT();
}

// ---- new clients: the decision works on a copy of the device's record that becomes its wanted version ----

// A backup reset on the device's record turns into a wanted version for the client.
bool TakeBackupReset(CXShareNodeItem &w) {
  if ((w.m_uFlags & EnFl_BackupReset) == 0) return false;
  w.m_uFlags = (w.m_uFlags & ~uint32_t(EnFl_BackupReset)) | EnFl_MustSendToClient;
  return true;
}

ESyncType V3MinimumSyncType(ESyncType requested) {
  if (requested == ESyncType_NewChanged || requested == ESyncType_Full) return ESyncType_NewChanged;
  if (requested == ESyncType_Broadcast || requested == ESyncType_Backup) return requested;
  IS_ASSERT();
  return ESyncType_NotUsed;
}

void V3Download(CXShareNodeItem &w, const CXShareNodeItem &c, bool down) {
  if (!down) {
    IS_ASSERT();
    return;
  }
  w.CopyAll(c);
  w.m_uFlags |= EnFl_MustRestore_;
}

// The store presence of a kept version is the share's when the contents match; otherwise it is looked up.
void V3TakePresence(CXShareNodeFile *file, CXShareNodeItem &w, const CXShareNodeItem &c) {
  if (w.IsDeleted() || (!w.IsValid() && c.IsDeleted())) return;
  if (w.m_i64Size == c.m_i64Size && w.m_xHash == c.m_xHash && !c.IsDeleted())
    w.m_uFlags = (w.m_uFlags & ~kPresence) | (c.m_uFlags & kPresence);
  else
    w.__V3__SetFlagsExistOnServer(file, true);
}

// ---- old clients: the decision changes the device's record itself ----

ESyncType V2MinimumSyncType(ESyncType requested) {
  if (requested == ESyncType_Broadcast) {
    IS_ASSERT();
    return ESyncType_Broadcast;
  }
  if (requested == ESyncType_NewChanged || requested == ESyncType_Full) return ESyncType_NewChanged;
  IS_ASSERT();
  return ESyncType_NotUsed;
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
    __TakeSharesFilenameId(center);
  }
}

void CXShareNodeFile::__TakeSharesFilenameId(CXShareNodeFile *center) {
  m_nFilenameId = center->m_nFilenameId;
  SetDirty();
  SetMustSendFilenameToClient(true);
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
  const CXShareNodeItem c0(center->m_xBackupItem);
  CXShareNodeItem w(m_xBackupItem);
  const bool reset = TakeBackupReset(w);
  CheckRoles(this, center);
  const ESyncType effective = __SetSyncTypes(center, requested, V3MinimumSyncType(requested));
  bool up = true, down = true;
  if (effective == ESyncType_Broadcast || effective == ESyncType_Backup) {
    up = mayUpload;
    down = mayDownload;
    if (up == down) IS_ASSERT();
  }
  __TakeFilenameIds(center, deviceLacks, centerLacks);

  bool collision = false;
  EUpDown step = __V3__Decide(center, deviceLacks, centerLacks, up);
  if (step == EUpDown::eUpload)
    step = __V3__Upload(center, w, up, changed);
  else if (step == EUpDown::eCollision)
    step = __V3__Collide(center, w, !up || !down, collision);
  else if (step == EUpDown::eDeletedVersion)
    w.m_i64ID = center->m_xBackupItem.m_i64RefersToID;
  if (step == EUpDown::eDownload) V3Download(w, center->m_xBackupItem, down);
  V3TakePresence(this, w, center->m_xBackupItem);

  const bool deviceChanged = __V3__TakeWanted(w, collision, reset);
  __RecordNewVersion(center, c0, ~uint32_t(0x180), true);
  return deviceChanged;
}

CXShareNodeFile::EUpDown CXShareNodeFile::__V3__Decide(CXShareNodeFile *center, bool deviceLacks, bool centerLacks,
                                                       bool up) {
  const CXShareNodeItem &d = m_xBackupItem;
  CXShareNodeItem &c = center->m_xBackupItem;
  switch (CompareRecords(this, center, deviceLacks, centerLacks)) {
    case ERecords::eDeviceInvalid: IS_ASSERT(); return EUpDown::eKeep;
    case ERecords::eUnusable: return EUpDown::eKeep;  // logged and reported: nothing is transferred
    case ERecords::eOnlyOnDevice:
      if (!d.IsDeleted()) return EUpDown::eUpload;
      IS_ASSERT();
      return EUpDown::eKeep;
    case ERecords::eOnlyAtShare:
    case ERecords::eBoth: break;
  }
  if ((c.m_uFlags & EnFl_FileExistValid) == 0) c.__V3__SetFlagsExistOnServer(this, false);
  if (deviceLacks) {
    if (!c.IsDeleted()) return EUpDown::eDownload;
    // Deleted before the device fetched it: a version it still wants gives way to the deletion, and a deletion
    // it was told stays the version it is to have.
    return m_xRestoreItem.IsValid() ? EUpDown::eDownload : EUpDown::eKeep;
  }
  if (m_nFilenameId != center->m_nFilenameId) {
    ReportDifferentIds(this, center, true);
    if (Utf8(GetFileNameRel()) == Utf8(center->GetFileNameRel()))
      __TakeSharesFilenameId(center);
    else
      IS_ASSERT();
    return EUpDown::eKeep;
  }
  if (c.m_i64ID == 0 || m_nFilenameId == 0) IS_ASSERT();
  const EOrder order = VersionOrder(d, c, m_pNode->GetNodeGuid());
  const bool unnumbered = order == EOrder::eNoBase || order == EOrder::eOnOlder;
  // The device lists without a number of its own the very version the share's deletion removed (its content
  // and its modification time), from a version no later than the deleted one: its record of that version was
  // lost (a server stopped before it kept the device's answer). It is told that version's number, so that the
  // deletion reaches it next instead of the file coming back as a new version. The same bytes written again at
  // another time stay a new write; folders have no content to tell them apart and are left out.
  if (unnumbered && c.IsDeleted() && !d.IsDeleted() && !d.IsDirectory() && c.m_xHash == d.m_xHash &&
      c.m_i64Modified == d.m_i64Modified && c.m_i64RefersToID != 0 && d.m_i64RefersToID <= c.m_i64RefersToID)
    return EUpDown::eDeletedVersion;
  // A folder the device lists without any number while the version it is to have is that very deletion of a
  // folder: it was told to make the folder the deletion removed and its record of it was lost before it
  // reported (a folder it made itself would not have been told of the path). The same as above. So is one whose
  // version to have is the folder the deletion removed, which this row told it: a walk that comes before the
  // device answers with that number finds the folder still unnumbered.
  const CXShareNodeItem &r = m_xRestoreItem;
  if (order == EOrder::eNoBase && c.IsDeleted() && !d.IsDeleted() && d.IsDirectory() && (c.m_uAttrib & 0x10u) != 0 &&
      c.m_i64RefersToID != 0 && r.IsValid() && r.m_i64ID == (r.IsDeleted() ? c.m_i64ID : c.m_i64RefersToID))
    return EUpDown::eDeletedVersion;
  // A file the device wrote under a name the share has deleted since (or never knew it had) is newer than
  // that deletion: it becomes the share's version instead of being deleted.
  if (unnumbered && c.IsDeleted() && !d.IsDeleted()) return EUpDown::eUpload;
  switch (order) {
    case EOrder::eShareUnnumbered:
    case EOrder::eOnCurrent:
    case EOrder::eOnOwnOlder: return EUpDown::eUpload;
    case EOrder::eNoBase: return up ? EUpDown::eCollision : EUpDown::eDownload;
    case EOrder::eOlder: return EUpDown::eDownload;
    case EOrder::eEqual: return EUpDown::eKeep;
    // Changes made on two devices beside one version: a collision, as users make them.
    case EOrder::eOnOlder: return EUpDown::eCollision;
    case EOrder::eNewer:
    case EOrder::eOnLater: break;
  }
  IS_ASSERT();
  return EUpDown::eCollision;
}

CXShareNodeFile::EUpDown CXShareNodeFile::__V3__Upload(CXShareNodeFile *center, CXShareNodeItem &w, bool up,
                                                       bool &changed) {
  CXShareNodeItem &c = center->m_xBackupItem;
  if (!up) return EUpDown::eDownload;
  if (c.IsValid() && SameContent(c, w)) {
    w.CopyAll(c);
    return EUpDown::eKeep;
  }
  w.SetID(center->m_pNode->GetNextVersionSequence());
  if (m_xBackupItem.m_xChangedByGuid != m_pNode->GetNodeGuid()) IS_ASSERT();
  if (!w.IsValid()) IS_ASSERT();
  w.m_uFlags &= kUploaded;
  w.__V3__SetFlagsExistOnServer(this, true);
  w.ValidateNodeflags(true);
  c.CopyAll(w);
  changed = true;
  return EUpDown::eKeep;
}

CXShareNodeFile::EUpDown CXShareNodeFile::__V3__Collide(CXShareNodeFile *center, CXShareNodeItem &w, bool oneWay,
                                                        bool &collision) {
  const CXShareNodeItem &d = m_xBackupItem, &c = center->m_xBackupItem;
  if (SameContent(c, d)) {
    w.CopyAll(c);
  } else if (oneWay) {
    IS_ASSERT();
  } else {
    collision = true;
    CheckCollidingBase(d, c);
    return EUpDown::eDownload;
  }
  return EUpDown::eKeep;
}

// The decided version becomes the wanted one when it differs from the device's record or a change for the client
// is still pending; content to fetch that the store lacks makes the file wait for it.
bool CXShareNodeFile::__V3__TakeWanted(CXShareNodeItem &w, bool collision, bool deviceChanged) {
  w.ClearAddedByCollision();
  if (collision) w.SetCollisionDetected();
  if (!deviceChanged) deviceChanged = !w.__V3__IsEqual(m_xBackupItem, kCompared);
  if ((w.m_uFlags & EnFl_MustRestore_) != 0 && (w.m_uFlags & kPresence) != kPresence)
    AddDownloadWhenFileReceived(m_pRoot, this, m_pNode->GetShareGuid(), GetPathstoreItem(), w.m_xHash,
                                m_pNode->GetKeyHash(true));
  if (!deviceChanged && m_xRestoreItem.IsValid()) deviceChanged = m_xRestoreItem.TestMustSendChangesToClient();
  if (deviceChanged && !m_xRestoreItem.__V3__IsEqual(w, kCompared)) {
    m_xRestoreItem.CopyAll(w);
    m_xRestoreItem.m_uFlags |= EnFl_WantedItem | EnFl_MustSendToClient;
    SetMustSendChangesToClient();
    // The node's saved list holds the wanted version of a file the device has not reported, and a told deletion.
    if (__SavesWantedVersion()) SetDirty();
  }
  return deviceChanged;
}

bool CXShareNodeFile::__V2__InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks,
                                                 bool centerLacks, ESyncType requested) {
  const CXShareNodeItem c0(center->m_xBackupItem);
  const bool restoreWasValid = m_xRestoreItem.IsValid();
  CheckRoles(this, center);
  if ((m_xBackupItem.m_uFlags & EnFl_MustSendToServer) != 0) IS_ASSERT();
  if (requested == ESyncType_Backup) {
    ReportBackupType(m_pNode);
    return false;
  }
  const ESyncType effective = __SetSyncTypes(center, requested, V2MinimumSyncType(requested));
  if (effective == ESyncType_Backup) {
    ReportBackupType(m_pNode);
    return false;
  }
  const bool full = effective != ESyncType_Broadcast;
  IS_ASSERT();  // every decision of the old form leaves a trace
  __TakeFilenameIds(center, deviceLacks, centerLacks);

  bool collision = false;
  EUpDown step = __V2__Decide(center, deviceLacks, centerLacks);
  if (step == EUpDown::eUpload)
    step = __V2__Upload(center, full, changed);
  else if (step == EUpDown::eCollision)
    step = __V2__Collide(center, collision);
  const bool download = step == EUpDown::eDownload;
  // A record is sent when taken or adopted, or when a refresh of it is pending.
  const bool send = !download && (step == EUpDown::eSent || m_xBackupItem.IsMustRefresh());
  if (download) __V2__Download(center->m_xBackupItem, collision);
  if (send) __V2__SendRecord();
  if (restoreWasValid && !download) {
    m_xRestoreItem.Clear(true);
    SetMustSendChangesToClient();
  }
  return __V2__Finish(center, c0, download || send);
}

CXShareNodeFile::EUpDown CXShareNodeFile::__V2__Decide(CXShareNodeFile *center, bool deviceLacks, bool centerLacks) {
  CXShareNodeItem &d = m_xBackupItem;
  const CXShareNodeItem &c = center->m_xBackupItem;
  switch (CompareRecords(this, center, deviceLacks, centerLacks)) {
    case ERecords::eDeviceInvalid:
      Log(m_pNode, 4, "Server, Client is not valid for file:   %s\n", Utf8(GetFileNameRel()));
      if (c.IsValid()) return EUpDown::eDownload;
      IS_ASSERT();
      return EUpDown::eKeep;
    case ERecords::eUnusable: return EUpDown::eKeep;  // logged and reported: nothing is transferred
    case ERecords::eOnlyOnDevice: return EUpDown::eUpload;
    case ERecords::eOnlyAtShare: return EUpDown::eDownload;
    case ERecords::eBoth: break;
  }
  if (m_nFilenameId != center->m_nFilenameId) ReportDifferentIds(this, center, false);
  d.ClearAddedByCollision();
  switch (VersionOrder(d, c, m_pNode->GetNodeGuid())) {
    case EOrder::eShareUnnumbered: IS_ASSERT(); return EUpDown::eUpload;
    case EOrder::eOnCurrent: return EUpDown::eUpload;
    case EOrder::eOlder: return EUpDown::eDownload;
    case EOrder::eEqual: return EUpDown::eKeep;
    case EOrder::eNoBase:
    case EOrder::eOnOlder: return EUpDown::eCollision;
    case EOrder::eNewer:
    case EOrder::eOnLater:
    case EOrder::eOnOwnOlder: break;
  }
  IS_ASSERT();
  return EUpDown::eCollision;
}

CXShareNodeFile::EUpDown CXShareNodeFile::__V2__Upload(CXShareNodeFile *center, bool full, bool &changed) {
  CXShareNodeItem &d = m_xBackupItem, &c = center->m_xBackupItem;
  if (!full) {
    IS_ASSERT();
    return EUpDown::eDownload;
  }
  if (c.IsValid() && SameContent(c, d)) {
    d.Assign_(this, c, EParamTag_End);
  } else {
    d.SetID(center->m_pNode->GetNextVersionSequence());
    if (d.m_xChangedByGuid != m_pNode->GetNodeGuid()) IS_ASSERT();
    c.Assign_(center, d, EParamTag_End);
    changed = true;
  }
  return EUpDown::eSent;
}

CXShareNodeFile::EUpDown CXShareNodeFile::__V2__Collide(CXShareNodeFile *center, bool &collision) {
  CXShareNodeItem &d = m_xBackupItem;
  const CXShareNodeItem &c = center->m_xBackupItem;
  if (c.m_xChangedByGuid != m_pNode->GetNodeGuid() && SameContent(c, d)) {
    d.Assign_(this, c, EParamTag_End);
    return EUpDown::eSent;
  }
  collision = true;
  CheckCollidingBase(d, c);
  return EUpDown::eDownload;
}

// The share's version becomes the device's wanted one.
void CXShareNodeFile::__V2__Download(const CXShareNodeItem &c, bool collision) {
  m_xRestoreItem.Assign_(this, c, EParamTag_End);
  m_xRestoreItem.SetAsRestoreItem_(true);
  m_xRestoreItem.SetFlags_BackupRestore(this, false);
  SetMustSendChangesToClient();
  if (collision) m_xRestoreItem.SetCollisionDetected();
  if (!m_xBackupItem.IsValid()) SetDirty();
}

// The device's record goes back to its client, asking for the content the store lacks.
void CXShareNodeFile::__V2__SendRecord() {
  CXShareNodeItem &d = m_xBackupItem;
  d.ClearMustRefresh();
  if (!d.IsDeleted() && !d.IsDirectory()) d.SetFlags_BackupRestore(this, true);
  SetMustSendChangesToClient();
}

bool CXShareNodeFile::__V2__Finish(CXShareNodeFile *center, const CXShareNodeItem &before, bool result) {
  CXShareNodeItem &d = m_xBackupItem;
  if (d.IsMustRefresh()) {
    d.ClearMustRefresh();
    d.SetFlags_BackupRestore(this, true);
    result = true;
  }
  d.ValidateNodeflags(true);
  m_xRestoreItem.ValidateNodeflags(true);
  __RecordNewVersion(center, before, ~uint32_t(0), false);
  return result;
}
