// Accounts of the directory: identity, name, password value, key, key info,
// status and usage counters, with their record element and record payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isblob.h"
#include "isguid.h"
#include "iskey.h"
#include "ispwd.h"
#include "lbtext.h"
#include "wintypes.h"
#include "xenums.h"
#include "xpointer.h"
#include "xref.h"
#include "xstatus.h"

class CXX;

// The part of an account that travels in record elements and that the newer
// rule merges; its bytes are the first 352 bytes of the record payload.
struct CXAccountData1 {
  enum : int { mc_nNameSize = 256 };

  CISGuidBase m_xGuid;
  UTF8 m_szName[mc_nNameSize];
  int32_t m_nNameHash;
  int32_t m_nNodesInUse;
  int32_t m_nPCInUse;
  int32_t m_nCreditsAvailable;
  __int64 m_i64StorageUsed;
  __int64 m_i64CliToSrv;
  __int64 m_i64SrvToCli;
  uint8_t m_ucKeyInfo;
  uint8_t m_aucReserved[23];
  __int64 m_i64ChangeTime;
  int32_t m_nChangeCounter;
  EStatus m_eStatus;

  CXAccountData1();
  explicit CXAccountData1(const CISGuidBase &guid);

  // Reads the element after its start tag and tag 2; takeTotals: tags 8 to 13
  // are applied (a server store ignores them).
  bool StructFromBlob(CISBlob &blob, bool &changed, bool takeTotals = true);
  bool BlobFromStruct__(CISBlob &blob, bool full) const;
  // Takes other when it is newer; true when something was taken.
  bool MergeFromRecord(const CXAccountData1 &other);
  void Clear_();
  void SetAccountNameDirect(const CLBText &name);
  void SetAccountNameDirect(const UTF8 *name, int length);

  static int32_t GetNameHash(const UTF8 *name);
  static int32_t GetNameHash(const CLBText &name);
  static int32_t GetNameHash(const CISGuidBase &hashed) { return int32_t(hashed.GetWord(1)); }
  bool IsNameEqual(const UTF8 *name) const;
  bool IsNameEqual(const CLBText &name) const;
  bool IsNameEqual(const CLBText &name, int32_t nameHash) const { return m_nNameHash == nameHash && IsNameEqual(name); }
  CLBText GetName() const;
  bool IsNewerThan(const CXAccountData1 &other) const {
    return m_nChangeCounter > other.m_nChangeCounter ||
           (m_nChangeCounter == other.m_nChangeCounter && m_i64ChangeTime > other.m_i64ChangeTime);
  }
};
static_assert(sizeof(CXAccountData1) == 352);
static_assert(offsetof(CXAccountData1, m_nNameHash) == 272);
static_assert(offsetof(CXAccountData1, m_i64StorageUsed) == 288);
static_assert(offsetof(CXAccountData1, m_ucKeyInfo) == 312);
static_assert(offsetof(CXAccountData1, m_i64ChangeTime) == 336);
static_assert(offsetof(CXAccountData1, m_eStatus) == 348);

// The password value and the key of an account; never in a record element.
class CXAccountData2 {
 public:
  enum : int { mc_nSize = 568 };
  explicit CXAccountData2(bool zero = true);
  ~CXAccountData2();
  CXAccountData2(const CXAccountData2 &) = delete;
  CXAccountData2 &operator=(const CXAccountData2 &) = delete;

  bool SetPwd(const CISPwd &pwd);
  bool SetKey(const CISKey &key);
  const CISPwd &GetPwd() const { return m_xPwd; }
  const CISKey &GetKey() const { return m_xKey; }
  void Clear();
  void ToBytes(uint8_t *out) const;
  void FromBytes(const uint8_t *in);

 private:
  uint32_t m_dwReserved0 = 0;
  CISPwd m_xPwd;
  CISKey m_xKey;
  uint8_t m_aucReserved[512];
  uint32_t m_dwReserved1 = 0;
};

// The 1016-byte payload of one account record.
struct CXAccountFileItem {
  CXAccountData1 m_xData1;
  uint8_t m_aucReserved[96];
  uint8_t m_aucData2[CXAccountData2::mc_nSize];
  CXAccountFileItem() : m_aucReserved{}, m_aucData2{} {}
};
static_assert(sizeof(CXAccountFileItem) == 1016);

