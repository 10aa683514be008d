// Share memberships: one device taking part in one share, with its folder,
// own sync type and role, status, expiry and e-mail fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "isblob.h"
#include "isguid.h"
#include "issynccommon.h"
#include "lbtext.h"
#include "wintypes.h"
#include "xpointer.h"
#include "xref.h"
#include "xstatus.h"

class CXX;
class CXAccount;
class CXGroup;
class CXPC;

// The membership data; its bytes are the first 624 bytes of the record payload.
struct CXGPCData {
  enum : int { mc_nPathSize = 256, mc_nEmailSize = 240 };
  enum : uint32_t { mc_dwSlave = 1, mc_dwMaster = 2 };

  CISGuidBase m_xAccount;
  CISGuidBase m_xGroup;
  CISGuidBase m_xPC;
  UTF8 m_szSyncPath[mc_nPathSize];
  UTF8 m_szEmail[mc_nEmailSize];
  CISGuidBase m_xEmailGuid;
  int32_t m_nEmailDelay;
  int32_t m_nReserved1;
  __int64 m_i64Expiration;
  __int64 m_i64ChangeTime;
  int32_t m_nChangeCounter;
  uint8_t m_ucStatus;
  uint8_t m_ucSyncType;
  uint8_t m_aucReserved2[2];
  uint32_t m_dwRoles;
  uint32_t m_dwReserved3;
  __int64 m_i64EmailLastChanged;
  __int64 m_i64EmailLastSent;
  __int64 m_i64EmailConnected;

  CXGPCData();
  void Clear();
  bool BlobFromStruct(CISBlob &blob) const;
  bool StructFromBlob(CISBlob &blob, bool &changed);
  bool MergeFromRecord(const CXGPCData &other);
  EStatus ExpireTest();
  bool IsPathValid() const;
  EStatus GetStatus() const { return EStatus(m_ucStatus); }
  ESyncType GetSyncType() const { return ESyncType(m_ucSyncType); }
  bool IsMasterBit() const { return (m_dwRoles & mc_dwMaster) != 0; }
  bool IsSlaveBit() const { return (m_dwRoles & mc_dwSlave) != 0; }

 private:
  // The steps of StructFromBlob.
  bool __IsNewerChange(int counter, long long time) const;
  bool __ReadChangedFields(CISBlob &blob);
  bool __ReadRole(CISBlob &blob, EBlobTag tag, uint32_t bit);
  bool __SkipToEnd(CISBlob &blob, bool newer);
};
static_assert(sizeof(CXGPCData) == 624);
static_assert(offsetof(CXGPCData, m_szEmail) == 304);
static_assert(offsetof(CXGPCData, m_nEmailDelay) == 560);
static_assert(offsetof(CXGPCData, m_i64Expiration) == 568);
static_assert(offsetof(CXGPCData, m_nChangeCounter) == 584);
static_assert(offsetof(CXGPCData, m_dwRoles) == 592);
static_assert(offsetof(CXGPCData, m_i64EmailConnected) == 616);

// The 1016-byte payload of one membership record.
struct CXGPCFileItem {
  CXGPCData m_xData;
  uint8_t m_aucReserved[392];
  CXGPCFileItem() : m_aucReserved{} {}
};
static_assert(sizeof(CXGPCFileItem) == 1016);

class CXGPC : public CXRef {
 public:
  explicit CXGPC(CXX *root);
  CXGPC(CXX *root, CXGroup *group, CXPC *pc);
  ~CXGPC() override;

  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  // Reading.
  CISGuidBase GetAccountGuid() const;
  CISGuidBase GetGroupGuid() const;
  CISGuidBase GetPCGuid() const;
  CLBText GetAccountName() const;
  CLBText GetGroupName() const;
  CLBText GetPCName() const;
  CXPointer<CXAccount> GetAccountPtr() const;
  CXPointer<CXGroup> GetGroupPtr_() const;
  CXPointer<CXGroup> GetGroupWriPtr_() const;
  CXPointer<CXPC> GetPCPtr() const;
  CXPointer<CXPC> GetPCWriPtr() const;
  const CXGroup *GetGroup() const { return m_pGroup.IsZoombie() ? nullptr : m_pGroup.get(); }
  const CXPC *GetPC() const { return m_pPC.IsZoombie() ? nullptr : m_pPC.get(); }
  CISGuidBase GetShareOwnerGuid() const;
  CLBText GetSyncPath() const;
  CLBText GetEmailAddr() const;
  CISGuidBase GetEmailGuid() const;
  EStatus GetStatus() const;
  // A copy of the data as it stands.
  CXGPCData GetData() const;
  bool IsActive() const;
  bool IsPathValid() const;

