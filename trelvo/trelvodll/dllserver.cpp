/*
 * Opens, runs and closes a server object, either as the client of a remote server or as a
 * listening server, and carries out the account, share and invitation calls made on it. The
 * NewObject_ functions build the object and then run trvServerOpen or trvServerListen, which
 * prepare the settings, the engine root, the handle and the connection in that order. Opening as a
 * client also makes m_pSync, through which the later calls send their requests. GUIDs and objects
 * reach the application as counted handles from the handle table, whose lock must not be taken
 * while m_xTableCrit is held. Closing starts in ReleasedByCreator: connection first, then
 * accounts, handle and root.
 */
#include "dllserver.h"

#include <string>

#include "dllcallback.h"
#include "dllconvert.h"
#include "dllfiletransfer.h"
#include "dllhandle.h"
#include "dlltable.h"
#include "defines.h"
#include "dllobjects.h"
#include "isfastfileitem.h"
#include "ispwd.h"
#include "issynccommon.h"
#include "issyncthread.h"
#include "tracer.h"
#include "xaes.h"
#include "xinvite.h"
#include "xserverclient.h"
#include "xsettings.h"
#include "xsync.h"
#include "xtcpitem.h"
#include "xtcpstatus.h"
#include "xx.h"
#if TRELVO_WINDOWS_FLAVOUR
#include "winsock.h"
#endif

namespace {
// Server objects that filled the engine's callback slots and are not yet destroyed.
int g_nRegistered = 0;

// Together they bound the destructor's wait for the connection to end: 500 steps of 10 ms, about
// five seconds.
enum : int { kCloseWaitSteps = 500, kCloseWaitMs = 10 };

// __SetValue is given numbers as text, so port 8000 becomes "8000". The 64-bit parameter takes
// both an int and the long from wcstol without loss.
CLBText Number(int64_t n) { return CLBText(std::to_string(n).c_str()); }

// A share key in a key object; wiped when the holder goes.
class CKeyHolder {
 public:
  explicit CKeyHolder(const TrelvoShareKey *key) {
    // A null key leaves the key object as constructed. A key that is given must have 32 readable
    // bytes.
    if (key) m_xKey.SetKey_RawDirect(key->key, 32);
  }
  // Being in a destructor, the wipe also covers the early returns of the functions that use a
  // holder.
  ~CKeyHolder() { m_xKey.Clear(); }
  CXAESKey &Key() { return m_xKey; }

 private:
  CXAESKey m_xKey;
};
}  // namespace

CDllServer::CDllServer() {
  // Both pointers are marked while still empty, so the mark is already there when opening or
  // listening fills them.
  m_pRoot.SetCreator(true);
  m_pFileTransfer.SetCreator(true);
}

// Both NewObject_ functions call this once they hold the object in a CXPointer, because it stores
// a further reference to this in ms_vpServers. It is the counterpart of the destructor's
// m_bConstructed block.
void CDllServer::__Construct() {
#if TRELVO_WINDOWS_FLAVOUR
  WinsockStartup();
#endif
  m_pSettings = CXSettings::NewObject(false);
  m_pCommon = CISSyncCommon::NewObject(m_pSettings.get());
  m_pSyncCommon = m_pCommon.get();
  {
    CISCrit lock(ms_xCrit);
    ms_vpServers.push_back(CXPointer<CDllServer>(this));
    // Raised under the same lock as the list entry; the destructor lowers it again to find out
    // whether it is the last server.
    ++g_nRegistered;
  }
  // Tells the destructor that there is a start of the sockets and a registration to undo. An
  // object that never came this far must not lower g_nRegistered.
  m_bConstructed = true;
  // The slots are static, so a second server object stores the same functions again and changes
  // nothing.
  CXDllLog::ms_CallBack = &CDllServer::__CallbackFromSystem;
  CXDllLog::ms_CallBackBeginEnd = &CDllServer::__CallbackForBeginEnd;
  // __CallbackForFileTransfer is overloaded; the cast to the slot's type picks the right function.
  CXDllLog::ms_CallBackFile_1 = static_cast<TP_DLLLOG_FILE_1>(&CDllServer::__CallbackForFileTransfer);
  CXDllLog::ms_CallBackFile_2 = static_cast<TP_DLLLOG_FILE_2>(&CDllServer::__CallbackForFileTransfer);
  CXDllLog::ms_CallBackFileError = &CDllServer::__CallbackForFileError;
}

