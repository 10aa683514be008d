/*
 * Keeps one sorted list of share nodes, keyed by account, share and device, and runs the work
 * around them for a client or a server. Lookups find or create nodes by binary search under
 * m_xLock; most longer jobs copy the list first and work outside that lock. On a client,
 * HashClients scans folders, sends what was gathered and asks nodes for transfers, which wait in
 * two file queues. UpdateFromBlob reads incoming messages tag by tag and hands them to helpers
 * that answer or update nodes. Nodes leave by being taken from the list under the lock and
 * released after it.
 */
#include "xsharenodearray.h"

#include <algorithm>
#include <cstring>

#include "isblob.h"
#include "isfastfileitem.h"
#include "issyncclient.h"
#include "issynccommon.h"
#include "issyncserver.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xnotification.h"
#include "xparams.h"
#include "xpc.h"
#include "xsharenode.h"
#include "xsharenodecallbacks.h"
#include "xsharenodefile.h"
#include "xstorepathstore.h"
#include "xsyncfilter.h"
#include "xx.h"
#if !TRELVO_WINDOWS_FLAVOUR
#include "issyncwatcher.h"
#endif

namespace {
constexpr int kStreamSize = 1024;
// These values are handed to both the Begin and the End callback of CXDllLog, so an upload or
// download must be reported with the same constant at both ends.
constexpr ECBActive kActiveUpload = ECBActive(1);
constexpr ECBActive kActiveDownload = ECBActive(2);
constexpr ESize kAllSizes = ESize(3);
// The element of a command's answer that says whether a content is stored.
constexpr EBlobTag kFileOnServerAnswer = EBlobTag(240);

// The device part of the key of a share-wide node, one that belongs to an account and share but to
// no single device. GetShareNode fills it in when it is called without a record.
CISGuidBase NoValueGuid() { return CISGuidBase(EObjectType_NoValue); }

// A node that takes part in a scan pass: an active record with a valid folder (else a check). A record no
// longer active (its share stopped while the pass ran, as a user may) is skipped without one.
bool HasActiveFolder(const CXShareNode &node) {
  const CXGPC *record = node.GetNodeRecord();
  if (record != nullptr && node.GetRoot() != nullptr) {
    // Directory answers rewrite the record under the table lock.
    CISCrit lock(node.GetRoot()->GetTableCrit());
    // Both tests run under one lock, so they see the same state of the record. An inactive record
    // leaves quietly on the next line, while an active one without a valid path drops out of the
    // block and reaches the assertion with the lock already released.
    if (record->IsActive() && record->IsPathValid()) return true;
    if (!record->IsActive()) return false;
  }
  IS_ASSERT();
  return false;
}
}  // namespace

CXShareNodeArray::CXShareNodeArray() { m_vNodes.reserve(m_nGrowth); }

CXShareNodeArray::CXShareNodeArray(CXX *root, EStorage storage) { __SetRoot(root, storage); }

// Both queues should be drained before the array goes, because a queued file refers to its node by
// a plain pointer that does not keep the node alive.
CXShareNodeArray::~CXShareNodeArray() {
  if (!m_xUploadQueue.IsEmpty() || !m_xDownloadQueue.IsEmpty()) IS_ASSERT();
  __ReleaseNodeArray();
}

// The storage side picks the growth step, which serves both as the first reservation and as the
// later increment in __Insert. The list is reserved only upwards, so calling this on a filled
// array drops nothing.
void CXShareNodeArray::__SetRoot(CXX *root, EStorage storage) {
  m_pRoot = root;
  m_nGrowth = storage == EStorage_Server ? mc_nGrowthServer : mc_nGrowthClient;
  CISCrit lock(m_xLock);
  if (m_vNodes.capacity() < m_nGrowth) m_vNodes.reserve(m_nGrowth);
}

CISSyncCommon *CXShareNodeArray::GetCommon() const { return m_pRoot != nullptr ? m_pRoot->GetSyncCommon() : nullptr; }

// An array without a root counts as client side, so SetClient can be used on a default-constructed
// array without an assertion.
bool CXShareNodeArray::__IsClientSide() const { return m_pRoot == nullptr || m_pRoot->GetStorage() == EStorage_Client; }

// ---- nodes leaving the array -------------------------------------------------------------

void CXShareNodeArray::__ReleaseAsOwner(std::vector<CXPointer<CXShareNode>> &nodes) {
  for (const CXPointer<CXShareNode> &node : nodes) {
    CXPointerX<CXShareNode> creator;
    // The creator flag is set before the node is assigned, so that the assignment already happens
    // in the creator role. The vector keeps its own pointer to the node until clear() below.
    creator.SetCreator(true);
    creator = node.get();
  }
  nodes.clear();
}

void CXShareNodeArray::__ReleaseNodeArray() {
  std::vector<CXPointer<CXShareNode>> nodes;
  {
    CISCrit lock(m_xLock);
    // The swap empties the shared list in one step. Other threads then find no nodes, while the
    // local vector carries them out of the lock for release.
    nodes.swap(m_vNodes);
  }
  __ReleaseAsOwner(nodes);
}

// Binds the array to another client, or to none when null is passed, and drops the nodes built for
// the previous one. Setting the same client again changes nothing and keeps the nodes.
void CXShareNodeArray::SetClient(CISSyncClient *client) {
  if (client == m_pClient.load()) return;
  if (!__IsClientSide()) IS_ASSERT();
  std::vector<CXPointer<CXShareNode>> nodes;
  {
    CISCrit lock(m_xLock);
    nodes.swap(m_vNodes);
    m_vNodes.reserve(m_nGrowth);
  }
  __ReleaseAsOwner(nodes);
  // The new client is stored last, so while the old nodes are released GetSyncClient still
  // reflects the previous binding.
  m_pClient = client;
}

