// The root context of one server or client instance.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "iscrit.h"
#include "issynccommon.h"
#include "xaccounthint.h"
#include "xaeskeystore.h"
#include "xagp.h"
#include "xgpchint.h"
#include "xgrouphint.h"
#include "xinvite.h"
#include "xpchint.h"
#include "xpointer.h"
#include "xrandomfile.h"
#include "xref.h"
#include "xsettings.h"
#include "xsharenodearray.h"
#include "xsharenodeitem.h"
#include "xsyncfilter.h"
#include "xstatus.h"
#include "xstorepathstore.h"
#include "xxapiserver.h"
#include "xxstandins.h"

// A server root runs the compatibility test when constructed and can open the table files; a
// client root does neither.
enum EStorage : int { EStorage_Client = 0, EStorage_Server = 1 };

class CISBlob;
class CXAccount;
class CXPC;
class CTcpItem;
enum EDirtyFlag : uint32_t;
enum EUStat : int;
struct CXAccountFileItem;
struct CXGroupFileItem;
struct CXGPCFileItem;
class CXGroup;
class CXGPC;
class CXDllLog;

// Ties together four in-memory tables (accounts, devices, shares, memberships), each with a record
// file and a hint file, and the server's listener and sessions. Changes to the session list, and
// the emptying of the tables, happen under m_xTableCrit. On a server, StartServer follows
// construction and StopServer closes the sessions; the creator's release then flushes and drops
// what is left.
class CXX : public CXRef {
 public:
  // A client context with settings of its own and no engine.
  CXX();
  // A server store needs non-null settings, whose server path locates the files. They are opened
  // if the compatibility test passes or writable is false, so a read-only user can look into a
  // store that a writable root leaves unopened.
  CXX(EStorage storage, CISSyncCommon *common, CXSettings *settings, CXXApiServer *server, bool writable);
  ~CXX() override;
  // The result is a raw pointer from new: the caller has to take ownership, as CXUtility does with
  // its m_pRoot.
  static CXX *NewObject(EStorage storage, CISSyncCommon *common, CXSettings *settings, CXXApiServer *server,
                        bool writable);

  const char *GetObjectName() const override;
  // Empties the tables while the file master and working set still exist, then lets go of the
  // working set, the file master and the API server, in that order.
  void ReleasedByCreator() override;

  // Returns true at once when a listener exists already. It fails if the store did not open or the
  // port could not be bound, and in the latter case keeps no listener, so a later call can try
  // again.
  bool StartServer();
#if TRELVO_WINDOWS_FLAVOUR
  // The Windows build has no server side: it never listens.
  CTcpListenerThread *GetListenerThread_() const { return nullptr; }
  bool IsListening() const { return false; }
  void StopServer();
#else
  // The listening wrapper while the server listens.
  CTcpListenerThread *GetListenerThread_() const { return m_pListener->get(); }
  // Each round copies the session list under the lock, asks connected sessions to close, removes
  // them, and waits up to 1000 x 20 ms, which is 20 s. It repeats until the list is empty, as
  // sessions may be added meanwhile. Then it drops the listener, waits up to 10 s for the live
  // connection count to reach 0, and only at 0 releases the file master's resources and the
  // tables.
  void StopServer();
  // Whether StartServer made a listener.
  bool IsListening() const { return m_pListener != nullptr && m_pListener->get() != nullptr; }
  // What the last StartServer could not listen on, a line for each address; empty when it listened on all.
  const std::string &GetListenFailures() const { return m_sListenFailures; }
#endif
  void AddServerObject(CISSyncServer *server);
  // The removed reference is held by a local declared before the lock, so if it is the last one,
  // the session goes after the lock is released. A session not in the list is ignored.
  void RemoveServerObject(CISSyncServer *server);
  // Flushes first, because the tables are empty afterwards. The objects are taken out under the
  // lock but released outside it, shares and memberships first, then devices, accounts last.
  // StopServer and ReleasedByCreator both call it; a second run in a row finds empty tables.
  void ReleaseAllObjectsInList();

