// The client side of one sync session with the server: the connection, the
// walk of the numbered protocol steps, numbered commands with their answer
// slots and the receive path that decodes and dispatches incoming blocks.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "iscrit.h"
#include "isfastfile.h"
#include "isblob.h"
#include "issyncbuhashitem.h"
#include "issyncstatistics.h"
#include "lbtext.h"
#include "tcpconnect.h"
#include "xencfile.h"
#include "xevent.h"
#include "xparams.h"
#include "xpointer.h"
#include "xref.h"

class CISBlockHdr;
class CISHashAndSize;
class CISSyncFile;
class CXKeyHash;
class CXStorepathStoreItem;
class CISSyncCommon;
class CTcpItem;
class CXAGP;
class CXBuffer;
class CXGPC;
class CXPC;
class CXTcpStatus;
class CXTcpItem;
class CXX;
class CISSyncWatcher;
class CXShareNodeFile;
class CXShareNodeFileLock;
class CXShareNodeItem;
class CXAESKeyStoreItem;

// One step record of the walk. The receive path and the callers of the
// run status change records while the sync thread walks them.
class CISSyncClientMacDef {
 public:
  void Clear() {
    m_i64Start = 0;
    m_nState = 0;
    m_bRepeat = false;
  }
  std::atomic<__int64> m_i64Start{0};
  std::atomic<int> m_nState{0};
  std::atomic<bool> m_bRepeat{false};
};

// Steps, by the position of their record.
enum ESyncStep : int {
  ESyncStep_Hello = 0,
  ESyncStep_WaitForStart,
  ESyncStep_CheckSMS,
  ESyncStep_UploadPCLib,
  ESyncStep_UploadPCGroups,
  ESyncStep_SyncCommNodeLibs,
  ESyncStep_SyncPCNodeLibs,
  ESyncStep_HashFiles,
  ESyncStep_SyncFiles,
  ESyncStep_SyncReceivedFiles,
  ESyncStep_UploadBackups,
  ESyncStep_DownloadBackups,
  ESyncStep_Count,
};

// The walk over the 13 entries (12 steps and the closing entry) with the
// record states: 0 due, 1 waiting for an answer, 2 finished, 3 finished and
// seen, 4 long back-off, 5 back-off.
class CISSyncStepWalker {
 public:
  enum EWalk { EWalk_Held, EWalk_PostWalk, EWalk_Ended };
  static constexpr int mc_nEntries = 13;
  static constexpr __int64 mc_i64AnswerWait = 300000000;    // 30 s
  static constexpr __int64 mc_i64BackOff = 600000000;       // 60 s
  static constexpr __int64 mc_i64LongBackOff = 1800000000;  // 180 s

  // What the walk asks of its owner.
  class COwner {
   public:
    virtual ~COwner() = default;
    // Before every entry: false ends the pass; postWalk jumps to the post-walk checks.
    virtual bool BeforeEntry(bool &postWalk) = 0;
    // What an entry does on every visit before its record is looked at.
    virtual void EntryPrelude(int entry) {}
    // The step operation of an entry (0 to 11).
    virtual bool StepOperation(int entry) = 0;
    // The closing entry 12.
    virtual void ClosingEntry() {}
    virtual void Wake() {}
    virtual __int64 Now() = 0;
  };

  static int RecordOfEntry(int entry);
  CISSyncClientMacDef &Record(ESyncStep step) { return m_aRecords[step]; }
  CISSyncClientMacDef &RecordOfEntryRef(int entry) { return m_aRecords[RecordOfEntry(entry)]; }

  // One walk from entry 0.
  EWalk Walk(COwner &owner);
  // Acts on the record of one entry; true when the walk advances.
  bool RunEntry(COwner &owner, int entry);

  void ClearStep(ESyncStep step) { m_aRecords[step].Clear(); }
  void RearmStep(ESyncStep step) {
    ClearStep(step);
    m_nIndex = 0;
  }
  // Finished: start 0 and state 2 with a wake, or a clear when the repeat flag is set.
  void FinishStep(ESyncStep step, COwner *owner);
  void SetRepeat(ESyncStep step) { m_aRecords[step].m_bRepeat = true; }
  void ClearAll() {
    for (auto &r : m_aRecords) r.Clear();
  }
  std::atomic<int> m_nIndex{0};
  std::vector<int> m_vVisited;  // entries visited by the last walk