CDllServer::~CDllServer() {
  if (m_bConstructed) {
#if TRELVO_WINDOWS_FLAVOUR
    WinsockCleanup();
#endif
    // The slots are shared by every server object: only the last one empties them.
    bool last;
    {
      CISCrit lock(ms_xCrit);
      // Lowering and testing happen under one lock, so two servers going at the same time cannot
      // both see zero. With two servers the count goes from 2 to 1 and the slots stay filled; the
      // next one reaches 0.
      last = --g_nRegistered == 0;
    }
    if (last) {
      CXDllLog::ms_CallBack = nullptr;
      CXDllLog::ms_CallBackFile_1 = nullptr;
      CXDllLog::ms_CallBackFile_2 = nullptr;
      CXDllLog::ms_CallBackFileError = nullptr;
    }
  }
  m_pFileTransfer = nullptr;
  // The client path points both members at one queue, so the plain pointer is emptied before the
  // queue is deleted. A callback root that is not owned is left alone, and a listening server has
  // no owned one, which makes the delete a no-op.
  if (m_pOwnedCallbackRoot == m_pCallbackRoot) m_pCallbackRoot = nullptr;
  delete m_pOwnedCallbackRoot;
  m_pOwnedCallbackRoot = nullptr;
  if (m_pTcpStatus && m_pTcpStatus->IsConnected()) {
    m_pTcpStatus->SetMustCloseConnection();
    // Asks for the close and then polls. After the last step destruction goes on even if the
    // connection still reports itself open.
    for (int i = 0; i < kCloseWaitSteps && m_pTcpStatus->IsConnected(); ++i) Sleep(kCloseWaitMs);
  }
  m_pTcpStatus = nullptr;
  m_pCommon = nullptr;
  CXStandin_Destroyed("CDllServer");
}

CXTcpStatus *CDllServer::GetTcpStatus() const { return m_pTcpStatus.get(); }
// Having no status object counts as not connected, so this can be asked before the server has been
// opened.
bool CDllServer::IsConnected() const { return m_pTcpStatus && m_pTcpStatus->IsConnected(); }

// ---- making and opening

CXPointer<CDllServer> CDllServer::NewObject_(TrelvoError &error, const CLBText &host, int port, const CLBText &deviceId,
                                             const CLBText &connectionId, TrelvoServer **out) {
  CXPointer<CDllServer> p(new CDllServer());
  p->__Construct();
  // The callback queue, its thread and the link back to the server are set up before
  // trvServerOpen, which starts the engine and the connection that can produce callbacks.
  p->m_pOwnedCallbackRoot = p->m_pCallbackRoot = new CDllSerializeCallback();
  p->m_pThread = CDllSerializeCallbackThread::NewObject(p.get());
  p->m_pThread.SetCreator(true);
  p->m_pThread->Release___();  // the pointer holds the reference NewObject gave
  p->m_pCallbackThread = p->m_pThread.get();
  p->m_pCallbackRoot->SetServer(p.get());
  // The object is returned even when opening fails, so the caller must look at error and not at
  // whether the pointer is set.
  error = p->trvServerOpen(host, port, deviceId, connectionId, out);
  return p;
}

CXPointer<CDllServer> CDllServer::NewObject_(TrelvoError &error, const CLBText &address, int port,
                                             const CLBText &serverPath, TrelvoServer **out) {
  // A listening server gets neither a callback queue nor a callback thread.
  CXPointer<CDllServer> p(new CDllServer());
  p->__Construct();
  error = p->trvServerListen(address, port, serverPath);
  // trvServerListen has no out parameter, so the application's reference is added here, on top of
  // the handle the server keeps in m_pHandle.
  if (out) *out = static_cast<TrelvoServer *>(const_cast<void *>(CDllHandle::__AddRefHandle(p->m_pHandle)));
  return p;
}

void CDllServer::__SetDeviceId(const CLBText &deviceId) {
  m_sDeviceId = deviceId;
  CISGuidBase g;
  // The GUID is derived from the text, so the same device ID leads to the same GUID again.
  // trvServerOpen relies on this to recognise its device.
  g.CreateGuidFromHashedString(deviceId);
  m_xDeviceGuid = g;
  m_pDeviceGuidHandle = CDllHandle::GetHandle(g, true);
}

