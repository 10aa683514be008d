// One file transfer between a sync client and the sync server: the local
// file, its content hash, the two transfer numbers, state and sizes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "isguid.h"
#include "ishashandsize.h"
#include "lbtext.h"
#include "xkeyhash.h"
#include "xpointer.h"
#include "xref.h"

#include "isblob.h"
#include "isfastfileitem.h"

class CISSyncClient;
class CISSyncFileMaster;
class CISSyncNodes;
class CISSyncServer;
class CISSyncStatistics;
class CTcpItem;
class CXStorepathStoreItem;
class CXX;
class CISSyncCommon;

class CISSyncFile : public CXRef {
 public:
  enum EProcessState : int {
    EProcessState_InitSend = 0,
    EProcessState_InitRec = 1,
    EProcessState_Sending = 2,
    EProcessState_Receiving = 3,
    EProcessState_Completed = 4,
    EProcessState_SRVPassiv = 5,
    EProcessState_MaxVal = 6,
  };
  enum EStorage : int { EStorage_Client = 0, EStorage_Server = 1 };
  // 120 s without a message.
  static constexpr __int64 mc_i64RequestTimeout = 1200000000;

  // A client-side transfer of the local file path.
  static CXPointer<CISSyncFile> NewObject(CISSyncFileMaster *registry, const CLBText &path, const CISGuidBase &guid,
                                          CXStorepathStoreItem *store, const CISHashAndSize &hash);
  // A server-side transfer for the client's number; it draws its own server number.
  static CXPointer<CISSyncFile> NewObject(CISSyncFileMaster *registry, int clientNumber);
  ~CISSyncFile() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  static const char *GetProcessStateText(int state);
  EProcessState GetState() const { return m_eState.load(); }
  bool IsProcessingCompleted() const { return GetState() == EProcessState_Completed; }
  // A transfer whose server number is still 0 takes the given one.
  bool IsSameFile(int clientNumber, int serverNumber);
  int GetClientFileNumber() const { return m_nClientFileNumber; }
  int GetServerFileNumber() const { return m_nServerFileNumber; }

  // Time since the last message; a clock that went back restarts the count.
  bool HasRequestTimedOut();
  __int64 TimeSinceLastUsed();
  void TimeInitUsedNow();

  // The queued bytes of this transfer in the client's statistics.
  __int64 GetFileQueueInitSize();
  __int64 GetFileQueueSize() const { return m_i64QueuedBytes; }
  __int64 SubFileQueueSize(__int64 n);

  __int64 GetLocalFileSizePhys();
  __int64 GetLocalFileSizeLog();

  // Client side: an upload or a download bound to the client; Process_ sends
  // the first message, the answers drive the rest.
  bool InitSendFile_(CISSyncClient *client);
  bool InitReceiveFile_(CISSyncClient *client, bool flag);
  bool Process_(CISSyncClient *client, CISSyncStatistics *statistics);
  void BindClient(CISSyncClient *client);
  CISSyncClient *GetClient() const;
  // Whether the connection of the bound client or session is up; a transfer
  // that lost it closes its transfer log as failed.
  bool IsConnected();
  bool IsSender() const { return m_bSender; }

  // The two sides of the data exchange (both client and server).
  bool Sender_HandleReceivedBlob_(CISBlob &message);
  bool Receiver_HandleReceivedBlob_(CISBlob &message);
  // Server side: the message of a transfer bound to this session.
  bool ServerHandleReceivedBlob(CISBlob &message);
#if !TRELVO_WINDOWS_FLAVOUR
  void BindSession(CISSyncServer *session);
  CISSyncServer *GetSession() const { return m_pSession.get(); }
#endif
  uint32_t GetResult() const { return m_dwResult; }
  // The system's error of a received file that could not be made in its folder (0: none).
  int GetWriteFailure() const { return m_nWriteFailure; }
  const CLBText &GetFinalPath() const { return m_sFinalPath; }
  // Drops the transfer without a message (its session closed); a partial
  // ".TRFR" file is kept for a later resume.
  void Abandon();
  // A received file handed to the client for placement: its end is told once the placement has
  // been tried, as arrived only when the file stands under its name.
  void EndPlacement(bool placed);
  // Encrypted with the item's transfer key and sent as one block of type 15.
  static bool SendEncrypted(CTcpItem *item, const CISBlob &message);
  // Answers with the final failure and nothing else.
  bool ServerRefuse(EBlobTag tag) { return tag == EBlobTagF_FileIOErrorAndReleased && __SendFailure(mc_dwTooMany); }
  static constexpr uint32_t mc_dwTooMany = 71;
  // The device of the session has no share whose key hash is the requested one.
  static constexpr uint32_t mc_dwAccessDenied = 5;
  static constexpr int mc_nChunk = 32728;