 private:
  CISSyncClientMacDef m_aRecords[ESyncStep_Count];
};

// What the client needs of the share nodes of its root context. Stand-in
// until the share-node array carries these calls itself: the default has no
// nodes and no queued transfers.
class CISSyncNodes {
 public:
  virtual ~CISSyncNodes() = default;
  virtual void SetMustInitializeFilter() {}
  virtual bool IsUploadQueued() { return false; }
  virtual bool IsDownloadQueued() { return false; }
  // Every node of the device's active memberships has its connection sequence.
  virtual bool AllNodesConnected(const CXPointer<CXPC> &device) { return true; }
  // A node of the device in the share whose connection sequence is set.
  virtual bool HasConnectedNode(const CISGuidBase &account, const CISGuidBase &group) { return false; }
  // Reads a backup slave's local restore list into its node; false when there is none.
  virtual bool LoadLocalRestoreInfo(CXGPC *record, CXTcpStatus *status) { return false; }
  // The node array's count of node connections.
  virtual int GetConnectionCount() { return 0; }
  // Scans the connected nodes' folders into the stream; more: a rescan is due.
  virtual bool ScanFiles(CXParams &stream, bool uploadsBusy, bool downloadsBusy, bool &more) { return true; }
  // Hashes the changed folders; true when something changed.
  virtual bool HashClients(bool full, bool &more) { return false; }
  // The same, with the watcher that tells which folders changed.
  virtual bool HashWatchedClients(CISSyncWatcher *, bool full, bool &more) { return HashClients(full, more); }
  // Registers the nodes' folders in the watcher.
  virtual void SetWatchers(CISSyncWatcher &) {}
  // A pushed node update (tag 99 consumed).
  virtual bool UpdateFromBlob(CXParams &stream, CXTcpStatus *status) { return true; }
  // The node files of a content: it reached the archive, it is wanted by a
  // device while the archive lacks it, or a finished download waits for them.
  virtual void FileHasBeenUploaded(CXStorepathStoreItem *store, const CISHashAndSize &hash, const CXKeyHash &keyHash) {}
  virtual void AddDownloadWhenFileReceived(const CISGuidBase &guid, CXStorepathStoreItem *store,
                                           const CISHashAndSize &hash, const CXKeyHash &keyHash) {}
  virtual void RequestUploadOfFile(const CISGuidBase &guid, CXStorepathStoreItem *store, const CISHashAndSize &hash) {}
  // Places a downloaded content file into every node file that wants it; true
  // when it was placed into at least one.
  virtual bool HandleReceivedFile(const CLBText &path) { return false; }
  // Some node file still lacks this content.
  virtual bool IsFileMissingForHash(const CISHashAndSize &hash) { return false; }
  // The node files queued for upload and for restore; null when none is left.
  virtual CXPointer<CXShareNodeFile> PickUploadFile();
  virtual CXPointer<CXShareNodeFile> PickDownloadFile();
  virtual bool AddUploadFile(CXShareNodeFile *file) { return false; }
  virtual bool AddDownloadFile(CXShareNodeFile *file) { return false; }
};

class CISSyncClient : public CXRef, public CTcpHandshakeClient {
 public:
  static constexpr int mc_nAnswerSlots = 10;

  // An object without a root context: a session the tests or a caller drive
  // through SendCommand and IsConnected.
  CISSyncClient();
  explicit CISSyncClient(CXX *root);
  ~CISSyncClient() override;
  static CXPointer<CISSyncClient> NewObject(CXX *root);
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  // One poll pass; the outputs are copied from the connection status.
  void Poll(__int64 &bytesSent, __int64 &bytesReceived, int &connectCount);