  // Changing.
  bool SetSyncPath(const CLBText &path);
  bool SetEmailAddr(const CLBText &email);
  bool SetEmailGuid(CISGuidBase guid);
  bool SetEmailDelay(int delay);
  bool SetLastChangedTime(long long time);
  bool SetLastMessageSent(long long time);
  bool SetConnectedTime(long long time);
  ESyncType GetSyncType();
  bool SetSyncType(ESyncType type);
  bool SetDefaultSyncType();
  bool SetStatus_(EStatus status);
  bool SetMasterSlave(bool master, bool slave);
  bool IsMaster();
  bool IsSlave();
  void __UpdateMasterSlave();

  // Table and record operations.
  void SetDirty();
  bool IsDirty() const;
  bool IsCounterMarked() const;
  void __ClearDirty();
  bool IsFlushMarked() const;
  void SetFlushMark(bool on);
  int GetRecordNumber() const { return m_nRecordNumber; }
  void SetRecordNumber_(int recno);
  bool FlushGPCItem();
  bool BlobFromStruct(CISBlob &blob) const { return GetData().BlobFromStruct(blob); }
  // Merges a membership element of a blob (after its keys); changed when it was newer.
  bool __MergeFromBlob(CISBlob &blob, bool &changed);
  bool __MergeBothWays(CXGPCFileItem &item, bool &memoryChanged, bool &recordChanged);
  void __FullImage(CXGPCFileItem &item) const;
  int __compare(const CISGuidBase &account, const CISGuidBase &group, const CISGuidBase &pc) const;
  int __compare(const CXGroup *group, const CXPC *pc) const;
  int __compare(const CXGPC &other) const;
  static bool __compareGPC(const CXGPC *a, const CXGPC *b) { return a->__compare(*b) < 0; }
  // Without roles or sync types changed: the dump reads, never writes.
  void Dump(int index) const;
  CXX *GetRoot() const { return __RootAlive() ? m_pRoot.get() : nullptr; }

 private:
  friend class CXX;
  bool __RootAlive() const { return !m_pRoot.IsZoombie() && m_pRoot.get() != nullptr; }
  void __InitializeGuids();
  ESyncType __ShareSyncType() const;
  ESyncType __OwnSyncType() const;
  bool __HasRole(uint32_t bit);
  bool __SetTime(__int64 CXGPCData::*field, long long time);
  void __ClearDirtyHeld();
  // Under m_xDataLock.
  void __Changed() { m_bDirty = m_bCounterMark = true; }

  CXPointerX<CXGroup> m_pGroup;
  CXPointerX<CXPC> m_pPC;
  // Guards m_xData and the marks below it: an answer of the server merges the record on the
  // application's thread as the sync thread reads it. The keys (account, share, device) are set
  // before the record is shared and read without it. It is the last of the library's locks a thread
  // takes (after the table lock and a node's reference lock): nothing under it takes another but the
  // tracer's lock of a logged assertion, and the share, device and account records are read and
  // changed outside it.
  mutable std::mutex m_xDataLock;
  CXGPCData m_xData;
  int32_t m_nRecordNumber = -1;
  bool m_bDirty = false;
  bool m_bFlushMark = false;
  bool m_bCounterMark = false;
  CXPointerX<CXX> m_pRoot;
  bool m_bServerStore = false;
};
