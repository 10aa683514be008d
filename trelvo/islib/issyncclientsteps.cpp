// The steps of the sync client's walk.
#include <openssl/crypto.h>
#include <cstring>

#include "issyncclient.h"
#include "defines.h"
#include "isblock.h"
#include "isclock.h"
#include "issynccommon.h"
#include "isqueue.h"
#include "issyncfile.h"
#include "issyncfilemaster.h"
#include "issyncserver.h"
#include "issyncwatcher.h"
#include "istime.h"
#include "xaeskeytransport.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xpc.h"
#include "xsharenode.h"
#include "xx.h"

namespace {
constexpr __int64 kRescanDelay = 20000000;  // 2 s
}  // namespace

// ------------------------------------------------------------------ steps

__int64 CISSyncClient::__HelloSequence() { return m_pPC->GetSequence(); }

// Each AddTag stands before `&& ok`, so later tags are still added after one has failed. The blob
// is sent either way, and the failure shows only in the result.
bool CISSyncClient::__Z_1_Hello() {
  if (!m_pPC || m_bEmergencyStop) {
    IS_ASSERT();
    return false;
  }
  // The root context's node array serves this client unless another set of nodes was bound.
  if (m_pRoot && !m_pRoot.IsZoombie() && m_pNodes == &m_xNoNodes) {
    m_pRoot->GetShareNodeArray()->SetClient(this);
    m_pNodes = m_pRoot->GetShareNodeArray();
  }
  CISBlob hello;
  bool ok = hello.AddTag(EBlobTag_ToServer, 6LL);
  // The time is asked for only while no request time is noted, so a later hello leaves the
  // question out until the field is 0 again. The number is raised first: a counter of 4 sends 5.
  if (m_i64TimeRequestTime == 0) {
    ok = hello.AddTag(EBlobTagC_AskForTime, (long long)++m_nTimeRequestNumber) && ok;
    m_i64TimeRequestTime = ISTime::ISGetSystemTime();
  }
  ok = hello.AddTag(EBlobTagC_1_Hello, (long long)m_i64PassTime) && ok;
  ok = hello.AddTag(EBlobTag_DataBaseNO, m_pPC->GetGuid()) && ok;
  ok = hello.AddTag(EBlobTag_SyncIdentifier, (long long)__HelloSequence()) && ok;
  ok = hello.AddTagOnly(EBlobTag_EOF) && ok;
  return __SendCommandBlob(hello) && ok;
}

