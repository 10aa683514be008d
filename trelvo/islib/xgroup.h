// Shares of the directory: a folder kept synchronised for one account, with
// name, description, sync type, key info, owner device, expiry and status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isblob.h"
#include "isguid.h"
#include "issynccommon.h"
#include "lbtext.h"
#include "wintypes.h"
#include "xenums.h"
#include "xpointer.h"
#include "xref.h"
#include "xstatus.h"

class CXX;
class CXAccount;
class CXPC;

#pragma pack(push, 4)
// The share data; its bytes are the first 364 bytes of the record payload.
struct CXGroupData {
  // Counts bytes, not characters: UTF-8 text made of two-byte letters fits at most half as many.
  enum : int { mc_nTextSize = 128 };

  CISGuidBase m_xAccount;
  CISGuidBase m_xGroup;
  int32_t m_nAccountRecNo;
  UTF8 m_szName[mc_nTextSize];
  UTF8 m_szDescription[mc_nTextSize];
  // Has to follow every change of m_szName: the IsNameEqual overload with a hash rejects on this
  // value before it looks at the text, so a stale hash makes equal names differ.
  int32_t m_nNameHash;
  CISGuidBase m_xOwnerPC;
  __int64 m_i64Expiration;
  uint8_t m_ucKeyInfo;
  // The key info byte and these 23 fill 24 bytes, which carries the next field from offset 320 to
  // the asserted 344.
  uint8_t m_aucReserved[23];
  __int64 m_i64ChangeTime;
  ESyncType m_eSyncType;
  int32_t m_nChangeCounter;
  EStatus m_eStatus;

  CXGroupData();
  explicit CXGroupData(const CISGuidBase &group);
  explicit CXGroupData(bool clear);

  void __ClearObject();
  bool StructFromBlob(CISBlob &blob, bool &changed);
  bool BlobFromStruct(CISBlob &blob) const;
  bool MergeFromRecord(const CXGroupData &other);
  bool CloneData(const CXGroupData &source, const CLBText &name, const CLBText &description, const CISGuidBase &owner);
  EStatus ExpireTest();
  void SetGroupNameDirect(const CLBText &name);
  void SetGroupNameDirect(const UTF8 *name, int length);
  void SetDescription(const CLBText &description);
  void SetDescription(const UTF8 *description, int length);
  static int32_t GetNameHash(const UTF8 *name);
  bool IsNameEqual(const UTF8 *name) const;
  bool IsNameEqual(const CLBText &name) const;
  // The hash passed in has to belong to the same name. Different hashes skip the text comparison;
  // equal ones still need it, because two names can share a hash.
  bool IsNameEqual(const CLBText &name, int32_t nameHash) const { return m_nNameHash == nameHash && IsNameEqual(name); }
  bool IsDescriptionEqual(const UTF8 *description) const;
  // The counter outranks the clock: counter 7 at time 100 is newer than counter 6 at time 900.
  // Time decides between equal counters, and if both match, neither side is newer.
  bool IsNewerThan(const CXGroupData &other) const {
    return m_nChangeCounter > other.m_nChangeCounter ||
           (m_nChangeCounter == other.m_nChangeCounter && m_i64ChangeTime > other.m_i64ChangeTime);
  }
  void NextChange();
};

// The 1016-byte payload of one share record.
struct CXGroupFileItem {
  CXGroupData m_xData;
  // 364 + 652 = 1016, so bytes added to CXGroupData have to be taken from here to keep the record
  // size.
  uint8_t m_aucReserved[652];
  CXGroupFileItem() : m_xData(true), m_aucReserved{} {}
};
#pragma pack(pop)
// Depends on the packing to 4: with 8-byte alignment of the 64-bit fields the struct would be
// padded to 368 and no longer fit the stored records.
static_assert(sizeof(CXGroupData) == 364);
static_assert(offsetof(CXGroupData, m_nAccountRecNo) == 32);
static_assert(offsetof(CXGroupData, m_nNameHash) == 292);
static_assert(offsetof(CXGroupData, m_i64Expiration) == 312);
static_assert(offsetof(CXGroupData, m_i64ChangeTime) == 344);
static_assert(offsetof(CXGroupData, m_eStatus) == 360);
static_assert(sizeof(CXGroupFileItem) == 1016);