  CISHashAndSize GetHashAndSize() const { return m_xContent; }
  // The key hash taken from the request, else that of the storage path (a client's own transfers).
  CXKeyHash GetKeyHash() const;
  const CLBText &GetPath() const { return m_sPath; }
  // The trace line of a queue event: the text, both file numbers, the path.
  void Trace(const char *text) const;
  EStorage GetStorage() const { return m_eStorage; }
  CXStorepathStoreItem *GetStore() const { return m_pStore.get(); }
  const CISGuidBase &GetGuid() const { return m_xGuid; }
  __int64 GetOffset() const { return m_i64Offset; }
  // What transfer progress reads: the root context (null with a check), the
  // account of the store, this side's device, and the sizes of the sending
  // (local file) or receiving (announced) side.
  CXX *Get_xXX() const;
  // That root context's engine context; null (with the check) without one.
  CISSyncCommon *GetCommon() const;
  CISGuidBase GetAccountGuid__() const;
  CISGuidBase GetDeviceGuid() const;
  __int64 GetLogicalSize(bool sending) const { return sending ? m_i64LogicalSize : m_i64PeerLogicalSize; }
  __int64 GetPhysicalSize(bool sending) const { return sending ? m_i64PhysicalSize : m_i64PeerPhysicalSize; }

 protected:
  CISSyncFile(CISSyncFileMaster *registry, EStorage storage);

  CXX *__Root() const;
  CISSyncNodes *__Nodes() const;
  bool __InitBlob();
  bool __SendBlob();
  bool __SendFailure(uint32_t code);
  bool __SendBlobAndCleanup(uint32_t result);
  bool __SendFileInfo();
  bool __ReadRequest(EBlobTag tag, CISBlob &message, CISGuidBase &storeGuid, CXKeyHash &keyHash);
  bool __MayReach(const CXKeyHash &keyHash);
  // The announced sizes fit SYNCLIMITSIZEMAX (plain size) and an archive of that size.
  bool __WithinSyncLimit();
  bool __ServerUploadStart(CISBlob &message);
  bool __ServerDownloadStart(CISBlob &message);
  bool __ClientDownloadStart(CISBlob &message);
  bool __ReceiverStart();
  bool __ReceiverData(CISBlob &message);
  bool __IgnoreLate() const;
  bool __SenderData(__int64 a, __int64 b);
  bool __Closing(CISBlob &message, EBlobTag tag, bool sender);
  // Ends the transfer with sizes (a, b) and a code; with reply a closing
  // message goes out, with release it is final (71 or 72).
  bool __CleanupAfterTransfer(__int64 a, __int64 b, uint32_t code, bool reply, bool release);
  // The steps of a cleanup: the held upload's first 71, what each end does with the file,
  // and the closing message and state.
  bool __SendTransferred(__int64 a, __int64 b);
  void __AfterUpload(uint32_t code, bool reply);
  bool __AfterDownload(uint32_t &code);
  void __AfterServerReceive(uint32_t &code);
  bool __EndTransfer(__int64 a, __int64 b, uint32_t code, bool ok, bool reply, bool release);
  void __CleanupShort(uint32_t code);
  bool __VerifyOrDelete(const CLBText &path);
  // The received file's bytes before offset, read once into the hash of the written bytes when a transfer
  // continues a partial file.
  void __HashWrittenBefore(__int64 offset);
  void __LogToDllLogObject(int position);
  void __CloseDllLogObject(bool success);
  void __WakeClient();
  void __CloseFile();

  CISSyncFileMaster *m_pRegistry;
  __int64 m_i64QueuedBytes = 0;
  CLBText m_sPath;
  CLBText m_sFinalPath;
  CXPointer<CXStorepathStoreItem> m_pStore;
  CISGuidBase m_xGuid;
  CISHashAndSize m_xContent;
  // Set by the sync thread as a transfer starts, matched by the thread that receives its messages.
  std::atomic<int> m_nClientFileNumber{0};
  std::atomic<int> m_nServerFileNumber{0};
  std::atomic<EProcessState> m_eState{EProcessState_MaxVal};
  __int64 m_i64LogicalSize = 0;
  __int64 m_i64PhysicalSize = 0;
  // Set by the receive thread, read by the sync thread.
  std::atomic<__int64> m_i64LastUsed{0};
  EStorage m_eStorage;
  uint32_t m_dwResult = 2250;
  int m_nWriteFailure = 0;
  CXKeyHash m_xKeyHash;
#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build has no server sessions
  CXPointer<CISSyncServer> m_pSession;
#endif
  CXPointer<CISSyncClient> m_pClient;
  CISSyncStatistics *m_pStatistics = nullptr;
  std::vector<unsigned char> m_vBuffer;
  // The receiving side's hash of the bytes it writes, which spares the read-back of the file at its end.
  std::unique_ptr<CISEncBodyHash> m_pWritten;
  bool m_bSender = false;
  bool m_bLogOpen = false;
  std::atomic<bool> m_bAwaitsPlacement{false};  // read by IsConnected without the lock
  // The code being cleaned up with is the peer's, not a failure of this side.
  bool m_bPeerCode = false;
  std::recursive_mutex m_xLock;
  CISBlob m_xMessage;
  CISFastFileItem m_xFile;
  __int64 m_i64Offset = 0;
  __int64 m_i64PeerLogicalSize = 0;
  __int64 m_i64PeerPhysicalSize = 0;
};
