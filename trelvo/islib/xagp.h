// The directory working set of a root context: the accounts, shares, share
// nodes and devices that one side of the directory protocol works with, each
// with lock bits that say why it is held; and the directory commands that the
// server runs against the directory database.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "iscrit.h"
#include "isguid.h"
#include "ispwd.h"
#include "lbtext.h"
#include "xagpaccess.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xpointer.h"
#include "xref.h"
#include "xstatus.h"

class CXX;
class CXAccount;
class CXGroup;
class CXGPC;
class CXPC;
class CISBlob;
class CXDllLog;
class CISSyncServer;
class CXTcpStatus;
class CXAGPBlobItem;
class CXAGPAccess;
class CXSync;
struct T_EmailName;

class CXAGPItem : public CXRef {
 public:
  enum ELOCKTYPE : uint32_t {
    ELOCKTYPE_Refered = 1,
    ELOCKTYPE_Locked = 2,
    ELOCKTYPE_AutoLocked = 4,
    ELOCKTYPE_LoggedIn = 8,
  };
  enum EKind : uint32_t { EKind_Account = 0, EKind_Group = 1, EKind_PC = 2, EKind_GPC = 3, EKind_None = 4 };

  CXAGPItem();
  ~CXAGPItem() override;
  const char *GetObjectName() const override;

  static CXAGPItem *NEW_CXAGPItem();
  static CXAGPItem *NEW_CXAGPItem(CXAccount *account);
  static CXAGPItem *NEW_CXAGPItem(CXGroup *group);
  static CXAGPItem *NEW_CXAGPItem(CXGPC *member);
  static CXAGPItem *NEW_CXAGPItem(CXPC *pc);

  // True when the bits changed.
  bool SetResetBit(uint32_t bit, bool on);
  // Takes bits 2, 4 and 8 of the blob item and keeps bit 1.
  bool CopyLockType(const CXAGPBlobItem &item);

  uint32_t GetLockType() const { return m_dwLockType; }
  uint32_t GetKind() const { return m_dwKind; }
  CXAccount *GetAccount() const { return m_pAccount.get(); }
  CXGroup *GetGroup() const { return m_pGroup.get(); }
  CXGPC *GetGPC() const { return m_pGPC.get(); }
  CXPC *GetPC() const { return m_pPC.get(); }

  // Guards the items of every working set of the process; taken before any
  // root context's table lock, never after it.
  static CISCritObject &ms_xCrit;

 private:
  void __Init() {
    m_dwLockType = 0;
    m_dwKind = EKind_None;
  }
  uint32_t m_dwLockType;
  uint32_t m_dwKind;
  CXPointer<CXAccount> m_pAccount;
  CXPointer<CXGroup> m_pGroup;
  CXPointer<CXGPC> m_pGPC;
  CXPointer<CXPC> m_pPC;
};

class CXAGP : public CXRef, public CISPwdAgent {
 public:
  explicit CXAGP(CXX *root);
  ~CXAGP() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;
  static CXAGP *NewObject(CXX *root);
  CXX *GetRoot() const { return m_pRoot; }
  // The proofs of the server's connections (the root context's own set holds them).
  CXAGPProofStore &GetProofStore() { return m_xProofs; }

  void Clear();
  void Refresh();
  bool GetAGPItem(int index, CXPointer<CXAGPItem> &out);
  int GetItemCount();
  bool IsRebuildMarked() const { return m_bRebuild.load(); }
  // May be called without the lock (a share deletion marks the set).
  void MarkForRebuild() { m_bRebuild.store(true); }

  // Lookups: an empty pointer when nothing was found.
  CXPointer<CXAccount> GetAccountPtr_(const CLBText &name, EAuto mode);
  CXPointer<CXAccount> GetAccountPtr_(CISGuidBase guid, EAuto mode);
  CXPointer<CXGroup> GetGroupPtr_(const CLBText &account, const CLBText &name, EAuto mode);
  CXPointer<CXGroup> GetGroupPtr_(CISGuidBase account, const CLBText &name, EAuto mode);
  CXPointer<CXGroup> GetGroupPtr_(CISGuidBase account, CISGuidBase group, EAuto mode);
  CXPointer<CXGroup> GetGroupPtr_(CXAccount *account, const CLBText &name, EAuto mode);
  CXPointer<CXGroup> GetGroupPtr_(CXAccount *account, CISGuidBase group, EAuto mode);
  CXPointer<CXPC> GetPCPtr_(CISGuidBase guid, EAuto mode);
  CXPointer<CXGPC> GetGPCPtr_(CISGuidBase account, CISGuidBase group, CISGuidBase pc, EAuto mode);
  CXPointer<CXGPC> GetGPCPtr_(const CLBText &account, const CLBText &group, CXPC *pc, EAuto mode);
  CXPointer<CXGPC> GetGPCPtr_(CXAccount *account, const CLBText &group, CXPC *pc, EAuto mode);