class CXAccount : public CXRef {
 public:
  explicit CXAccount(CXX *root);
  CXAccount(CXX *root, CISGuidBase guid);
  ~CXAccount() override;

  const char *GetObjectName() const override;
  void ReleasedByCreator() override;
  static const char *GetText(EStatus status);

  // Reading.
  const CISGuidBase &GetGuid() const { return m_xData1.m_xGuid; }
  CLBText GetName() const { return m_xData1.GetName(); }
  EStatus GetStatus() const { return m_xData1.m_eStatus; }
  EAKeyInfo GetKeyInfo() const { return EAKeyInfo(m_xData1.m_ucKeyInfo); }
  const CXAccountData1 &GetData1() const { return m_xData1; }
  const CXAccountData2 &GetData2() const { return m_xData2; }
  const CISPwd &GetPwd_() const;
  bool Authenticate(const CISPwd &pwd) const;
  const CISKey &GetKey() const;
  int GetPCInUse();
  int GetNodesInUse();
  // A membership's active state changed: the next GetPCInUse asks again.
  void __ForgetInUseCounts() { m_bPCCountKnown = m_bNodeCountKnown = false; }

  // Changing.
  bool SetAccountName(const CLBText &name, EDirty dirty);
  bool SetPwd_(const CISPwd &pwd);
  bool SetKey(const CISKey &key);
  bool SetKeyInfo(EAKeyInfo info);
  bool AddKeyInfoBits(EAKeyInfo bits);
  bool DelKeyInfoBits(EAKeyInfo bits);
  void SetRequired();
  bool SetState(EStatus status);
  void AddStorageUsed(long long n);
  void AddCliToSrv(long long n);
  void AddSrvToCli_(long long n);
  void AddNodesInUse(int n);
  void AddPCInUse(int n);
  void AddCreaditsAvailable(int n);
  void Clear_();

  // Table and record operations.
  void SetDirty() { m_bDirty = true; }
  bool IsDirty() const { return m_bDirty; }
  void __ClearDirty();
  bool IsFlushMarked() const { return m_bFlushMark; }
  void SetFlushMark(bool on) { m_bFlushMark = on; }
  bool HasPendingCounters() const { return m_bCountersPending; }
  int GetRecordNumber() const { return m_nRecordNumber; }
  void SetRecordNumber_(int recno);
  bool FlushAccountItem();
  bool __MergeBothWays(CXAccountFileItem &item, bool &memoryChanged, bool &recordChanged);
  void __FullImage(CXAccountFileItem &item) const;
  bool __BlobFromStruct_(CISBlob &blob, bool full) const { return m_xData1.BlobFromStruct__(blob, full); }
  bool __StructFromBlob(CISBlob &blob, bool &changed);
  static bool __compareAccount(const CXAccount *a, const CXAccount *b);
  void Dump(int index) const;
  CXX *GetRoot() const { return m_pRoot.get(); }

 private:
  friend class CXX;
  bool __AnyPending() const;
  // Applies change (true when it changed the secret data) under a reference; a change makes the
  // account dirty and writes its record at once.
  template <class Change>
  bool __ChangeSecret(Change change);

  CXAccountData1 m_xData1;
  CXAccountData2 m_xData2;
  int32_t m_nRecordNumber = -1;
  bool m_bDirty = false;
  bool m_bFlushMark = false;
  bool m_bCountersPending = false;
  bool m_bPCCountKnown = false;
  bool m_bNodeCountKnown = false;
  __int64 m_i64PendingStorageUsed = 0;
  __int64 m_i64PendingCliToSrv = 0;
  __int64 m_i64PendingSrvToCli = 0;
  int32_t m_nPendingNodesInUse = 0;
  int32_t m_nPendingPCInUse = 0;
  int32_t m_nPendingCreditsAvailable = 0;
  CXPointerX<CXX> m_pRoot;
  // Kept apart from the root pointer, which may be a zombie by destruction.
  bool m_bServerStore = false;
};