// Works in two parts: it first asks for a connection for the active nodes that have none and waits
// for the answer, then scans the files and sends the lists. The step is finished only at the end,
// so an earlier false return leaves it open.
bool CISSyncClient::__Z_4_SyncPCNodeLibs() {
  if (!m_pPC) {
    IS_ASSERT();
    return false;
  }
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  std::vector<CXPointer<CXGPC>> members;
  if (root != nullptr) root->GetGPCArray(members, m_pPC.get());
  if (members.empty()) IS_ASSERT();
  CXParams stream(1024, 1024);
  bool any = false;
  for (auto &m : members) {
    if (!m->IsActive()) continue;
    const CISGuidBase account = m->GetAccountGuid(), group = m->GetGroupGuid();
    if (m_pNodes->HasConnectedNode(account, group)) continue;
    if (m->GetSyncType() == ESyncType_Backup && m->IsSlave()) {
      CXDllLog::CallBackToDLL__Begin(root, ECBActive(128), ESize(3));
      stream.AddTag(EParamTag(118));
      // 1 asks the server for the list to restore: there is no usable local one.
      const bool missing = !m_pNodes->LoadLocalRestoreInfo(m.get(), m_pStatus.get());
      stream.AddParam(missing ? 1 : 0);
      if (missing) CXShareNode::ClearLocalRestoreInfo(m.get());
    } else {
      stream.AddTag(EParamTag(93));
    }
    stream.AddParam(account);
    stream.AddParam(group);
    any = true;
  }
  if (any) {
    // Read before sending: the answer is recognised by a changed count, and one that came in
    // before this reading would look like none.
    const int connections = m_pNodes->GetConnectionCount();
    // A signal left from an earlier session's pushes must not end the wait for this answer.
    m_xNodeUpdateEvent.WaitForEvent(0);
    const DWORD sent = GetTickCount();
    if (TV_SendCommand(stream) != EParamStat_OK) {
      IS_ASSERT();
      m_xWalker.ClearStep(ESyncStep_Hello);
      m_xWalker.m_nIndex = 0;
      return false;
    }
    const DWORD answered = GetTickCount();
    // At most 200 waits of 150 each, 30000 in total, with the connection tested before each one.
    // Running out is no error here; the count below decides.
    for (int i = 0; i < 200 && IsConnected(); ++i)
      if (m_xNodeUpdateEvent.WaitForEvent(150)) break;
    if (!IsConnected()) {
      GetCommon()->Logger(0, "Connection aborted (waiting %d ms for answer\n", int(GetTickCount() - sent));
      IS_ASSERT();
      return false;
    }
    GetCommon()->Logger(0, "Waited %d ms transmit time, %d ms receive time for connection to be established\n",
                        int(answered - sent), int(GetTickCount() - answered));
    // The event alone does not prove a connection. One new one is enough: with three nodes asked
    // for and the count going from 2 to 3, the step goes on.
    if (m_pNodes->GetConnectionCount() == connections) {
      GetCommon()->Logger(0, "Could not establish connection with server\n");
      IS_ASSERT();
      return false;
    }
  }
  const bool uploadsBusy = __UploadsBusy();
  const bool downloadsBusy = m_pNodes->IsDownloadQueued();
  CXParams lists(1024, 1024);
  if (!IsConnected()) return false;
  bool more = false;
  m_pNodes->ScanFiles(lists, uploadsBusy, downloadsBusy, more);
  if (!IsConnected()) return false;
  // A nonzero value is also the mark by which the hash step makes its next scan a full one; that
  // step sets it back to 0.
  if (more) m_i64RescanDue = ISTime::ISGetSystemTime() + kRescanDelay;
  if (m_pNodes->IsUploadQueued()) __Rearm(ESyncStep_UploadBackups);
  if (m_pNodes->IsDownloadQueued()) __Rearm(ESyncStep_DownloadBackups);
  if (lists.GetWritePos() > 0) {
    const EParamStat status = TV_SendCommand(lists);
    if (status != EParamStat_OK) {
      // A lost connection is not logged as an error, but it takes the walker back to the hello
      // step like any other failed send.
      if (status != EParamStat_ConnectionLost) {
        GetCommon()->Logger(0, "Error while sending filelists to server = %d\n", int(status));
        IS_ASSERT();
      }
      m_xWalker.ClearStep(ESyncStep_Hello);
      m_xWalker.m_nIndex = 0;
      return false;
    }
  }
  __Finish(ESyncStep_SyncPCNodeLibs);
  return true;
}

// Without a watcher the answer is false, because nothing is known about the folders yet; the other
// flavour goes by the connection count.
bool CISSyncClient::__NoFolderWatched() const {
#if !TRELVO_WINDOWS_FLAVOUR
  return m_pWatcher && m_pWatcher->GetWatchCount() == 0;
#else
  return m_pNodes->GetConnectionCount() == 0;
#endif
}

bool CISSyncClient::__Z_5_HashFiles() {
  if (!m_pPC) {
    IS_ASSERT();
    return false;
  }
  // Versions pushed or restored since the last scan are merged by this one.
  const bool mergeDue = m_bMergeDue.exchange(false);
#if !TRELVO_WINDOWS_FLAVOUR
  // Only a folder whose change is at least 1 s old starts a scan; a rescan that is due always does. Versions
  // pushed or restored alone are merged file by file, without a walk of the folders.
  bool full = true;
  if (m_pWatcher && !m_bMustRefreshWatchers && m_pWatcher->GetWatchCount() > 0) {
    bool pending = false;
    // A negative index means that no change is old enough yet; younger ones are reported through
    // `pending` and kept in m_bChangesPending.
    const int changed = m_pWatcher->GetChangedIndex(1, &pending);
    m_bChangesPending = pending;
    if (changed < 0 && m_i64RescanDue == 0 && !mergeDue) {
      __Finish(ESyncStep_HashFiles);
      return true;
    }
    full = changed >= 0 || m_i64RescanDue != 0;
  } else {
    m_bMustRefreshWatchers = true;
  }
  __ResyncNewNodes();
  m_nIdleStatus = 6;
  if (!m_pWatcher) m_pWatcher = CISSyncWatcher::NewObject(m_pRoot.get());
  // The flag is taken before the watchers are set, so a request made meanwhile stays for the next
  // pass.
  if (m_bMustRefreshWatchers.exchange(false)) {
    m_pNodes->SetWatchers(*m_pWatcher);
    if (m_pWatcher->GetWatchCount() == 0) {
      m_i64RescanDue = 0;
      __Finish(ESyncStep_HashFiles);
      return true;
    }
  }
  // Cleared before the scan, since `more` may set a new time below.
  m_i64RescanDue = 0;
  bool more = false;
  if (m_pNodes->HashWatchedClients(m_pWatcher.get(), full, more)) m_xWalker.SetRepeat(ESyncStep_SyncFiles);
#else
  __ResyncNewNodes();
  m_nIdleStatus = 6;
  const bool full = mergeDue || m_i64RescanDue != 0 || m_bMustRefreshWatchers.exchange(false);
  m_i64RescanDue = 0;
  bool more = false;
  if (m_pNodes->HashClients(full, more)) m_xWalker.SetRepeat(ESyncStep_SyncFiles);
#endif
  if (more) m_i64RescanDue = ISTime::ISGetSystemTime() + kRescanDelay;
  __Finish(ESyncStep_HashFiles);
  return true;
}

