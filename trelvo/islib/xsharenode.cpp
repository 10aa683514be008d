/*
 * Keeps the state of one sync node, identified by account, share and device GUIDs: a name-sorted
 * file list, change flags, counters and cached keys. The constructor settles the role, and later
 * methods branch on it: server or client, and with a record or, as RevivIdoder, without one.
 * Setters raise a flag on the node and often on its owner too; BroadcastToClient then writes and
 * pushes the changes, while RequestUploadAndDownload feeds the owner's transfer queues. The file
 * list is guarded by a lock normally borrowed from the owner and shared with the files. IS_ASSERT
 * marks a broken precondition, and the code after it is written to carry on with a fallback.
 */
#include "xsharenode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issyncclient.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xnotification.h"
#include "xsettings.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"
#include "xsharenodeversions.h"
#include "xstorepathstore.h"
#include "xsyncfilter.h"
#include "xtcpstatus.h"
#include "xx.h"

std::atomic<int32_t> CXShareNode::ms_lConnectionShareNodeSequence{0};

namespace {

// System time counts 10,000 units to the millisecond, so one unit is 100 ns.
constexpr int64_t kUnitsPerMs = 10000;

// A null buffer becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

// The pointer is borrowed from the text, so the text must outlive its use. Null is replaced
// because the result goes to %ls in the log calls.
const WCHAR *Wide(const CLBText &t) {
  const WCHAR *w = t.BufferWideConst();
  return w != nullptr ? w : L"";
}

}  // namespace

// ---- creation and release -----------------------------------------------------------

CXPointer<CXShareNode> CXShareNode::NewObject(CXShareNodeArray *owner, CXGPC *record, CXTcpStatus *status) {
  // A null record asserts and then continues with default GUIDs, which yields a RevivIdoder node
  // under that identity.
  if (record == nullptr) {
    IS_ASSERT();
    return NewObject(owner, record, CISGuidBase(), CISGuidBase(), CISGuidBase(), status);
  }
  return NewObject(owner, record, record->GetAccountGuid(), record->GetGroupGuid(), record->GetPCGuid(), status);
}

// The three GUIDs count only when record is null; otherwise the constructor reads the identity
// from the record and ignores them.
CXPointer<CXShareNode> CXShareNode::NewObject(CXShareNodeArray *owner, CXGPC *record, const CISGuidBase &account,
                                              const CISGuidBase &share, const CISGuidBase &device,
                                              CXTcpStatus *status) {
  return CXPointer<CXShareNode>(new CXShareNode(owner, record, account, share, device, status));
}

// The filter receives this before the body has run, so its constructor cannot rely on the GUIDs or
// the role flags, which are assigned below.
CXShareNode::CXShareNode(CXShareNodeArray *owner, CXGPC *record, const CISGuidBase &account, const CISGuidBase &share,
                         const CISGuidBase &device, CXTcpStatus *status)
    : m_pOwner(owner),
      m_pRoot(owner != nullptr ? owner->GetRoot() : nullptr),
      m_xKeyHash(CXKeyHash::eNoKey),
      m_pFilter(new CXSyncFilter(owner != nullptr ? owner->GetRoot() : nullptr, this)),
      m_pRecord(record),
      m_pLock(owner != nullptr ? &owner->GetLock() : nullptr) {
  // Without an owner there is no lock to share, so the node makes its own and notes in m_bOwnLock
  // that the destructor has to delete it.
  if (m_pLock == nullptr) {
    IS_ASSERT();
    m_pLock = new CISCritObject();
    m_bOwnLock = true;
  }
  if (record != nullptr) {
    m_xAccountGuid = record->GetAccountGuid();
    m_xShareGuid = record->GetGroupGuid();
    m_xNodeGuid = record->GetPCGuid();
  } else {
    m_xAccountGuid = account;
    m_xShareGuid = share;
    m_xNodeGuid = device;
  }
  // The missing record is what makes a node a RevivIdoder. A connection status belongs to nodes
  // with a record, so one passed here is asserted and not stored.
  m_bRevivIdoder = record == nullptr;
  if (m_bRevivIdoder) {
    if (status != nullptr) IS_ASSERT();
  } else {
    if (status == nullptr) IS_ASSERT();
    m_pStatus = status;
  }
  // Has to be set before the calls below: __GetListKey and SetAsClonedRevivIdoder both test it. A
  // node without a root counts as a client.
  m_bServerInstance = m_pRoot != nullptr && m_pRoot->GetStorage() == EStorage_Server;
  if (m_bServerInstance) {
    // A slave of sync type 4 names no list file of its own. It takes its files from the node found
    // for the same account and share without a record; if there is none, its list starts empty.
    if (record != nullptr && record->GetSyncType() == ESyncType(4) && record->IsSlave()) {
      CXPointer<CXShareNode> center =
          owner->GetShareNode(nullptr, m_xAccountGuid, m_xShareGuid, false, static_cast<CXTcpStatus *>(nullptr));
      if (!center)
        IS_ASSERT();
      else
        __CloneFromRevivIdoder(center.get());
    } else if (CXAES *key = __GetListKey()) {
      const CXKeyHash hash = key->GetEncryptedKeyAndHash();
      if (hash.IsReserved()) IS_ASSERT();
      CLBText name;
      CISSyncCommon *common = GetCommon();
      // Both names depend on account, share and key hash; the PC form adds the device GUID, so
      // each device gets its own list while a RevivIdoder has one for the share.
      const bool built = common != nullptr &&
                         (m_bRevivIdoder ? common->CreateNodeLibName_Summ(name, m_xAccountGuid, m_xShareGuid, hash,
                                                                          m_pRoot->GetStorage())
                                         : common->CreateNodeLibName_PC(name, m_xAccountGuid, m_xNodeGuid, m_xShareGuid,
                                                                        hash, m_pRoot->GetStorage()));
      if (built) {
        // An existing file raises both flags: there is data, and it still has to be loaded. The
        // constructor itself reads nothing from it.
        m_bMustLoadFile = m_bDataExists = CISFastFileItem::FileExist(name);
        m_xListFile.SetName(name);
        m_xListFile.ResetChangedFlag();
        // With the setting at 0 m_pVersions stays null, and GetNextFilenameId then skips its
        // comparison with the history.
        if (m_pRoot->GetSettings() != nullptr && m_pRoot->GetSettings()->GetCreateListVersionFiles() != 0) {
          CXPointer<CXShareNodeVersions> versions = CXShareNodeVersions::NewObject(this);
          versions->CreateAndSetTransFileName(name);
          versions->SetKey(key);
          m_pVersions = versions.get();
        }
      }
    }
  }
  CXPointer<CXGroup> shareRecord = __FindShare();
  if (!shareRecord)
    IS_ASSERT();
  else
    m_pShare = shareRecord.get();
}