  void SetPC__(CXPointer<CXPC> pc);
  CXPointer<CXPC> GetPC__();
  CISGuidBase GetPCGuid__();
  // The bound device's GUID (empty when none), also while the client stops: a pass that runs into a
  // stop still has its device until the stop has waited for it.
  CISGuidBase GetBoundPCGuid();
  void SetRunStatus_(bool run);
  bool GetRunStatus_() const { return m_bRunStatus.load(); }
  void MustRefreshWatcher();
  void EmergencyStop();
  void EmergencyStop(bool stop);
  bool IsEmergencyStopped() const { return m_bEmergencyStop.load(); }
  // Whether a device is bound.
  bool IsBound() { return __HasPC(); }
  void CloseAll_() override;
  CXSettings *GetSettings() override;
  virtual bool IsConnected() const;
  virtual CXTcpStatus *GetTcpStatus() { return m_pStatus.get(); }
  CXPointer<CTcpConnect> GetTcpItem();
  // Makes the connection the session's own (held as its creator) and binds it
  // to the client's device; a connection held before is let go.
  // False (nothing attached) once the client is stopped in an emergency.
  bool AttachConnection(CXPointer<CTcpConnect> conn);
  CISSyncCommon *GetCommon();
  int GetIcon();
  void SetAdminActive(bool active) { m_bAdminActive = active; }
  void SetWakeEvent(CXEvent *event) { m_pWakeEvent = event; }
  void SetUserName(const CLBText &name) { m_sUserName = name; }
  const CLBText &GetUserName() const { return m_sUserName; }
  void SetNodes(CISSyncNodes *nodes) { m_pNodes = nodes != nullptr ? nodes : &m_xNoNodes; }
  CISSyncNodes *GetNodes() const { return m_pNodes; }
#if !TRELVO_WINDOWS_FLAVOUR
  CISSyncWatcher *GetWatcher() const { return m_pWatcher.get(); }
#endif
  CXX *GetRoot() const { return m_pRoot.IsZoombie() ? nullptr : m_pRoot.get(); }
  void WakeSyncThread() { __Wake(); }
  // How long the sync thread waits for its next pass, at most idle ms: at once after a pass that
  // left a watched folder's change due for its scan, until the settle of a younger change ends.
  DWORD NextPassWaitMs(DWORD idle);

  // The transfer driven in each size class and direction; all slots share
  // one lock.
  static constexpr int mc_nSizeClasses = 3;
  CISCritObject &GetCritObjectSend(int sizeClass);
  CISCritObject &GetCritObjectReceive(int sizeClass);
  CXPointer<CISSyncFile> GetActiveSend(int sizeClass);
  CXPointer<CISSyncFile> GetActiveReceive(int sizeClass);
  void SetActiveSend(int sizeClass, CISSyncFile *file);
  void SetActiveReceive(int sizeClass, CISSyncFile *file);
  // A finished download: queued for the SyncReceivedFiles step, which hands
  // it to the node files.
  bool ResolveReceivedFile(CISSyncFile *file);
  int GetReceivedFileCount();
  // The size bookkeeping of the local upload archive, by which backups wait
  // and restart; a copy, under the queues' lock.
  CISFastFile_Calculation GetArchiveCalculation();
  void SetArchiveCalculation(const CISFastFile_Calculation &calculation);

