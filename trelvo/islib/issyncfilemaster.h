// The file-transfer registry of a root context: transfer numbers, the size
// class of a file and the routing of received transfer messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ishashandsize.h"
#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

class CISBlob;
class CISGuidBase;
class CISSyncClient;
class CISSyncFile;
class CISSyncNodes;
class CISSyncServer;
class CXStorepathStoreItem;
class CXX;

class CISSyncFileMaster : public CXRef {
 public:
  explicit CISSyncFileMaster(CXX *root);
  ~CISSyncFileMaster() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;
  // Empties the queue of server transfers (the server stops).
  void ReleaseAllocatedResources();
  int GetReleaseCount() const { return m_nReleases.load(); }
  CXX *GetRoot() const { return m_pRoot; }

  // A client-side transfer; the sync client keeps it in its own queues.
  CXPointer<CISSyncFile> NewSyncFile(const CLBText &path, const CISGuidBase &guid, CXStorepathStoreItem *store,
                                     const CISHashAndSize &hash);
  // The next transfer number of the process; 0 is never handed out.
  static int __GetNextFileNumber();
  // Sets the last number handed out.
  static void __SetLastFileNumber(uint32_t n) { ms_lNextFileNumber = n; }
  // 0 below the small-file bound, 1 below the medium-file bound, else 2; a
  // missing or empty file is classed by the hash's size word.
  int GetQueueIndex_(const CLBText &path, const CISHashAndSize &hash) const;
  int GetQueueIndex_(__int64 physicalSize) const;
  __int64 GetSmallFileBound() const { return m_i64Small; }
  __int64 GetMediumFileBound() const { return m_i64Medium; }

  // The server receive path: the message goes to its transfer, which must be
  // bound to this session; unknown transfers are answered 72 with code 88.
  bool HandleReceivedBlob(CISBlob &blob, CISSyncServer *session, bool &handled);
  int GetHandledBlobCount() const { return m_nBlobs.load(); }
  // The client receive path: the message goes to the client's active
  // transfer of the same numbers.
  bool HandleReceivedBlob(CISBlob &blob, CISSyncClient *client, bool &handled);
  // Sends [306 or 305, 64 (c, s), 72 (88), 200].
  static bool __Answer_File_Not_Found(CISSyncServer *session, CISSyncClient *client, int serverNumber,
                                      int clientNumber);
  static bool __Answer_File_Not_Found(CISSyncServer *session, int serverNumber, int clientNumber) {
    return __Answer_File_Not_Found(session, nullptr, serverNumber, clientNumber);
  }
  // The node files the server's transfers report to; none by default.
  void SetNodes(CISSyncNodes *nodes) { m_pNodes = nodes; }
  CISSyncNodes *GetNodes() const { return m_pNodes; }
  // The server transfers of a session are dropped when it closes.
  void DropSessionTransfers(CISSyncServer *session);
  // Another transfer of the same content is receiving.
  bool __HasOtherUpload(CISSyncFile *file);
  int GetTransferCount();
  static constexpr int mc_nMaxSessionTransfers = 256;

 private:
#if !TRELVO_WINDOWS_FLAVOUR
  // The queued transfer of these numbers that belongs to the session; the caller holds the lock.
  bool __FindObject(CXPointer<CISSyncFile> &out, int clientNumber, int serverNumber, const CISSyncServer *session);
#endif
  CXX *m_pRoot;
  __int64 m_i64Small = 5242880;
  __int64 m_i64Medium = 125829120;
  std::atomic<int> m_nReleases{0};
  std::atomic<int> m_nBlobs{0};
  std::mutex m_xLock;
  CISSyncNodes *m_pNodes = nullptr;
  std::vector<CXPointer<CISSyncFile>> m_vTransfers;
  static std::atomic<uint32_t> ms_lNextFileNumber;
};