// Copies the centre's files into this node. The source list is cloned under the centre's lock
// first and then walked in the same order, so the result is sorted without a sort. File name ids
// are kept; of each file's two items only the backup item is copied.
void CXShareNode::__CloneFromRevivIdoder(CXShareNode *center) {
  std::vector<CXPointer<CXShareNodeFile>> files;
  center->CloneFileArray(files);
  CISCrit lock(m_pLock);
  for (const CXPointer<CXShareNodeFile> &source : files) {
    CXPointer<CXShareNodeFile> file = CXShareNodeFile::NewObject(this, source->GetFileNameRel());
    file->SetFileNameId(source->GetFileNameId(), false);
    file->GetBackupItem().CopyAll(source->GetBackupItem());
    // The copied item may carry the centre's state, so it is marked here as still to be sent to
    // this node's device.
    file->GetBackupItem().SetMustSendChangesToClient(nullptr);
    m_vFiles.push_back(file);
  }
  lock.Unlock();
  SetAsClonedRevivIdoder();
}

// The order matters: the filter was given a pointer to this node and goes early, the files are
// cleared under the lock, and the lock is deleted last, after the inner scope has released it.
CXShareNode::~CXShareNode() {
  m_pListKey.reset();
  m_pFilter.reset();
  {
    CISCrit lock(m_pLock);
    m_vFiles.clear();
  }
  if (m_bOwnLock) delete m_pLock;
}

const char *CXShareNode::GetObjectName() const { return "virtual const char *CXShareNode::GetObjectName() const"; }

// Gives up the creator role for every file and held object. The loop works on a cloned list, so
// the node's lock is not held while files are released.
void CXShareNode::ReleasedByCreator() {
  std::vector<CXPointer<CXShareNodeFile>> files;
  CloneFileArray(files);
  for (const CXPointer<CXShareNodeFile> &file : files) {
    // This pointer takes the creator role for one file and goes out of scope at the end of the
    // pass, which ends that role.
    CXPointerX<CXShareNodeFile> creator;
    creator.SetCreator(true);
    creator = file.get();
  }
  m_pRecord.SetZoombie(false);
  m_pShare.SetZoombie(false);
  m_pPathstoreItem.SetZoombie(false);
  m_pKeyStoreItem.SetZoombie(false);
  m_pVersions = static_cast<CXShareNodeVersions *>(nullptr);
}

// The record's own group comes first; the lookup by GUIDs through the root serves nodes without a
// record. The result is null when there is neither record nor root, so callers have to test it.
CXPointer<CXGroup> CXShareNode::__FindShare() const {
  if (m_pRecord) return m_pRecord->GetGroupWriPtr_();
  if (m_pRoot == nullptr) return CXPointer<CXGroup>();
  return m_pRoot->GetGroupPointer(m_xAccountGuid, m_xShareGuid, EAuto_Find, false, true);
}

// ---- identity and order ------------------------------------------------------------

int CXShareNode::CompareNodeKeys(const CISGuidBase &account, const CISGuidBase &share,
                                 const CISGuidBase &device) const {
  // Orders by account, then share, then device; the first difference decides. memcmp compares
  // unsigned bytes as stored, so this is a stable sort order and not the order of the printed
  // GUIDs.
  int r = memcmp(m_xAccountGuid.GetBytes(), account.GetBytes(), 16);
  if (r == 0) r = memcmp(m_xShareGuid.GetBytes(), share.GetBytes(), 16);
  if (r == 0) r = memcmp(m_xNodeGuid.GetBytes(), device.GetBytes(), 16);
  return r;
}

int CXShareNode::CompareNodeKeys(const CXShareNode &other) const {
  return CompareNodeKeys(other.m_xAccountGuid, other.m_xShareGuid, other.m_xNodeGuid);
}

// Strictly less, as the standard sorting and searching functions require: two nodes with equal
// keys are each not less than the other.
bool CXShareNode::CompareNodeKeys_ST(const CXPointer<CXShareNode> &a, const CXPointer<CXShareNode> &b) {
  return a->CompareNodeKeys(*b) < 0;
}