// Can be called again on the same object: the null checks on m_pRoot, m_pFileTransfer and
// m_pConnection reuse what is there and make only what is missing.
TrelvoError CDllServer::trvServerOpen(const CLBText &host, int port, const CLBText &deviceId,
                                      const CLBText &connectionId, TrelvoServer **out) {
  m_pSettings->SetType(nullptr, 0);
  CISGuidBase g;
  g.CreateGuidFromHashedString(deviceId);
  // The first call ties the object to one device. A later call with the same ID passes; a
  // different one is refused before the stored ID is replaced.
  if (m_xDeviceGuid.IsValidGuid() && m_xDeviceGuid != g) return TVE_INVALID_ARGUMENT;
  __SetDeviceId(deviceId);
  m_pSettings->__LoadDefault();
  // A forced address in the settings wins over the host and port arguments. Otherwise an empty
  // host or port 0 keeps the value just loaded.
  if (m_pSettings->GetForcedAddress() == 0) {
    if (!host.isEmpty()) m_pSettings->SetHostAddress(host);
    if (port != 0) m_pSettings->__SetValue(11, Number(port), false);
  }
  CISCrit lock(m_xTableCrit);
  m_pCommon->SetCommonDevice(deviceId, host, port, true);
  if (!m_pCommon->IsClientProgram()) m_pCommon->SetClientProgram_();
  CTracer::ms_chProgram = 'D';
  CTracer::RenameLogfiles();
  std::wstring address = m_pSettings->GetHostAddress().BufferWideConst();
  if (address.size() > 255) address.resize(255);
  // The address may carry its own port. For "srv:8000" the colon is at 3, the host becomes "srv"
  // and "8000" is written to value 11, replacing a port argument stored there earlier.
  const size_t colon = address.find(L':');
  if (colon != std::wstring::npos) {
    const std::wstring portText = address.substr(colon + 1);
    address.resize(colon);
    m_pSettings->SetHostAddress(CLBText(address.c_str()));
    m_pSettings->__SetValue(11, Number(wcstol(portText.c_str(), nullptr, 10)), false);
  }
  // wcsncpy writes no terminator when the text fills all 255 places, so the last element is set by
  // hand.
  wcsncpy(m_szHost, address.c_str(), 255);
  m_szHost[255] = 0;
  m_pSettings->__LoadDefault();
  m_nPort = m_pSettings->GetHostPort();
  // The handle table's lock is never taken under the table lock: closing takes them the other way round.
  // Nor is the engine made under it: the engine's threads call back into the tables under their own locks.
  lock.Unlock();
  if (!m_pRoot) {
    m_pRoot = CXX::NewObject(EStorage_Client, m_pCommon.get(), m_pSettings.get(), this, true);
    // At the top SetType had to be called with a null root; now that the engine exists, the
    // settings are tied to it.
    m_pSettings->SetType(m_pRoot.get(), 0);
  }
  m_pHandle = CDllHandle::GetHandle(m_pRoot.get(), this, true);
  // *out is filled before the connection is tried, so a caller that gets a connection error still
  // holds a counted server handle.
  if (out) *out = static_cast<TrelvoServer *>(const_cast<void *>(CDllHandle::__AddRefHandle(m_pHandle)));
  // Taken again because trvServerClose swaps m_pSync and m_pConnection out under this lock.
  lock.Lock();
  if (!m_pFileTransfer) m_pFileTransfer = CDllFileTransfer::NewObject(m_pRoot.get()).get();
  m_sLastError.clear();
  // A trust anchor that cannot be loaded is reported before the server is reached.
  if (std::string why; !m_pConnection && !CXTcpItem::ClientTrustReady(why)) {
    m_sLastError.assign(why.begin(), why.end());
    return TVE_NOT_FOUND;
  }
  bool backupOk = false;
  if (!m_pConnection) {
    m_pConnection = new CXServerClient(m_pCommon.get(), m_pRoot.get());
    // m_pSync is made only after the client has started. If the start fails it stays null, the
    // backup step is skipped and backupOk stays false.
    if (m_pConnection->StartClient(connectionId)) {
      m_pTcpStatus = m_pConnection->GetSyncThread()->GetTcpStatus();
      m_pSync = new CXSync(m_pCommon.get(), m_pRoot.get());
      m_pSync->SeparateInit(m_pConnection, connectionId);
    }
  }
  if (m_pSync) {
    // InitializeBackup and LockPC talk to the engine, so they run without the table lock.
    lock.Unlock();
    backupOk = m_pSync->InitializeBackup(m_xDeviceGuid);
    if (backupOk) m_pSync->LockPC();
  }
  if (!m_pConnection->IsConnected()) {
    std::string why;
    // The reason is read before EmergencyStop takes the session down. Without a TLS failure the
    // result is a lost connection and m_sLastError stays empty; a missing anchor gives
    // TVE_NOT_FOUND and other TLS failures give TVE_ACCESS_DENIED, both with the text kept.
    const CXTcpStatus::ETlsFailure tls = m_pTcpStatus ? m_pTcpStatus->GetTlsFailure(&why) : CXTcpStatus::eTlsFine;
    m_pConnection->EmergencyStop(true);
    if (tls == CXTcpStatus::eTlsFine) return TVE_COMMUNICATION_LOST;
    m_sLastError.assign(why.begin(), why.end());
    return tls == CXTcpStatus::eTlsNoAnchor ? TVE_NOT_FOUND : TVE_ACCESS_DENIED;
  }
  // A lost session lets go of this computer's device; the sync thread binds it again, so that the
  // computer reconnects (with a new connection and key) and goes on synchronising.
  if (m_pSync && m_pConnection->IsStartedAsClient()) m_pConnection->GetSyncThread()->KeepPC(m_xDeviceGuid);
  // TVE_OTHER_ERROR here means that the connection stands but the backup could not be initialised.
  return backupOk ? TVE_OK : TVE_OTHER_ERROR;
}