// Removes the nodes of one device over all its shares. The order matters: take them from the list,
// flush, clear their files from the queues, and release them last, since the first three steps
// still need living nodes.
void CXShareNodeArray::FreeNodesForDevice(const CISGuidBase &device) {
  std::vector<CXPointer<CXShareNode>> removed;
  removed.reserve(40);
  {
    CISCrit lock(m_xLock);
    // Walking from the back keeps the index right after an erase: removing entry 3 shifts only
    // entries that were already examined.
    for (size_t i = m_vNodes.size(); i-- > 0;) {
      if (!(m_vNodes[i]->GetNodeGuid() == device)) continue;
      removed.push_back(m_vNodes[i]);
      m_vNodes.erase(m_vNodes.begin() + std::ptrdiff_t(i));
    }
  }
  // Without a client this is the server side, where pending node changes are flushed before the
  // nodes are given up. It is done outside the array lock.
  if (GetSyncClient() == nullptr) {
    for (const CXPointer<CXShareNode> &node : removed) node->Flush();
  }
  __DropQueuedFiles(removed);
  __ReleaseAsOwner(removed);
}

// A queued file keeps only a plain pointer to its node: the files of nodes that go leave the upload and
// download queues with them (a lost session frees the client's nodes while files still wait).
void CXShareNodeArray::__DropQueuedFiles(const std::vector<CXPointer<CXShareNode>> &removed) {
  if (removed.empty()) return;
  CISCrit lock(m_xLock);
  // Each queue is emptied and the surviving files are put back in the order they were picked, so
  // the transfer order stays the same. The lock is held for both queues, so no other thread meets
  // a half-filled one. With files A, B, C and B's node removed, the queue ends as A, C.
  for (CXQueue<CXShareNodeFile> *queue : {&m_xUploadQueue, &m_xDownloadQueue}) {
    std::vector<CXPointer<CXShareNodeFile>> kept;
    for (CXPointer<CXShareNodeFile> file = queue->PickFirst(); file; file = queue->PickFirst()) {
      bool gone = false;
      for (const CXPointer<CXShareNode> &node : removed) gone = gone || file->GetShareNode() == node.get();
      if (!gone) kept.push_back(file);
    }
    for (const CXPointer<CXShareNodeFile> &file : kept) queue->PutLast(file.get());
  }
}

// ---- lookup and creation -----------------------------------------------------------------

void CXShareNodeArray::__Insert(size_t position, const CXPointer<CXShareNode> &node) {
  if (!__IsLockHeld()) IS_ASSERT();
  if (position > m_vNodes.size()) {
    IS_ASSERT();
    position = m_vNodes.size();
  }
  m_vNodes.insert(m_vNodes.begin() + std::ptrdiff_t(position), node);
  // When the insert used the last free slot, room for another m_nGrowth nodes is reserved at once,
  // so the list grows in fixed steps.
  if (m_vNodes.size() == m_vNodes.capacity()) m_vNodes.reserve(m_vNodes.size() + m_nGrowth);
}

// Guards the order that the binary search in GetShareNode relies on. Neighbours must be strictly
// ascending, so two equal keys count as a violation too. The first violation is asserted and the
// whole list is sorted once; sorting restores the order but does not remove a duplicate.
void CXShareNodeArray::__VerifySortedNodePC() {
  if (!__IsLockHeld()) IS_ASSERT();
  for (size_t i = 1; i < m_vNodes.size(); ++i) {
    if (m_vNodes[i - 1]->CompareNodeKeys(*m_vNodes[i]) < 0) continue;
    IS_ASSERT();
    std::sort(m_vNodes.begin(), m_vNodes.end(), &CXShareNode::CompareNodeKeys_ST);
    return;
  }
}

CXPointer<CXShareNode> CXShareNodeArray::GetShareNode(CXGPC *record, const CISGuidBase &account,
                                                      const CISGuidBase &share, bool create, CXTcpStatus *status) {
  // Turns empty ids into null pointers, which is how the overload below tells a lookup by record
  // from one by account and share.
  return GetShareNode(record, account.IsEmpty() ? nullptr : &account, share.IsEmpty() ? nullptr : &share, create,
                      status, false);
}

// Finds a node and, if create is set, makes a missing one. There are two ways to name it: a record
// alone, which gives the node of one device, or account and share without a record, which gives
// the share-wide node. Mixing them returns null. A status belongs to the record form and is
// expected there when creating; quiet silences only the assertion for missing ids.
CXPointer<CXShareNode> CXShareNodeArray::GetShareNode(CXGPC *record, const CISGuidBase *account,
                                                      const CISGuidBase *share, bool create, CXTcpStatus *status,
                                                      bool quiet) {
  CISGuidBase a, s, d;
  if (record != nullptr) {
    if (create && status == nullptr) IS_ASSERT();
    if (account != nullptr || share != nullptr) {
      IS_ASSERT();
      return CXPointer<CXShareNode>();
    }
    a = record->GetAccountGuid();
    s = record->GetGroupGuid();
    d = record->GetPCGuid();
  } else {
    if (account == nullptr || share == nullptr) {
      if (!quiet) IS_ASSERT();
      return CXPointer<CXShareNode>();
    }
    if (status != nullptr) IS_ASSERT();
    a = *account;
    s = *share;
    d = NoValueGuid();
  }
  CXPointer<CXShareNode> node;
  {
    // Search and insert stay under one lock. Otherwise two threads that both miss the same key
    // could each create a node for it.
    CISCrit lock(m_xLock);
    int low = 0, high = int(m_vNodes.size()) - 1, middle = 0, cmp = 0;
    while (low <= high) {
      middle = (low + high) / 2;
      cmp = m_vNodes[size_t(middle)]->CompareNodeKeys(a, s, d);
      if (cmp < 0) {
        low = middle + 1;
      } else if (cmp > 0) {
        high = middle - 1;
      } else {
        node = m_vNodes[size_t(middle)];
        break;
      }
    }
    if (!node && create) {
      // The last probe is next to the gap, so its comparison tells on which side to insert. With
      // keys 10, 20, 30 and a search for 25, the probes are 20 (low becomes 2) and 30 (cmp above
      // 0, middle 2), so the position is 2, before 30. A search for 35 ends at 30 with cmp below 0
      // and gives 3, the end.
      const size_t position = m_vNodes.empty() ? 0 : size_t(cmp < 0 ? middle + 1 : middle);
      node = CXShareNode::NewObject(this, record, a, s, d, status);
      // NewObject may give no node. The list is then left as it was and the caller gets null.
      if (node) {
        __Insert(position, node);
        __VerifySortedNodePC();
      }
    }
  }
  // Loading runs after the array lock is released and for found nodes as well as new ones, so
  // every node returned from here has been through Load.
  if (node) node->Load(false);
  return node;
}