  // False when a server store's record file failed to open.
  bool IsStoreOpen() const;

  CXSettings *GetSettings() { return m_pSettings.get(); }
  CXShareNodeArray *GetShareNodeArray() { return &m_xShareNodes; }
  CXSyncFilter *GetSyncFilter() const { return m_pSyncFilter; }
  CXAESKeyStore *GetKeyStore() { return m_pKeyStore; }
  CXStorepathStore *GetStorepathStore() { return m_pStorepathStore->get(); }
  CISSyncCommon *GetSyncCommon() { return m_pSyncCommon.get(); }
  CXInviteMaster *GetInviteMaster() { return m_pInviteMaster; }
  // Null after ReleasedByCreator has let go of the file master.
  CISSyncFileMaster *GetFileMaster() { return m_pFileMaster->get(); }
  // Null once the creator released the context.
  CXAGP *GetWorkingSet() { return m_pAGP.IsZoombie() ? nullptr : m_pAGP.get(); }
  // Lets go of the working set ahead of the creator's release (once; later calls do nothing).
  void SetWorkingSetZoombie() { m_pAGP.SetZoombie(false); }
  // Null when the context was made without an API server, as CXUtility does.
  CDllServer *GetDllServer() { return m_pDllServer.get() ? m_pDllServer.get()->AsServer() : nullptr; }
  EStorage GetStorage() const { return m_eStorage; }
  bool IsServerStore() const { return m_bServerStore; }
  CISCritObject &GetTableCrit() { return m_xTableCrit; }
  CISCritObject &GetCounterCrit() { return m_xCounterCrit; }
  int GetVectorGrowth() const { return m_nVectorGrowth; }
  // StopServer waits for this to reach 0, so each increment needs its matching decrement.
  std::atomic<int> &GetLiveConnectionCount() { return m_nLiveConnections; }
  int GetServerObjectCount();

  CXRandomFile &GetAccountFile() { return m_xAccountFile; }
  CXRandomFile &GetGroupFile() { return m_xGroupFile; }
  CXRandomFile &GetPCFile() { return m_xPCFile; }
  CXRandomFile &GetGPCFile() { return m_xGPCFile; }
  // The constructor creates the hints for client roots too, so there is an object to refer to, but
  // __OpenFiles, which names their files, runs for server stores only.
  CXAccountHint &GetAccountHint() { return *m_pAccountHint; }
  CXGroupHint &GetGroupHint() { return *m_pGroupHint; }
  CXGPCHint &GetGPCHint() { return *m_pGPCHint; }
  CXPCHint &GetPCHint() { return *m_pPCHint; }

  // Account table.
  CXPointer<CXAccount> GetAccountPointer(int index);
  CXPointer<CXAccount> GetAccountPointer(CISGuidBase guid, EAuto mode, bool sync);
  CXPointer<CXAccount> GetAccountPointer(const CLBText &name, EAuto mode, bool sync);
  CXPointer<CXAccount> GetAccountPointer(CISGuidBase guid, const CLBText &name, EAuto mode, bool sync);
  CXPointer<CXAccount> GetAccountPointer(CISBlob &blob, EDirty dirty);
  CXPointer<CXAccount> __GetAccountPointer(const CISGuidBase *guid, const CLBText &name, EAuto mode, bool sync);
  CXPointer<CXAccount> __MergeAccountStructFromBlob_(CISBlob &blob, EDirty dirty);
  bool __VerifyAccountsSorted();
  bool __SyncWithAccountFile(CXAccount *account);
  bool __GetFromAccountFileWithSync(CXAccountHint &hint, const CISGuidBase *guid, const CLBText *name);
  bool __MergeAccountWithRecord(int recno);
  void __UpdateAccountHint(int recno, const CXAccountFileItem &item);
  bool FlushAllAccountsAccountsCounters();
  void DumpAllAccounts();
  int GetAccountCount();
  // The table itself (tests read its order and capacity).
  const std::vector<CXPointerX<CXAccount>> &GetAccountTable() const { return m_vAccounts; }
  // Devices and share nodes that the account's memberships use.
  int _GetPCAndNodesInUse(const CXAccount *account, int &nodes);

