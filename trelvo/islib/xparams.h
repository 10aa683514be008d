// Parameter stream: typed atoms, variable-length integers, binaries up to
// 2047 bytes; encrypted in place with a transfer key or a key-store cipher.
#pragma once

#include <cstdint>

#include "isguid.h"
#include "ishashandsize.h"
#include "isrecstandins.h"
#include "lbtext.h"
#include "xbuffer.h"
#include "xpointer.h"

// The state flags of a share-node file record (xsharenodeitem.h).
enum EnFl : uint32_t;

class CISBlob;

// A 256-byte RSA block.
class CXRSACipher {
 public:
  // The block starts zero-filled, so a cipher that is never filled goes out as 256 zero bytes and
  // not as stray memory.
  CXRSACipher() : m_aData{} {}
  // Gives the bare start of the block without a length. Callers must stay within the 256 bytes
  // that AddParam sends from it.
  unsigned char* GetBytes() { return m_aData; }
  const unsigned char* GetBytes() const { return m_aData; }

 private:
  unsigned char m_aData[256];
};

// One entry of a share list: owner account GUID, share GUID, share state.
struct T_TVGuidAndState {
  CISGuidBase m_xGuid1;
  CISGuidBase m_xGuid2;
  int32_t m_nState = 0;
};
using S_TVGuidAndState = T_TVGuidAndState;

// Command tags; their numbering belongs to the commands. 249 ends a command.
enum EParamTag : int {
  // Directory commands.
  EParamTag_TV_RefreshAccount = 1,
  // The number itself travels in the stream, since AddTag puts it as a plain atom. Values
  // therefore stay fixed once used, and a new command takes a free number, not the next line's
  // position. The numbers 26, 30 to 50 and 104 are also taken, by the value types in CXParams, and
  // no tag here overlaps them.
  EParamTag_TV_CreateAccount = 2,
  EParamTag_TV_OpenAccount = 3,
  EParamTag_TV_SetAccountName = 4,
  EParamTag_TV_SetAccountState = 5,
  EParamTag_TV_DeleteAccount = 6,
  EParamTag_TV_CreateGroup = 7,
  EParamTag_TV_DeleteShare = 8,
  EParamTag_TV_GetShareGuids = 9,
  EParamTag_TV_DiscoverGroup = 10,
  EParamTag_TV_GetGroupState = 11,
  EParamTag_TV_LockOwnerAndShare = 12,
  EParamTag_TV_RefreshShare = 13,
  EParamTag_TV_SetShareDescription = 14,
  EParamTag_TV_SetShareName = 15,
  EParamTag_TV_SetExpire = 16,
  EParamTag_TV_SetState = 17,
  EParamTag_TV_SetSyncType_Share = 18,
  EParamTag_TV_ShareStartStopMyNode = 19,
  EParamTag_TV_ShareSetSyncType_Node = 20,
  EParamTag_TV_ShareRefreshMyNode = 21,
  EParamTag_TV_CreateShareNode = 22,
  EParamTag_TV_DeleteShareNode = 23,
  EParamTag_TV_SetPCState = 24,
  EParamTag_TV_CreatePC = 25,
  EParamTag_TV_InviteCreate = 109,
  EParamTag_TV_InviteAccept = 110,
  EParamTag_TV_DeleteShareNodeAll = 111,
  EParamTag_TV_GetGuidForAccount = 114,
  EParamTag_TV_GetShareInfo = 115,
  EParamTag_TV_CloneGroup = 116,
  EParamTag_TV_ShareSetNode_MasterSlave = 117,
  // Pushed share-node messages.
  EParamTag_PushedMessage_CreatedShareNode = 27,
  EParamTag_PushedMessage_DeletedShareNode = 28,
  // Pushed change notifications and their fields.
  EParamTag_PushedMessage_ChangedNotification = 29,
  EParamTag_Changed_Account = 71,
  EParamTag_Changed_AccName = 72,
  EParamTag_Changed_AccKeyBits = 73,
  EParamTag_Changed_AccStatus = 74,
  EParamTag_Changed_Share = 75,
  EParamTag_Changed_ShareName = 76,
  EParamTag_Changed_ShareDescr = 77,
  EParamTag_Changed_ShareOwner = 78,
  EParamTag_Changed_ShareExpire = 79,
  EParamTag_Changed_ShareKeyBits = 80,
  EParamTag_Changed_ShareSyncType = 81,
  EParamTag_Changed_ShareStatus = 82,
  EParamTag_Changed_Node = 83,
  EParamTag_Changed_NodeSyncPath = 84,
  EParamTag_Changed_NodeEMail = 85,
  EParamTag_Changed_NodeEMailDelay = 86,
  EParamTag_Changed_NodeExpire = 87,
  EParamTag_Changed_NodeStatus = 88,
  EParamTag_Changed_Device = 89,
  EParamTag_Changed_DevName = 90,
  EParamTag_Changed_DevUserName = 91,
  EParamTag_Changed_DevStatus = 92,
  // Node records.
  EParamTag_SyncShareNode = 93,
  EParamTag_ClientValidNodelist = 94,
  EParamTag_LastServerKnownList = 95,
  EParamTag_ServerWantedListChanges = 97,
  EParamTag_SharenodesInFile = 98,
  EParamTag_IsFileOnServer = 100,
  EParamTag_FileOnServer = 101,
  EParamTag_FileNotOnServer = 102,
  EParamTag_SyncRestoreNode = 118,
  EParamTag_LastShareList = 119,
  EParamTag_LocalRestoreList = 120,
  EParamTag_PushedMessage_ShareNodeSync = 99,
  EParamTag_Created_Account = 105,
  EParamTag_Created_Share = 106,
  EParamTag_Created_Node = 107,
  EParamTag_Created_Device = 108,
  EParamTag_Changed_NodeEMailGuid = 112,
  EParamTag_Changed_NodeSyncType = 113,
  EParamTag_End = 249,
};
// Result of a command; 0 is success.
enum EParamStat : uint32_t {
  // AddStatus writes these numbers into the stream, so they must not be renumbered. 13 is not
  // assigned: code that walks or checks the range must not treat it as unbroken.
  EParamStat_OK = 0,
  EParamStat_Malformed = 1,
  EParamStat_Error = 2,
  EParamStat_Exists = 3,
  EParamStat_Denied = 4,
  EParamStat_AccountMissing = 5,
  EParamStat_ShareMissing = 6,
  EParamStat_NodeMissing = 7,
  EParamStat_DeviceMissing = 8,
  EParamStat_InvalidArgument = 9,
  EParamStat_NameUsed = 10,
  EParamStat_Timeout = 11,
  EParamStat_ConnectionLost = 12,
  EParamStat_NotImplemented = 14,
  EParamStat_MasterSlaveMissing = 15,
};

