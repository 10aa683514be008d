// The sync client's file queues: one upload and one download per size class.

#include "issyncclient.h"
#include "os_implementation.h"
#include "xdlllog.h"
#include "xpc.h"
#include "xx.h"

// ------------------------------------------------------------------ file queues

namespace {
// Under the queue lock: a transfer that ended leaves its slot, unless another transfer took the slot since.
void FreeSlot(CXPointer<CISSyncFile> &slot, const CISSyncFile *ended) {
  if (slot.get() == ended) slot = nullptr;
}
}  // namespace

// Returns -1 when the library root or its file master is gone, so callers check the range before
// they index a queue with it.
int CISSyncClient::__QueueIndex(const CLBText &path, const CISHashAndSize &hash) {
  CXX *root = GetRoot();
  CISSyncFileMaster *master = root != nullptr ? root->GetFileMaster() : nullptr;
  return master != nullptr ? master->GetQueueIndex_(path, hash) : -1;
}

namespace {
// Asks whether the server needs a content: tag 100, the content hash and the key hash of the storage path,
// else the one given.
void UploadAsk(CXParams &ask, const CISHashAndSize &hash, CXStorepathStoreItem *store, const CXKeyHash *keyHash) {
  CXKeyHash key(CXKeyHash::eWildcard);
  if (store != nullptr) {
    // A storage item's own key hash goes before the one passed in.
    key = store->GetKeyHash();
  } else if (keyHash != nullptr) {
    key = *keyHash;
  } else {
    IS_ASSERT();
    key = CXKeyHash(3);
  }
  ask.AddTag(EParamTag(100));
  ask.AddParam(hash);
  ask.AddParam(key);
}
}  // namespace

// True means that the server wants the content and the caller goes on with the upload; result is
// then untouched. False means that the matter is settled and result holds the outcome.
bool CISSyncClient::__UploadAnswered(EParamStat status, CXParams &answer, const CLBText &path, bool &result) {
  if (status != EParamStat_OK) {
    if (status != EParamStat_ConnectionLost) IS_ASSERT();
    __Rearm(ESyncStep_Hello);
    result = false;
    return false;
  }
  // An empty answer counts as tag 0. Like other unexpected tags it asserts and then goes on as
  // 102, so the file is offered for upload.
  const int tag = answer.IsEndOfData() ? 0 : int(answer.GetTag());
  if (tag == 101) {
    // The server holds this content already.
    __DeleteFile_OS(path);
    result = true;
    return false;
  }
  if (tag != 102) IS_ASSERT();
  return true;
}