// Prepares the server without starting it; trvServerStart does that. No m_pSync is made, so
// account and invitation calls on such an object answer TVE_COMMUNICATION_LOST. An empty path, an
// empty address or port 0 keeps the loaded setting.
TrelvoError CDllServer::trvServerListen(const CLBText &address, int port, const CLBText &serverPath) {
  m_pSettings->SetType(nullptr, 1);
  m_pSettings->__LoadDefault();
  if (!serverPath.isEmpty()) m_pSettings->Set____ServerPath(serverPath);
  if (!address.isEmpty()) m_pSettings->SetServerInterfaceAddress(address);
  if (port != 0) m_pSettings->__SetValue(20, Number(port), false);
  CISCrit lock(m_xTableCrit);
  if (!m_pCommon->IsServerProgram()) m_pCommon->SetServerProgram_();
  CTracer::ms_chProgram = 's';
  CTracer::RenameLogfiles();
  std::wstring host = m_pSettings->GetServerInterfaceAddress().BufferWideConst();
  wcsncpy(m_szHost, host.c_str(), 255);
  m_szHost[255] = 0;
  m_nPort = m_pSettings->GetServerInterfacePort();
  m_pRoot = CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), this, true);
  m_pSettings->SetType(m_pRoot.get(), 1);
  // The lock is dropped around GetHandle to keep the same lock order as in trvServerOpen.
  lock.Unlock();
  m_pHandle = CDllHandle::GetHandle(m_pRoot.get(), this, true);
  lock.Lock();
  m_pFileTransfer = CDllFileTransfer::NewObject(m_pRoot.get()).get();
  m_pConnection = new CXServerClient(m_pCommon.get(), m_pRoot.get());
  return TVE_OK;
}

TrelvoError CDllServer::trvServerStart() {
  CISCrit lock(m_xTableCrit);
  // Without a connection, as before listening or after trvServerClose, StartServer is not called
  // and the result is TVE_OTHER_ERROR.
  return m_pConnection && m_pConnection->StartServer() ? TVE_OK : TVE_OTHER_ERROR;
}

// ---- accounts

namespace {
// The conversion comes first because the length is measured on the UTF-8 form. "abcd" is refused,
// "abcde" passes.
bool NameFits(const CLBText &name) { return name.__CreateCompatibleUTF8() && name.lengthUTF8() >= 5; }
}  // namespace