// One object serves either for writing or for reading, and the lengths below tell which. Each
// value is added under a type number, so a reader has to fetch the values in the order and with
// the types used by the writer, or ask IsNextParam first where a value is optional. The bytes lie
// in the object's own buffer or in borrowed memory.
class CXParams {
 public:
  // Type numbers that go with the values. They keep clear of the numbers in EParamTag: 26, 30 to
  // 50 and 104 are unused there. A new type needs a number that is free in both lists.
  enum {
    eTypeCommunication = 26,
    eTypeBlock = 30,
    eTypeGuid = 31,
    eTypeHashAndSize = 32,
    eTypeKeyHash = 33,
    eTypeText = 34,
    eTypeRSACipher = 35,
    eTypePwd = 36,
    eTypeBool = 37,
    eTypeUChar = 38,
    eTypeUShort = 39,
    eTypeInt = 40,
    eTypeInt64 = 41,
    // Accepted by IsNextParam in place of eTypeInt, this one for int and the next for unsigned
    // int. The number writers in this class body use eTypeInt for both.
    eTypeIntAlt = 42,
    eTypeUIntAlt = 43,
    eTypeStatus = 44,
    eTypeEStatus = 45,
    eTypeSyncType = 46,
    eTypeAKeyInfo = 47,
    eTypeGKeyInfo = 48,
    eTypeEnFl = 49,
    eTypeGuidAndState = 50,
    eTypeBlob = 104,
  };
  // The fixed-size values, 16 and 256 bytes long, fit well below this. AddParamBlock passes on
  // whatever length its caller gives, so the limit matters there.
  static const int mc_nMaxBinary = 2047;

  CXParams(int initialSize = 256, int growStep = 1024);
  ~CXParams();
  // A copy would hold the same borrowed pointer with separate positions, so copying is ruled out
  // and streams are passed by reference.
  CXParams(const CXParams&) = delete;
  CXParams& operator=(const CXParams&) = delete;

  void __FreeBuff();
  bool __VerifyAvailable(int n);
  bool __Resize(int capacity);
  void SetBuffGet_Borrow(const void* bytes, int len);
  void SetBuffGet(const void* bytes, int len);
  void SetBuffGet(CXBuffer* buffer);
  void SetBuffPut(const void* bytes, int len);
  void SetBuffPut(CXBuffer* buffer);
  bool ResetPutIndex(int n);
  void __UpdateBufferSize();