// Picks the lookup form from plain ids. A share-wide request must carry the no-value device; any
// other goes through the membership record of the device. Without such a record the result is null
// even if create is set, since the record is only looked up here and not made.
CXPointer<CXShareNode> CXShareNodeArray::GetShareNode(const CISGuidBase &account, const CISGuidBase &share,
                                                      const CISGuidBase &device, bool create, bool shareWide,
                                                      CXTcpStatus *status, bool quiet) {
  if (shareWide) {
    if (!(device == NoValueGuid())) IS_ASSERT();
    return GetShareNode(nullptr, &account, &share, create, status, quiet);
  }
  if (!device.IsValidGuid()) IS_ASSERT();
  if (m_pRoot == nullptr) return CXPointer<CXShareNode>();
  CXPointer<CXGPC> record = m_pRoot->GetGPCPointer(account, share, device, EAuto_Find, false);
  if (!record) return CXPointer<CXShareNode>();
  return GetShareNode(record.get(), nullptr, nullptr, create, status, quiet);
}

// Finds a node by the number of its connection. Zero means not connected, so it is never searched
// for. The number is not part of the sort key, hence the linear walk; an unknown number is
// asserted and gives null.
CXPointer<CXShareNode> CXShareNodeArray::GetShareNode(int connectionSequence) {
  if (connectionSequence != 0) {
    CISCrit lock(m_xLock);
    for (const CXPointer<CXShareNode> &node : m_vNodes)
      if (node->GetConnectionSequence() == connectionSequence) return node;
  }
  IS_ASSERT();
  return CXPointer<CXShareNode>();
}

// Collects the nodes of a device's active records and tells whether all of them are connected.
// Records without a node are passed over and do not spoil the answer. With one record without a
// node, one node at sequence 7 and one at 0, the result is false, and out holds one node if
// onlyConnected is set, otherwise two. No device or no nodes gives true.
bool CXShareNodeArray::GetNodeArrayForDevice(std::vector<CXPointer<CXShareNode>> &out, const CXPointer<CXPC> &device,
                                             bool onlyConnected) {
  out.clear();
  if (!device || m_pRoot == nullptr) {
    IS_ASSERT();
    return true;
  }
  std::vector<CXPointer<CXGPC>> records;
  device->GetGPCArray(records);
  out.reserve(records.size());
  bool allConnected = true;
  for (const CXPointer<CXGPC> &record : records) {
    if (!record || !record->IsActive()) continue;
    CXPointer<CXShareNode> node = GetShareNode(record.get(), nullptr, nullptr, false, nullptr, true);
    if (!node) continue;
    if (node->GetConnectionSequence() == 0) {
      allConnected = false;
      if (onlyConnected) continue;
    }
    out.push_back(node);
  }
  return allConnected;
}

bool CXShareNodeArray::LoadLocalRestoreInfo(CXGPC *record, CXTcpStatus *status) {
  return CXShareNode::LoadLocalRestoreInfo(this, record, status);
}

// Meant for a client's array: a server node among those counted is asserted, though it is still
// counted if it has a connection sequence.
int CXShareNodeArray::GetConnectionCount() {
  CISCrit lock(m_xLock);
  int count = 0;
  for (const CXPointer<CXShareNode> &node : m_vNodes) {
    if (node->IsServer()) IS_ASSERT();
    if (node->GetConnectionSequence() != 0) ++count;
  }
  return count;
}

// On a client only the node of the bound device counts. Without a client a connected node of any
// device on the share is enough.
bool CXShareNodeArray::HasConnectedNode(const CISGuidBase &account, const CISGuidBase &share) {
  CISSyncClient *client = GetSyncClient();
  // The step asks while its pass runs, which a stop of the client waits for.
  const CISGuidBase device = client != nullptr ? client->GetBoundPCGuid() : CISGuidBase();
  CISCrit lock(m_xLock);
  for (const CXPointer<CXShareNode> &node : m_vNodes)
    if (node->GetConnectionSequence() != 0 && node->GetAccountGuid() == account && node->GetShareGuid() == share &&
        (client == nullptr || node->GetNodeGuid() == device))
      return true;
  return false;
}

int CXShareNodeArray::CloneNodeArray(std::vector<CXPointer<CXShareNode>> &out) {
  CISCrit lock(m_xLock);
  out = m_vNodes;
  return int(out.size());
}

// Takes only nodes whose device id is a valid guid, the same condition that GetShareNode sets for
// a node of a single device.
void CXShareNodeArray::CloneNodeArrayForShare(std::vector<CXPointer<CXShareNode>> &out, const CISGuidBase &account,
                                              const CISGuidBase &share) {
  out.clear();
  out.reserve(20);
  CISCrit lock(m_xLock);
  for (const CXPointer<CXShareNode> &node : m_vNodes)
    if (node->GetNodeGuid().IsValidGuid() && node->GetAccountGuid() == account && node->GetShareGuid() == share)
      out.push_back(node);
}

void CXShareNodeArray::CloneNodeListForDevice(std::vector<CXPointer<CXShareNode>> &out, const CISGuidBase &device) {
  out.clear();
  out.reserve(10);
  CISCrit lock(m_xLock);
  for (const CXPointer<CXShareNode> &node : m_vNodes)
    if (node->GetNodeGuid() == device) out.push_back(node);
}

void CXShareNodeArray::CloneNodeArrayForBroadcast(std::vector<CXPointer<CXShareNode>> &out) {
  out.clear();
  std::vector<CXPointer<CXShareNode>> nodes;
  // The tests below run on a copy, so the nodes are questioned without holding the array lock. The
  // copied pointers keep the nodes usable even if the array drops them meanwhile.
  CloneNodeArray(nodes);
  for (const CXPointer<CXShareNode> &node : nodes)
    if (!node->IsRevivIdoder() && node->TestMustSendChangesToClient(true, false)) out.push_back(node);
}