  // Bit setters: true, or false (with an assertion) when no item can be had.
  bool __SetRefered(CXAccount *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Refered, on); }
  bool __SetRefered(CXGroup *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Refered, on); }
  bool __SetRefered(CXGPC *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Refered, on); }
  bool __SetRefered(CXPC *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Refered, on); }
  bool SetLocked(CXAccount *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Locked, on); }
  bool SetLocked(CXGroup *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Locked, on); }
  bool SetLocked(CXGPC *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Locked, on); }
  bool SetLocked(CXPC *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_Locked, on); }
  bool SetAutoLocked(CXAccount *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_AutoLocked, on); }
  bool SetAutoLocked(CXGroup *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_AutoLocked, on); }
  bool SetAutoLocked(CXGPC *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_AutoLocked, on); }
  bool SetAutoLocked(CXPC *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_AutoLocked, on); }
  bool SetLoggedIn(CXAccount *o, bool on) { return __SetBit(o, CXAGPItem::ELOCKTYPE_LoggedIn, on); }
  bool SetLoggedIn(const CLBText &account, bool on);
  bool SetLoggedIn(const CStringW &account, bool on) override { return SetLoggedIn(account.GetText(), on); }
  bool SetLoggedIn(const CISGuidBase account, bool on) override;
  void ClearAllLoggedIn() override;

  CXPointer<CXAGPItem> __FindItem_(CXAccount *o, bool create) { return __Find(o, create); }
  CXPointer<CXAGPItem> __FindItem_(CXGroup *o, bool create) { return __Find(o, create); }
  CXPointer<CXAGPItem> __FindItem_(CXGPC *o, bool create) { return __Find(o, create); }
  CXPointer<CXAGPItem> __FindItem_(CXPC *o, bool create) { return __Find(o, create); }

  void __Reset();
  void __Sort();
  static bool __compare_ST(const CXPointer<CXAGPItem> &a, const CXPointer<CXAGPItem> &b);
  void __GetValidArray(std::vector<CXPointer<CXAGPBlobItem>> &out, CISGuidBase &guidSum, int32_t &sequenceSum);
  // The GUID sum and the sequence sum of blob items.
  static void __Sums(const std::vector<CXPointer<CXAGPBlobItem>> &items, CISGuidBase &guidSum, int32_t &sequenceSum);
  void __Flush(bool force);

  // Working-set exchange. access: the server connection's scope (none on a client).
  bool CreateSyncRequest(CISBlob &out, CISBlob *received, bool &inSync, bool shortForm, bool server, bool quiet,
                         CXTcpStatus *status, CXAGPAccess *access = nullptr);
  bool __UpdateStructuresFromBlob(CISBlob &blob, const CISGuidBase *guid, bool quiet, CXTcpStatus *status,
                                  CXAGPAccess *access = nullptr);
  bool StructFromBlob(CISBlob &blob, const CISGuidBase &guid, CXTcpStatus *status);
  CXPointer<CXAGPItem> __CopyLockTypeFromClient_(const CXAGPBlobItem &item);

  // Directory commands (client side): a tag-52 request whose answer stream
  // replaces the command stream, and a request of the older command set.
  // timeout: the seconds the answer is waited for; 0 for the usual wait.
  EParamStat AGP_TV_Command_Send(CXSync &sync, CXParams &command, int timeout = 0);
  bool AGP_Command_Send_(CXSync &sync, EAGPCommand command, bool usePwd, const CStringW *newPwd, const CLBText &name1,
                         const CLBText &name2, const CLBText &text3, const CLBText &text4, CISGuidBase guid1,
                         CISGuidBase guid2, int n, __int64 x, const CXKeyHash &keyHash, EKeyInfo keyInfo);

  // Directory commands (server side).
  bool AGP_TV_Command_Receive(CISBlob &request, CISBlob &answer, CISSyncServer *session);
  bool AGP_TV_SyncCommand_Receive(CISBlob &request, CISBlob &answer, CISSyncServer *session);
  bool AGP_Command_Receive(CISBlob &request, CISBlob &answer);
  EParamStat AGP_TV_Command_Decode(CXParams &command, CXParams &answer, CXPointer<CXAccount> &account,
                                   CXPointer<CXGroup> &group, CXPointer<CXGPC> &member, CXPointer<CXPC> &pc,
                                   CISSyncServer *session, CXDllLog &log);
  // Hands an invitation command to the invitation store; true when the store carried it out.
  bool __HandleInvite(CXParams &command, CXParams &answer, CISSyncServer *session, T_EmailName *name,
                      CISGuidBase *receiver, CISGuidBase *account, CISGuidBase *group, CISGuidBase *accepting);

 private:
  template <class T>
  CXPointer<CXAGPItem> __Find(T *o, bool create);
  template <class T>
  bool __SetBit(T *o, uint32_t bit, bool on);
  template <class T>
  void __Mark(T *o);

  CXX *m_pRoot;
  std::vector<CXPointer<CXAGPItem>> m_vItems;
  std::atomic<bool> m_bRebuild{false};
  CXAGPProofStore m_xProofs;
};