// ---- diagnostics -----------------------------------------------------------------------

void CXShareNode::Dump(const char *prefix) const {
  // Held for the whole dump, so the printed file count matches the files listed after it.
  CISCrit lock(*m_pLock);
  auto line = [](const char *name, const char *value) {
    CISSyncCommon::LoggerStatic(4, "   %-20.20s = %s\n", name, value);
  };
  auto flag = [&](const char *name, bool value) { line(name, value ? "true" : "false"); };
  char text[64];
  CISSyncCommon::LoggerStatic(4, "%s%s\n", prefix != nullptr ? prefix : "", m_bRevivIdoder ? "RevivIdoder" : "node");
  line("m_xAccountGuid", m_xAccountGuid.GuidToString(text, int(sizeof text)));
  line("m_xShareGuid", m_xShareGuid.GuidToString(text, int(sizeof text)));
  line("m_xNodeGuid", m_xNodeGuid.GuidToString(text, int(sizeof text)));
  flag("m_bServerInstance", m_bServerInstance);
  flag("m_bRevivIdoder", m_bRevivIdoder);
  flag("m_bMustDoInitialScan", m_bMustDoInitialScan);
  flag("m_bMustCalculateHashes", m_bMustCalculateHashes);
  flag("m_bDirty", m_bDirty);
  flag("m_bDataExists", m_bDataExists);
  flag("m_bMustLoadFile", m_bMustLoadFile);
  flag("m_bMustSendChangesToClient", m_bMustSendChangesToClient);
  flag("m_bMustSendChangesToServer", m_bMustSendChangesToServer);
  snprintf(text, sizeof text, "%lld", static_cast<long long>(m_i64NextSeqNumber_.load()));
  line("m_i64NextSeqNumber_", text);
  snprintf(text, sizeof text, "%d", int(m_lLastFilenameId.load()));
  line("m_lLastFilenameId", text);
  snprintf(text, sizeof text, "%d", int(m_vFiles.size()));
  line("files", text);
  for (const CXPointer<CXShareNodeFile> &f : m_vFiles)
    if (f) f->Dump(m_bServerInstance ? '~' : '-');
}

// ---- accessors -----------------------------------------------------------------------

CISSyncCommon *CXShareNode::GetCommon() const { return m_pRoot != nullptr ? m_pRoot->GetSyncCommon() : nullptr; }

CISSyncClient *CXShareNode::GetSyncClient() const { return m_pOwner != nullptr ? m_pOwner->GetSyncClient() : nullptr; }

CLBText CXShareNode::GetSyncPathUTF8() const {
  if (!m_pRecord) {
    IS_ASSERT();
    return CLBText();
  }
  return m_pRecord->GetSyncPath();
}

CLBText CXShareNode::GetShareName() const {
  if (!m_pRecord) {
    IS_ASSERT();
    return CLBText();
  }
  return m_pRecord->GetGroupName();
}

CLBText CXShareNode::GetSyncPathCanonical() {
  if (m_bServerInstance) IS_ASSERT();
  {
    // The test and the fill share one reference taken with true, the form used wherever this field
    // is changed. An empty path is not cached, so a later call tries again once the record has
    // one.
    CXAutoReference ref(IS_SOURCE_NAME, __LINE__, this, true);
    if (m_sSyncPathCanonical.isEmpty()) {
      const CLBText path = GetSyncPathUTF8();
      if (!path.isEmpty()) m_sSyncPathCanonical = CISFastFile::GetCanonicalName(path);
    }
  }
  CXAutoReference ref(IS_SOURCE_NAME, __LINE__, this, false);
  return CLBText(m_sSyncPathCanonical);
}

// Tells whether a canonical path can be had without working it out: a non-empty path in the record
// is enough.
bool CXShareNode::IsSyncPathCanonicalValid() {
  if (m_bServerInstance) IS_ASSERT();
  if (!m_sSyncPathCanonical.isEmpty()) return true;
  if (!m_pRecord) return false;
  return !m_pRecord->GetSyncPath().isEmpty();
}

// ---- protocol variant ----------------------------------------------------------------

int CXShareNode::__MinorVersion(bool server) {
  // The reference picks one of two cached fields, and 0 means not asked yet. While the status is
  // missing or reports 0, the field stays 0 and the next call asks again.
  int &cached = server ? m_nServerMinor : m_nClientMinor;
  if (cached == 0) {
    if (!m_pStatus) {
      IS_ASSERT();
    } else {
      cached =
          server ? m_pStatus->GetVersion().GetServerMinorVersion() : m_pStatus->GetVersion().GetClientMinorVersion();
    }
  }
  if (cached <= 1) IS_ASSERT();
  return cached;
}

// Minor version 3 and up counts as V3; 2 does not, and neither does a version still unknown, which
// reads as 0.
bool CXShareNode::IsServerV3() { return __MinorVersion(true) > 2; }
bool CXShareNode::IsClientV3() { return __MinorVersion(false) > 2; }

// ---- role and sync types --------------------------------------------------------------

bool CXShareNode::IsMaster() const {
  if (!m_pRecord) {
    IS_ASSERT();
    return false;
  }
  return m_pRecord->IsMaster();
}

// A node without a record answers false here and in IsMaster, so not being master does not prove
// that it is a slave.
bool CXShareNode::IsSlave() const {
  if (!m_pRecord) {
    IS_ASSERT();
    return false;
  }
  return m_pRecord->IsSlave();
}