// Gathers matching files over all nodes into one list and returns its length. The wildcard key
// hash skips the key comparison; any other value must equal the key of the node, and a reserved
// one is asserted.
int CXShareNodeArray::CloneFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out, const CISHashAndSize &hash,
                                            const CXKeyHash &keyHash, bool backup) {
  const int64_t value = keyHash.GetValue();
  if (value != CXKeyHash::eWildcard && keyHash.IsReserved()) IS_ASSERT();
  out.clear();
  out.reserve(40);
  std::vector<CXPointer<CXShareNode>> nodes;
  CloneNodeArray(nodes);
  for (const CXPointer<CXShareNode> &node : nodes) {
    if (value != CXKeyHash::eWildcard && !(node->GetKeyHash(true) == keyHash)) continue;
    node->CloneAppendFileArrayForHash(out, hash, backup);
  }
  return int(out.size());
}

bool CXShareNodeArray::IsFileMissingForHash(const CISHashAndSize &hash) {
  std::vector<CXPointer<CXShareNode>> nodes;
  CloneNodeArray(nodes);
  for (const CXPointer<CXShareNode> &node : nodes) {
    // A node without a valid canonical path is not asked at all, so its files can never make the
    // hash count as missing. The first node that misses the file ends the search.
    if (node->IsSyncPathCanonicalValid() && node->IsFileMissingForHash(hash)) return true;
  }
  return false;
}

bool CXShareNodeArray::AllNodesConnected(const CXPointer<CXPC> &device) {
  std::vector<CXPointer<CXShareNode>> nodes;
  return GetNodeArrayForDevice(nodes, device, true);
}

int CXShareNodeArray::CloneShareNode(const CXGroup *target, const CXGroup *source, const CXKeyHash &keyHash) {
  // The node code takes the shares as its own arguments and only reads them.
  return int(
      CXShareNode::CloneShareNode(m_pRoot, const_cast<CXGroup *>(target), const_cast<CXGroup *>(source), keyHash));
}

void CXShareNodeArray::PushToDevice(const CXParams &stream, const CISGuidBase &device) {
  CXNotification::SendNotificationToDevice(stream, device);
}

// ---- record-change hooks -----------------------------------------------------------------

void CXShareNodeArray::DetectChangedInfo(const CXAccount *) {
  if (GetSyncClient() == nullptr) IS_ASSERT();
}

void CXShareNodeArray::DetectChangedInfo(const CXGroup *) {
  if (GetSyncClient() == nullptr) IS_ASSERT();
}

// Passes a record change on to its node if there is one. The lookup is quiet and does not create,
// so a change to a share without a node has no effect.
void CXShareNodeArray::DetectChangedInfo(const CXGPC *record) {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  if (record == nullptr) return;
  CXPointer<CXShareNode> node = GetShareNode(const_cast<CXGPC *>(record), nullptr, nullptr, false, nullptr, true);
  if (node) node->DetectChangedInfo_GPC();
}

void CXShareNodeArray::DetectChangedInfo(const CXPC *device) {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  if (device == nullptr) return;
  std::vector<CXPointer<CXShareNode>> nodes;
  // Only connected nodes are collected here, so a node with connection sequence 0 is not told of
  // the device change.
  GetNodeArrayForDevice(nodes, CXPointer<CXPC>(const_cast<CXPC *>(device)), true);
  for (const CXPointer<CXShareNode> &node : nodes) node->DetectChangedInfo_PC();
}

// ---- filters and watcher -----------------------------------------------------------------

void CXShareNodeArray::FilterUpdateMinMax() {
  std::vector<CXPointer<CXShareNode>> nodes;
  CloneNodeArray(nodes);
  for (const CXPointer<CXShareNode> &node : nodes)
    if (CXSyncFilter *filter = node->GetSyncFilter()) filter->FilterUpdateMinMax();
}

void CXShareNodeArray::SetMustInitializeFilter() {
  std::vector<CXPointer<CXShareNode>> nodes;
  CloneNodeArray(nodes);
  for (const CXPointer<CXShareNode> &node : nodes)
    if (CXSyncFilter *filter = node->GetSyncFilter()) filter->SetMustInitializeFilter();
}

#if !TRELVO_WINDOWS_FLAVOUR
// Brings the watches in line with the nodes in two passes: the first finds or adds a watch for
// each active folder and marks it, the second deletes each watch left unmarked. Two nodes with the
// same folder path share one watch, which stays while either needs it.
void CXShareNodeArray::SetWatchers(const std::vector<CXPointer<CXShareNode>> &nodes, CISSyncWatcher &watcher) {
  std::vector<bool> marked(std::max(nodes.size(), size_t(watcher.GetWatchCount())) + 1, false);
  for (const CXPointer<CXShareNode> &node : nodes) {
    CXGPC *record = node->GetNodeRecord();
    if (record == nullptr || !record->IsActive()) {
      IS_ASSERT();
      continue;
    }
    const CLBText path = record->GetSyncPath();
    int index = watcher.GetWatchIndex(path);
    if (index < 0) {
      index = watcher.AddWatch(path);
      if (index >= 0) CISSyncCommon::Tracer("Watch added: %S\n", path.BufferWideConst());
    }
    if (index < 0) continue;
    if (size_t(index) >= marked.size()) {
      IS_ASSERT();
      continue;
    }
    marked[size_t(index)] = true;
  }
  // Deleting from the highest index down means that the indexes still to be visited are not
  // affected by a removal.
  for (int index = watcher.GetWatchCount(); index-- > 0;) {
    if (size_t(index) < marked.size() && marked[size_t(index)]) continue;
    CISSyncCommon::Tracer("Watch removed: %S\n", watcher.GetPathName(index).BufferWideConst());
    watcher.DeleteWatch(index);
  }
}

void CXShareNodeArray::SetWatchers(CISSyncWatcher &watcher) {
  std::vector<CXPointer<CXShareNode>> nodes;
  CloneNodeArray(nodes);
  SetWatchers(nodes, watcher);
}
#endif

