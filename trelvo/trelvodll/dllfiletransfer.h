// The bookkeeping behind per-file and total transfer progress: one table per
// server object, one item per engine transfer and, per item, one info record
// per share-node file that the transfer serves; and the small text
// formatters of log lines.
#pragma once

#include <vector>

#include "iscrit.h"
#include "ishashandsize.h"
#include "isguid.h"
#include "lbtext.h"
#include "trvapi.h"
#include "xpointer.h"
#include "xref.h"

class CXX;

// Positions of a transfer as the engine reports them.
enum EDllTransferPosition : int {
  EDllTransferPosition_Created = 0,
  EDllTransferPosition_Begin = 1,
  EDllTransferPosition_Progress = 2,
  EDllTransferPosition_End1 = 3,
  EDllTransferPosition_End2 = 4,
  EDllTransferPosition_End3 = 5,
};
// Stage values written into share-node files.
enum EDllSyncProgress : int {
  EDllSyncProgress_None = 0,
  EDllSyncProgress_DownloadBegin = 2,
  EDllSyncProgress_DownloadProgress = 3,
  EDllSyncProgress_DownloadEnd = 4,
  EDllSyncProgress_UploadBegin = 5,
  EDllSyncProgress_UploadProgress = 6,
  EDllSyncProgress_UploadEnd = 7,
};
enum EDllSyncDirection : int { EDllSyncDirection_Down = 0, EDllSyncDirection_Up = 1, EDllSyncDirection_Deleted = 2 };

// A share-node file as the bookkeeping reads and marks it.
class CDllNodeFile : public CXRef {
 public:
  // Identity of the file's share node.
  virtual const void *GetNode() const = 0;
  virtual CISGuidBase GetAccountGuid() const = 0;
  virtual CISGuidBase GetShareGuid() const = 0;
  virtual CISGuidBase GetDeviceGuid() const = 0;
  // A share-level node (it serves every device of the share).
  virtual bool IsShareLevel() const = 0;
  virtual bool IsClientNode() const = 0;
  virtual CLBText GetFileNameRel() const = 0;
  virtual void SetStages(int current, int next) = 0;
  // The node's queued totals are to be counted again.
  virtual void MarkTotalsChanged() = 0;
  virtual void GetQueuedTransferSpaceData(__int64 &upload, __int64 &download) = 0;
  // The object this one stands for: two wrappers of one engine file are the same file.
  virtual const void *GetIdentity() const { return this; }
};

// An engine transfer as the bookkeeping reads it.
class CDllTransferSource : public CXRef {
 public:
  virtual CXX *GetRoot() const = 0;
  virtual CISGuidBase GetAccountGuid() const = 0;
  virtual CISGuidBase GetDeviceGuid() const = 0;
  virtual bool IsSending() const = 0;
  virtual bool HasClient() const = 0;
  // 0 the first path text, 1 the second.
  virtual CLBText GetPath(int which) const = 0;
  virtual __int64 GetLogicalSize(bool sending) const = 0;
  virtual __int64 GetPhysicalSize(bool sending) const = 0;
  virtual __int64 GetTransferred() const = 0;
  // The share-node files of every key hash whose content is the transfer's.
  virtual void CloneFileArrayForHash(std::vector<CXPointer<CDllNodeFile>> &out, bool sending) = 0;
  // The object this one stands for: two wrappers of one engine transfer are the same transfer.
  virtual const void *GetIdentity() const { return this; }
};

class CDllFileTransfer;

class CDllSyncInfoItem : public CXRef {
 public:
  enum : int { mc_nNameSize = 2048 };
  static CDllSyncInfoItem *NewObject(int direction);
  const char *GetObjectName() const override { return "virtual const char *CDllSyncInfoItem::GetObjectName() const"; }
  void SetName(const CLBText &name);
  const TrelvoShareNotificationFileInfo &GetInfo() const { return m_xInfo; }

  CXPointer<CDllNodeFile> m_pNode;  // the node whose file this is (queued totals)
  CXPointer<CDllNodeFile> m_pFile;  // the file that receives the stages (none for a name-only item)
  TrelvoShareNotificationFileInfo m_xInfo{};
  char m_aName[mc_nNameSize] = {};

 private:
  explicit CDllSyncInfoItem(int direction);
};

