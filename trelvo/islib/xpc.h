// Devices of the directory: identity, device and user names, status, last
// online and last sync times, the live connection to the server and the
// messages pushed over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "isblob.h"
#include "isguid.h"
#include "lbtext.h"
#include "tcpitem.h"
#include "wintypes.h"
#include "xpointer.h"
#include "xref.h"
#include "xstatus.h"

class CXX;
class CXParams;

// The dirty bits of a device.
enum EDirtyFlag : uint32_t {
  EDirtyFlag_None = 0,
  EDirtyFlag_Changed = 1,   // raise the change counter at the next write
  EDirtyFlag_Unsaved = 2,   // write the device to its record
  EDirtyFlag_Field = 4,     // set with a name, user-name or status change
  EDirtyFlag_Newer = 8,     // set with those and when newer record data was taken
  EDirtyFlag_Time = 16,     // last online or last sync changed
  EDirtyFlag_SetTime = 32,  // asked for: set the change time; never kept
  EDirtyFlag_Fields = 15,
};
inline EDirtyFlag operator|(EDirtyFlag a, EDirtyFlag b) { return EDirtyFlag(uint32_t(a) | uint32_t(b)); }
inline EDirtyFlag operator&(EDirtyFlag a, EDirtyFlag b) { return EDirtyFlag(uint32_t(a) & uint32_t(b)); }
inline EDirtyFlag operator~(EDirtyFlag a) { return EDirtyFlag(~uint32_t(a)); }

// Result of applying a received device element.
enum EUStat : int { EUStat_Same = 0, EUStat_Taken = 1, EUStat_Older = 2 };

// The device record data; its bytes are the start of the record payload.
class CXPCData {
 public:
  enum : int { mc_nTextSize = 256 };

  explicit CXPCData(bool clear = true);
  explicit CXPCData(const CISGuidBase &guid);
  void __Clear();

  bool SetPCName(const CLBText &name, EDirtyFlag &flags, EDirtyFlag bits);
  bool SetUserName(const CLBText &name, EDirtyFlag &flags, EDirtyFlag bits);
  bool SetStatus(EStatus status, EDirtyFlag &flags, EDirtyFlag bits);
  bool SetLastOnline(__int64 time, EDirtyFlag &flags, EDirtyFlag bits);
  bool SetLastSyncTime(__int64 time, EDirtyFlag &flags, EDirtyFlag bits);
  void __SetPCNameDirect(const CLBText &name);
  void __SetUserNameDirect(const CLBText &name);
  void UpdateChangedFlag(EDirtyFlag &flags);
  bool BlobFromStruct(CISBlob &blob, bool times, EDirtyFlag &flags);
  // Reads the element after its start tag and GUID.
  EUStat StructFromBlob_(CISBlob &blob, EDirtyFlag &flags, EDirtyFlag bits, bool &changed);
  // Takes other by the newer rule; the later times move whatever the rule says.
  bool MergeFromRecord(const CXPCData &other, EDirtyFlag &flags, EDirtyFlag bits);
  void SetDefaultValues();

  CISGuidBase m_xGuid;
  UTF8 m_szPCName[mc_nTextSize];
  UTF8 m_szUserName[mc_nTextSize];
  __int64 m_i64ChangeTime;
  int32_t m_nChangeCounter;
  EStatus m_eStatus;
  __int64 m_i64LastOnline;
  __int64 m_i64LastSync;

 private:
  void __SetChangedTime(EDirtyFlag &bits);
  static bool __SetText(UTF8 *field, const CLBText &text, EDirtyFlag &flags, EDirtyFlag bits, CXPCData *self);
  bool __Apply(EDirtyFlag &flags, EDirtyFlag bits);
};
static_assert(sizeof(CXPCData) == 560);
static_assert(offsetof(CXPCData, m_szUserName) == 272);
static_assert(offsetof(CXPCData, m_i64ChangeTime) == 528);
static_assert(offsetof(CXPCData, m_eStatus) == 540);
static_assert(offsetof(CXPCData, m_i64LastSync) == 552);

// The 1016-byte payload of one device record.
struct CXPCFileItem {
  CXPCData m_xData;
  uint8_t m_aucReserved[456];
  CXPCFileItem() : m_xData(true), m_aucReserved{} {}
};
static_assert(sizeof(CXPCFileItem) == 1016);

class CXGPC;
class CISCritObject;

class CXPC : public CXRef {
 public:
  enum EPush : uint32_t {};

  explicit CXPC(CXX *root);
  CXPC(CXX *root, CISGuidBase guid);
  ~CXPC() override;

  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  const CISGuidBase &GetGuid() const { return m_xData.m_xGuid; }
  const CXPCData &GetData() const { return m_xData; }
  CXPCData &GetData() { return m_xData; }
  EStatus GetStatus() const { return m_xData.m_eStatus; }
  EDirtyFlag GetDirtyFlags() const { return m_eDirty; }
  // The version peers compare: the change counter, plus one while a raise waits for the next
  // write; counter and flags read together under the table lock that guards them.
  __int64 GetSequence() const;
  CLBText GetPCName() const { return CLBText(m_xData.m_szPCName); }
  CLBText GetUserName() const { return CLBText(m_xData.m_szUserName); }

  bool SetPCName(const CLBText &name);
  bool SetUserName(const CLBText &name);
  bool SetStatus(EStatus status);
  void SetRequired();
  bool SetLastSyncTime(long long time);
  bool SetInSyncNow(CISGuidBase, CISGuidBase);
  // This computer's own device: the first-use data (name, user, active) while its state is below expired.
  void SetOwnDefaults();
  // This computer's own device while it holds no data yet: active, with no change of its own, so that the
  // server's record of it is taken whole and a share node that names it first does not make it required.
  void SetOwnActive();

  void SetTcpConnection(CTcpItem *item, bool server);
  CXPointer<CTcpItem> GetTcpConnection_();
  void PushMessage(int value, EPush code);
  void PushParamBlock(const CXParams &params);

  bool BlobFromStruct(CISBlob &blob);
  EUStat UpdateStructFromBlob__(CISBlob &blob, EDirtyFlag bits);
  bool FlushItem(bool force);
  bool __MergeBothWays(CXPCFileItem &item, bool &memoryChanged, bool &recordChanged);
  void __FullImage(CXPCFileItem &item);
  void __ClearWritten() { m_eDirty = m_eDirty & ~(EDirtyFlag_Unsaved | EDirtyFlag_Time); }
  bool __NeedsWrite(bool force) const {
    return (m_eDirty & EDirtyFlag_Unsaved) || (force && (m_eDirty & EDirtyFlag_Time));
  }
  void Dump(int index) const;
  static bool __comparePC(const CXPC *a, const CXPC *b);

  int GetRecordNumber() const { return m_nRecordNumber; }
  void SetRecordNumber_(int recno);
  CXX *GetRoot() const { return m_pRoot.get(); }
  // Every membership of this device (none without a store).
  void GetGPCArray(std::vector<CXPointer<CXGPC>> &out) const;

 private:
  friend class CXX;

  // The root context's table lock, which guards the data and the dirty flags (none without a root).
  CISCritObject *__TableCrit() const;

  CXPCData m_xData;
  CXPointerX<CTcpItem> m_pTcpItem;
  int32_t m_nRecordNumber = -1;
  EDirtyFlag m_eDirty = EDirtyFlag_None;
  int32_t m_nLastPushed = 0;
  CXPointerX<CXX> m_pRoot;
  bool m_bServerStore = false;
};
