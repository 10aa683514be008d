// The administration client of one client-side root context: this computer's
// registration and lock with the server, the accounts it holds open, the
// exchange of directory commands and the synchronisation of the directory
// working set with the server.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "iscrit.h"
#include "isblob.h"
#include "ispwd.h"
#include "isrecstandins.h"
#include "lbtext.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xpointer.h"
#include "xstatus.h"

class CISSyncCommon;
class CISSyncThread;
class CISSyncClient;
class CXAccount;
class CXAGP;
class CXGroup;
class CXGPC;
class CXPC;
class CXServerClient;
class CXTcpStatus;
class CXX;
class CXSyncGroupArray;

class CXSync {
 public:
  // Unchanged re-sends of a metadata request after error answers.
  enum : int { mc_nMaxErrorResends = 10 };

  CXSync(CISSyncCommon *common, CXX *root);
  ~CXSync();
  CXSync(const CXSync &) = delete;
  CXSync &operator=(const CXSync &) = delete;

  // Binding: to the connection's sync thread, or (false) to a thread made
  // for the context; true initialises without a thread.
  void SeparateInit(CXServerClient *connection, const CLBText &text);
  void SeparateInit(bool withoutThread, const CLBText &text);
  void SetSyncThread_(CXPointer<CISSyncThread> thread, const CLBText &text);
  int GetState() const { return m_nState; }

  CXX *GetRoot() const { return m_pRoot; }
  // Binds the thread whose client session sends the commands (null unbinds),
  // leaving the state as it is.
  void SetSyncThread_(CISSyncThread *thread);
  CISSyncThread *GetSyncThread() const;
  // The bound thread's client session, or null.
  CISSyncClient *GetSyncClient() const;
  // The bound thread's connection status, or null.
  CXTcpStatus *GetTcpStatus() const;
  bool IsConnected() const;

  // This computer.
  bool InitializeBackup(CISGuidBase computer);
  bool LockPC();
  void UnlockPC();
  bool SetPCState(const CStringW &unused, EStatus state);
  bool StopBackupImmediately();
  // After a reconnect (a session other than the one this computer was set
  // up or last resumed on): the open accounts proven and locked again, the
  // locked shares locked again, the nodes started from here started again
  // and the computer locked, which synchronises the working set. Runs once
  // a session; wait false: nothing when another thread holds the resume.
  void ResumeSession(bool wait);

  // Name forms of the name-keyed administration: an account name shaped like
  // an e-mail address, and a share name.
  static bool IsValidAccountFormat(const CLBText &name, bool unused = false);
  static bool IsValidGroupFormat(const CLBText &name);
  // The account-name test of the server: true when the name is in use.
  bool Server_IsAccountInUse(const CStringW &name);
  bool VerifyAccountExist(const CStringW &name);

  // The older command set, addressed mostly by name. Each returns whether
  // the command did what it asks; the answer's first tag is the last status.
  bool AddAccount(const CStringW &name, const CStringW &password, bool remember, EAKeyInfo keyInfo);
  bool DeleteAccount(const CStringW &name, const CStringW &password);
  bool DeleteAccount(CISGuidBase account, const CStringW &password);
  // password and authorised go together: either both or neither.
  bool DoesAccountExist(const CStringW &name, const CStringW *password, bool *authorised);
  bool DoesAccountExist(CISGuidBase account, const CStringW *password, bool *authorised);
  bool GetAccount(const CStringW &name);
  bool GetAccount(CISGuidBase account);
  bool ChangeAccountRememberPwdFlag(const CStringW &name, const CStringW &password, bool remember);
  bool ChangeAccountName(const CStringW &name, const CStringW &newName);
  bool ChangeAccountName(CISGuidBase account, const CStringW &newName);
  bool ChangePassword(const CStringW &name, const CStringW &oldPassword, const CStringW &newPassword, bool remember);
  bool SuspendAccount(const CStringW &name);
  bool ResumeAccount(const CStringW &name);
  bool AddGroup(const CStringW &account, const CStringW &group, ESyncType type, CISGuidBase guid, EGKeyInfo keyInfo);
  bool ChangeGroup(const CStringW &account, const CStringW &group, ESyncType type, CISGuidBase guid, EGKeyInfo keyInfo);
  bool DeleteGroup(const CStringW &account, const CStringW &group);
  bool DeleteGroupForced(const CStringW &account, const CStringW &group);
  bool DeleteGroupForced(CISGuidBase account, CISGuidBase group);
  bool ChangeGroupName(const CStringW &account, const CStringW &group, const CStringW &newName);
  bool SuspendGroup(const CStringW &account, const CStringW &group);
  bool ResumeGroup(const CStringW &account, const CStringW &group);
  bool AddGPC(const CStringW &account, const CStringW &group, const CStringW &third, const CStringW &fourth, int n);
  bool ChangeGPC(const CStringW &account, const CStringW &group, const CStringW &third, const CStringW &fourth, int n);
  bool DeleteGPC(const CStringW &account, const CStringW &group);
  bool DeleteGPC(CISGuidBase first, CISGuidBase second, CISGuidBase third);
  bool SuspendGPC(const CStringW &account, const CStringW &group);
  bool ResumeGPC(const CStringW &account, const CStringW &group);
  bool SetAccState(const CStringW &name, EStatus state);
  bool SetAccState(CISGuidBase account, EStatus state);
  bool SetGrpState(const CStringW &account, const CStringW &group, EStatus state);
  bool SetGPCState(const CStringW &account, const CStringW &group, const CStringW &device, EStatus state);
  bool RequestRestoreOfGroup(const CStringW &account, const CStringW &group, const CStringW &third,
                             const CStringW &fourth, CISGuidBase guid, bool flag, __int64 x, const CXKeyHash &keyHash);
  bool SetGrpExpired(CISGuidBase account, CISGuidBase group, __int64 expire);
  bool SetGrpDescription(CISGuidBase account, CISGuidBase group, const CLBText &description);
  bool CreateGPC(CISGuidBase first, CISGuidBase second, CISGuidBase third);