TrelvoError CDllServer::trvServerAccountCreate(const CLBText &name, const CLBText &password, TrelvoGUID **out) {
  if (out) *out = nullptr;
  if (!NameFits(name)) return TVE_INVALID_ARGUMENT;
  if (!m_pSync) return TVE_COMMUNICATION_LOST;
  CISPwd pwd(password);
  CISGuidBase account;
  const TrelvoError e =
      CDllConvert::ConvertError(m_pSync->TVCreateAccount(name, pwd, EStatus_Active, EAKeyInfo(4), account));
  // An account that already exists also yields its GUID, so with TVE_EXISTS the caller gets both
  // an error code and a handle.
  if (e == TVE_OK || e == TVE_EXISTS) {
    if (out) *out = DllGuidHandleOut(account);
  } else if (e != TVE_COMMUNICATION_TIMEOUT && e != TVE_COMMUNICATION_LOST) {
    IS_ASSERT();
  }
  return e;
}

TrelvoError CDllServer::trvServerAccountLocate(const CLBText &name, TrelvoGUID **out) {
  if (out) *out = nullptr;
  if (!NameFits(name)) return TVE_INVALID_ARGUMENT;
  if (!m_pSync) return TVE_COMMUNICATION_LOST;
  CISGuidBase account;
  const TrelvoError e = CDllConvert::ConvertError(m_pSync->TVGetGuidForAccount(name, account));
  if (e == TVE_OK) {
    if (out) *out = DllGuidHandleOut(account);
  } else if (e != TVE_NOT_FOUND && e != TVE_COMMUNICATION_TIMEOUT && e != TVE_COMMUNICATION_LOST) {
    IS_ASSERT();
  }
  return e;
}

TrelvoError CDllServer::trvAccountOpen(const CISGuidBase &account, const CLBText &password,
                                       TrelvoAccountNotification callback, void *context, TrelvoAccount **out) {
  // An account that is already open is handed out with one more reference, and the password,
  // callback and context of this call are not used. The test comes before the one for m_pSync, so
  // it works without a connection too.
  if (CXPointer<CDllAccount> open = GetAccount(account)) {
    if (out) *out = static_cast<TrelvoAccount *>(const_cast<void *>(CDllHandle::__AddRefHandle(open->m_pHandle)));
    return TVE_ACCOUNT_ALREADY_OPEN;
  }
  if (out) *out = nullptr;
  if (!m_pSync) return TVE_COMMUNICATION_LOST;
  CISPwd pwd(password);
  // The server has to accept the password before a local account object is made.
  const TrelvoError e = CDllConvert::ConvertError(m_pSync->TVOpenAccount(account, pwd));
  if (e != TVE_OK) return e;
  CDllAccount::NewObject(this, account, pwd, callback, context, out);
  return TVE_OK;
}

// ---- shares

TrelvoError CDllServer::trvShareOpen(const CISGuidBase &owner, const CISGuidBase &share, const TrelvoShareKey *key,
                                     TrelvoShareNotification callback, void *context, TrelvoShare **out) {
  // The owner's account is used if it is open here, else the first open one, so that a share of a
  // foreign account can be opened too. With no account open, *out is left untouched.
  CXPointer<CDllAccount> account = GetAccount(owner);
  if (!account) account = GetFirstAccount();
  if (!account) return TVE_ACCOUNT_NOT_OPENED;
  return account->OpenShare(owner, share, key, callback, context, out);
}

TrelvoError CDllServer::trvServerShareDescribe(const CISGuidBase &owner, const CISGuidBase &share, const wchar_t **name,
                                               const wchar_t **description, TrelvoShareType *type, time_t *expiry) {
  if (!m_pSync || !m_pTcpStatus) return TVE_COMMUNICATION_LOST;
  // Servers up to minor version 2 are refused before a request is sent; 3 is the first that is
  // asked.
  if (m_pTcpStatus->GetVersion().GetServerMinorVersion() <= 2) return TVE_NOT_IMPLEMENTED;
  CLBText n, d;
  ESyncType t = ESyncType(5);
  __int64 e = 0;
  const TrelvoError r = CDllConvert::ConvertError(m_pSync->TVGetShareInfo(owner, share, n, d, t, e));
  if (r != TVE_OK) return r;
  // n and d end with this function, so the caller gets texts held by the handle table and not
  // pointers into these locals. On failure the four outputs are not written.
  if (name) *name = CDllHandle::GetHandle(n.BufferWideConst(), true);
  if (description) *description = CDllHandle::GetHandle(d.BufferWideConst(), true);
  if (type) *type = CDllConvert::SyncType_TV2Dll(t);
  if (expiry) *expiry = CDllConvert::Date_TV2Dll(e);
  return TVE_OK;
}