void CISSyncClient::__ResyncNewNodes() {
  if (m_pNodes->AllNodesConnected(m_pPC)) return;
  GetCommon()->Logger(0, "New not-synced node occurred, resyncing\n");
  __Rearm(ESyncStep_SyncPCNodeLibs);
}

bool CISSyncClient::__Z_6_SyncFiles() {
  if (!m_pPC) IS_ASSERT();
  m_nIdleStatus = 6;
  if (m_pNodes->IsUploadQueued()) __Rearm(ESyncStep_UploadBackups);
  if (m_pNodes->IsDownloadQueued()) __Rearm(ESyncStep_DownloadBackups);
  __Finish(ESyncStep_SyncFiles);
  return true;
}

// Finishes the step before emptying the queue, so that arming it again while files are being
// placed is not undone at the end.
bool CISSyncClient::__Z_6_5_SyncReceivedFiles() {
  __Finish(ESyncStep_SyncReceivedFiles);
  if (GetReceivedFileCount() == 0) return true;
  m_nIdleStatus = 2;
  if (!m_pPC) IS_ASSERT();
  for (;;) {
    CXPointer<CISSyncFile> f;
    {
      // The lock covers only the taking of one file. Placing it runs unlocked, and the loop also
      // picks up files queued meanwhile.
      CISCrit lock(CISQueue_ms_xCrit);
      if (m_xReceivedFiles.empty()) break;
      f = m_xReceivedFiles.front();
      m_xReceivedFiles.pop_front();
    }
    char name[64] = {};
    f->GetHashAndSize().GetFullFileName(CXStorepathStoreItem::GetKeyHash(f->GetStore()), name, 0, int(sizeof name));
    GetCommon()->Logger(4, "---  Restore(%s)\n", name);
    // The final path is tried first and the plain path second. EndPlacement is told the outcome in
    // both cases, so a file that no node takes is reported too.
    const CLBText &target = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
    const bool placed = m_pNodes->HandleReceivedFile(target) || m_pNodes->HandleReceivedFile(f->GetPath());
    f->EndPlacement(placed);
  }
  CXDllLog::CallBackToDLL__End(GetRoot(), ECBActive(16), ESize(3));
  return true;
}

bool CISSyncClient::__SendNewKeysToServer() {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CXAESKeyStore *keys = root != nullptr ? root->GetKeyStore() : nullptr;
  if (keys == nullptr) return true;
  // Read before the keys are collected: if it was 7 and a key added during sending makes it 8, 7
  // is stored and the next call sends again.
  const uint32_t counter = keys->GetChangeCounter();
  if (counter == m_dwLastKeyStoreCounter) return true;
  std::vector<CXPointer<CXAESKeyStoreItem>> items;
  keys->GetKeyStoreTransferArray(items);
  CXPointer<CTcpConnect> conn = GetTcpItem();
  CXPointer<CTcpItem> itemRef(conn ? conn->GetTcpItem() : nullptr);
  bool ok = true;
  for (auto &item : items) {
    CXAESKeyTransport record;
    if (!record.SetKey(item.get())) continue;
    if (conn && CISBlock::SendData(conn.get(), EISBlock_KeyTransport, record.GetData(), CXAESKeyTransport::mc_nSize)) {
      // Marked only after the send succeeded. A key that the record does not accept is skipped
      // without changing the result.
      item->SetKeyTransferred();
    } else {
      IS_ASSERT();
      ok = false;
    }
  }
  m_dwLastKeyStoreCounter = counter;
  return ok;
}