void CXShareNode::SetNodeSyncType(ESyncType type) {
  if (m_bRevivIdoder) IS_ASSERT();
  // An unchanged type returns early, so setting it again neither dirties the node nor causes a
  // push to the device.
  if (type == m_eNodeSyncType) return;
  m_eNodeSyncType = type;
  if (m_bServerInstance) {
    m_bDirty = true;
    SetMustSendChangesToClient();
  }
}

void CXShareNode::SetMinSyncType(ESyncType type) {
  if (!m_bRevivIdoder) IS_ASSERT();
  // The value only moves up: after 2, a 3 is taken and a later 1 is ignored.
  if (type <= m_eMinSyncType) return;
  m_eMinSyncType = type;
  m_bDirty = true;
}

// ---- sequences and ids ------------------------------------------------------------------

int CXShareNode::GetNextUpdateSequence() { return m_pOwner != nullptr ? m_pOwner->GetNextUpdateSequence() : 0; }

int64_t CXShareNode::GetNextVersionSequence() {
  if (!m_bRevivIdoder) IS_ASSERT();
  int64_t expected = 0;
  // A counter still at 0 is first moved to 1, so the first number handed out is 2 and the next 3.
  // The compare-exchange lets one thread do this and leaves a counter already in use alone.
  m_i64NextSeqNumber_.compare_exchange_strong(expected, 1);
  // One atomic step: the low word's carry reaches the high word in the same addition.
  const int64_t value = m_i64NextSeqNumber_.fetch_add(1) + 1;
  m_bDirty = true;
  return value;
}

void CXShareNode::SetConnectionSequence(int sequence) {
  // 0 means no connection has announced the node. Going from 0 to a number or repeating the same
  // number is expected; another change asserts, and the new number is stored in either case.
  const int before = m_nConnectionShareNodeSequence.exchange(sequence);
  if (before != 0 && before != sequence) IS_ASSERT();
}

int CXShareNode::GetNextFilenameId() {
  if (!m_bRevivIdoder) IS_ASSERT();
  int id = m_lLastFilenameId.fetch_add(1) + 1;
  if (m_pVersions) {
    // The history may already hold higher ids than the list's own counter. With the counter at 7
    // the new id is 8; if the history answers 12, then 12 is used and stored, and the next call
    // starts from 13.
    const int history = m_pVersions->GetNextAvailableFileNumber(id);
    if (history != id) {
      const std::string list = Utf8(m_xListFile.m_sName);
      if (CISSyncCommon *c = GetCommon())
        c->Logger(0, "Diff max filenameid (curr=%d, history=%d) for sharenode: %s\n", id, history, list.c_str());
      else
        CISSyncCommon::LoggerStatic(0, "Diff max filenameid (curr=%d, history=%d) for sharenode: %s\n", id, history,
                                    list.c_str());
      // The larger one wins, so a history that lags behind cannot pull the counter back onto ids
      // already given out.
      id = std::max(id, history);
      IS_ASSERT();
      m_lLastFilenameId.store(id);
    }
  }
  m_bDirty = true;
  return id;
}

// ---- change flags --------------------------------------------------------------------

void CXShareNode::SetMustSendChangesToClient() {
  // For server nodes that stand for a device. The owner is flagged as well, so a check at its
  // level shows that one of its nodes has something to send.
  if (!m_bServerInstance || m_bRevivIdoder) IS_ASSERT();
  m_bMustSendChangesToClient = true;
  if (m_pOwner != nullptr) m_pOwner->SetMustSendChangesToClient();
}

// Lowers the node's own flag only; the owner's flag and those of the files stay as they are.
void CXShareNode::ClearMustSendChangesToClient() {
  if (!m_bServerInstance || m_bRevivIdoder) IS_ASSERT();
  m_bMustSendChangesToClient = false;
}

bool CXShareNode::TestMustSendChangesToClient(bool deep, bool allowRevivIdoder) {
  if (!m_bServerInstance || (m_bRevivIdoder && !allowRevivIdoder)) IS_ASSERT();
  // The shallow form reads just the flag. The deep form also asks the files, and a hit raises the
  // node's flag, so later calls return here without a walk.
  if (!deep || m_bMustSendChangesToClient) return m_bMustSendChangesToClient;
  CISCrit lock(m_pLock);
  // The files the send set names, where it is known; a walk of every file that finds nothing makes it known.
  std::vector<CXPointer<CXShareNodeFile>> named;
  const bool known = __SendFiles(named, false);
  const bool kept = __IsSendSetKept();
  // The set is declared known and empty before the full walk. The first file found takes that back
  // below, because the walk stops there and the rest of the list has not been looked at.
  if (!known && kept) __ResetSendSet(true);
  for (const CXPointer<CXShareNodeFile> &file : known ? named : m_vFiles)
    if (file->TestMustSendChangesToClient(false)) {
      m_bMustSendChangesToClient = true;
      if (!known && kept) __ResetSendSet(false);
      break;
    }
  return m_bMustSendChangesToClient;
}

void CXShareNode::SetMustSendChangesToServer() {
  if (m_bServerInstance) IS_ASSERT();
  m_bMustSendChangesToServer = true;
  if (m_pOwner != nullptr) m_pOwner->SetMustSendChangesToServer();
}

void CXShareNode::ClearMustSendChangesToServer() {
  if (m_bServerInstance) IS_ASSERT();
  m_bMustSendChangesToServer = false;
}

bool CXShareNode::TestMustSendChangesToServer() {
  if (m_bServerInstance) IS_ASSERT();
  return m_bMustSendChangesToServer;
}