  // Working-set lookups and locks by name.
  CISGuidBase GetAccountGuid(const CLBText &name);
  CISGuidBase GetGroupGuid(CISGuidBase account, const CStringW &group);
  bool GetGroupSettings_(const CStringW &account, const CStringW &group, ESyncType &type, CISGuidBase &owner,
                         EGKeyInfo &keyInfo);
  bool LockAccount(const CStringW &name);
  bool LockAccount(CISGuidBase account);
  bool UnlockAccount(const CStringW &name);
  bool IsAccountLocked(const CStringW &name);
  bool GetAccountIfMissing(const CStringW &name);
  bool LockGroup(const CStringW &account, const CStringW &group);
  bool LockGroup(CISGuidBase account, CISGuidBase group);
  bool UnlockGroup(const CStringW &account, const CStringW &group);
  bool UnlockGroup(CISGuidBase account, CISGuidBase group);
  bool LogoffAccount(const CStringW &name);
  void ClearCachedPassword(const CStringW &name);
  bool GetRememberPwdFlag(const CStringW &name);
  bool SetRememberPwdFlag(const CStringW &name, const CStringW *password, bool remember);
  // Rebuilds the working set and lists its accounts as the opened ones.
  void Refresh();

  // The shares and share nodes of an account (empty: of all accounts).
  int GA_BuildGroupArray(std::vector<CXSyncGroupArray *> &out, const CStringW &account);
  static void GA_ReleaseGroupArray(std::vector<CXSyncGroupArray *> &array);
  static CStringW GA_GetAccount(const CXSyncGroupArray *entry);
  static CStringW GA_GetGroup(const CXSyncGroupArray *entry);
  static CStringW GA_GetPath(const CXSyncGroupArray *entry);
  static bool GA_IsUsed(const CXSyncGroupArray *entry);
  static ESyncType GA_GetType(const CXSyncGroupArray *entry);
  static EGKeyInfo GA_GetKeyInfo(const CXSyncGroupArray *entry);
  static EStatus GA_GetStatus(const CXSyncGroupArray *entry);
  static __int64 GA_GetGrpExpireTime(const CXSyncGroupArray *entry);
  static CStringW GA_GetGrpDescription(const CXSyncGroupArray *entry);

  CISGuidBase GetPCGuid();
  void SetPCGuid(CISGuidBase guid);
  CXPointer<CXPC> __GetPC();

  // Opened accounts.
  bool __AddAccount(CXPointer<CXAccount> account);
  void __ReleaseAccounts();
  int __FindAccountIndex(const CXAccount *account);
  int __FindAccountIndex(const CStringW &name);
  int GetAccountCount();
  CStringW GetAccountName(int index);
  CXPointer<CXAccount> GetAccountPtr(CISGuidBase account);
  CXPointer<CXGroup> GetGroupPtr(CISGuidBase account, CISGuidBase group);

  // Status bookkeeping.
  EBlobTag GetLastStatus() const { return m_eLastStatus.load(); }
  void SetLastStatus(EBlobTag tag) { m_eLastStatus = tag; }
  // The answer's next tag (not consumed) when sent, else 116.
  void __SetLastStatus(bool sent, CISBlob &answer);
  // The tag's name; -1 names the last status.
  const char *GetStatusText(int tag);
  // "Communication timeout" on the log and a failed check.
  void __Timeout();
  void MessageBox(const CStringW &, unsigned int) {}

  // Metadata synchronisation.
  bool SyncWithServer(bool retry);
  void __SyncWithServer();