// One sync pass over the given nodes. It first scans or merges each folder that needs it,
// collecting the output in one stream, then sends that stream, and finally lets the nodes ask for
// transfers. The result is true if files were found or transfers are waiting, and false when the
// connection was lost. Without a watcher and without force, only nodes with marked files do any
// merging.
bool CXShareNodeArray::HashClients(const std::vector<CXPointer<CXShareNode>> &nodes, CISSyncWatcher *watcher,
                                   bool &more, bool force) {
  CXParams stream(kStreamSize, kStreamSize);
  bool haveFiles = false;
  for (const CXPointer<CXShareNode> &node : nodes) {
    if (!HasActiveFolder(*node)) continue;
    bool scan = force;
#if !TRELVO_WINDOWS_FLAVOUR
    // A forced scan takes the folder's pending change too, so that it is not scanned again for it; the
    // change is taken before the walk, so one made during the walk stays pending.
    if (watcher != nullptr) {
      CLBText path;
      {
        CISCrit lock(m_pRoot->GetTableCrit());
        path = node->GetNodeRecord()->GetSyncPath();
      }
      const int index = watcher->GetWatchIndex(path);
      if (index < 0) {
        IS_ASSERT();
        // A watch that has just been added cannot know of earlier changes, so the folder is
        // scanned once. If adding it fails, only a forced pass scans.
        scan = watcher->AddWatch(path) >= 0 || force;
      } else {
        scan = watcher->GetAndResetChanges(index, -1) || force;
      }
    }
#else
    (void)watcher;
#endif
    // Without a change in the folder, only the files pushed or restored since its last merge are merged.
    if (!scan && node->HasFilesToMerge()) {
      bool walk = false;
      if (node->MergeMarkedFiles(stream, more, walk) && node->GetFileCount() > 0) haveFiles = true;
      // The merge of marked files may find that it is not enough and ask for a full walk through
      // this flag; the scan below then follows in the same pass.
      scan = walk;
    }
    if (!scan) continue;
    if (node->ScanFiles(stream, true, true, more) && node->GetFileCount() > 0) haveFiles = true;
  }
  // All nodes share one command, and nothing is sent when no node wrote anything.
  if (stream.GetWritePos() > 0) {
    CISSyncClient *client = GetSyncClient();
    if (client == nullptr) {
      IS_ASSERT();
    } else {
      const EParamStat status = client->TV_SendCommand(stream);
      // A lost connection ends the pass before any transfer is requested. Other failures are
      // asserted but the pass goes on.
      if (status == EParamStat_ConnectionLost) return false;
      if (status != EParamStat_OK) IS_ASSERT();
    }
  }
  bool work = false;
  for (const CXPointer<CXShareNode> &node : nodes) {
    // The folder is tested again because a share may have been stopped during the scan or the
    // sending.
    if (!HasActiveFolder(*node)) continue;
    // The call stands first so that every node makes its requests, even when an earlier node has
    // already reported work.
    work = node->RequestUploadAndDownload() || work;
    work = IsDownloadQueued() || IsUploadQueued() || work;
  }
  return haveFiles || work;
}

bool CXShareNodeArray::HashClients(bool full, bool &more) { return HashWatchedClients(nullptr, full, more); }

bool CXShareNodeArray::HashWatchedClients(CISSyncWatcher *watcher, bool full, bool &more) {
  std::vector<CXPointer<CXShareNode>> nodes;
  CloneNodeArray(nodes);
  return HashClients(nodes, watcher, more, full);
}

// ---- transfer queues ---------------------------------------------------------------------

bool CXShareNodeArray::IsUploadQueued() {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  return !m_xUploadQueue.IsEmpty();
}

bool CXShareNodeArray::IsDownloadQueued() {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  return !m_xDownloadQueue.IsEmpty();
}

bool CXShareNodeArray::AddUploadFile(CXShareNodeFile *file) { return __AddFile(file, true); }

void CXShareNodeArray::FileHasBeenUploaded(CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                           const CXKeyHash &keyHash) {
  CXShareNodeFile::FileHasBeenUploaded(m_pRoot, store, hash, keyHash);
}

void CXShareNodeArray::AddDownloadWhenFileReceived(const CISGuidBase &guid, CXStorepathStoreItem *store,
                                                   const CISHashAndSize &hash, const CXKeyHash &keyHash) {
  CXShareNodeFile::AddDownloadWhenFileReceived(m_pRoot, nullptr, guid, store, hash, keyHash);
}

bool CXShareNodeArray::AddDownloadFile(CXShareNodeFile *file) { return __AddFile(file, false); }

// Shared path for both directions. It returns true on each way out, also for a null file, a file
// excluded by the filter or one the queue did not take, so the result does not say whether the
// file was queued.
bool CXShareNodeArray::__AddFile(CXShareNodeFile *file, bool upload) {
  if (file == nullptr) {
    IS_ASSERT();
    return true;
  }
  CXShareNode *node = file->GetShareNode();
  // The records change under the node's lock (a pushed list on the connection's thread): read a copy.
  CXShareNodeItem item;
  CISHashAndSize hash;
  {
    CISCrit lock(node != nullptr ? &node->GetLock() : nullptr);
    item.CopyAll(upload ? file->GetBackupItem() : file->GetRestoreItem());
    hash = file->GetHash(upload);
  }
  if (!item.IsValid()) IS_ASSERT();
  // The filter is asked here with the copied size and attributes, so an excluded file never enters
  // the queue.
  if (node != nullptr && node->GetSyncFilter() != nullptr &&
      !node->GetSyncFilter()->IsIncluded_Log(node->GetSyncPathUTF8(), file->GetFileNameRel(), item.m_uAttrib,
                                             item.m_i64Size))
    return true;
  bool appended;
  {
    CISCrit lock(m_xLock);
    appended = (upload ? m_xUploadQueue : m_xDownloadQueue).PutLastConditional(file);
  }
  // The Begin callback and the activation of the client happen only if the queue really took the
  // file. Both run outside the array lock.
  if (!appended) return true;
  const CXKeyHash keyHash = node != nullptr ? node->GetKeyHash(false) : CXKeyHash();
  CXDllLog::CallBackToDLL__Begin(m_pRoot, hash, keyHash, upload ? kActiveUpload : kActiveDownload, kAllSizes);
  // The bound client's walk moves the new work on at its next pass.
  if (CISSyncClient *client = GetSyncClient()) {
    if (upload)
      client->ActivateUpload();
    else
      client->ActivateDownload();
  }
  return true;
}