bool CXShareNode::ValidateMustSendChanges(bool toServer) {
  bool any = false;
  {
    CISCrit lock(m_pLock);
    // The node's lock is every file's lock: held once for the whole list, or for the files the send set names.
    std::vector<CXPointer<CXShareNodeFile>> named;
    // The send set covers changes for the client only, so a check towards the server walks the
    // whole list. The loop does not stop at a hit, because every file visited is to be validated.
    const bool known = !toServer && __SendFiles(named, false);
    for (const CXPointer<CXShareNodeFile> &file : known ? named : m_vFiles)
      if (file->__ValidateMustSendChangesLocked(toServer)) any = true;
  }
  // A file with something to send requires the node to report the same. This runs after the lock
  // is released, and towards the client the deep test may itself raise the node's flag.
  if (any && !(toServer ? TestMustSendChangesToServer() : TestMustSendChangesToClient(true, false))) IS_ASSERT();
  return any;
}

void CXShareNode::ValidateExistOnServerFlags() {
  std::vector<CXPointer<CXShareNodeFile>> files;
  CloneFileArray(files);
  for (const CXPointer<CXShareNodeFile> &file : files) {
    // The flags are compared before and after, so only files that the validation really changed
    // are marked for the next walk.
    const uint32_t before = file->GetBackupItem().m_uFlags;
    file->ValidateExistOnServerFlags();
    if (file->GetBackupItem().m_uFlags != before) __MarkForWalk(file.get());
  }
}

void CXShareNode::SetMustCalculateHashes() {
  m_bMustCalculateHashes = true;
  if (m_pOwner != nullptr) m_pOwner->SetMustCalculateHashes();
}

void CXShareNode::SetAsClonedRevivIdoder() {
  m_bCloned = true;
  // Sets the flag directly, so unlike SetMustSendChangesToClient it does not notify the owner.
  // m_bCloned later makes BroadcastToClient write the LastShareList record.
  if (m_bServerInstance) m_bMustSendChangesToClient = true;
}

// ---- hash failures ----------------------------------------------------------------------

void CXShareNode::SetHashFailed() {
  // Only the first failure is recorded: the exchange succeeds while the time is 0, and later
  // failures keep the earlier time.
  int64_t none = 0;
  m_i64HashFailedTime.compare_exchange_strong(none, ISTime::ISGetSystemTime());
}

// 0 is reserved for no recorded failure, hence the 1 added at the end: a failure 25,000 units ago
// gives 2 + 1 = 3, and one in the same millisecond gives 1.
uint32_t CXShareNode::TimeSinceHashFailedInMS() {
  const int64_t recorded = m_i64HashFailedTime.load();
  if (recorded == 0) return 0;
  const int64_t now = ISTime::ISGetSystemTime();
  // The clock has been set back. Counting restarts from the new time, since the negative
  // difference would turn into a huge unsigned value.
  if (now < recorded) {
    m_i64HashFailedTime.store(now);
    return 1;
  }
  return uint32_t((now - recorded) / kUnitsPerMs + 1);
}

// ---- keys -------------------------------------------------------------------------------

CXAES *CXShareNode::__GetListKey() {
  if (!m_bServerInstance && !m_bCloned) IS_ASSERT();
  // A miss is remembered as well as a hit, so the search and the log lines below happen once per
  // node. A key that turns up in the store later is not noticed by this node.
  if (m_pListKey || m_bListKeyMissing) return m_pListKey.get();
  CXPointer<CXGroup> share = __FindShare();
  if (share && m_pRoot != nullptr && m_pRoot->GetKeyStore() != nullptr) {
    CXPointer<CXAESKeyStoreItem> item = m_pRoot->GetKeyStore()->FindKey_(share.get(), true);
    if (item) {
      if (!item->IsKeyValid()) IS_ASSERT();
      // The node owns this cipher object. Callers, among them the version history set up in the
      // constructor, get a borrowed pointer.
      m_pListKey.reset(new CXAES(item.get()));
    }
  }
  if (!m_pListKey) {
    m_bListKeyMissing = true;
    const CLBText account = share ? share->GetAccountName() : CLBText("???");
    CLBText name = share ? share->GetName() : CLBText("???");
    if (name.isEmpty()) name = CLBText("???");
    CISSyncCommon *c = GetCommon();
    if (c != nullptr)
      c->Logger(0, L"ListKey not available for accountowner: %ls   share: %ls\n", Wide(account), Wide(name));
    else
      CISSyncCommon::LoggerStatic(0, L"ListKey not available for accountowner: %ls   share: %ls\n", Wide(account),
                                  Wide(name));
    if (m_pRecord) {
      char device[40] = {0};
      m_xNodeGuid.GuidToString(device, 40);
      const CLBText email = m_pRecord->GetEmailAddr();
      const CLBText path = m_pRecord->GetSyncPath();
      // Assembled first and logged through "%s", so a percent sign in the address or path is not
      // taken as a format directive.
      const std::string text =
          "  --- nodeuser: " + Utf8(email) + "   device: " + device + "   path: " + Utf8(path) + "\n";
      if (c != nullptr)
        c->Logger(0, "%s", text.c_str());
      else
        CISSyncCommon::LoggerStatic(0, "%s", text.c_str());
    }
    IS_ASSERT();
  }
  return m_pListKey.get();
}