  // Directory commands; each returns the exchange's or the server's status.
  EParamStat TVRefreshAccount(CISGuidBase account, int &version, CXPointer<CXAccount> &out);
  EParamStat TVCreateAccount(const CLBText &name, const CISPwd &pwd, EStatus state, EAKeyInfo keyInfo,
                             CISGuidBase &out);
  EParamStat TVOpenAccount(CISGuidBase account, const CISPwd &pwd);
  EParamStat TVSetAccountName(CISGuidBase account, const CISPwd &pwd, const CLBText &name);
  EParamStat TVSetAccountState(CISGuidBase account, const CISPwd &pwd, EStatus state);
  EParamStat TVDeleteAccount(CISGuidBase account, const CISPwd &pwd);
  EParamStat TVCreateGroup(CISGuidBase account, const CISPwd &pwd, const CLBText &name, EStatus state,
                           const CLBText &description, ESyncType type, __int64 expire, CISGuidBase owner,
                           EGKeyInfo keyInfo, CISGuidBase &out);
  EParamStat TVDeleteShare(CISGuidBase account, CISGuidBase group);
  EParamStat TVGetShareGuids(CISGuidBase account, CISGuidBase device, std::vector<T_TVGuidAndState> &out);
  EParamStat TVDiscoverGroup(CISGuidBase account, CISGuidBase group, EStatus &state, CLBText &name);
  EParamStat TVGetGroupState(CISGuidBase account, CISGuidBase group, EStatus &state);
  EParamStat TVLockOwnerAndShare(CISGuidBase account, CISGuidBase group);
  EParamStat TVRefreshShare(CISGuidBase account, CISGuidBase group, int &version, CXPointer<CXGroup> &out);
  EParamStat TVGetGuidForAccount(const CLBText &name, CISGuidBase &out);
  EParamStat TVGetShareInfo(CISGuidBase account, CISGuidBase group, CLBText &name, CLBText &description,
                            ESyncType &type, __int64 &expire);
  EParamStat TVCloneGroup(CISGuidBase account, CISGuidBase group, const CXKeyHash &keyHash, CISGuidBase newOwner,
                          CISGuidBase device, const CLBText &name, const CLBText &description, CISGuidBase &out);

  EParamStat TVSetShareDescription(CISGuidBase account, CISGuidBase group, const CLBText &text);
  EParamStat TVSetShareName(CISGuidBase account, CISGuidBase group, const CLBText &text);
  EParamStat TVSetExpire(CISGuidBase account, CISGuidBase group, __int64 expire);
  EParamStat TVSetState(CISGuidBase account, CISGuidBase group, EStatus state);
  EParamStat TVSetSyncType_Share(CISGuidBase account, CISGuidBase group, ESyncType type);
  EParamStat TVDeleteShareNodeAll(CISGuidBase first, CISGuidBase second, const CLBText &text);

  // timeout: the seconds the server's answer is waited for; 0 for the usual wait. A stop the server did not
  // answer in time is still noted here, so a new session does not start the node again.
  EParamStat TVShareStartStopMyNode(CISGuidBase account, CISGuidBase group, CISGuidBase device, CLBText first,
                                    const CLBText &second, CXPointer<CXGPC> &out, int timeout = 0);
  EParamStat TVShareSetSyncType_Node(CISGuidBase account, CISGuidBase group, CISGuidBase device, ESyncType type,
                                     CXPointer<CXGPC> &out);
  EParamStat TVShareRefreshMyNode(CISGuidBase account, CISGuidBase group, CISGuidBase device, CXPointer<CXGPC> &out);
  EParamStat TVShareSetNode_MasterSlave(CISGuidBase account, CISGuidBase group, CISGuidBase device, bool first,
                                        bool second, CXPointer<CXGPC> &out);
  EParamStat TVCreateShareNode(CISGuidBase account, CISGuidBase group, CISGuidBase device, const CLBText &text);
  EParamStat TVDeleteShareNode(CISGuidBase account, CISGuidBase first, CISGuidBase second, CISGuidBase device);

  EParamStat TVSetPCState(CISGuidBase device, EStatus state);
  EParamStat TVCreatePC(CISGuidBase device, EStatus state);

  // Free command: the tag, the request data and 249; the answer stays in answer.
  EParamStat TVCommandBlock(EParamTag tag, CXParams &request, CXParams &answer);

 private:
  // One opened account and the password value that proves it again.
  struct SOpened {
    CXPointer<CXAccount> account;
    CISPwd pwd;
    bool hasPwd = false;
  };
  // A node started from here: the start command's fields.
  struct SStarted {
    CISGuidBase account, share, device;
    CLBText name, folder;
  };
  struct SShareLock {
    CISGuidBase account, share;
  };
  // Writes the request into a fresh stream.
  typedef std::function<bool(CXParams &)> FWrite;
  // Reads an answer stream; the result of the command.
  typedef std::function<EParamStat(CXParams &)> FRead;