  // The file queues: one upload and one download driven per size class.
  // Queues an upload of the archive file; unless skipServerCheck the server
  // is asked first whether it needs the content.
  bool __SendFile_(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                   const CXKeyHash *keyHash, bool skipServerCheck);
  // The same with the server asked without waiting for its answer: while up to mc_nUploadAsksAhead asks
  // are under way the caller goes on, and each answer, in whatever order it comes, queues or drops its own
  // file (__CollectUploadAsks, which all waits for every answer). False when the ask could not be sent.
  static constexpr int mc_nUploadAsksAhead = 4;
  bool __SendFileAhead(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash);
  void __CollectUploadAsks(bool all);
  int GetUploadAsksUnderWay() const { return int(m_vUploadAsks.size()); }
  // Queues a download; false when the content is queued or active already.
  bool __ReceiveFile_(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash, bool flag);
  bool __IsFileInSendQueueOrActive(const CISHashAndSize &hash);
  bool IsSendQueueEmpty();
  int GetSendQueueCount(int sizeClass);
  int GetReceiveQueueCount(int sizeClass);
  // Puts the wanted content of a node file into place from an archive copy,
  // or queues its download; true when the file's restore is done. The caller
  // holds the file's interlock claim.
  bool Restore_(CXShareNodeFile *file, CXShareNodeFileLock &lock);
  void __RestoreMissing(CXShareNodeFile *file, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                        const CLBText &downloadPath, bool shared);
  // Decrypts the archive copy beside the file (in place and renamed there where both lie on one file system, unless
  // it is `shared`, in the server's store) and renames it over the file, unless the file changed locally since its
  // last scan; false when nothing was put in place, `moved` when the rename succeeded.
  bool __RestoreFromArchive(CXShareNodeFile *file, CXShareNodeFileLock &lock, CXAESKeyStoreItem *key,
                            const CLBText &full, const CLBText &archive, const CISHashAndSize &hash,
                            const CXShareNodeItem &wanted, bool shared, bool &moved);
  // The wanted version is in place: the restore request ends. True.
  bool __RestoreDone(CXShareNodeFile *file, CXShareNodeFileLock &lock);
  // A restore that could not write into the folder (the system's error) stays pending and is queued again once
  // the retry time has passed (`__RequeueRestores`, at each walk). The first failure of a file until it is written
  // is logged (`what`: the format of the line, with the reason, the archive's name and the full name) and told to
  // the application; later ones are traced.
  void __RestoreLater(CXShareNodeFile *file, int error, const WCHAR *what, const CLBText &archiveLeaf,
                      const CLBText &full);
  // A download that could not be made in the store's folder: each file waiting for its content is restored later
  // as one that could not be written.
  void __StagingFailed(CISSyncFile *download);
  // The file was written, or is no longer wanted: a later failure is told again.
  void __ForgetUnwritable(CXShareNodeFile *file);
  void __RequeueRestores();
  // Makes the archive copy of a node file's current content in the upload
  // folder; the caller holds the claim.
  bool Backup_(CXShareNodeFile *file, CISFastFile_Calculation &calculation, CXShareNodeFileLock &lock);
  // Encrypts the file's content into its archive file; false when the copy is not made.
  bool __EncryptForUpload(CXAESKeyStoreItem *key, const CLBText &full, const CLBText &archive,
                          const CISHashAndSize &hash, bool shared);
  // A copy in the shared server path is announced to servers of minor 4 on; false when the connection is lost.
  bool __AnnounceSharedUpload(CXStorepathStoreItem *store, const CISHashAndSize &hash);
  // The contents Restore_ found in neither archive folder.
  std::vector<CISSyncBUHashItem> GetCollectingDownloads();
  void ActivateUpload() { m_xWalker.SetRepeat(ESyncStep_SyncFiles); }
  void ActivateDownload() { m_xWalker.SetRepeat(ESyncStep_SyncFiles); }
  bool IsUploadFlowing() const { return m_bUploadFlowing.load(); }
  bool IsDownloadFlowing() const { return m_bDownloadFlowing.load(); }
  CXEvent &GetNodeUpdateEvent() { return m_xNodeUpdateEvent; }
  bool GetChangesPending() const { return m_bChangesPending; }
  // Whether the next HashFiles step scans to merge pushed or restored versions.
  bool IsMergeDue() const { return m_bMergeDue.load(); }
  CISSyncStatistics &GetUploadStatistics() { return m_xUpload; }
  CISSyncStatistics &GetDownloadStatistics() { return m_xDownload; }
  CISSyncStepWalker &GetWalker() { return m_xWalker; }
  int GetWaitingCommandCount() const { return m_nWaitingCommands.load(); }