class CDllFileTransferItem : public CXRef {
 public:
  CDllFileTransferItem(CDllFileTransfer *table, CDllTransferSource *transfer);
  const char *GetObjectName() const override {
    return "virtual const char *CDllFileTransferItem::GetObjectName() const";
  }
  void ReleasedByCreator() override;
  // The info list at a transfer position and its notification code; true
  // when the application is to be told.
  bool GetFileInfo(int position, std::vector<CXPointer<CDllSyncInfoItem>> &out, TrelvoShareNotificationCode &code);
  bool GetTotalInfo(TrelvoShareNotificationProgress &up, bool &upChanged, TrelvoShareNotificationProgress &down,
                    bool &downChanged);
  void DeleteObject();
  CDllTransferSource *GetTransfer() const { return m_pTransfer.get(); }
  int GetDirection() const { return m_nDirection; }
  const CISGuidBase &GetShareGuid() const { return m_xShare; }
  // Bytes of the file transferred: transferred / physical x logical, rounded.
  static __int64 Position(__int64 transferred, __int64 physical, __int64 logical);

 private:
  friend class CDllFileTransfer;
  bool __MakeInfos();

  CXPointer<CDllNodeFile> m_pNode;
  CXPointer<CDllTransferSource> m_pTransfer;
  std::vector<CXPointer<CDllSyncInfoItem>> m_vInfos;
  CXPointerX<CDllFileTransfer> m_pTable;
  int m_nDirection = 0;
  int m_aStages[3] = {};
  CXX *m_pRoot = nullptr;
  CISGuidBase m_xAccount;
  CISGuidBase m_xShare;
  CISGuidBase m_xDevice;
};

class CDllFileTransfer : public CXRef {
 public:
  static CXPointer<CDllFileTransfer> NewObject(CXX *root);
  const char *GetObjectName() const override { return "virtual const char *CDllFileTransfer::GetObjectName() const"; }
  void ReleasedByCreator() override;

  static CXPointer<CDllFileTransferItem> NewItem(CDllTransferSource *transfer);
  static CXPointer<CDllFileTransferItem> FindObject(CDllTransferSource *transfer);
  static CXPointer<CDllFileTransferItem> FindObject(CDllNodeFile *file);
  void DeleteObject(CDllFileTransferItem *item);
  // Adds a changed position and size to the sums; true when either changed.
  // A transfer that ended without its file leaves the sums: the file is counted again when it moves again.
  void WithdrawProgress(bool upload, __int64 position, __int64 size);
  bool UpdateProgress(__int64 &lastPosition, __int64 &lastSize, bool upload, __int64 position, __int64 size,
                      __int64 queuedUpload, __int64 queuedDownload);
  bool GetTotalInfo(TrelvoShareNotificationProgress &up, bool &upChanged, TrelvoShareNotificationProgress &down,
                    bool &downChanged);
  static void ReleaseAllObjects_ST() {}
  CXX *GetRoot() const { return m_pRoot.IsZoombie() ? nullptr : m_pRoot.get(); }
  int GetItemCount();

  static CISCritObject &ms_xCrit;

 private:
  explicit CDllFileTransfer(CXX *root);
  void __ClearObjectTable();
  static CXPointer<CDllFileTransfer> __FindTable(CXX *root);

  CISCritObject m_xCrit;
  std::vector<CXPointer<CDllFileTransferItem>> m_vItems;
  __int64 m_i64QueuedUpload = 0;
  __int64 m_i64QueuedDownload = 0;
  TrelvoShareNotificationProgress m_xUp{}, m_xDown{};
  TrelvoShareNotificationProgress m_xUpSent{}, m_xDownSent{};
  TrelvoShareNotificationProgress m_xUpSum{}, m_xDownSum{};
  CXPointerX<CXX> m_pRoot;

  static std::vector<CXPointer<CDllFileTransfer>> ms_vMasterObjects;
};

// False in this build: the bookkeeping runs in every process.
bool IsServerDLL();

// Texts for printf-style log lines; converted results live in per-thread
// rings of 10 slots.
const char *___STRING(const wchar_t *text);
const char *___STRING(const char *text);
const wchar_t *___WSTRING(const wchar_t *text);
const wchar_t *___WSTRING(const char *text);
const wchar_t *___PSTRING(const wchar_t *text);
const wchar_t *___PSTRING(const char *text);
const wchar_t *___PSTRING(const CLBText &text);