  // Device table.
  CXPointer<CXPC> GetPCPointer(int index);
  CXPointer<CXPC> GetPCPointer(CISGuidBase guid, EAuto mode, bool sync);
  CXPointer<CXPC> GetPCPointer(CISBlob &blob, EDirtyFlag bits);
  CXPointer<CXPC> __MergePCStructFromBlob_(CISBlob &blob, EDirtyFlag bits, EUStat *result);
  bool __VerifySortedPC();
  bool __SyncWithPCFile(CXPC *pc);
  bool __GetFromPCFileWithSync(CXPCHint &hint, const CISGuidBase &guid);
  bool __MergePCWithRecord(int recno);
  bool FlushAllPC(bool force);
  void DumpAllPC();
  int GetPCCount();
  // The live connections of all devices.
  void GetArray(std::vector<CXPointer<CTcpItem>> &out);
  void PushMessageToAll(uint32_t code, unsigned int value);
  // A reference to the live vector, not a copy: ReleaseAllObjectsInList empties it under the table
  // lock, so hold GetTableCrit while reading if other threads are running.
  const std::vector<CXPointerX<CXPC>> &GetPCTable() const { return m_vPCs; }

  // Share table.
  CXPointer<CXGroup> GetGroupPointer(int index);
  CXPointer<CXGroup> GetGroupPointer(CXPointer<CXAccount> account, CISGuidBase group, EAuto mode, bool sync);
  CXPointer<CXGroup> GetGroupPointer(CXPointer<CXAccount> account, const CLBText &name, EAuto mode, bool sync);
  CXPointer<CXGroup> GetGroupPointer(CISGuidBase account, CISGuidBase group, EAuto mode, bool sync, bool quiet);
  CXPointer<CXGroup> GetGroupPointer(const CLBText &account, const CLBText &group, EAuto mode, bool sync);
  CXPointer<CXGroup> GetGroupPointer(CISBlob &blob, EDirty dirty, bool quiet);
  CXPointer<CXGroup> __MergeGroupStructFromBlob_(CISBlob &blob, EDirty dirty, bool quiet);
  bool __VerifyGroupsSorted();
  bool __SyncWithGroupFile(CXGroup *share);
  bool __GetFromGroupFileWithSync(CXGroupHint &hint, const CISGuidBase *account, const CISGuidBase *group,
                                  const CLBText *name);
  bool __MergeGroupWithRecord(int recno);
  void __UpdateGroupHint(int recno, const CXGroupFileItem &item);
  bool FlushAllGroups();
  void DumpAllGroups();
  int GetGroupCount();
  int __GetFirstGroupForAccount(const CXAccount *account);
  int __GetGroupForAccount(int index, const CXAccount *account, int unused);
  void GetGroupArray(std::vector<CXPointer<CXGroup>> &out, const CXAccount *account);
  CXPointer<CXGroup> GetObjectForGroup(const CLBText &name);
  bool CanDeleteAccount_InvestigateGroups(const CXAccount *account);
  const std::vector<CXPointerX<CXGroup>> &GetGroupTable() const { return m_vGroups; }