  // Numbered command: 0, 11 time-out, 12 connection lost.
  virtual EParamStat SendCommand(CISBlob &request, CISBlob &answer, int timeout);
  // The two halves of a numbered command, so that several may be under way: the request queued (false when
  // not connected), its caller counted as waiting until the answer is taken; the answer waited for; the
  // answer taken when it came (false, still waited for, when it has not).
  bool PostCommand(const CISBlob &request);
  EParamStat WaitForAnswer(int number, CISBlob &answer, int timeout);
  bool TakeAnswer(int number, CISBlob &answer);
  bool __SendCommandBlob(CISBlob &inner);
  EParamStat TV_SendCommand(CXParams &stream);
  // A share-node command in two halves: its request number (0 when not connected, -1 when it could not be
  // built), then its answer into the stream, waited for or taken when it came.
  int TV_PostCommand(CXParams &stream);
  EParamStat TV_WaitForAnswer(int number, CXParams &stream);
  bool TV_TakeAnswer(int number, CXParams &stream, EParamStat &status);

  static void __CallbackBlob(CXTcpItem *item, CXRef *owner, CXPointer<CXRef> &session, bool closed, long counter);
  bool __DecodeReceivedBlock(CTcpItem *item, const unsigned char *raw, int size, long counter);
  // Adds one part of a block series; `complete` once its last part is in.
  bool __GatherPart(uint16_t part, const unsigned char *data, int dataSize, bool &complete);
  bool __HandleBlock(CTcpItem *item, int type, const unsigned char *data, int dataSize);
  bool __Client_Received(CISBlob &blob);
  // A file-transfer message; `ended` when the rest of the blob is left unread.
  bool __FileTransferMessage(CISBlob &blob, EBlobTag tag, bool &ended);
  // The server's answers to the session's steps, and what else a blob may hold.
  bool __ServerStepAnswer(CISBlob &blob, EBlobTag tag);
  bool HandlePushedServerCXParamsBlock(CTcpItem *item, const void *data, int size);
  bool __HandleRawParams(CTcpItem *item, const void *data, int size, bool encrypted);
  bool StopPollAndCallbackThreads(bool stop);
  // Sends the next queued blob; false when there is nothing to send or no connection.
  bool __ProcessQueue();
  bool __ProcessQueueOnce(CTcpConnect *conn);

  // Process-wide values shared by all clients.
  static std::atomic<bool> ms_bMustSyncFiles;
  static std::atomic<bool> ms_bMustRefreshWatcher;
  static std::atomic<__int64> m_nDelayForFileSyncTestFast;
  static std::atomic<__int64> m_nDelayForFileSyncTestMed;
  static std::atomic<__int64> m_nDelayForFileSyncTestSlow;
  static std::atomic<__int64> m_i64LastUploadDownloadTime;
  static std::atomic<__int64> m_i64LastHashRetry;

 private:
  class CWalkOwner;
  friend class CWalkOwner;