// Asks about a file without waiting, so several asks can be under way while the caller prepares
// the next file. True means that the ask is out, not that the file is queued; __UploadAskEnded
// decides that later.
bool CISSyncClient::__SendFileAhead(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash) {
  if (GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  CXParams ask(1024, 1024);
  UploadAsk(ask, hash, store, nullptr);
  const int number = TV_PostCommand(ask);
  if (number <= 0) {
    bool result = false;
    // Uses the common failure handling to rearm the hello step. The stream is not read, as the
    // status is not OK.
    __UploadAnswered(number == 0 ? EParamStat_ConnectionLost : EParamStat_Error, ask, path, result);
    return result;
  }
  // The entry holds a reference to the storage item, which is needed again when the answer comes.
  m_vUploadAsks.push_back(CUploadAsk{number, path, CXPointer<CXStorepathStoreItem>(store), hash});
  // Sent now unless the connection is busy; then the next block received sends it.
  __ProcessQueue();
  __CollectUploadAsks(false);
  return true;
}

// With all set it returns when no ask is left; otherwise as soon as fewer than mc_nUploadAsksAhead
// are out. With a limit of 4, it waits at four open asks and returns at three.
void CISSyncClient::__CollectUploadAsks(bool all) {
  while (!m_vUploadAsks.empty()) {
    // The answers already come, in whatever order, then the oldest one waited for while too many are out.
    for (size_t i = 0; i < m_vUploadAsks.size();) {
      CXParams answer(1024, 1024);
      EParamStat status = EParamStat_OK;
      if (!TV_TakeAnswer(m_vUploadAsks[i].number, answer, status)) {
        ++i;
        continue;
      }
      // Copied and removed from the list before it is handled, so the list no longer holds it
      // while the upload is being queued. The index stays, because the next entry has moved into
      // this place.
      const CUploadAsk ask = m_vUploadAsks[i];
      m_vUploadAsks.erase(m_vUploadAsks.begin() + std::ptrdiff_t(i));
      __UploadAskEnded(ask, status, answer);
    }
    if (m_vUploadAsks.empty() || (!all && int(m_vUploadAsks.size()) < mc_nUploadAsksAhead)) return;
    const CUploadAsk ask = m_vUploadAsks.front();
    m_vUploadAsks.erase(m_vUploadAsks.begin());
    CXParams answer(1024, 1024);
    // Blocks for the oldest ask; the loop then also picks up answers that came in during the wait.
    const EParamStat status = TV_WaitForAnswer(ask.number, answer);
    __UploadAskEnded(ask, status, answer);
  }
}

void CISSyncClient::__UploadAskEnded(const CUploadAsk &ask, EParamStat status, CXParams &answer) {
  bool queued = false;
  if (__UploadAnswered(status, answer, ask.path, queued)) {
    // The server has just been asked, so the check is skipped.
    queued = __SendFile_(ask.path, ask.store.get(), ask.hash, nullptr, true);
    // Started now when its class's slot is free.
    if (queued) __ProcessQueue();
    // A copy that is gone needs no assertion: another upload of the same content can have sent it,
    // or __SendFile_ found its size wrong and deleted it.
    if (!queued && !CISFastFileItem::FileExist(ask.path)) return;
  }
  if (!queued && IsConnected()) IS_ASSERT();
}

// Queues an upload, after asking the server unless told not to. True means that nothing more is
// needed from the caller: the file is queued, was queued before, or is already on the server.
bool CISSyncClient::__SendFile_(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                const CXKeyHash *keyHash, bool skipServerCheck) {
  if (GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  CXX *root = GetRoot();
  if (!skipServerCheck) {
    // Does the server need this content?
    CXParams ask(1024, 1024);
    UploadAsk(ask, hash, store, keyHash);
    bool result = false;
    if (!__UploadAnswered(TV_SendCommand(ask), ask, path, result)) return result;
  }
  // Without a storage item the call ends after the server check.
  if (store == nullptr) return false;
  const int cls = __QueueIndex(path, hash);
  if (cls < 0 || cls >= mc_nSizeClasses) {
    IS_ASSERT();
    return false;
  }
  // An upload of the same content that ended meanwhile took the copy with it: nothing is left to send.
  if (!CISFastFileItem::FileExist(path)) {
    GetCommon()->Logger(4, L"Upload copy sent meanwhile: %S\n", path.BufferWideConst());
    return false;
  }
  const __int64 plain = CXEncFile::FileSizeOrigFile(path);
  // The size of the original content has to match the one in the hash. If it does not, the copy no
  // longer belongs to the hash and is deleted instead of sent.
  if (plain != __int64(hash.GetSizeWord())) {
    GetCommon()->Logger(3, L"File hash not valid: (%lld  %lld) for file %S\n", (long long)hash.GetSizeWord(),
                        (long long)plain, path.BufferWideConst());
    IS_ASSERT();
    __DeleteFile_OS(path);
    return false;
  }
  // The same content is sent once, whichever size class it waits in; the earlier transfer serves
  // this call too.
  if (__IsFileInSendQueueOrActive(hash)) return true;
  if (!m_pPC) IS_ASSERT();
  CISSyncFileMaster *master = root != nullptr ? root->GetFileMaster() : nullptr;
  if (master == nullptr) return false;
  CXPointer<CISSyncFile> f = master->NewSyncFile(path, m_pPC ? m_pPC->GetGuid() : CISGuidBase(), store, hash);
  if (!f) return false;
  f->InitSendFile_(this);
  {
    // The progress list and the queue change under one lock, so another thread holding it sees the
    // file in both or in neither.
    CISCrit lock(CISQueue_ms_xCrit);
    m_xUpload.AddItem(f.get());
    f->Trace("Added  SendFile");
    m_aSendQueue[cls].push_back(f);
  }
  // The application's callback runs outside the queue lock: it takes the library's handle locks.
  CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x100), ESize(cls));
  return true;
}