// ---- invitations

TrelvoError CDllServer::trvShareInvitationCreate(const CISGuidBase &owner, const CISGuidBase &share,
                                                 const TrelvoShareKey *key, time_t expiry, unsigned int attempts,
                                                 const CLBText &receiver, TrelvoGUID **invitation,
                                                 TrelvoShareKey *invitationKey) {
  // Cleared first, so the early returns leave a null handle and 32 zero bytes.
  if (invitation) *invitation = nullptr;
  if (invitationKey) memset(invitationKey->key, 0, 32);
  __int64 until = 0;
  if (expiry != time_t(-1)) {
    // The expiry must be at least 60 seconds ahead: at time 1000, 1059 is refused and 1060 passes.
    // The value -1 skips the test and leaves until at 0.
    if (time(nullptr) + 60 > expiry) return TVE_INVALID_ARGUMENT;
    until = CDllConvert::Date_Dll2TV(expiry);
  }
  // The largest unsigned value is turned into 0; a count such as 5 is passed on as it is.
  const int count = attempts == 0xFFFFFFFFu ? 0 : int(attempts);
  if (!m_pSync || !GetRoot()) return TVE_COMMUNICATION_LOST;
  CXInvite invite(GetRoot()->GetInviteMaster());
  CKeyHolder shareKey(key);
  CXAESKey oneTime;
  TrelvoError e = TVE_OK;
  CXParams request(4096, 4096), answer(4096, 4096);
  // The invitation is built in two halves: CreateInvite1 prepares the request from the share key,
  // and CreateInvite2 yields the GUID and the one-time key after the server's answer has been
  // taken in. If the first half fails, nothing is sent.
  if (!invite.CreateInvite1(owner, receiver, share, shareKey.Key(), until, count) ||
      !invite.GetInviteBlobToSend(request)) {
    e = TVE_INVALID_ARGUMENT;
  } else {
    e = CDllConvert::ConvertError(m_pSync->TVCommandBlock(EParamTag_TV_InviteCreate, request, answer));
    // The server's status of the request: without it the invitation may not be kept there.
    if (e == TVE_OK) e = CDllConvert::ConvertError(answer.GetStatus());
  }
  if (e == TVE_OK) {
    CISGuidBase guid;
    // A server answer that does not complete the invitation leaves nothing to hand on: a failure.
    if (invite.UseInviteBlobAnswerFromServer(answer) && invite.CreateInvite2(guid, oneTime) &&
        oneTime.GetKey_RawDirect(invitationKey ? invitationKey->key : nullptr, 32)) {
      // Made last, so a GUID handle is handed out only after the one-time key has been copied.
      if (invitation) *invitation = DllGuidHandleOut(guid);
    } else {
      if (invitationKey) memset(invitationKey->key, 0, 32);
      e = TVE_OTHER_ERROR;
    }
  }
  // This key has no CKeyHolder, so it is wiped by hand. A new return between its declaration and
  // this line would skip the wipe.
  oneTime.Clear();
  return e;
}

TrelvoError CDllServer::trvShareInvitationAccept(const CISGuidBase &invitation, const TrelvoShareKey *invitationKey,
                                                 TrelvoShareKey *shareKey) {
  if (!m_pSync || !GetRoot()) return TVE_COMMUNICATION_LOST;
  CXInvite invite(GetRoot()->GetInviteMaster());
  CKeyHolder key(invitationKey);
  CXParams request(4096, 4096), answer(4096, 4096);
  if (!invite.AcceptInvite1(invitation, key.Key(), m_xDeviceGuid) || !invite.GetAcceptBlobToSend(request))
    return TVE_INVALID_ARGUMENT;
  TrelvoError e = CDllConvert::ConvertError(m_pSync->TVCommandBlock(EParamTag_TV_InviteAccept, request, answer));
  if (e != TVE_OK) return e;
  CISGuidBase receiver, account, group;
  CXAESKey got;
  if (invite.UseAcceptBlobAnswerFromServer(answer) && invite.AcceptInvite2(receiver, account, group, got)) {
    // A null shareKey gives the caller no way to receive the key, so it ends in the same error as
    // an answer that does not complete the acceptance.
    if (!shareKey || !got.GetKey_RawDirect(shareKey->key, 32)) e = TVE_ACCESS_DENIED;
  } else {
    e = TVE_ACCESS_DENIED;
  }
  // The earlier returns come before this key is declared, so the one wipe covers the paths on
  // which it exists.
  got.Clear();
  return e;
}