// Joins one CXGroupData with its record number, its dirty and flush marks, and pointers to the
// account and owner device. The GUID getters read the data, not those pointers, so they work
// without a resolved account.
class CXGroup : public CXRef {
 public:
  explicit CXGroup(CXX *root);
  CXGroup(CXX *root, CXPointer<CXAccount> &account, CISGuidBase group);
  ~CXGroup() override;

  const char *GetObjectName() const override;
  void ReleasedByCreator() override;
  CISSyncCommon *GetCommon() const;

  // Reading.
  CXPointer<CXAccount> GetAccountPtr() const;
  CXPointer<CXAccount> GetAccountWriPtr() const;
  const CXAccount *GetAccount() const { return m_pAccount.get(); }
  const CISGuidBase &GetAccountGuid() const { return m_xData.m_xAccount; }
  const CISGuidBase &GetGroupGuid() const { return m_xData.m_xGroup; }
  CLBText GetAccountName() const;
  CLBText GetName() const { return CLBText(m_xData.m_szName); }
  CXPointer<CXPC> GetOwnerPCWriPtr() const;
  const CXPC *GetOwnerPC() const { return m_pOwnerPC.get(); }
  ESyncType GetSyncType_() const;
  CISGuidBase GetShareOwnerGuid() const;
  EStatus GetStatus() const { return m_xData.m_eStatus; }
  // Kept in a single byte, so enum values above 255 would not survive storage.
  EGKeyInfo GetKeyInfo() const { return EGKeyInfo(m_xData.m_ucKeyInfo); }
  const CXGroupData &GetData() const { return m_xData; }

  // Changing.
  bool SetGroupName_(const CLBText &name, EDirty dirty);
  bool SetDescription(const CLBText &description);
  bool SetSyncType_(ESyncType type);
  bool SetKeyInfo(EGKeyInfo info);
  bool AddKeyInfoBits(EGKeyInfo bits);
  bool DelKeyInfoBits(EGKeyInfo bits);
  bool SetShareOwnerGuid(CISGuidBase owner, bool force);
  void SetRequired();
  bool SetStatus(EStatus status);
  bool SetExpirationTime(long long time);
  bool CloneGroup(const CXGroup *source, const CLBText &name, const CLBText &description, const CISGuidBase &owner);

  // Table and record operations.
  void SetDirty() { m_bDirty = true; }
  bool IsDirty() const { return m_bDirty; }
  void __ClearDirty();
  bool IsFlushMarked() const { return m_bFlushMark; }
  // Independent of the dirty flag: setting or clearing the mark leaves m_bDirty as it was.
  void SetFlushMark(bool on) { m_bFlushMark = on; }
  int GetRecordNumber() const { return m_nRecordNumber; }
  void SetRecordNumber_(int recno);
  bool FlushItem();
  bool __MergeBothWays(CXGroupFileItem &item, bool &memoryChanged, bool &recordChanged);
  void __FullImage(CXGroupFileItem &item);
  int __AccountRecordNumber() const;
  bool BlobFromStruct(CISBlob &blob) const { return m_xData.BlobFromStruct(blob); }
  bool __StructFromBlob(CISBlob &blob, EDirty dirty);
  void __SetupOwnerPC();
  void Dump(int index) const;
  int __compare(const CXGroup &other) const { return __compare(other.GetAccountGuid(), other.GetGroupGuid()); }
  int __compare(CISGuidBase account, CISGuidBase group) const;
  int __compare(const CXAccount *account, CISGuidBase group) const;
  // Strict "less than" for sorting pointers by account and group. Equal shares give false in both
  // directions, as standard sorting requires, and neither pointer may be null.
  static bool __compareGroup(const CXGroup *a, const CXGroup *b) { return a->__compare(*b) < 0; }
  CXX *GetRoot() const;

 private:
  friend class CXX;
  bool __RootAlive() const { return !m_pRoot.IsZoombie() && m_pRoot.get() != nullptr; }

  CXPointerX<CXAccount> m_pAccount;
  CXPointerX<CXPC> m_pOwnerPC;
  CXGroupData m_xData;
  // Starts at -1 so that a new object is not mistaken for the owner of record 0.
  int32_t m_nRecordNumber = -1;
  bool m_bDirty = false;
  bool m_bFlushMark = false;
  CXPointerX<CXX> m_pRoot;
  bool m_bServerStore = false;
};