// Queues a download. Unlike __SendFile_, it returns false for content that is already queued or
// active.
bool CISSyncClient::__ReceiveFile_(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                   bool flag) {
  if (GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  const int cls = __QueueIndex(path, hash);
  if (cls < 0 || cls >= mc_nSizeClasses) {
    IS_ASSERT();
    return false;
  }
  CXX *root = GetRoot();
  CISSyncFileMaster *master = root != nullptr ? root->GetFileMaster() : nullptr;
  if (master == nullptr) return false;
  // Has to be called under the queue lock. It looks at the file's own size class, first at the
  // waiting files, then at the active slot, which may not exist before __PickNext has sized the
  // vector.
  auto queued = [&] {
    auto same = [&](const CXPointer<CISSyncFile> &f) { return f && f->GetHashAndSize() == hash; };
    for (const auto &f : m_aReceiveQueue[cls])
      if (same(f)) return true;
    return size_t(cls) < m_vActiveReceive.size() && same(m_vActiveReceive[size_t(cls)]);
  };
  {
    CISCrit lock(CISQueue_ms_xCrit);
    if (queued()) return false;
  }
  if (!m_pPC) IS_ASSERT();
  // Made outside the queue lock: a transfer takes its own lock before the queue lock.
  CXPointer<CISSyncFile> f = master->NewSyncFile(path, m_pPC ? m_pPC->GetGuid() : CISGuidBase(), store, hash);
  if (!f) return false;
  f->InitReceiveFile_(this, flag);
  {
    CISCrit lock(CISQueue_ms_xCrit);
    // Checked again because the lock was free while the transfer was made: another thread may have
    // queued the same content, and this transfer is then dropped.
    if (queued()) return false;
    m_xDownload.AddItem(f.get());
    f->Trace("AddQ   RecFile ");
    m_aReceiveQueue[cls].push_back(f);
  }
  CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x10000), ESize(cls));
  return true;
}

// The lock is taken anew for each class. A file is not missed on its way from queue to slot, since
// __PickNext makes that move within one class under a single lock.
bool CISSyncClient::__IsFileInSendQueueOrActive(const CISHashAndSize &hash) {
  for (int c = 0; c < mc_nSizeClasses; ++c) {
    CISCrit lock(CISQueue_ms_xCrit);
    for (const auto &f : m_aSendQueue[c])
      if (f && f->GetHashAndSize() == hash) return true;
    if (size_t(c) < m_vActiveSend.size() && m_vActiveSend[size_t(c)] &&
        m_vActiveSend[size_t(c)]->GetHashAndSize() == hash)
      return true;
  }
  return false;
}

bool CISSyncClient::__AnyQueued(const std::deque<CXPointer<CISSyncFile>> *queues) {
  CISCrit lock(CISQueue_ms_xCrit);
  for (int c = 0; c < mc_nSizeClasses; ++c)
    if (!queues[c].empty()) return true;
  return false;
}