CXPointer<CXShareNodeFile> CXShareNodeArray::PickUploadFile() { return __PickFile(true); }

CXPointer<CXShareNodeFile> CXShareNodeArray::PickDownloadFile() { return __PickFile(false); }

CXPointer<CXShareNodeFile> CXShareNodeArray::__PickFile(bool upload) {
  CXQueue<CXShareNodeFile> &queue = upload ? m_xUploadQueue : m_xDownloadQueue;
  CXPointer<CXShareNodeFile> file;
  bool emptied = false;
  {
    CISCrit lock(m_xLock);
    file = queue.PickFirst();
    // Whether this pick emptied the queue is decided under the lock, together with the pick. With
    // two files waiting, the first pick reports nothing, the second triggers the End callback, and
    // a third returns null without a callback.
    emptied = file && queue.IsEmpty();
  }
  if (emptied) CXDllLog::CallBackToDLL__End(m_pRoot, upload ? kActiveUpload : kActiveDownload, kAllSizes);
  return file;
}

// ---- update sequence and flags -----------------------------------------------------------

int CXShareNodeArray::GetNextUpdateSequence() {
  if (!__IsLockHeld()) IS_ASSERT();
  CISCrit lock(m_xLock);
  return int(++m_nUpdateSequence);
}

// This flag belongs to the client side, and its three methods assert a bound client. The flag for
// changes to the client, below, is the mirror image and asserts that there is none.
void CXShareNodeArray::SetMustSendChangesToServer() {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  m_bMustSendChangesToServer = true;
}

void CXShareNodeArray::ClearMustSendChangesToServer() {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  m_bMustSendChangesToServer = false;
}

bool CXShareNodeArray::TestMustSendChangesToServer() {
  if (GetSyncClient() == nullptr) IS_ASSERT();
  return m_bMustSendChangesToServer.load();
}

void CXShareNodeArray::SetMustSendChangesToClient() {
  if (GetSyncClient() != nullptr) IS_ASSERT();
  m_bMustSendChangesToClient = true;
}

void CXShareNodeArray::ClearMustSendChangesToClient() {
  if (GetSyncClient() != nullptr) IS_ASSERT();
  m_bMustSendChangesToClient = false;
}

bool CXShareNodeArray::TestMustSendChangesToClient() {
  if (GetSyncClient() != nullptr) IS_ASSERT();
  return m_bMustSendChangesToClient.load();
}

// ---- received node messages --------------------------------------------------------------

bool CXShareNodeArray::__ReadNodeAddress(CXParams &stream, CISGuidBase &account, CISGuidBase &share, bool &byGuids,
                                         int &sequence, int &hint) {
  bool ok = true;
  byGuids = false;
  if (stream.IsNextParam(account)) {
    const bool a = stream.GetParam(account);
    const bool s = stream.GetParam(share);
    byGuids = a && s;
    ok = a && s;
  }
  // The read comes before the test of ok, so the stream advances past this parameter even after an
  // earlier failure.
  ok = stream.GetParam(sequence) && ok;
  if (stream.IsNextParam(hint)) ok = stream.GetParam(hint) && ok;
  return ok;
}

// A device reaches a share's nodes only through its own membership, which the directory commands
// make; a request naming a share it is no member of, or whose membership expired or was deleted, is
// refused. The server suspends a device's memberships whenever the device connects, until the device
// starts them again, so a suspended membership of an active share, account and device still grants
// its nodes: a device that reconnects (or meets a server started again) goes on synchronising.
CXPointer<CXGPC> CXShareNodeArray::__ActiveMembership(const CISGuidBase &account, const CISGuidBase &share,
                                                      const CISGuidBase &device) {
  CXPointer<CXGPC> record =
      m_pRoot != nullptr ? m_pRoot->GetGPCPointer(account, share, device, EAuto_Find, false) : CXPointer<CXGPC>();
  const CXGroup *g = record ? record->GetGroup() : nullptr;
  const CXAccount *owner = g != nullptr ? g->GetAccount() : nullptr;
  const CXPC *pc = record ? record->GetPC() : nullptr;
  // A missing record is given a status that the test below does not accept, so it takes the same
  // refusal path as an inactive membership.
  const EStatus s = record ? record->GetStatus() : EStatus_DoNotSave;
  if ((s == EStatus_Active || s == EStatus_Suspended) && owner != nullptr && pc != nullptr &&
      g->GetStatus() == EStatus_Active && owner->GetStatus() == EStatus_Active && pc->GetStatus() == EStatus_Active)
    return record;
  if (CISSyncCommon *common = GetCommon())
    common->Logger(0, "S: Node request refused: the device has no active membership of the share\n");
  IS_ASSERT();
  return CXPointer<CXGPC>();
}

#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build serves no node requests
// The node's lists reach the device as pushes to its registered sessions: the session that asked for the
// node is registered for its own device (as the device commands register it), so that a session that
// opened again, or met a server started again, gets the answer before any device command.
void CXShareNodeArray::__RegisterForPushes(CISSyncServer *session, CXGPC *record) {
  CXPointer<CXPC> pc = record != nullptr ? record->GetPCWriPtr() : CXPointer<CXPC>();
  if (session == nullptr || !pc) return;
  CXPointer<CXNotification> registration;
  CXNotification::CreateNotification(registration, session, nullptr, nullptr, nullptr, pc.get());
}
#endif