  bool __OpenConnection();
  bool __HasPC();
  void __CloseConnection();
  // Waits at most 100 × 100 ms for the running pass to let its connection go.
  void __WaitForPass();
  void __ClearAllQueues();
  void __PostWalk();
  bool __SendNewKeysToServer();
  bool __Z_1_Hello();
  bool __Z_1_9_CheckSMS();
  bool __Z_1_8_WaitForStart();
  bool __Z_2_UploadPCLib();
  bool __Z_25_UploadPCGroups();
  bool __Z_3_SyncCommNodeLibs();
  bool __Z_4_SyncPCNodeLibs();
  bool __Z_5_HashFiles();
  bool __NoFolderWatched() const;
  // A node without a connection sequence sends the walk back to the node set-up.
  void __ResyncNewNodes();
  bool __Z_6_SyncFiles();
  bool __Z_6_5_SyncReceivedFiles();
  bool __Z_7_UploadBackups();
  bool __Z_8_DownloadBackups();
  // Queues the download of the first listed content that no archive folder holds.
  bool __CliCB_RequestDownloadOfNextFile();
  bool __ApplyDeviceRecord(CISBlob &blob);
  bool __TimeAnswer(CISBlob &blob);
  bool __WorkingSetExchange(CISBlob &blob, EBlobTag tag);
  bool __SendBlob(CISBlob &blob);
  bool __NodeCommandRequest(CXParams &stream, CISBlob &request);
  EParamStat __NodeCommandAnswer(EParamStat status, CISBlob &answer, CXParams &stream);
  void __StoreAnswer(CISBlob *answer);
  // A command whose wait gave up (time-out or stop): its answer may still come, and is then dropped
  // without a check.
  void __Abandon(int number);
  bool __WasAbandoned(int number);
  void __Wake();
  void __Finish(ESyncStep step);
  void __Rearm(ESyncStep step) { m_xWalker.RearmStep(step); }
  bool __UploadsBusy();
  CXPointer<CISSyncFile> __Slot(std::vector<CXPointer<CISSyncFile>> &slots, int sizeClass);
  void __SetSlot(std::vector<CXPointer<CISSyncFile>> &slots, int sizeClass, CISSyncFile *file);
  bool __AnySlot(const std::vector<CXPointer<CISSyncFile>> &slots);
  void __ProcessUploads(CTcpConnect *conn);
  void __ProcessDownloads(CTcpConnect *conn);
  // The next queued download of a class still wanted (the others leave the queue), and the end of
  // a completed one; false when it emptied its class's queue.
  CXPointer<CISSyncFile> __NextDownload(CXX *root, int sizeClass);
  bool __DownloadCompleted(CXX *root, CISSyncFile *file, int sizeClass);
  // A new transfer for a download that stalled or did not verify.
  void __RequeueDownload(CISSyncFile *file);
  // The next queued transfer of a class made active; null when none is queued.
  CXPointer<CISSyncFile> __PickNext(bool upload, int sizeClass);
  int __QueueIndex(const CLBText &path, const CISHashAndSize &hash);
  // An ask of the server about an upload, under way.
  struct CUploadAsk {
    int number;
    CLBText path;
    CXPointer<CXStorepathStoreItem> store;
    CISHashAndSize hash;
  };
  // The server's answer to an upload's ask: true when the upload goes on; else its result.
  bool __UploadAnswered(EParamStat status, CXParams &answer, const CLBText &path, bool &result);
  void __UploadAskEnded(const CUploadAsk &ask, EParamStat status, CXParams &answer);
  bool __AnyQueued(const std::deque<CXPointer<CISSyncFile>> *queues);
  __int64 __HelloSequence();