// Counts transfers that have left the queue for an active slot as well, so true means that no
// upload is waiting or running.
bool CISSyncClient::IsSendQueueEmpty() {
  const bool empty = !__AnyQueued(m_aSendQueue) && !__AnySlot(m_vActiveSend);
  if (!empty && GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  return empty;
}

// Counts waiting files; the active one is not included. A class out of range gives 0.
int CISSyncClient::GetSendQueueCount(int sizeClass) {
  CISCrit lock(CISQueue_ms_xCrit);
  return sizeClass >= 0 && sizeClass < mc_nSizeClasses ? int(m_aSendQueue[sizeClass].size()) : 0;
}

int CISSyncClient::GetReceiveQueueCount(int sizeClass) {
  CISCrit lock(CISQueue_ms_xCrit);
  return sizeClass >= 0 && sizeClass < mc_nSizeClasses ? int(m_aReceiveQueue[sizeClass].size()) : 0;
}

// Moves the oldest waiting file into the active slot of its class. The slot must be free, as its
// contents are overwritten.
CXPointer<CISSyncFile> CISSyncClient::__PickNext(bool upload, int c) {
  CISCrit lock(CISQueue_ms_xCrit);
  std::deque<CXPointer<CISSyncFile>> &queue = upload ? m_aSendQueue[c] : m_aReceiveQueue[c];
  std::vector<CXPointer<CISSyncFile>> &slots = upload ? m_vActiveSend : m_vActiveReceive;
  // Done before the empty test, so the slots exist after the first call even if no file was
  // waiting.
  slots.resize(mc_nSizeClasses);
  if (queue.empty()) return CXPointer<CISSyncFile>();
  CXPointer<CISSyncFile> f = queue.front();
  queue.pop_front();
  slots[size_t(c)] = f;
  return f;
}

// Gives the size classes their turn in a circle, starting behind the one served last: with four
// classes and 2 served last, the order is 3, 0, 1, 2. The round ends when the connection has data
// to send, so one busy class does not hold up the others.
void CISSyncClient::__ProcessUploads(CTcpConnect *conn) {
  CXX *root = GetRoot();
  const int start = m_nLastSendClass;
  bool served = false;
  for (int visit = 1; visit <= mc_nSizeClasses; ++visit) {
    const int c = (start + visit) % mc_nSizeClasses;
    CXPointer<CISSyncFile> f = GetActiveSend(c);
    if (!f) {
      f = __PickNext(true, c);
      if (f) {
        f->Trace("PickeQ SendFile");
        CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x1000), ESize(c));
        // The last waiting file was just picked, which ends the queued state that __SendFile_
        // reported with the same 0x100.
        if (GetSendQueueCount(c) == 0) CXDllLog::CallBackToDLL__End(root, ECBActive(0x100), ESize(c));
        bool restart;
        {
          CISCrit lock(CISQueue_ms_xCrit);
          restart = m_xArchiveCalculation.RestartBackupTest(ESize(c));
        }
        if (restart) __Rearm(ESyncStep_SyncFiles);
      }
    }
    if (!f) {
      CXDllLog::CallBackToDLL__End(root, ECBActive(0x1000), ESize(c));
      // Asked at the end of the round, when its last class has nothing to send either.
      if (visit == mc_nSizeClasses) {
        CISCrit lock(CISQueue_ms_xCrit);
        if (m_xArchiveCalculation.RestartBackupTestAnySize()) m_bRestartUpload = true;
      }
      continue;
    }
    f->Process_(this, &m_xUpload);
    if (f->HasRequestTimedOut()) {
      {
        CISCrit lock(CISQueue_ms_xCrit);
        m_xUpload.RemoveItem(f.get(), false);
        f->Trace("FreeTM SendFile");
        // The slot must be free before __SendFile_ runs below. Otherwise the duplicate check would
        // find this very transfer, return true and queue nothing.
        FreeSlot(m_vActiveSend[size_t(c)], f.get());
      }
      CXDllLog::CallBackToDLL__End(root, f.get(), ECBActive(0x1000), ESize(c));
      GetCommon()->Logger(1, L"Upload restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                          int(f->GetHashAndSize().GetSizeWord()));
      f->Abandon();
      __SendFile_(f->GetPath(), f->GetStore(), f->GetHashAndSize(), nullptr, true);
      continue;
    }
    if (f->IsProcessingCompleted()) {
      {
        CISCrit lock(CISQueue_ms_xCrit);
        f->Trace("Free   SendFile");
        FreeSlot(m_vActiveSend[size_t(c)], f.get());
      }
      CXDllLog::CallBackToDLL__End(root, f.get(), ECBActive(0x1000), ESize(c));
      {
        // A copy the server verified is gone by now: the size it was sent with leaves the archive.
        const CLBText &onDisk = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
        __int64 size = CISFastFileItem::FileSize(onDisk);
        // With no file left on disk to measure, the size comes from the transfer itself.
        if (size <= 0) size = f->GetPhysicalSize(true);
        CISCrit lock(CISQueue_ms_xCrit);
        m_xArchiveCalculation.SubtractFile(ESize(c), size);
      }
      m_xUpload.RemoveItem(f.get(), f->GetResult() == 0);
      // Result 13 leads to another try as long as the file on disk still matches its hash; if it
      // does not, sending it again would be pointless and the file is deleted.
      if (f->GetResult() == 13) {
        CISHashAndSize hash = f->GetHashAndSize();
        if (hash.VerifyHashEncFile(f->GetPath())) {
          GetCommon()->Logger(1, L"Upload restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                              int(hash.GetSizeWord()));
          __SendFile_(f->GetPath(), f->GetStore(), hash, nullptr, true);
        } else {
          GetCommon()->Logger(0, L"Upload terminated, bad file: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                              int(hash.GetSizeWord()));
          __DeleteFile_OS(f->GetPath());
        }
      }
    }
    // Kept for the next call, which starts with the class after this one.
    m_nLastSendClass = c;
    served = true;
    if (!conn->IsSendQueueEmpty()) break;
  }
  m_bUploadFlowing = served;
}

// Builds a new transfer from an ended one. The old one must have left its slot, or __ReceiveFile_
// takes it for a duplicate and queues nothing; both callers free the slot first.
void CISSyncClient::__RequeueDownload(CISSyncFile *f) {
  const CLBText target = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
  __ReceiveFile_(target, f->GetStore(), f->GetHashAndSize(), f->GetAccountGuid__().IsEmpty());
}

// Works like __ProcessUploads, with a circle of its own for the classes. New files come from
// __NextDownload, which passes over those no longer needed.
void CISSyncClient::__ProcessDownloads(CTcpConnect *conn) {
  CXX *root = GetRoot();
  const int start = m_nLastReceiveClass;
  bool served = false;
  for (int visit = 1; visit <= mc_nSizeClasses; ++visit) {
    const int c = (start + visit) % mc_nSizeClasses;
    CXPointer<CISSyncFile> f = GetActiveReceive(c);
    if (!f) f = __NextDownload(root, c);
    if (!f) {
      CXDllLog::CallBackToDLL__End(root, ECBActive(0x100000), ESize(c));
      continue;
    }
    f->Process_(this, &m_xDownload);
    bool flowing = true;
    if (f->HasRequestTimedOut()) {
      {
        CISCrit lock(CISQueue_ms_xCrit);
        m_xDownload.RemoveItem(f.get(), false);
        f->Trace("FreeTM RecFile  ");
        FreeSlot(m_vActiveReceive[size_t(c)], f.get());
      }
      CXDllLog::CallBackToDLL__End(root, f.get(), ECBActive(0x100000), ESize(c));
      GetCommon()->Logger(1, L"Download restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                          int(f->GetHashAndSize().GetSizeWord()));
      f->Abandon();
      // Queued again at the end of its class, so files already waiting there go first.
      __RequeueDownload(f.get());
      continue;
    }
    if (f->IsProcessingCompleted()) flowing = __DownloadCompleted(root, f.get(), c);
    m_nLastReceiveClass = c;
    served = true;
    // When the connection is busy the round ends here, and the flowing flag is false if the
    // transfer just served was the last of its class.
    if (!conn->IsSendQueueEmpty()) {
      m_bDownloadFlowing = flowing;
      return;
    }
  }
  m_bDownloadFlowing = served;
}

// Takes files from the queue until one is still worth fetching or the queue is empty, in which
// case it returns a null pointer. A file can become needless while it waits: its target may exist
// by now, or no node misses that content any more.
CXPointer<CISSyncFile> CISSyncClient::__NextDownload(CXX *root, int c) {
  for (;;) {
    CXPointer<CISSyncFile> f = __PickNext(false, c);
    if (!f) return f;
    CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x100000), ESize(c));
    if (GetReceiveQueueCount(c) == 0) CXDllLog::CallBackToDLL__End(root, ECBActive(0x10000), ESize(c));
    const CLBText &target = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
    const char *dropped = nullptr;
    if (CISFastFileItem::FileExist(target))
      dropped = "PickeQ RecFile - Already downloaded";
    else if (!m_pNodes->IsFileMissingForHash(f->GetHashAndSize()))
      dropped = "PickeQ RecFile - All files downloaded for this hash";
    if (dropped == nullptr) {
      f->Trace("PickeQ RecFile  ");
      return f;
    }
    f->Trace(dropped);
    m_xDownload.RemoveItem(f.get(), true);
    // __PickNext has already put the dropped file into the active slot, so it is taken out before
    // the next one is picked.
    SetActiveReceive(c, nullptr);
    // As after a finished download: the step that queued it ends with its class's queue.
    if (GetReceiveQueueCount(c) == 0) __Finish(ESyncStep_DownloadBackups);
  }
}

// Closes a finished download and deals with its result. Returns true while files wait in this
// class; when none do, the download step is finished and the result is false.
bool CISSyncClient::__DownloadCompleted(CXX *root, CISSyncFile *f, int c) {
  {
    CISCrit lock(CISQueue_ms_xCrit);
    f->Trace("Free   RecFile  ");
    // Freed first, because a repeated download further down is refused while this transfer still
    // holds the slot.
    FreeSlot(m_vActiveReceive[size_t(c)], f);
  }
  CXDllLog::CallBackToDLL__End(root, f, ECBActive(0x100000), ESize(c));
  m_xDownload.RemoveItem(f, f->GetResult() == 0);
  const uint32_t result = f->GetResult();
  const int low = int(f->GetHashAndSize().GetSizeWord());
  if (result == 13) {
    GetCommon()->Logger(1, L"Download restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(), low);
    IS_ASSERT();
    // Queued before the count is taken below, so a file waiting again in this class keeps the
    // download step open.
    __RequeueDownload(f);
  } else if (result == 2) {
    // The exchange lets the general message through once while the flag stays set; the file itself
    // is logged each time. The download is not queued again here.
    if (!m_bWaitingMessage.exchange(true)) GetCommon()->Logger(0, "Waiting for other PC to upload files to server\n");
    GetCommon()->Logger(4, L"Missing on Server: %S (szlow=%d)\n", f->GetPath().BufferWideConst(), low);
  } else if (f->GetWriteFailure() != 0) {
    __StagingFailed(f);
  } else if (result != 0) {
    GetCommon()->Logger(0, L"Download error %d: %S (szlow=%d)\n", int(result), f->GetPath().BufferWideConst(), low);
  }
  if (GetReceiveQueueCount(c) != 0) return true;
  CXDllLog::CallBackToDLL__End(root, ECBActive(0x10000), ESize(c));
  __Finish(ESyncStep_DownloadBackups);
  return false;
}
