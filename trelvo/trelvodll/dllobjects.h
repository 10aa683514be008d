// The account and share objects behind account and share handles: cached
// record values, their tables and the account and share calls.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "iscrit.h"
#include "isguid.h"
#include "ispwd.h"
#include "lbtext.h"
#include "trvapi.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "dllshareaccount.h"
#include "dlltable.h"
#include "xref.h"
#include "xxstandins.h"

class CDllSerializeCallback;
class CDllShare;
class CISHashAndSize;
class CXGPC;
class CXShareNode;
class CXSync;

class CDllAccount : public CDllShareAccount {
 public:
  CDllAccount() = default;
  ~CDllAccount() override;
  const char* GetObjectName() const override { return "virtual const char *CDllAccount::GetObjectName() const"; }
  void ReleasedByCreator() override;

  static CXPointer<CDllAccount> NewObject(CDllAccountServer* server, const CISGuidBase& account, const CISPwd& pwd,
                                          TrelvoAccountNotification callback, void* context, TrelvoAccount** out);
  CISSyncCommon* GetCommon() const;
  void __StopCallbacks();

  const WCHAR* GetAccountName_() override;
  const WCHAR* GetKnownAccountName_() override;
  TrelvoError SetAccountName(const CLBText& name);
  TrelvoError DeleteAccount();
  TrelvoError CreateShare(const CLBText& name, const CLBText& description, TrelvoShareType type, bool active,
                          time_t expiry, const TrelvoShareKey* key, TrelvoGUID** out);
  TrelvoError OpenShare(const CISGuidBase& owner, const CISGuidBase& share, const TrelvoShareKey* key,
                        TrelvoShareNotification callback, void* context, TrelvoShare** out);
  TrelvoError CloneShare(const CISGuidBase& owner, const CISGuidBase& share, const TrelvoShareKey* key,
                         const CLBText& name, const CLBText& description, TrelvoGUID** out);
  TrelvoError DeleteShare(const CISGuidBase& share);
  TrelvoError CreateShareNode(const CISGuidBase& share, const CLBText& deviceId, const CLBText& text);
  TrelvoError DeleteShareNode(const CISGuidBase& owner, const CISGuidBase& share, const CLBText& deviceId);
  TrelvoError DeleteShareNodeAll(const CISGuidBase& owner, const CISGuidBase& share, const CLBText& text);

  TrelvoShare* AddShareObjectToTable(const CXPointer<CDllShare>& share, TrelvoAccountNotificationCode code) override;
  bool RemoveShareObjectFromTable(CDllShare* share, TrelvoAccountNotificationCode code);
  size_t __CloneShareArray(std::vector<CXPointer<CDllShare>>& out);
  CXPointer<CDllShare> GetShareObject(const CLBText& name);
  CXPointer<CDllShare> GetShareObject(const CXGuidBase& share);

  void SetCBName(const CLBText& name);
  void SetCBKeyInfo(EAKeyInfo info);
  void SetCBState(EStatus state);
  void SetCBShareDiscoveredAddedDeleted(const CISGuidBase& account, const CISGuidBase& share,
                                        TrelvoAccountNotificationCode code);

  void* m_pHandle = nullptr;      // its account handle, once made
  void* m_pGuidHandle = nullptr;  // the GUID handle of the account

 private:
  bool __Refresh(int mode, bool notify);
  void __Queue(TrelvoAccountNotificationCode code, const void* data);
  void __Queue(TrelvoAccountNotificationCode code, TrelvoGUID* owner, TrelvoGUID* share);
  void __StoreName(const CLBText& name, bool notify);
  void __StoreState(EStatus state, bool notify);
  void __StopReporting();
  CXSync* __Sync() const;

  CISCritObject m_xCrit;  // the table and the cached fields
  EStatus m_eState = EStatus(0);
  WCHAR m_szName[128] = {0};
  EAKeyInfo m_eKeyInfo = EAKeyInfo(0);
  int32_t m_nVersion = 0;
  __int64 m_i64LastRefresh = 0;
  TrelvoAccountNotification m_pfnCallback = nullptr;
  void* m_pContext = nullptr;
  CISPwd m_xPwd;
  CXPointerX<CDllAccountServer> m_pServerRef;
  CDllSerializeCallback* m_pQueue = nullptr;
  std::vector<CXPointer<CDllShare>> m_vShares;
  CDllPushOrder m_xPushOrder;
};

class CDllShare : public CXRef {
 public:
  CDllShare();
  ~CDllShare() override;
  const char* GetObjectName() const override { return "virtual const char *CDllShare::GetObjectName() const"; }
  void ReleasedByCreator() override;
  CDllServer* GetServer() const { return m_pServer ? m_pServer->AsServer() : nullptr; }