// Answers whether a content is stored, and with a nonzero mode also records it as uploaded, which
// spares the device from sending it. All parameters are read first: a malformed request returns
// false, while one without a reply object is consumed and returns true.
bool CXShareNodeArray::__IsFileOnServer(CXParams &stream, CISBlob *reply, const CISGuidBase &device) {
  CISHashAndSize hash;
  CXKeyHash keyHash(CXKeyHash::eNoKey);
  int mode = 0;
  bool ok = stream.GetParam(hash);
  ok = stream.GetParam(keyHash) && ok;
  if (stream.IsNextParam(mode)) ok = stream.GetParam(mode) && ok;
  if (!ok) return false;
  if (reply == nullptr) {
    IS_ASSERT();
    return true;
  }
  if (GetSyncClient() != nullptr) IS_ASSERT();
  CXParams answer(kStreamSize, kStreamSize);
  // Only a device with a share of this key learns of, or marks, its contents.
  CXPointer<CXStorepathStoreItem> store;
  CXStorepathStore *stores = m_pRoot != nullptr ? m_pRoot->GetStorepathStore() : nullptr;
  const CISGuidBase path(EObjectType_Summarypath);
  // If the device may not reach the store, the pointer stays null and the answer is the same as
  // for a content that is not stored.
  if (stores != nullptr && stores->IsReachableByDevice(device, path, keyHash))
    store = stores->GetStoreForPath(path, keyHash);
  CLBText name;
  CISSyncCommon *common = GetCommon();
  // The file itself must exist on disk; having a store and an archive name is not enough for a
  // positive answer.
  if (store && common != nullptr && common->CreateArchiveFileNameServer(name, store.get(), hash, EStoreType_Local) &&
      CISFastFileItem::FileExist(name)) {
    answer.AddTag(EParamTag_FileOnServer);
    if (mode != 0) {
      if (mode != 1) IS_ASSERT();
      CXShareNodeFile::FileHasBeenUploaded(m_pRoot, store.get(), hash, keyHash);
    }
  } else {
    answer.AddTag(EParamTag_FileNotOnServer);
  }
  reply->AddTag(kFileOnServerAnswer, answer);
  return true;
}

// Reads a stream of tagged messages until its data ends. Each handler takes its own parameters, so
// the next loop starts at the following tag. Server answers are written through one callbacks
// object that lives for the whole call. False means that the sender has no connection, or that a
// message failed, was refused or does not fit this side.
bool CXShareNodeArray::UpdateFromBlob(CXParams &stream, CISBlob *reply, CISSyncServer *session, CXTcpStatus *status) {
  CISSyncClient *client = GetSyncClient();
  CISGuidBase device;
  if (!__SenderDevice(client, session, device)) return false;
#if !TRELVO_WINDOWS_FLAVOUR
  CXShareNodeCallbacks callbacks(this, nullptr, session);
#endif
  bool ok = true;
  for (;;) {
    // Handlers leave their result in ok, and failures are caught here in one place before another
    // tag is read, since the stream position can no longer be relied on.
    if (!ok) {
      IS_ASSERT();
      return false;
    }
    if (stream.IsEndOfData()) return true;
    const long long tag = stream.PeekTag();
    switch (tag) {
      // An end tag is just consumed; the loop finishes only when the stream has no more data.
      case EParamTag_End: stream.GetTag(); break;
#if !TRELVO_WINDOWS_FLAVOUR
      case EParamTag_SyncShareNode:
        stream.GetTag();
        ok = __SendServerList(stream, device, session, status, callbacks);
        break;
      case EParamTag_ClientValidNodelist: {
        stream.GetTag();
        bool refused = false;
        ok = __TakeClientList(stream, device, session, status, callbacks, refused);
        if (refused) {
          // A refused list is reported as this function's assertion.
          IS_ASSERT();
          return false;
        }
        break;
      }
      case EParamTag_IsFileOnServer:
        stream.GetTag();
        ok = __IsFileOnServer(stream, reply, device);
        break;
      case EParamTag_SyncRestoreNode:
        if (client != nullptr) IS_ASSERT();
        stream.GetTag();
        ok = __SendRestoreList(stream, device, session, status, callbacks);
        break;
#endif
      // Both tags carry lists sent to a client, so an array without a client refuses them before
      // it consumes the tag.
      case EParamTag_LastServerKnownList:
      case EParamTag_LastShareList:
        if (client == nullptr) {
          IS_ASSERT();
          return false;
        }
        stream.GetTag();
        ok = __TakeServerList(stream, EParamTag(tag), client, device, status);
        break;
      case EParamTag_ServerWantedListChanges: {
        if (client == nullptr) {
          IS_ASSERT();
          return false;
        }
        stream.GetTag();
        int sequence = 0;
        ok = stream.GetParam(sequence);
        if (!ok) break;
        if (CXPointer<CXShareNode> node = GetShareNode(sequence)) {
          // The sync thread changes the node's files under its lock meanwhile.
          CISCrit lock(node->GetLock());
          ok = node->StructFromBlob(stream, EParamTag_ServerWantedListChanges, -1);
        }
        break;
      }
      // An unknown tag ends the reading, because the loop has no way to step over parameters it
      // does not know.
      default: IS_ASSERT(); return false;
    }
  }
}

// Tells for which device the messages are handled: the client's own device, or on a server the
// device of the session. The id is taken from the connection objects and not from the message. It
// fails if there is no live connection.
bool CXShareNodeArray::__SenderDevice(CISSyncClient *client, CISSyncServer *session, CISGuidBase &device) {
  if (client != nullptr) {
    device = client->GetPCGuid__();
    if (!client->GetTcpItem()) {
      IS_ASSERT();
      return false;
    }
    return true;
  }
#if TRELVO_WINDOWS_FLAVOUR  // the Windows build has no server sessions
  IS_ASSERT();
  return false;
#else
  if (session == nullptr) {
    IS_ASSERT();
    return false;
  }
  device = session->GetPCGuid();
  if (!session->GetConnection()) {
    IS_ASSERT();
    return false;
  }
  return true;
#endif
}