  // Writing.
  bool AddTag(EParamTag tag) { return __Write() && __PutAtom(tag); }
  bool AddParam(bool v) { return __AddNumber(eTypeBool, v ? 1 : 0); }
  bool AddParam(unsigned char v) { return __AddNumber(eTypeUChar, v); }
  bool AddParam(unsigned short v) { return __AddNumber(eTypeUShort, v); }
  bool AddParam(long v) { return __AddNumber(eTypeInt, v); }
  bool AddParam(int v) { return __AddNumber(eTypeInt, v); }
  // Widened to long long before writing, so 4294967295 keeps its value and does not turn into -1,
  // although it shares eTypeInt with the signed int.
  bool AddParam(unsigned int v) { return __AddNumber(eTypeInt, (long long)v); }
  bool AddParam(long long v) { return __AddNumber(eTypeInt64, v); }
  // The enum overloads go through uint32_t first, so a negative enumerator would travel as its
  // unsigned pattern, -1 as 4294967295. Each enum has its own type number, which keeps a status
  // from being read as a sync type.
  bool AddParam(ECommunication v) { return __AddNumber(eTypeCommunication, uint32_t(v)); }
  bool AddParam(EStatus v) { return __AddNumber(eTypeEStatus, uint32_t(v)); }
  bool AddParam(ESyncType v) { return __AddNumber(eTypeSyncType, uint32_t(v)); }
  bool AddParam(EAKeyInfo v) { return __AddNumber(eTypeAKeyInfo, uint32_t(v)); }
  bool AddParam(EGKeyInfo v) { return __AddNumber(eTypeGKeyInfo, uint32_t(v)); }
  bool AddParam(EnFl v) { return __AddNumber(eTypeEnFl, uint32_t(v)); }
  bool AddParam(const CXKeyHash& v) { return __AddNumber(eTypeKeyHash, v.GetValue()); }
  bool AddParam(const CLBText& v);
  // Passwords, GUIDs and hash-and-size values are all 16 bytes long, so only the type number tells
  // them apart in the stream.
  bool AddParam(const CISPwd& v) { return __AddBinary(eTypePwd, v.GetBytes(), 16); }
  bool AddParam(const CISGuidBase& v) { return __AddBinary(eTypeGuid, v.GetBytes(), 16); }
  bool AddParam(const CISHashAndSize& v) { return __AddBinary(eTypeHashAndSize, v.GetBytes(), 16); }
  bool AddParam(const CXRSACipher& v) { return __AddBinary(eTypeRSACipher, v.GetBytes(), 256); }
  bool AddParam(const CISBlob& v);
  bool AddParam(const T_TVGuidAndState& v);
  bool AddParamBlock(const void* bytes, int len) { return __AddBinary(eTypeBlock, bytes, len); }
  // Has its own name for a reason: EParamStat converts to unsigned int, so AddParam would accept
  // it but write it as eTypeInt, which IsStatusNext does not recognise.
  bool AddStatus(EParamStat v) { return __AddNumber(eTypeStatus, uint32_t(v)); }
  bool AddParamData(const CXParams& o);
  bool __PutAtom(long long v);
  bool __PutBinary(const void* bytes, int len);