  // Share-membership table.
  CXPointer<CXGPC> GetGPCPointer(int index);
  CXPointer<CXGPC> GetGPCPointer(CISGuidBase account, CISGuidBase group, CISGuidBase pc, EAuto mode, bool sync);
  CXPointer<CXGPC> GetGPCPointer(CXGroup *group, CISGuidBase pc, EAuto mode, bool sync);
  CXPointer<CXGPC> GetGPCPointer(CXGroup *group, CXPC *pc, EAuto mode, bool sync);
  CXPointer<CXGPC> GetGPCPointer(CISBlob &blob, EDirty dirty);
  bool UpdateGPCStructFromBlob(CISBlob &blob);
  CXPointer<CXGPC> __MergeGPCStructFromBlob_(CISBlob &blob, EDirty dirty);
  bool __VerifySortedGPC();
  bool __SyncWithGPCFile(CXGPC *member);
  bool __GetFromGPCFileWithSync(CXGPCHint &hint, const CISGuidBase *account, const CISGuidBase *group,
                                const CISGuidBase *pc);
  bool __MergeGPCWithRecord(int recno);
  void __UpdateGPCHint(int recno, const CXGPCFileItem &item);
  bool FlushAllGPC();
  void DumpAllGPC();
  int GetGPCCount();
  void GetGPCArray(std::vector<CXPointer<CXGPC>> &out, const CXPC *pc);
  int GetGPCArray(std::vector<CXPointer<CXGPC>> &out, const CXGroup *group);
  int __GetFirstGPCForAccount(const CXAccount *account);
  // Loads the memberships the hint lists for the account (and share), then visits every membership
  // of the owner's shares in table order.
  template <class Visit>
  void __VisitOwnerGPCs(const CISGuidBase &account, const CISGuidBase *share, const CXAccount *owner, Visit visit);
  void GetIdentifiers(std::vector<int> &out, const std::vector<CXPointer<CXGPC>> &members, bool all);
  void GetGuids(std::vector<CISGuidBase> &accounts, std::vector<CISGuidBase> &groups,
                const std::vector<CXPointer<CXGPC>> &members, bool all);
  bool CanDeleteAccount_InvestigateGPC(const CXAccount *account);
  bool CanDeleteGroup_InvestigateGPC(const CXGroup *group);
  bool SetStatusForGroup_InvestigateGPC(const CXGroup *group, EStatus status, CXDllLog &log);
  const std::vector<CXPointerX<CXGPC>> &GetGPCTable() const { return m_vGPCs; }

  // Non-zero: the engine's utility object makes its own read-only server-store context.
  static int ms_nUtilityTVFFlags;

 private:
  // Names and opens the four record files below the server path. One failure clears m_bStoreOpen
  // but the loop goes on, so the other files are still tried.
  void __OpenFiles();

  // Members are built in the order declared here, and several receive this in the constructor's
  // initialisers, so those constructors must not use members that come later.
  std::vector<CXPointerX<CXGroup>> m_vGroups;
  std::vector<CXPointerX<CXGPC>> m_vGPCs;
  CXShareNodeArray m_xShareNodes;
#if !TRELVO_WINDOWS_FLAVOUR
  CXPointerX<CTcpListenerThread> *m_pListener;
  std::string m_sListenFailures;
#endif
  // Atomic because StopServer polls it without taking m_xTableCrit.
  std::atomic<int> m_nLiveConnections;
  CXPointerX<CISSyncFileMaster> *m_pFileMaster;
  CXPointer<CXStorepathStore> *m_pStorepathStore;
  CXSyncFilter *m_pSyncFilter;
  CXAESKeyStore *m_pKeyStore;
  CXInviteMaster *m_pInviteMaster;
  CXPointer<CXSettings> m_pSettings;
  CXPointerX<CXXApiServer> m_pDllServer;
  CXStaticObjectReleaser m_xReleaser;
  // Guards the session list, the taking out of the tables and the opening of the files.
  CISCritObject m_xTableCrit;
  CISCritObject m_xCounterCrit;
  std::vector<CXPointerX<CXAccount>> m_vAccounts;
  std::vector<CXPointerX<CXPC>> m_vPCs;
  int m_nVectorGrowth;
  EStorage m_eStorage;
  bool m_bServerStore;
  CXRandomFile m_xAccountFile;
  CXRandomFile m_xGroupFile;
  CXRandomFile m_xPCFile;
  CXRandomFile m_xGPCFile;
  CXAccountHint *m_pAccountHint;
  CXGroupHint *m_pGroupHint;
  CXGPCHint *m_pGPCHint;
  CXPCHint *m_pPCHint;
  CXPointerX<CXAGP> m_pAGP;
  CXPointer<CISSyncCommon> m_pSyncCommon;
  std::vector<CXPointer<CISSyncServer>> *m_pServers;
  // A client root opens no files and keeps this true.
  bool m_bStoreOpen = true;
};
