// The object behind a server handle: one engine instance, either a client
// connection of this computer to a sharing server or a listening server.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "dllaccountserver.h"
#include "iscrit.h"
#include "isguid.h"
#include "lbtext.h"
#include "trvapi.h"
#include "xdlllog.h"
#include "xpointer.h"
#include "xref.h"

class CDllAccount;
class CDllFileTransfer;
class CDllSerializeCallback;
class CDllSerializeCallbackThread;
class CDllTransferSource;
class CISSyncCommon;
class CISSyncFile;
class CXServerClient;
class CXSettings;
class CXShareNodeFile;
class CXSync;
class CXTcpStatus;
class CXX;

class CDllServer : public CDllAccountServer {
 public:
  // A bare object: the factories below make working ones.
  CDllServer();
  ~CDllServer() override;
  const char *GetObjectName() const override { return "virtual const char *CDllServer::GetObjectName() const"; }
  void ReleasedByCreator() override;

  // Client form: makes the notification queue and thread, then opens.
  static CXPointer<CDllServer> NewObject_(TrelvoError &error, const CLBText &host, int port, const CLBText &deviceId,
                                          const CLBText &connectionId, TrelvoServer **out);
  // Listen form: a listening server on an interface address and port.
  static CXPointer<CDllServer> NewObject_(TrelvoError &error, const CLBText &address, int port,
                                          const CLBText &serverPath, TrelvoServer **out);

  TrelvoError trvServerOpen(const CLBText &host, int port, const CLBText &deviceId, const CLBText &connectionId,
                            TrelvoServer **out);
  TrelvoError trvServerListen(const CLBText &address, int port, const CLBText &serverPath);
  TrelvoError trvServerStart();
  TrelvoError trvServerStop() { return TVE_OK; }
  void trvServerClose();

  TrelvoError trvServerAccountCreate(const CLBText &name, const CLBText &password, TrelvoGUID **out);
  TrelvoError trvServerAccountLocate(const CLBText &name, TrelvoGUID **out);
  TrelvoError trvAccountOpen(const CISGuidBase &account, const CLBText &password, TrelvoAccountNotification callback,
                             void *context, TrelvoAccount **out);
  TrelvoError trvShareOpen(const CISGuidBase &owner, const CISGuidBase &share, const TrelvoShareKey *key,
                           TrelvoShareNotification callback, void *context, TrelvoShare **out);
  TrelvoError trvServerShareDescribe(const CISGuidBase &owner, const CISGuidBase &share, const wchar_t **name,
                                     const wchar_t **description, TrelvoShareType *type, time_t *expiry);
  TrelvoError trvShareInvitationCreate(const CISGuidBase &owner, const CISGuidBase &share, const TrelvoShareKey *key,
                                       time_t expiry, unsigned int attempts, const CLBText &receiver,
                                       TrelvoGUID **invitation, TrelvoShareKey *invitationKey);
  TrelvoError trvShareInvitationAccept(const CISGuidBase &invitation, const TrelvoShareKey *invitationKey,
                                       TrelvoShareKey *shareKey);

  EParamStat __StartSynchronization() override;
  EParamStat __StopSynchronization() override;

  // The account table.
  CXPointer<CDllAccount> GetAccount(const CISGuidBase &account);
  CXPointer<CDllAccount> GetFirstAccount();
  void AddAccountToTable(const CXPointer<CDllAccount> &account) override;
  bool RemoveAccountFromTable(CDllAccount *account) override;
  size_t __CloneAccountArray(std::vector<CXPointer<CDllAccount>> &out);
  void __ClearAccountTable();

  // The process-wide list of server objects.
  static size_t CloneServerPointerArray(std::vector<CXPointer<CDllServer>> &out);
  static void DeleteAllServers(std::vector<CXPointer<CXRef>> &hold);
  virtual void DeleteThisAsCreator();

  CDllServer *AsServer() override { return this; }
  CISSyncCommon *GetCommon() const override { return m_pSyncCommon; }
  const wchar_t *GetDeviceID() const { return m_sDeviceId.BufferWideConst(); }
  const wchar_t *GetHost() const { return m_szHost; }
  int GetPort() const { return m_nPort; }
  // Why the last open failed when the library knows it (the trust anchor, the server's certificate); empty else.
  const wchar_t *GetLastError() const { return m_sLastError.c_str(); }
  CXX *GetRoot() const override { return m_pRoot.IsZoombie() ? nullptr : m_pRoot.get(); }
  CXSync *GetSync() const override { return m_pSync; }
  CXTcpStatus *GetTcpStatus() const override;
  bool IsConnected() const override;

  CDllSerializeCallback *GetRootCallback() const { return m_pCallbackRoot; }
  CDllSerializeCallbackThread *GetCallbackThread() const { return m_pCallbackThread; }
  CISSyncCommon *GetSyncCommon() const { return m_pSyncCommon; }

  // The engine's reports (registered in the engine's callback slots).
  static void __CallbackFromSystem(CXX *root, CXParams &pushed, CXTcpStatus *status);
  static void __CallbackForBeginEnd(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive set,
                                    ECBActive reset, ESize size);
  static void __CallbackForFileTransfer(CISSyncFile *file, ETransferPosition position, unsigned int number);
  static void __CallbackForFileTransfer(CXShareNodeFile *file, ESyncProgress progress, ESyncDirection direction);
  static void __CallbackForFileError(CXShareNodeFile *file, ESyncDirection direction, int error);
  // One transfer report at a position (0 made, 1 begin, 2 progress, 3 to 5 ends).
  static void __ReportTransfer(CDllTransferSource *transfer, int position);
  static ECBActive __AdjustSetResetBits(ECBActive bits, ESize size);

  static CISCritObject &ms_xCrit;
  static std::vector<CXPointer<CDllServer>> &ms_vpServers;

  void *m_pHandle = nullptr;            // its server handle, once made
  void *m_pDeviceGuidHandle = nullptr;  // the GUID handle of its device
  CDllSerializeCallback *m_pCallbackRoot = nullptr;
  CDllSerializeCallbackThread *m_pCallbackThread = nullptr;
  CISSyncCommon *m_pSyncCommon = nullptr;

 private:
  // The steps every working object takes once it is made: settings, engine
  // context, the list of servers and the engine's callback slots.
  void __Construct();
  // Lets go of the accounts, the working set and the root context, then leaves the list of servers.
  void ReleaseResources_(bool reportIfZoombie);
  void __SetDeviceId(const CLBText &deviceId);

  wchar_t m_szHost[256] = {0};
  std::wstring m_sLastError;
  int m_nPort = 0;
  CXServerClient *m_pConnection = nullptr;
  CXPointerX<CXX> m_pRoot;
  CXSync *m_pSync = nullptr;
  CLBText m_sDeviceId;
  CXPointerX<CDllFileTransfer> m_pFileTransfer;
  CXPointerX<CDllSerializeCallbackThread> m_pThread;
  CXPointer<CISSyncCommon> m_pCommon;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CXTcpStatus> m_pTcpStatus;
  bool m_bConstructed = false;
  CDllSerializeCallback *m_pOwnedCallbackRoot = nullptr;  // the root queue made by the client form
  CISCritObject m_xTableCrit;
  std::vector<CXPointer<CDllAccount>> m_vAccounts;
};

// Engine hooks of a file-transfer server build; nothing here calls them.
class IS_FTP {
 public:
  static bool Startup_FTP(CISSyncCommon *common, CXX *root);
  static void Cleanup();
};