  // Reading.
  long long GetTag() { return __Read(), __GetInt64(); }
  long long PeekTag();
  bool GetParam(bool& v);
  bool GetParam(unsigned char& v);
  bool GetParam(unsigned short& v);
  bool GetParam(long& v);
  bool GetParam(int& v);
  bool GetParam(unsigned int& v);
  bool GetParam(long long& v);
  bool GetParam(ECommunication& v);
  bool GetParam(EStatus& v);
  bool GetParam(ESyncType& v);
  bool GetParam(EAKeyInfo& v);
  bool GetParam(EGKeyInfo& v);
  bool GetParam(EnFl& v);
  bool GetParam(CXKeyHash& v);
  bool GetParam(CLBText& v);
  bool GetParam(CISPwd& v);
  bool GetParam(CISGuidBase& v);
  bool GetParam(CISHashAndSize& v);
  bool GetParam(CXRSACipher& v);
  bool GetParam(T_TVGuidAndState& v);
  const void* GetParamBlock(int& count);
  bool GetParamCISBlob(CISBlob& b);
  EParamStat GetStatus();
  bool IsStatusNext() { return __IsNext(eTypeStatus, eTypeStatus); }
  // The argument only selects the overload; its value is not read. For an int the next value may
  // carry 40 or 42. Small types without an overload of their own, such as unsigned short, would
  // land here and be tested against the int numbers, not against 39.
  bool IsNextParam(const int&) { return __IsNext(eTypeInt, eTypeIntAlt); }
  bool IsNextParam(const unsigned int&) { return __IsNext(eTypeInt, eTypeUIntAlt); }
  bool IsNextParam(const long long&) { return __IsNext(eTypeInt64, eTypeInt64); }
  bool IsNextParam(const bool&) { return __IsNext(eTypeBool, eTypeBool); }
  bool IsNextParam(const CLBText&) { return __IsNext(eTypeText, eTypeText); }
  bool IsNextParam(const CISGuidBase&) { return __IsNext(eTypeGuid, eTypeGuid); }
  bool IsNextParam(const CXKeyHash&) { return __IsNext(eTypeKeyHash, eTypeKeyHash); }
  bool IsNextParam(const EStatus&) { return __IsNext(eTypeEStatus, eTypeEStatus); }
  bool IsNextParam(const ESyncType&) { return __IsNext(eTypeSyncType, eTypeSyncType); }
  bool IsNextParam(const CISBlob&) { return __IsNext(eTypeBlob, eTypeBlob); }
  bool IsNextParamBlock() { return __IsNext(eTypeBlock, eTypeBlock); }
  // An empty stream is at its end at once, as 0 >= 0. The same holds for an object in write mode,
  // whose read length is 0.
  bool IsEndOfData() const { return m_nReadPos >= m_nReadLength; }
  bool ValidateContent() const;
  long long __GetInt64();
  int __GetBinary(const void*& p);

  // Encryption.
  bool EncryptBlock(const void* key, int len);
  bool EncryptBlock(const void* key, int len, CXBuffer* out) const;
  bool DecryptBlock(const void* key, int len);
  bool DecryptBlock(const void* key, int len, CXBuffer* out) const;
  bool EncryptWithCompress(CXAES& aes);
  bool DecryptWithCompress(CXAES& aes);
  bool Compress() { return true; }
  bool Decompress() { return true; }

  // State.
  const unsigned char* GetWriteBuffer() const { return __Data(); }
  int GetWritePos() const { return m_nWritePos; }
  const unsigned char* GetReadBuffer() const { return __Data(); }
  int GetReadLength() const { return m_nReadLength; }
  int GetReadPos() const { return m_nReadPos; }
  // The mode is not stored but follows from the two lengths. With capacity 256 and read length 0
  // the object writes; with capacity 0 and read length 80 it reads. With both at 0 neither test is
  // true, so one is not the negation of the other.
  bool IsWriteMode() const { return m_nReadLength == 0 && m_nCapacity > 0; }
  bool IsReadMode() const { return m_nCapacity == 0 && m_nReadLength > 0; }

 private:
  const unsigned char* __Data() const {
    // Borrowed bytes win over the own buffer. The result is null when there is neither, so callers
    // of GetReadBuffer and GetWriteBuffer must allow for that.
    return m_pBorrowed ? m_pBorrowed : (m_pBuffer ? m_pBuffer->GetBufPointer() : nullptr);
  }
  // Leaves m_pBorrowed out on purpose: borrowed bytes are const and must not be changed in place.
  // With nothing but borrowed bytes the result is null.
  unsigned char* __Writable() { return m_pBuffer ? m_pBuffer->GetBufPointer() : nullptr; }
  bool __Write() const;
  bool __Read() const;
  bool __AddNumber(int type, long long v);
  bool __AddBinary(int type, const void* bytes, int len);
  bool __Expect(int tagA, int tagB);
  bool __ExpectBinary(int type, int size, const void*& p);
  bool __IsNext(int tagA, int tagB);
  void __NewBuffer(int size);
  void __PadWithEnd();
  void __OwnBorrowed();
  bool __GetFixed(int type, void* out, int size, int fallback);

  CXPointer<CXBuffer> m_pBuffer;
  // A plain pointer without ownership. The memory must stay alive and unchanged for as long as
  // this is set, because __Data hands it out directly.
  const unsigned char* m_pBorrowed = nullptr;
  // Also decides the mode together with m_nCapacity, so code that changes one of them has to keep
  // the other in step.
  int m_nReadLength = 0;
  int m_nCapacity = 0;
  int m_nReadPos = 0;
  int m_nWritePos = 0;
  // This and the grow step have no default value here, unlike the fields above, so a constructor
  // must set both.
  int m_nInitialSize;
  int m_nGrowStep;
};