CXKeyHash CXShareNode::GetKeyHash(bool missingAllowed) {
  // A reserved hash means not known yet. Servers read it from the path store and clients from the
  // key store; if neither has it, the field stays reserved and the next call looks again.
  if (!m_xKeyHash.IsReserved()) return m_xKeyHash;
  if (m_bServerInstance) {
    if (CXStorepathStoreItem *item = GetPathstoreItem()) m_xKeyHash = item->GetKeyHash();
  } else if (CXAESKeyStoreItem *item = GetKeyStoreItem(true)) {
    m_xKeyHash = item->GetKeyHash();
  }
  if (m_xKeyHash.IsReserved() && !missingAllowed) IS_ASSERT();
  return m_xKeyHash;
}

CXStorepathStoreItem *CXShareNode::GetPathstoreItem() {
  // Only a hit is cached; after a miss the next call searches again, unlike __GetListKey, which
  // remembers the failure.
  if (m_pPathstoreItem) return m_pPathstoreItem.get();
  CXPointer<CXGroup> share = __FindShare();
  if (!share) {
    IS_ASSERT();
    return nullptr;
  }
  CXStorepathStore *store = m_pRoot != nullptr ? m_pRoot->GetStorepathStore() : nullptr;
  CXPointer<CXStorepathStoreItem> item = store != nullptr ? store->GetStore__(share.get()) : nullptr;
  if (!item) {
    IS_ASSERT();
    return nullptr;
  }
  m_pPathstoreItem = item.get();
  return m_pPathstoreItem.get();
}

CXAESKeyStoreItem *CXShareNode::GetKeyStoreItem(bool missingAllowed) {
  // On a server this is meant only for runs with a utility flag set; the normal server route to
  // the key hash is GetPathstoreItem.
  if (m_bServerInstance && CXX::ms_nUtilityTVFFlags == 0) IS_ASSERT();
  if (m_pKeyStoreItem) return m_pKeyStoreItem.get();
  CXPointer<CXGroup> share = __FindShare();
  if (!share) {
    IS_ASSERT();
    return nullptr;
  }
  CXPointer<CXAESKeyStoreItem> item = m_pRoot != nullptr && m_pRoot->GetKeyStore() != nullptr
                                          ? m_pRoot->GetKeyStore()->FindKey_(share.get(), false)
                                          : nullptr;
  if (!item) {
    if (!missingAllowed) IS_ASSERT();
    return nullptr;
  }
  m_pKeyStoreItem = item.get();
  return m_pKeyStoreItem.get();
}

// ---- change detection ---------------------------------------------------------------

void CXShareNode::DetectChangedInfo_GPC() {
  // Read before the cache is emptied, since this is the only copy of the old path to compare with.
  const CLBText before = GetSyncPathCanonical();
  {
    CXAutoReference ref(IS_SOURCE_NAME, __LINE__, this, true);
    // Emptying the cache is what forces the next call to work out the path again; otherwise both
    // texts would be equal and a moved folder would go unnoticed.
    m_sSyncPathCanonical.FreeBuffer();
  }
  const CLBText after = GetSyncPathCanonical();
  if (before.compare(after) != 0 && GetSyncClient() != nullptr) CISSyncClient::ms_bMustRefreshWatcher = true;
}

// ---- version history hooks ----------------------------------------------------------

bool CXShareNode::AddVersionInfo(CXShareNodeFile *file, const CXShareNodeItem &item) {
  // A client keeps no history, so there is nothing to do and that counts as success. A server node
  // without a history object reports failure.
  if (!m_bServerInstance) return true;
  if (!m_pVersions) {
    IS_ASSERT();
    return false;
  }
  return m_pVersions->AddVersionInfo(file, item);
}

void CXShareNode::SetFilenameIdDisk(CXShareNodeFile *file) {
  if (!m_bServerInstance) return;
  if (!m_pVersions) {
    IS_ASSERT();
    return;
  }
  m_pVersions->SetFilenameID(file);
}

void CXShareNode::__SetVersions(CXShareNodeVersions *versions) { m_pVersions = versions; }

// ---- pushing changes to the device ------------------------------------------------------

bool CXShareNode::BroadcastToClient(CXParams &stream) {
  // Only a node that a live connection announced can be reached.
  if (m_nConnectionShareNodeSequence == 0) {
    IS_ASSERT();
    return false;
  }
  // The node's own record: a 97 record writes nothing when the device has nothing to learn.
  BlobFromStruct(stream, m_bCloned ? EParamTag_LastShareList : EParamTag_ServerWantedListChanges, nullptr);
  stream.AddTag(EParamTag_End);
  // Lowered before the size test, so it is down even when nothing is pushed: by then the node has
  // written all it had to tell.
  if (m_bServerInstance && !m_bRevivIdoder) m_bMustSendChangesToClient = false;
  // The position includes whatever the caller had already put in the stream. At 10 nothing is
  // pushed and the result is false; from 11 on the stream goes out.
  if (stream.GetWritePos() < 11) return false;
  if (m_pOwner != nullptr)
    m_pOwner->PushToDevice(stream, m_xNodeGuid);
  else
    CXNotification::SendNotificationToDevice(stream, m_xNodeGuid);
  return true;
}

// ---- the file list ------------------------------------------------------------------

bool CXShareNode::__IsLockHeld() const { return m_pLock != nullptr && m_pLock->GetLockCount() > 0; }