#if !TRELVO_WINDOWS_FLAVOUR
// Answers a device that asks for a share's node. The membership is checked before a node is looked
// up or created, so a refused request leaves no node behind. The node is then synchronised on the
// server, and its list is written last so that it shows the result.
bool CXShareNodeArray::__SendServerList(CXParams &stream, const CISGuidBase &device, CISSyncServer *session,
                                        CXTcpStatus *status, CXShareNodeCallbacks &callbacks) {
  CISGuidBase account, share;
  stream.GetParam(account);
  stream.GetParam(share);
  CXPointer<CXGPC> record = __ActiveMembership(account, share, device);
  if (!record) return false;
  CXPointer<CXShareNode> node = GetShareNode(record.get(), nullptr, nullptr, true, status, false);
  if (!node) {
    IS_ASSERT();
    return false;
  }
  __RegisterForPushes(session, record.get());
  callbacks.SetOurNode(node.get());
  node->SyncOnServer(session);
  return node->BlobFromStruct(callbacks.GetStream(), EParamTag_LastServerKnownList, session);
}

// Takes a client's list for a node the server already holds. A false result with refused set means
// that the node is unknown or belongs elsewhere; without it, the parameters or the list could not
// be read.
bool CXShareNodeArray::__TakeClientList(CXParams &stream, const CISGuidBase &device, CISSyncServer *session,
                                        CXTcpStatus *status, CXShareNodeCallbacks &callbacks, bool &refused) {
  int sequence = 0, hint = -1;
  bool ok = stream.GetParam(sequence);
  if (stream.IsNextParam(hint)) ok = stream.GetParam(hint) && ok;
  if (!ok) return false;
  CXPointer<CXShareNode> node = GetShareNode(sequence);
  if (!node) {
    refused = true;
    return false;
  }
  // Only the nodes this session announced to its own device take its lists.
  if (!(node->GetNodeGuid() == device) || node->GetConnectionStatus() != status) {
    if (CISSyncCommon *common = GetCommon())
      common->Logger(0, "S: Node list refused: connection sequence %d belongs to another connection\n", sequence);
    refused = true;
    return false;
  }
  callbacks.SetOurNode(node.get());
  ok = node->StructFromBlob(stream, EParamTag_ClientValidNodelist, hint);
  // Changes are passed on and flushed before the result is returned, whether or not the list was
  // read completely.
  node->SyncChangesOnServer(session);
  node->Flush();
  // The node was flushed a moment ago, so if it is dirty again, other changes arrived in between.
  if (node->IsDirty() && (node->IsServer() || node->IsCloned())) {
    if (CISSyncCommon *common = GetCommon()) common->Logger(0, "Updates rushing in... Dirty after flush\n");
    IS_ASSERT();
  }
  return ok;
}

// Prepares the list of the share for a device that restores from it. Mode 1 sends the list, lower
// values only update the node's records of what was sent, and higher ones are asserted and go no
// further.
bool CXShareNodeArray::__SendRestoreList(CXParams &stream, const CISGuidBase &device, CISSyncServer *session,
                                         CXTcpStatus *status, CXShareNodeCallbacks &callbacks) {
  int mode = 0;
  CISGuidBase account, share;
  bool ok = stream.GetParam(mode);
  ok = stream.GetParam(account) && ok;
  ok = stream.GetParam(share) && ok;
  if (mode > 1) {
    IS_ASSERT();
    return ok;
  }
  CXPointer<CXGPC> record = __ActiveMembership(account, share, device);
  if (!record) return false;
  // The share-wide node is made first and its flags for what exists on the server are checked
  // before the device's node builds its list. It is looked up without a status, since that belongs
  // to lookups by record.
  CXPointer<CXShareNode> center = GetShareNode(nullptr, &account, &share, true, nullptr, false);
  if (!center) {
    IS_ASSERT();
  } else {
    center->ValidateExistOnServerFlags();
    if (record->GetSyncType() != ESyncType(4) || !record->IsSlave()) IS_ASSERT();
  }
  CXPointer<CXShareNode> node = GetShareNode(record.get(), nullptr, nullptr, true, status, false);
  if (!node) return ok;
  __RegisterForPushes(session, record.get());
  callbacks.SetOurNode(node.get());
  if (mode == 1) return node->BlobFromStruct(callbacks.GetStream(), EParamTag_LastShareList, session) && ok;
  // Only the node's bookkeeping of what was sent changes.
  CXParams discarded(kStreamSize, kStreamSize);
  return node->BlobFromStruct(discarded, EParamTag_LastShareList, session) && ok;
}
#endif

// Applies a list from the server to the client's node. The node is found by ids if the message has
// them, otherwise by connection sequence. The lookup by ids is quiet and never creates, so a list
// for a share without a node here is not an error.
bool CXShareNodeArray::__TakeServerList(CXParams &stream, EParamTag tag, CISSyncClient *client,
                                        const CISGuidBase &device, CXTcpStatus *status) {
  CISGuidBase account, share;
  bool byGuids = false;
  int sequence = 0, hint = -1;
  bool ok = __ReadNodeAddress(stream, account, share, byGuids, sequence, hint);
  if (ok) {
    CXPointer<CXShareNode> node =
        byGuids ? GetShareNode(account, share, device, true, false, status, true) : GetShareNode(sequence);
    if (node) {
      if (tag == EParamTag_LastShareList) {
        CXGPC *record = node->GetNodeRecord();
        CXPointer<CXGroup> group = record != nullptr ? record->GetGroupPtr_() : CXPointer<CXGroup>();
        if (!group || group->GetSyncType_() != ESyncType(4)) IS_ASSERT();
        if (record == nullptr || !record->IsSlave() || record->IsMaster()) IS_ASSERT();
        // The node is marked before its list is read, so the reading already sees it as a clone.
        node->SetAsClonedRevivIdoder();
      }
      // Storing the number links the node to this connection. Later messages that carry only a
      // sequence, such as wanted-list changes, find the node through it.
      node->SetConnectionSequence(sequence);
      ok = node->StructFromBlob(stream, tag, hint);
    }
  }
  // The event is set on success and failure alike, and only after the list was applied, so a
  // waiting thread wakes in both cases and does not see the node before the update.
  client->GetNodeUpdateEvent().SetEvent();
  return ok;
}