  CXAGP *__Set() const;
  // The common exchange: the stream is sent and the answer left in it.
  EParamStat __Send(CXParams &stream, int timeout = 0);
  // A command for an account: proves the open accounts again after a new
  // session, and once more when the server denies a command for an open one.
  EParamStat __Command(const CISGuidBase *account, const FWrite &write, const FRead &read, int timeout = 0);
  // Before a command: the session resumed and the open accounts proven on it.
  void __SessionChecks();
  // The open accounts proven again on the current session (false: one failed).
  void __ProveOpenAccounts();
  // Records a start (a folder) or a stop (none) of a node from here.
  void __NoteStarted(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device,
                     const CLBText &name, const CLBText &folder);
  void __NoteShareLock(const CISGuidBase &account, const CISGuidBase &share, bool on);
  // The current session as the one set up, unless one was set up before.
  void __NoteSessionSetUp();
  CISGuidBase __PCGuid();
  EParamStat __Prove(const CISGuidBase &account);
  bool __IsOpen(const CISGuidBase &account);
  void __DropOpened(const CISGuidBase &account);
  int __ConnectCount() const;
  bool __AddOpened(CXPointer<CXAccount> account, const CISPwd *pwd);
  EParamStat __TVSetShareItem(EParamTag tag, CISGuidBase account, CISGuidBase group,
                              const std::function<bool(CXParams &)> &item);
  EParamStat __TVSetNodeItem(EParamTag tag, CISGuidBase a, CISGuidBase b, CISGuidBase c,
                             const std::function<bool(CXParams &)> &item, CXPointer<CXGPC> *out, int timeout = 0);
  EParamStat __TVSetPCItem(EParamTag tag, CISGuidBase device, EStatus state);
  // The values-then-status reading: values are read unless a status comes first.
  static EParamStat __ReadValues(CXParams &in, const std::function<bool(CXParams &)> &values, bool reportFailure);
  EParamStat __TransferKeys();
  // One request of the older command set; the fields not given are empty.
  struct SOlder {
    CLBText t1, t2, t3, t4;
    CISGuidBase g1, g2;
    int n = 0;
    __int64 x = 0;
    CXKeyHash keyHash;
    EKeyInfo keyInfo = EKeyInfo(0);
  };
  bool __Older(EAGPCommand command, bool cached, const CStringW *newPwd, const SOlder &f);
  // The two names, and for a node command this computer as the second GUID.
  SOlder __Names(const CStringW &account, const CStringW &group, bool computer = false);
  SOlder __GroupFields(const CStringW &account, const CStringW &group, ESyncType type, CISGuidBase guid,
                       EGKeyInfo keyInfo);
  // The remembered password and logged-in bit after a command that caches the password.
  void __AfterLogin(const CStringW &name, bool done, const CStringW &password, bool remember);
  bool __SetGroupLock(CXPointer<CXGroup> group, bool on);
  void __ReleasePC();
  void __LogLine(int level, const char *format, int n = 0);

  CXPointer<CISSyncCommon> m_pCommon;
  // The lists below, under one lock.
  std::vector<SOpened> m_vOpened;
  std::vector<SStarted> m_vStarted;
  std::vector<SShareLock> m_vShareLocks;
  CISCritObject m_xListCrit;
  // This computer, read by the sync thread's resume too.
  std::mutex m_xPCCrit;
  CISGuidBase m_xPCGuid;
  CXPointer<CXPC> m_pPC;
  CXAGP *m_pAGP = nullptr;
  CXPointerX<CXAGP> m_pAGPRef;
  CXPointerX<CISSyncThread> m_pSyncThread;
  int m_nState = 0;
  std::atomic<EBlobTag> m_eLastStatus{EBlobTag_Status_Error};
  CXX *m_pRoot;
  CXPointerX<CXX> m_pRootRef;
  // The connection count at which the open accounts were last proven.
  std::atomic<int> m_nProvenAt{-1};
  // The connection count of the session set up or last resumed (-1: none
  // set up), and of the resume running or done, under the resume's lock.
  std::recursive_mutex m_xSessionCrit;
  std::atomic<int> m_nResumedAt{-1};
  int m_nClaimedAt = -1;
};

// One entry of a group array: a share, or a share node with its share.
class CXSyncGroupArray {
 public:
  CXSyncGroupArray(bool used, CXPointer<CXGroup> share, CXPointer<CXGPC> node);
  ~CXSyncGroupArray();
  CXSyncGroupArray(const CXSyncGroupArray &) = delete;
  CXSyncGroupArray &operator=(const CXSyncGroupArray &) = delete;

  bool m_bUsed;
  CXPointer<CXGroup> m_pGroup;
  CXPointer<CXGPC> m_pGPC;
};