// Gives the caller a snapshot to walk without holding the node's lock. The references keep the
// files alive, but files added afterwards are not in it.
int CXShareNode::CloneFileArray(std::vector<CXPointer<CXShareNodeFile>> &out) {
  CISCrit lock(m_pLock);
  out = m_vFiles;
  return int(out.size());
}

int CXShareNode::GetFileCount() {
  CISCrit lock(m_pLock);
  return int(m_vFiles.size());
}

void CXShareNode::__ReserveSize(int count, int extra) {
  CISCrit lock(m_pLock);
  // Reserves only when the capacity does not exceed count: with count 100 and extra 20, a capacity
  // of 100 grows to at least 120 and one of 101 stays. A negative extra counts as 0.
  if (count > 0 && m_vFiles.capacity() <= size_t(count)) m_vFiles.reserve(size_t(count) + size_t(std::max(0, extra)));
}

bool CXShareNode::__compare_files(const CXPointer<CXShareNodeFile> &a, const CXPointer<CXShareNodeFile> &b) {
  return CXShareNodeFile::CompareFilenames_ST(a, b);
}

void CXShareNode::__Sort_(std::vector<CXPointer<CXShareNodeFile>> &files) {
  // The list is kept sorted: one pass over it mostly finds nothing to do.
  if (!std::is_sorted(files.begin(), files.end(), &CXShareNode::__compare_files))
    std::sort(files.begin(), files.end(), &CXShareNode::__compare_files);
}

// Binary search by name that returns the index, or -1 when the name is absent and create is false.
// Search and insertion happen under one lock, so no other thread can add the same name in between.
int CXShareNode::____FindFile(const CLBText &relName, bool create, int start, CXPointer<CXShareNodeFile> *out) {
  CISCrit lock(m_pLock);
  // Entries before start are not looked at, so a caller passing a start must know that the name
  // cannot lie there; otherwise create would add a second entry.
  int lo = std::max(0, start), hi = int(m_vFiles.size()) - 1, mid = lo, cmp = 0;
  bool probed = false;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    cmp = m_vFiles[size_t(mid)]->CompareName(relName);
    probed = true;
    if (cmp == 0) {
      if (out != nullptr) *out = m_vFiles[size_t(mid)];
      return mid;
    }
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  if (!create) return -1;
  // The last probe decides the place. Looking for e in b, d, f probes d (smaller, go right) and
  // then f (larger), so e goes to index 2, before f. Without a probe, as in an empty list, start
  // is used, and __Insert appends when that is past the end.
  const int at = probed ? mid + (cmp < 0 ? 1 : 0) : std::max(0, start);
  CXPointer<CXShareNodeFile> file = CXShareNodeFile::NewObject(this, relName);
  __Insert(at, file);
  if (out != nullptr) *out = file;
  return at;
}

int CXShareNode::__FindFile(const CLBText &relName, bool create, int start) {
  return ____FindFile(relName, create, start, nullptr);
}

CXPointer<CXShareNodeFile> CXShareNode::__FindFile(const CLBText &relName, bool create) {
  CXPointer<CXShareNodeFile> file;
  ____FindFile(relName, create, 0, &file);
  return file;
}

int CXShareNode::__FindFile(int filenameId, int lastIndex) {
  // The caller should already hold the lock, because the returned index is good only as long as
  // nobody inserts into the list.
  if (!__IsLockHeld()) IS_ASSERT();
  CISCrit lock(m_pLock);
  const int n = int(m_vFiles.size());
  // The list is sorted by name, so an id needs a linear scan. It starts after the last hit and
  // wraps round: with 10 files and lastIndex 4 it tries 5 to 9, then 0 to 4. Callers asking in
  // list order find each id at once.
  for (int i = std::max(0, lastIndex + 1); i < n; ++i)
    if (m_vFiles[size_t(i)]->GetFileNameId() == filenameId) return i;
  for (int i = 0; i <= lastIndex && i < n; ++i)
    if (m_vFiles[size_t(i)]->GetFileNameId() == filenameId) return i;
  IS_ASSERT();
  return -1;
}

void CXShareNode::__Insert(int position, const CXPointer<CXShareNodeFile> &file) {
  if (!__IsLockHeld()) IS_ASSERT();
  CISCrit lock(m_pLock);
  // The position is trusted to keep the list sorted, which the binary search depends on. One past
  // the end appends and a negative one inserts at the front.
  if (m_vFiles.empty() || position >= int(m_vFiles.size()))
    m_vFiles.push_back(file);
  else
    m_vFiles.insert(m_vFiles.begin() + std::max(0, position), file);
  // Room is added as soon as the list is full, so the next insertions need not move the whole
  // array.
  if (m_vFiles.size() == m_vFiles.capacity()) m_vFiles.reserve(m_vFiles.size() + mc_nListGrowth);
  // A new path in a server's list, whoever made it, is visited by the next walk and the next push.
  __MarkForWalk(file.get());
  __MarkForSend(file.get());
}

void CXShareNode::__VerifySortedNodeFiles() {
  if (!__IsLockHeld()) IS_ASSERT();
  CISCrit lock(m_pLock);
  for (size_t i = 1; i < m_vFiles.size(); ++i)
    if (!CXShareNodeFile::CompareFilenames_ST(m_vFiles[i - 1], m_vFiles[i])) {
      IS_ASSERT();
      std::sort(m_vFiles.begin(), m_vFiles.end(), &CXShareNodeFile::CompareFilenames_ST);
      return;
    }
}