// ---- synchronisation

EParamStat CDllServer::__StartSynchronization() {
  // The thread is taken only from a connection started as client; a listening server therefore
  // ends in the 12 below.
  CISSyncThread *thread =
      m_pConnection && m_pConnection->IsStartedAsClient() ? m_pConnection->GetSyncThread() : nullptr;
  if (!m_pSync || !thread) return EParamStat(12);
  thread->KeepPC(m_xDeviceGuid);
  // The run status is switched on only once this computer is locked. If that fails, 2 means the
  // session is still up and 12 means it is gone.
  if (m_pSync->LockPC()) {
    thread->SetRunStatus_(true);
    return EParamStat(0);
  }
  return m_pSync->IsConnected() ? EParamStat(2) : EParamStat(12);
}

EParamStat CDllServer::__StopSynchronization() {
  CISSyncThread *thread =
      m_pConnection && m_pConnection->IsStartedAsClient() ? m_pConnection->GetSyncThread() : nullptr;
  if (!m_pSync || !thread || !m_pSync->IsConnected()) return EParamStat(12);
  // This just switches the run status off; the session and the device binding made by KeepPC are
  // not touched here.
  thread->SetRunStatus_(false);
  return EParamStat(0);
}

// ---- closing the account table

void CDllServer::__ClearAccountTable() {
  // Works on a copy of counted pointers, so accounts can leave the table while the loop runs and
  // stay alive until the copy goes. The outer loop repeats for accounts added meanwhile and ends
  // when the table is empty, which requires that RemoveAccountFromTable really takes each one out.
  for (;;) {
    std::vector<CXPointer<CDllAccount>> copy;
    if (__CloneAccountArray(copy) == 0) return;
    for (auto &a : copy) {
      a->__StopCallbacks();
      RemoveAccountFromTable(a.get());
    }
  }
}

// ---- closing

void CDllServer::ReleasedByCreator() {
  // Keeps the object alive until the function ends, since the steps below give up references to it
  // and m_pThread is still touched last.
  CXPointer<CDllServer> self(this);
  trvServerClose();
  __ClearAccountTable();
  if (m_pHandle) CDllHandle::DeleteHandle(m_pHandle);
  ReleaseResources_(false);
  m_pThread = nullptr;  // held as creator: the thread is asked to stop
}

void CDllServer::trvServerClose() {
  CXSync *sync = nullptr;
  CXServerClient *connection = nullptr;
  {
    CISCrit lock(m_xTableCrit);
    // Swapping under the lock leaves null members behind, so a second or simultaneous close finds
    // nothing to delete twice. The slow stopping is then done without the lock.
    std::swap(sync, m_pSync);
    std::swap(connection, m_pConnection);
  }
  // The sync object was initialised with the connection, so it is stopped and deleted before the
  // connection is.
  if (sync) {
    sync->StopBackupImmediately();
    delete sync;
  }
  if (connection) {
    // The engine is told to stop while the connection object still exists.
    if (CXX *root = GetRoot()) root->StopServer();
    delete connection;
  }
  m_pFileTransfer = nullptr;
}

void CDllServer::ReleaseResources_(bool reportIfZoombie) {
  CXPointer<CDllServer> self(this);
  // Already done when coming from ReleasedByCreator, in which case the table is empty and this
  // returns at once.
  __ClearAccountTable();
  if (CXX *root = GetRoot()) {
    // The engine lets go of its listed objects before its root pointer is turned into a zombie
    // below.
    root->ReleaseAllObjectsInList();
    root->SetWorkingSetZoombie();
  }
  m_pRoot.SetZoombie(reportIfZoombie);
  // Comes last because it gives up the creator's hold; self keeps the object valid until the
  // return.
  DeleteThisAsCreator();
}

// No FTP service is run here: startup reports success so that its caller goes on, and Cleanup has
// nothing to undo.
bool IS_FTP::Startup_FTP(CISSyncCommon *, CXX *) { return true; }
void IS_FTP::Cleanup() {}