  CXPointerX<CXX> m_pRoot;
  CLBText m_sUserName;
  CXPointerX<CTcpConnect> m_pConnection;
  CXPointerX<CTcpConnect> m_pPassConnection;
  CISCritObject m_xMainCrit;
  CISSyncStatistics m_xUpload;
  CISSyncStatistics m_xDownload;
  std::atomic<bool> m_bInPass{false};
  // How long the youngest watched change still has to settle, as the last pass saw it (0 for none).
  std::atomic<int64_t> m_i64SettleWaitMs{0};
  std::atomic<bool> m_bInCallback{false};
  std::atomic<bool> m_bStopRequest{false};
  // A pass is opening the connection: a stop waits for it as for a pass that holds one.
  std::atomic<bool> m_bOpening{false};
  CXPointer<CXTcpStatus> m_pStatus;
  // The common of a client without a live root context, made on first need: the client's own, let go
  // with it, so that no common outlives its client holding the process-wide settings.
  std::once_flag m_xFallbackOnce;
  CXPointer<CISSyncCommon> m_pFallbackCommon;
  CXPointer<CXPC> m_pPC;
  // Guards m_pPC for readers on other threads; nothing else is locked while it is held.
  CISCritObject m_xPCCrit;
  std::atomic<bool> m_bEmergencyStop{false};
  CXPointerX<CXAGP> m_pAGP;
  CXEvent m_xNodeUpdateEvent;
  CXEvent *m_pWakeEvent = nullptr;
  CXEvent m_xAnswerEvent;
  std::atomic<int> m_nWaitingCommands{0};
  std::atomic<int> m_nUploadStepDepth{0};  // the upload step's entries under way
  std::atomic<CISBlob *> m_aAnswers[mc_nAnswerSlots];
  std::mutex m_xAbandonedLock;
  std::deque<int> m_xAbandoned;  // the last mc_nAnswerSlots given up
  __int64 m_i64PassTime = 0;
  __int64 m_i64TimeRequestTime = 0;
  int m_nTimeRequestNumber = 0;
  // Written by whichever thread runs the queue processing.
  std::atomic<__int64> m_i64LastQueueProcessing{0};
  // Callers inside __ProcessQueue: one at a time per client, so that a transfer stalled on one connection
  // holds up no other client of the process.
  std::atomic<int> m_nInProcessQueue{0};
  std::atomic<bool> m_bProcessQueueAgain{false};
  __int64 m_i64RescanDue = 0;
  __int64 m_i64LastSyncCommNodeLibs = 0;
  std::atomic<bool> m_bSessionOpen{false};
  std::mutex m_xBlobQueueLock;
  std::deque<CISBlob> m_xBlobQueue;
  std::atomic<bool> m_bUploadFlowing{false};
  std::atomic<bool> m_bDownloadFlowing{false};
  // The download list being requested [0] and the one collecting [1].
  std::vector<CISSyncBUHashItem> m_vDownloadList[2];
  int m_nDownloadListStart = 0;
  // Restores waiting for the folder to take their file again, and when they are queued; under the main lock.
  std::vector<CXPointer<CXShareNodeFile>> m_vRestoreRetry;
  __int64 m_i64RestoreRetryDue = 0;
  // The files whose restore failed to write since they were last written (or no longer wanted); under the main
  // lock.
  std::vector<CXPointer<CXShareNodeFile>> m_vUnwritable;
  // Encrypts and decrypts the archive copies; keyed for one operation at a time.
  CXEncFile m_xCodec;
  std::atomic<int> m_nIdleStatus{0};
  std::atomic<bool> m_bRunStatus{false};
  std::atomic<bool> m_bAdminActive{false};
  std::atomic<bool> m_bMustRefreshWatchers{true};
  std::atomic<bool> m_bSyncRequestedWhileBusy{false};
  // Versions the server pushed or a restore placed wait for a scan to merge them, whether or
  // not a folder changed.
  std::atomic<bool> m_bMergeDue{false};
  std::atomic<bool> m_bWaitingMessage{false};
  std::atomic<bool> m_bRestartUpload{false};
  // The pass found a watched change due: the next one comes at once, but not twice in a row, so that a
  // change no scan takes (its folder's node inactive) brings no more passes than the idle wait.
  bool m_bScanDueNow = false;
  bool m_bLastPassAtOnce = false;
  uint32_t m_dwLastKeyStoreCounter = 0;
  bool m_bChangesPending = false;
  CISSyncStepWalker m_xWalker;
  // Receive side.
  std::vector<unsigned char> m_vBlockBuffer;
  uint32_t m_dwLastBlockSequence = 0;
  CISBlob m_xSplitBlob;
  CISCritObject m_xReceiveCrit;
#if !TRELVO_WINDOWS_FLAVOUR
  CXPointer<CISSyncWatcher> m_pWatcher;
#endif
  CISSyncNodes m_xNoNodes;
  CISSyncNodes *m_pNodes = &m_xNoNodes;
  std::vector<CXPointer<CISSyncFile>> m_vActiveSend;
  std::vector<CXPointer<CISSyncFile>> m_vActiveReceive;
  // Under the queues' global lock.
  std::deque<CXPointer<CISSyncFile>> m_aSendQueue[mc_nSizeClasses];
  std::deque<CXPointer<CISSyncFile>> m_aReceiveQueue[mc_nSizeClasses];
  std::deque<CXPointer<CISSyncFile>> m_xReceivedFiles;
  // Asks of UploadBackups under way, oldest first; the sync thread's.
  std::vector<CUploadAsk> m_vUploadAsks;
  CISFastFile_Calculation m_xArchiveCalculation{nullptr};
  int m_nLastSendClass = 0;
  int m_nLastReceiveClass = 0;
};