void CXShareNode::AddRenamedFile(const CLBText &relName, const CXShareNodeItem &item) {
  CXPointer<CXShareNodeFile> file = CXShareNodeFile::NewObject(this, relName);
  // The new file is filled in before it joins the list, so other threads cannot find it half
  // built.
  file->GetBackupItem().Assign_(file.get(), item, EParamTag_End);
  file->GetBackupItem().SetAsRestoreItem_(false);
  CXShareNodeFileLock fileLock(file.get());
  fileLock.LockCriticalSection(true);
  fileLock.SetNextUpdaterSequence();
  CISCrit lock(m_pLock);
  // Appended without looking for its place, so the sort must follow before the lock is released; a
  // search in between could miss files.
  m_vFiles.push_back(file);
  __Sort_(m_vFiles);
  // Raised while the lock is still held and the file is already in the list, so whoever acts on
  // the flag finds the file.
  file->GetBackupItem().SetMustSendChangesToServer(file.get());
}

namespace {

// The raw flags that the request pass below acts on: a file with none of them is passed over.
bool MayRequestTransfer(CXShareNodeFile *file) {
  const uint32_t b = file->GetBackupItem().m_uFlags;
  const uint32_t r = file->GetRestoreItem().m_uFlags;
  if ((b & EnFl_HashDone) != 0) {
    if ((b & EnFl_MustBackup_) != 0 && (b & (EnFl_FileIsDeleted | EnFl_BackupRequested)) == 0) return true;
    // A valid entry whose id is still 0 has to be reported to the server, even when there is no
    // content to upload.
    if ((b & EnFl_ValidEntry) != 0 && file->GetBackupItem().m_i64ID == 0) return true;
  }
  // Both bits of 0x180 must be set; a value with just one of them, such as 0x100, does not pass.
  return (r & EnFl_MustRestore_) != 0 && (r & EnFl_RestoreRequested) == 0 && (r & 0x180u) == 0x180u;
}

}  // namespace

// Works in two passes: candidates are picked in one go under the node's lock, then each is locked
// and handled by itself, so the lock is not kept across the whole run. Returns true when at least
// one queue took a file.
bool CXShareNode::RequestUploadAndDownload() {
  std::vector<CXPointer<CXShareNodeFile>> files;
  {
    CISCrit lock(m_pLock);
    for (const CXPointer<CXShareNodeFile> &file : m_vFiles)
      if (MayRequestTransfer(file.get())) files.push_back(file);
  }
  bool queued = false;
  for (const CXPointer<CXShareNodeFile> &file : files) {
    CXShareNodeItem &b = file->GetBackupItem();
    CXShareNodeItem &r = file->GetRestoreItem();
    CXShareNodeFileLock lock(file.get());
    lock.LockCriticalSection(true);
    if (b.IsHashCalculated()) {
      if (b.IsMustBackup() && !b.IsBackupInProgress()) {
        // The restore item describes content already on the server; the same hash and size mean
        // that uploading would send the same bytes again.
        const bool alreadyThere =
            r.IsValid() && r.m_xHash == b.m_xHash && r.m_i64Size == b.m_i64Size && r.IsFileOnServer();
        if (!alreadyThere) {
          const bool taken = m_pOwner != nullptr && m_pOwner->AddUploadFile(file.get());
          // Set whether or not the queue took the file, so the next pass does not offer it again;
          // only the return value tells the two cases apart.
          b.SetBackupInProgress();
          m_bTransferTotalsStale = true;
          queued = queued || taken;
        }
      }
      if (b.IsValid() && b.m_i64ID == 0) {
        b.SetMustSendChangesToServer(file.get());
        // A file still waiting for its id is reported first; its download, if any, is left to a
        // later pass.
        continue;
      }
    }
    if (r.IsMustRestore() && !r.IsRestoreInProgress() && r.IsFileOnServer()) {
      const bool taken = m_pOwner != nullptr && m_pOwner->AddDownloadFile(file.get());
      r.SetRestoreInProgress();
      m_bTransferTotalsStale = true;
      queued = queued || taken;
    }
  }
  return queued;
}

void CXShareNode::GetQueuedTransferSpaceData(int64_t &upload, int64_t &download) {
  __UpdateTransferSpaceData();
  upload = m_i64QueuedUpload;
  download = m_i64QueuedDownload;
}

void CXShareNode::__UpdateTransferSpaceData() {
  if (m_bServerInstance) IS_ASSERT();
  // The flag is cleared before the walk, so a change made meanwhile raises it again and the next
  // call recounts. Clearing it afterwards could wipe out that signal.
  if (!m_bTransferTotalsStale.exchange(false)) return;
  int64_t up = 0, down = 0;
  // The node's lock is every file's lock: held once, the list read in place.
  CISCrit lock(m_pLock);
  for (const CXPointer<CXShareNodeFile> &file : m_vFiles) {
    const CXShareNodeItem &b = file->GetBackupItem();
    const CXShareNodeItem &r = file->GetRestoreItem();
    // Waiting and running transfers both count, while directories and deleted entries do not: 100
    // bytes waiting, 50 in progress and a deleted file of 30 give 150.
    if (b.IsValid() && !b.IsDirectory() && !b.IsDeleted() && (b.IsMustBackup() || b.IsBackupInProgress()))
      up += b.m_i64Size;
    if (r.IsValid() && !r.IsDirectory() && !r.IsDeleted() && (r.IsMustRestore() || r.IsRestoreInProgress()))
      down += r.m_i64Size;
  }
  m_i64QueuedUpload = up;
  m_i64QueuedDownload = down;
}