  static CXPointer<CDllShare> NewObject(CDllShareAccount* account, const CISGuidBase& owner, const CISGuidBase& share,
                                        TrelvoAccountNotificationCode code, bool refresh);
  TrelvoError OpenShare(TrelvoShareNotification callback, void* context, const TrelvoShareKey* key, TrelvoShare** out);
  void __StopCallbacks();
  bool IsShareValid();
  CISSyncCommon* GetCommon() const;

  const WCHAR* GetShareName_();
  const WCHAR* GetShareDescription_();
  ESyncType GetSyncType_Share();
  ESyncType GetSyncType_Node();
  EStatus GetState();
  __int64 GetExpire();
  const char* GetSyncPath_();

  TrelvoError SetShareDescription(const CLBText& text);
  TrelvoError SetShareName(const CLBText& text);
  TrelvoError SetSyncType_Share(TrelvoShareType type);
  TrelvoError SetState(EStatus state);
  TrelvoError SetExpire(__int64 expiry);
  TrelvoError SetNode_MasterSlave(const CLBText& deviceId, bool master, bool slave);
  TrelvoError StartShare(const CLBText& folder);
  TrelvoError StopShare();
  TrelvoError SetRule(int type, const CLBText& text);
  TrelvoError SetExtensionRule(const CLBText& text);
  TrelvoError ClearAllRules();
  // The engine's node of this share on this computer, fetched on first use and kept.
  CXPointer<CXShareNode> GetShareNode();
  // The share's key hash; values 0 to 3 while not known (reported unless missing is allowed).
  CXKeyHash GetKeyHash(bool missingAllowed);
  bool HasShareFileWithHash(const CISHashAndSize& hash);

  void SetCBName(const CLBText& name);
  void SetCBDescription(const CLBText& text);
  void SetCBOwnerPCGuid(const CISGuidBase& owner);
  void SetCBKeyInfo(EGKeyInfo info);
  void SetCBSyncType(ESyncType type);
  void SetCBState(const EStatus* state, const __int64* expiry);
  void __Callback(TrelvoShareNotificationCode code, const void* data);
  void* OwnerGuidHandle() const { return m_pOwnerGuidHandle; }

  CXGuidBase m_xAccountGuid;  // the share's owner account
  CXGuidBase m_xShareGuid;
  void* m_pHandle = nullptr;      // its share handle, once made
  void* m_pGuidHandle = nullptr;  // the GUID handle of the share
  CDllShareServer* m_pServer = nullptr;
  // Transfer activity (kept by the engine's begin and end reports).
  uint32_t m_dwActivity = 0;
  std::atomic<bool> m_bSyncActive{false};  // written by engine threads outside the server lock
  bool m_bReported = false;

 private:
  bool __Refresh(int mode, bool notify);
  EParamStat __RefreshMyShareNodeFromServer();
  TrelvoError __StartStopShare(const CLBText& folder);
  void __RefreshMyNodeFromGPC(CXGPC* node);
  // The node whose filter takes a rule change, once the checks pass; else the refusal.
  TrelvoError __RuleChecks(CXPointer<CXShareNode>& node);
  CXPointer<CXShareNode> __FindShareNode(bool quiet);
  void __Queue(TrelvoShareNotificationCode code, const void* data);
  void __SetCBText(WCHAR (&field)[128], const CLBText& text, TrelvoShareNotificationCode code);
  CXSync* __Sync() const;

  mutable CISCritObject m_xCrit;  // the cached fields
  EStatus m_eState = EStatus(0);
  WCHAR m_szName[128] = {0};
  WCHAR m_szDescription[128] = {0};
  ESyncType m_eSyncType = ESyncType(5);
  ESyncType m_eNodeSyncType = ESyncType(5);
  __int64 m_i64Expire = 0;
  CISGuidBase m_xOwnerPC;
  EGKeyInfo m_eKeyInfo = EGKeyInfo(0);
  int32_t m_nVersion = 0;
  char m_szSyncPath[256] = {0};
  // Every path handed out, the last one current: a text once handed out never changes, as a caller
  // on another thread may still read it (a share's folder changes seldom).
  std::vector<std::unique_ptr<const std::string>> m_vSyncPathsOut;
  EStatus m_eNodeStatus = EStatus(3);
  int32_t m_nStarted = -1;
  void* m_pOwnerGuidHandle = nullptr;
  TrelvoShareNotification m_pfnCallback = nullptr;
  void* m_pContext = nullptr;
  CXPointerX<CDllShareAccount> m_pAccount;
  bool m_bOwner = false;
  CXGuidBase m_xMyAccountGuid;
  __int64 m_i64LastRefresh = 0;
  CDllSerializeCallback* m_pQueue = nullptr;
  CXKeyHash m_xKeyHash{1};
  CXPointer<CXShareNode> m_pShareNode;
  CDllPushOrder m_xPushOrder;
};
