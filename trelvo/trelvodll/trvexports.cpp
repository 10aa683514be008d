// The exported functions: state and argument checks, handle lookups, the
// notification scope, and one call of a server, account or share object.
#include "trvexports.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "defines.h"
#include "dllcallback.h"
#include "dllconvert.h"
#include "dllfiletransfer.h"
#include "dllhandle.h"
#include "dllobjects.h"
#include "dllserver.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "isthreadbase.h"
#include "tracer.h"
#include "xaeskeystore.h"
#include "xtcpitem.h"
#include "xtcpstatus.h"
#include "xutility.h"
#include "xx.h"

namespace {
// Turns plain C calls on opaque handles into calls on reference-counted C++ objects, and answers
// unusable input with a result code, null or an empty value. A typical call tests the initialised
// flag and its arguments, looks the handle up as a counted pointer that keeps the object alive
// during the call, and passes converted text and GUIDs to one method. trvAPIInitialize has to come
// before most calls that return a TrelvoError; the log, flag and local sync functions are among
// the exceptions. The flag and g_pHandle change together under one mutex, while the batch utility
// has a mutex of its own. Finalising takes all of this down in a fixed order, after which the
// library can be initialised again.
CDllHandle* g_pHandle = nullptr;
// Held while the initialised flag and g_pHandle change together, so two threads cannot both
// initialise or both tear down. Finalising lets go of it before the wait for threads, which can
// last seconds.
std::mutex g_xLifeMutex;
// The local batch synchroniser, made by its first use; one batch runs at a time.
std::mutex g_xUtilityMutex;
// Created under g_xUtilityMutex by the first local sync and kept for later ones until finalising
// deletes it. Resetting it to null there is what makes the next local sync build a new one.
CXUtility* pxUtility = nullptr;

// Together these bound the wait for library threads at 100 x 100 ms, so 10 s of sleeping at most.
enum : int { kFinalizePolls = 100, kFinalizeSleepMs = 100 };

// Has static storage, so a getter can return it without giving the caller anything to free.
const wchar_t kEmpty[] = L"";
// One pair of buffers for each thread, so threads that describe handles at the same time do not
// overwrite each other's text. Two are needed because the GUID text in the first is the input from
// which swprintf fills the second, and its source and target must not overlap.
thread_local wchar_t szBuff1[100];
thread_local wchar_t szBuff2[100];

// Reads the atomic flag without taking g_xLifeMutex, so an export does not wait behind a thread
// that is initialising or finalising.
bool Initialized() { return g_bApiInitialized.load(); }

// Makes optional text arguments uniform: null becomes an empty string. Exports that insist on a
// text test it for null themselves before converting it.
CLBText Text(const wchar_t* s) { return CLBText(s ? s : L""); }

// An expiry the exports accept: none (-1) or at least 60 s ahead.
bool ExpiryFits(time_t expiry) { return expiry == time_t(-1) || expiry >= time(nullptr) + 60; }

// Tests the pointer before the lookup, so null is refused without asking the handle table. A
// handle that is not null still fails if its lookup gives no valid GUID.
bool ValidGuid(const TrelvoGUID* g) { return g && CDllHandle::GetGuid(g).IsValidGuid(); }

// Adds a reference to a handle about to be returned and gives it its public type. The caller then
// holds a reference of its own, to be given back with trvFree; without it, one caller's trvFree
// would end a handle that others still use.
template <class T>
T* WithRef(const void* handle) {
  return static_cast<T*>(const_cast<void*>(CDllHandle::__AddRefHandle(handle)));
}

// The server of an account or share, reported when it is gone.
CXPointer<CDllServer> ServerOf(CDllServer* server) {
  // The assertion only reports. The empty pointer returned afterwards is what makes the account
  // and share macros leave with their refusal value.
  if (!server) IS_ASSERT();
  return CXPointer<CDllServer>(server);
}
}  // namespace

extern "C" {

// ---- lifecycle

TrelvoError trvAPIInitialize(void) {
  // Runs before the lock and the flag test, so it also happens on a repeated call that then
  // returns TVE_EXISTS.
  CXTcpItem::InitializeOpenSSL();
  std::lock_guard<std::mutex> lock(g_xLifeMutex);
  // Initialising is not counted: after one TVE_OK and one TVE_EXISTS, a single trvAPIFinalize
  // still shuts the library down.
  if (g_bApiInitialized.load()) return TVE_EXISTS;
  g_bApiInitialized = true;
  g_pHandle = new CDllHandle();
  return TVE_OK;
}

void trvAPIFinalize(void) { __trvAPIFinalize(); }

// Tears down in stages: the batch utility, the servers and handles, the wait for threads, then the
// shared stores and the last references. If the library is not initialised, only the stage under
// g_xLifeMutex is skipped and the others still run.
void __trvAPIFinalize(void) {
  {
    // A local sync holds this mutex for its whole batch, so finalising waits here until a running
    // batch has ended and never deletes the utility in the middle of one.
    std::lock_guard<std::mutex> lock(g_xUtilityMutex);
    delete pxUtility;
    pxUtility = nullptr;
  }
  // Keeps the servers' root objects referenced until the end of the function, so they outlive the
  // servers deleted below. The cloned server list is confined to the inner block, so its own
  // references are gone before DeleteAllServers runs.
  std::vector<CXPointer<CXX>> roots;
  {
    std::vector<CXPointer<CDllServer>> servers;
    CDllServer::CloneServerPointerArray(servers);
    for (auto& s : servers)
      if (CXX* root = s->GetRoot()) roots.push_back(CXPointer<CXX>(root));
  }
  // Declared outside the locked block so that whatever DeleteAllServers puts into it is let go
  // only after the wait for threads, and not while g_xLifeMutex is held.
  std::vector<CXPointer<CXRef>> hold;
  {
    std::lock_guard<std::mutex> lock(g_xLifeMutex);
    if (g_bApiInitialized.load()) {
      // Servers go first, while the handle table still exists, then the GUID and string handles,
      // then the table object. The flag falls last, inside the same lock, so a concurrent
      // trvAPIInitialize cannot start before the old state is gone.
      CDllServer::DeleteAllServers(hold);
      CDllHandle::CloseHandleGroup(nullptr, EItemType_Guid);
      CDllHandle::CloseHandleGroup(nullptr, EItemType_String);
      delete g_pHandle;
      g_pHandle = nullptr;
      g_bApiInitialized = false;
    }
  }
  // The count is tested before each sleep, so with no library thread running there is no delay at
  // all. If a thread never ends, the loop gives up after 100 sleeps and the shut-down goes on
  // regardless.
  for (int i = 0; i < kFinalizePolls && CISThreadBase::ms_lThreadsRunningCount.load() != 0; ++i)
    Sleep(kFinalizeSleepMs);
  // The shared stores are released after the wait, when library threads have had their time to
  // end. The held references follow, roots last.
  CXAESKeyStore::ReleaseAllocatedResources_ST();
  CDllFileTransfer::ReleaseAllObjects_ST();
  hold.clear();
  roots.clear();
}

void __SetupMiniDump(void) {}

// Gives back one reference of any kind of handle. Servers take a longer path, since their
// callbacks have to be stopped as well; other handles are released directly.
TrelvoError trvFree(void* handle) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!handle) return TVE_INVALID_ARGUMENT;
  if (CXPointer<CDllServer> server = CDllHandle::GetServer(static_cast<TrelvoServer*>(handle))) {
    // The root and the server are both held by local pointers until the function returns, so the
    // callback scope still has a live server to work on after the handle is released.
    CXPointer<CXX> root(server->GetRoot());
    CDllCallbackManager scope(server.get());
    const bool ok = CDllHandle::ReleaseHandle(handle, true, false);
    // Freeing a server blocks the caller for at least 110 ms: 100 ms between the release and the
    // stop of the callbacks, and 10 ms after it.
    Sleep(100);
    scope.StopAllCallbacks();
    Sleep(10);
    return ok ? TVE_OK : TVE_INVALID_ARGUMENT;
  }
  return CDllHandle::ReleaseHandle(handle, true, false) ? TVE_OK : TVE_INVALID_ARGUMENT;
}

TrelvoError trvSetLogLevel(int level, const wchar_t* folder) {
  // The unsigned conversion covers both ends with one test: -1 becomes 4294967295 and is refused
  // just like 4.
  if (unsigned(level) > 3) return TVE_INVALID_ARGUMENT;
  if (!folder) {
    CTracer::SetDefaultLevelAndPath(level, nullptr);
    return TVE_OK;
  }
  // An empty folder name is passed on without a look at the disk; only a name with text in it has
  // to exist as a folder.
  if (folder[0] != 0) {
    const uint32_t a = CISFastFileItem::GetAttributes_ST(CLBText(folder));
    // The all-ones value needs a test of its own: it has bit 0x10 set too, so the second test
    // alone would accept it.
    if (a == 0xFFFFFFFFu || (a & 0x10) == 0) return TVE_INVALID_ARGUMENT;
  }
  CTracer::SetDefaultLevelAndPath(level, folder);
  return TVE_OK;
}

// Accepts only 0 and 1. The batch utility takes the flags when it is made, so a change after the
// first local sync has no effect until the library has been finalised and a new utility is made.
TrelvoError trvSetFlags(int flags) {
  if (unsigned(flags) > 1) return TVE_NOT_IMPLEMENTED;
  CXX::ms_nUtilityTVFFlags = flags;
  return TVE_OK;
}

// Known codes are answered first; any other value is widened back to a pointer and tried as a
// server, account, share and finally GUID handle. The text for a handle lives in a buffer of the
// calling thread and lasts until that thread describes another handle, so callers copy it if they
// need it longer.
const wchar_t* trvGetText(int code) {
  if (!Initialized()) return L"TVE_NOT_INITIALIZED";
  if (const WCHAR* t = CDllConvert_CodeText(code)) return t;
  const void* value = reinterpret_cast<const void*>(intptr_t(code));
  CXGuidBase guid;
  const wchar_t* pattern;
  if (CXPointer<CDllServer> s = CDllHandle::GetServer(static_cast<const TrelvoServer*>(value))) {
    pattern = L"[Server.:%ls]";
    guid = s->m_xDeviceGuid;
  } else if (CXPointer<CDllAccount> a = CDllHandle::GetAccount(static_cast<const TrelvoAccount*>(value))) {
    pattern = L"[Account:%ls]";
    guid = a->m_xAccountGuid;
  } else if (CXPointer<CDllShare> sh = CDllHandle::GetShare(static_cast<const TrelvoShare*>(value))) {
    pattern = L"[Share..:%ls]";
    guid = sh->m_xShareGuid;
  } else {
    pattern = L"[GUID...:%ls]";
    guid = CDllHandle::GetGuid(static_cast<const TrelvoGUID*>(value));
  }
  if (!guid.IsValidGuid()) return L"Unknown Code";
  // The dashed form has 36 characters. With the 9 of a prefix such as "[GUID...:" and the closing
  // bracket that makes 46, well inside the 100 of each buffer.
  guid.GuidToString(szBuff1, 100, CISGuidBase::EGuidFormat_Dashes);
  swprintf(szBuff2, 100, pattern, szBuff1);
  return szBuff2;
}

TrelvoHandle trvIsObjectHandle(void* value) {
  if (!Initialized()) return TVH_NONE;
  return CDllHandle::GetHandleType(value);
}

bool trvIsObjectHandleSame(void* a, void* b) { return Initialized() && CDllHandle::IsHandledObjectSame(a, b); }

TrelvoError trvGUIDCreate(const wchar_t* text, TrelvoGUID** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!text || !out) return TVE_INVALID_ARGUMENT;
  *out = nullptr;
  CISGuidBase guid;
  // The result was already set to null, so text that is not a GUID leaves the caller with null
  // rather than an old handle. The earlier refusals leave it untouched.
  if (!guid.StringToGuid(text)) return TVE_INVALID_ARGUMENT;
  *out = WithRef<TrelvoGUID>(CDllHandle::GetHandle(guid, true));
  if (!*out) {
    IS_ASSERT();
    return TVE_OTHER_ERROR;
  }
  return TVE_OK;
}

// The two empty answers differ: null means the library is not initialised, an empty string means
// the handle has no GUID text.
const wchar_t* trvGUIDStringGet(TrelvoGUID* guid) {
  if (!Initialized()) return nullptr;
  const WCHAR* out = nullptr;
  const WCHAR* t = CDllHandle::GetGuidString(guid, &out);
  return t ? t : kEmpty;
}

// Has no result code, so null stands for both an uninitialised library and a null text. The handle
// comes with a reference for the caller, as in trvGUIDCreate.
TrelvoGUID* trvHashStringToGuid(const wchar_t* text) {
  if (!Initialized() || !text) return nullptr;
  CISGuidBase guid;
  guid.CreateGuidFromHashedString(CLBText(text));
  return WithRef<TrelvoGUID>(CDllHandle::GetHandle(guid, true));
}

#if !TRELVO_WINDOWS_FLAVOUR
// The Windows build's entry file has its own, which also times its calls.
TrelvoError __trvTestVersion(int version) { return version == 2 ? TVE_OK : TVE_NOT_IMPLEMENTED; }
#endif

// This getter and the three after it do not test the initialised flag. They depend on the lookup,
// and give null, or 0 for the port, when it finds no server.
const wchar_t* trvServerHostGet(TrelvoServer* server) {
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  return s ? s->GetHost() : nullptr;
}

int trvServerPortGet(TrelvoServer* server) {
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  return s ? s->GetPort() : 0;
}

const wchar_t* trvServerDeviceIDGet(TrelvoServer* server) {
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  return s ? s->GetDeviceID() : nullptr;
}

const wchar_t* trvServerLastErrorGet(TrelvoServer* server) {
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  return s ? s->GetLastError() : nullptr;
}

// ---- servers

TrelvoError trvServerOpen(const wchar_t* address, unsigned int port, const wchar_t* deviceId, TrelvoServer** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!address || !deviceId || !out) return TVE_INVALID_ARGUMENT;
  *out = nullptr;
  TrelvoError e = TVE_OTHER_ERROR;
  // The server reports through both e and out, and the two are independent: a server that cannot
  // be reached can give TVE_COMMUNICATION_LOST together with a usable handle. Callers therefore
  // look at the handle as well as the code, and free it in that case too.
  CXPointer<CDllServer> s =
      CDllServer::NewObject_(e, CLBText(address), int(port), CLBText(deviceId), CLBText(deviceId), out);
  if (!s) {
    IS_ASSERT();
    return TVE_OTHER_ERROR;
  }
  return e;
}

TrelvoError trvServerAccountCreate(TrelvoServer* server, const wchar_t* name, const wchar_t* password,
                                   TrelvoGUID** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!name || !password || !out) return TVE_INVALID_ARGUMENT;
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  if (!s) return TVE_INVALID_ARGUMENT;
  // Declared after the server pointer, so it is destroyed before it and the server is still
  // referenced when the scope ends. Keep this order wherever the two appear together.
  CDllCallbackManager scope(s.get());
  return s->trvServerAccountCreate(CLBText(name), CLBText(password), out);
}

TrelvoError trvAccountOpen(TrelvoServer* server, TrelvoGUID* account, const wchar_t* password,
                           TrelvoAccountNotification callback, void* context, TrelvoAccount** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!account || !password || !out) return TVE_INVALID_ARGUMENT;
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  if (!s || !ValidGuid(account)) return TVE_INVALID_ARGUMENT;
  CDllCallbackManager scope(s.get());
  return s->trvAccountOpen(CDllHandle::GetGuid(account), CLBText(password), callback, context, out);
}

TrelvoError trvServerAccountLocate(TrelvoServer* server, const wchar_t* name, TrelvoGUID** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!name || !out) return TVE_INVALID_ARGUMENT;
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  if (!s) return TVE_INVALID_ARGUMENT;
  return s->trvServerAccountLocate(CLBText(name), out);
}

TrelvoError trvServerShareDescribe(TrelvoServer* server, TrelvoGUID* owner, TrelvoGUID* share, const wchar_t** name,
                                   const wchar_t** description, TrelvoShareType* type, time_t* expiry) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  if (!s || !ValidGuid(owner) || !ValidGuid(share)) return TVE_INVALID_ARGUMENT;
  // The four result pointers are passed on as they came; only the server and the two GUIDs are
  // checked here.
  return s->trvServerShareDescribe(CDllHandle::GetGuid(owner), CDllHandle::GetGuid(share), name, description, type,
                                   expiry);
}

TrelvoError trvShareOpen(TrelvoServer* server, TrelvoGUID* owner, TrelvoGUID* share, const TrelvoShareKey* key,
                         TrelvoShareNotification callback, void* context, TrelvoShare** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!server || !owner || !share || !key || !out) return TVE_INVALID_ARGUMENT;
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  if (!s || !ValidGuid(owner) || !ValidGuid(share)) return TVE_INVALID_ARGUMENT;
  return s->trvShareOpen(CDllHandle::GetGuid(owner), CDllHandle::GetGuid(share), key, callback, context, out);
}

TrelvoError trvShareInvitationAccept(TrelvoServer* server, TrelvoGUID* invitation, const TrelvoShareKey* keyIn,
                                     TrelvoShareKey* keyOut) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!server || !invitation || !keyIn || !keyOut) return TVE_INVALID_ARGUMENT;
  CXPointer<CDllServer> s = CDllHandle::GetServer(server);
  if (!s || !ValidGuid(invitation)) return TVE_INVALID_ARGUMENT;
  CDllCallbackManager scope(s.get());
  return s->trvShareInvitationAccept(CDllHandle::GetGuid(invitation), keyIn, keyOut);
}

// ---- accounts

#define TRV_ACCOUNT_OR(refused)                               \
  CXPointer<CDllAccount> a = CDllHandle::GetAccount(account); \
  if (!a) return refused;                                     \
  CXPointer<CDllServer> s = ServerOf(a->GetServer());         \
  if (!s) return refused

TrelvoServer* trvAccountServerGet(TrelvoAccount* account) {
  // The macro declares a and s and leaves the function with its argument if the account or its
  // server is gone. Both pointers stay until the return, so the handle read from the server is
  // still valid when WithRef adds its reference.
  TRV_ACCOUNT_OR(nullptr);
  return WithRef<TrelvoServer>(s->m_pHandle);
}

TrelvoGUID* trvAccountGUIDGet(TrelvoAccount* account) {
  TRV_ACCOUNT_OR(nullptr);
  return WithRef<TrelvoGUID>(a->m_pGuidHandle);
}

const wchar_t* trvAccountEMailGet(TrelvoAccount* account) {
  TRV_ACCOUNT_OR(kEmpty);
  return a->GetAccountName_();
}

TrelvoError trvAccountEMailSet(TrelvoAccount* account, const wchar_t* name) {
  // Tested ahead of the lookup so that callers can tell an uninitialised library from a bad
  // handle, for which the macro answers TVE_INVALID_ARGUMENT.
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!name) return TVE_INVALID_ARGUMENT;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  return a->SetAccountName(CLBText(name));
}

TrelvoError trvAccountDelete(TrelvoAccount* account) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->DeleteAccount();
}

TrelvoError trvAccountShareCreate(TrelvoAccount* account, const wchar_t* name, const wchar_t* description,
                                  TrelvoShareType type, int active, time_t expiry, const TrelvoShareKey* key,
                                  TrelvoGUID** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!name || !key || !out) return TVE_INVALID_ARGUMENT;
  // The range works because the types are numbered in sequence: 769 to 772 pass and TVT_INVALID,
  // 773, does not. An expiry 30 s ahead is refused, while -1 is accepted as none.
  if (type < TVT_SYNCFULL || type > TVT_BACKUP || !ExpiryFits(expiry)) return TVE_INVALID_ARGUMENT;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->CreateShare(CLBText(name), Text(description), type, active != 0, expiry, key, out);
}

TrelvoError trvAccountShareDelete(TrelvoAccount* account, TrelvoGUID* share) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!share) return TVE_INVALID_ARGUMENT;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->DeleteShare(CDllHandle::GetGuid(share));
}

TrelvoError trvAccountShareClone(TrelvoAccount* account, TrelvoGUID* owner, TrelvoGUID* share,
                                 const TrelvoShareKey* key, const wchar_t* name, const wchar_t* description,
                                 TrelvoGUID** out) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!owner || !share || !key || !out) return TVE_INVALID_ARGUMENT;
  // A null description is reported but does not stop the call; it goes on as an empty text, as a
  // null name does without a report.
  if (!description) IS_ASSERT();
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->CloneShare(CDllHandle::GetGuid(owner), CDllHandle::GetGuid(share), key, Text(name), Text(description), out);
}

TrelvoError trvAccountShareNodeCreate(TrelvoAccount* account, TrelvoGUID* share, const wchar_t* deviceId,
                                      const wchar_t* text) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!share || !deviceId || !text) return TVE_INVALID_ARGUMENT;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->CreateShareNode(CDllHandle::GetGuid(share), CLBText(deviceId), CLBText(text));
}

TrelvoError trvAccountShareNodeDelete(TrelvoAccount* account, const TrelvoGUID* owner, const TrelvoGUID* share,
                                      const wchar_t* deviceId) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!owner || !share || !deviceId) return TVE_INVALID_ARGUMENT;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->DeleteShareNode(CDllHandle::GetGuid(owner), CDllHandle::GetGuid(share), CLBText(deviceId));
}

TrelvoError trvAccountShareNodeDeleteAll(TrelvoAccount* account, const TrelvoGUID* owner, const TrelvoGUID* share,
                                         const wchar_t* text) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!owner || !share || !text) return TVE_INVALID_ARGUMENT;
  TRV_ACCOUNT_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return a->DeleteShareNodeAll(CDllHandle::GetGuid(owner), CDllHandle::GetGuid(share), CLBText(text));
}
#undef TRV_ACCOUNT_OR

// ---- shares

#define TRV_SHARE_OR(refused)                            \
  CXPointer<CDllShare> sh = CDllHandle::GetShare(share); \
  if (!sh) return refused;                               \
  CXPointer<CDllServer> s = ServerOf(sh->GetServer());   \
  if (!s) return refused

TrelvoError trvShareInvitationCreate(TrelvoShare* share, const TrelvoShareKey* key, time_t expiry,
                                     unsigned int attempts, const wchar_t* receiver, TrelvoGUID** invitation,
                                     TrelvoShareKey* keyOut) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!share || !key || !receiver || !invitation || !keyOut) return TVE_INVALID_ARGUMENT;
  // Read as signed, -1 is the lowest value let through: 4294967295 becomes -1 and passes,
  // 4294967294 becomes -2 and is refused. Values from 0 to 2147483647 pass unchanged.
  if (int(attempts) < -1) return TVE_INVALID_ARGUMENT;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  if (!sh->m_xAccountGuid.IsValidGuid() || !sh->m_xShareGuid.IsValidGuid()) return TVE_INVALID_ARGUMENT;
  CDllCallbackManager scope(s.get());
  return s->trvShareInvitationCreate(sh->m_xAccountGuid, sh->m_xShareGuid, key, expiry, attempts, CLBText(receiver),
                                     invitation, keyOut);
}

TrelvoGUID* trvShareGUIDGet(TrelvoShare* share) {
  TRV_SHARE_OR(nullptr);
  return WithRef<TrelvoGUID>(CDllHandle::GetGuidFromHandle(share));
}

TrelvoGUID* trvShareOwnerGUIDGet(TrelvoShare* share) {
  TRV_SHARE_OR(nullptr);
  return WithRef<TrelvoGUID>(sh->OwnerGuidHandle());
}

const wchar_t* trvShareNameGet(TrelvoShare* share) {
  TRV_SHARE_OR(kEmpty);
  return sh->GetShareName_();
}

// Answers null for a bad handle, where trvShareNameGet answers an empty string, so callers have to
// test this one before using it.
const wchar_t* trvShareDescriptionGet(TrelvoShare* share) {
  TRV_SHARE_OR(nullptr);
  return sh->GetShareDescription_();
}

TrelvoError trvShareDescriptionSet(TrelvoShare* share, const wchar_t* text) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!text) return TVE_INVALID_ARGUMENT;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->SetShareDescription(CLBText(text));
}

TrelvoShareType trvShareTypeGet(TrelvoShare* share) {
  TRV_SHARE_OR(TVT_INVALID);
  return CDllConvert::SyncType_TV2Dll(sh->GetSyncType_Share());
}

TrelvoError trvShareTypeSet(TrelvoShare* share, TrelvoShareType type) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!share) return TVE_INVALID_ARGUMENT;
  if (type < TVT_SYNCFULL || type > TVT_BACKUP) return TVE_INVALID_ARGUMENT;
  // Both types can be chosen when a share is created but not set afterwards. The test comes before
  // the lookup, so even a bad share handle gets TVE_NOT_IMPLEMENTED with them.
  if (type == TVT_BROADCAST || type == TVT_BACKUP) return TVE_NOT_IMPLEMENTED;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->SetSyncType_Share(type);
}

TrelvoError trvShareTypeSetNode(TrelvoShare* share, const wchar_t* deviceId, int master) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (unsigned(master) > 1) return TVE_INVALID_ARGUMENT;
  if (!deviceId) return TVE_INVALID_ARGUMENT;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  // One number becomes two opposite switches: 1 gives true and false, 0 gives false and true. The
  // range test above keeps out values that would leave both false.
  return sh->SetNode_MasterSlave(CLBText(deviceId), master == 1, master == 0);
}

int trvShareStateGet(TrelvoShare* share) {
  TRV_SHARE_OR(0);
  return CDllConvert::SyncState_TV2Dll(sh->GetState());
}

TrelvoError trvShareStateSet(TrelvoShare* share, int state) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->SetState(CDllConvert::SyncState_Dll2TV(state));
}

time_t trvShareExpiryGet(TrelvoShare* share) {
  // A bad handle gives -1, which is also the value for a share that never expires.
  TRV_SHARE_OR(time_t(-1));
  return CDllConvert::Date_TV2Dll(sh->GetExpire());
}

TrelvoError trvShareExpirySet(TrelvoShare* share, time_t expiry) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!ExpiryFits(expiry)) return TVE_INVALID_ARGUMENT;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->SetExpire(CDllConvert::Date_Dll2TV(expiry));
}

// Null covers several cases: no share, a bad handle, a server that is not connected and a share
// without a path. Only the null share is logged.
const char* trvShareSyncPathGet(TrelvoShare* share) {
  if (!share) {
    CISSyncCommon::LoggerStatic(0, "trvShareSyncPathGet - self == NULL\n");
    return nullptr;
  }
  TRV_SHARE_OR(nullptr);
  if (!s->IsConnected()) return nullptr;
  const char* path = sh->GetSyncPath_();
  return path && path[0] ? path : nullptr;
}

TrelvoError trvShareSyncStart(TrelvoShare* share, const char* folder) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  if (!folder) return TVE_INVALID_ARGUMENT;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->StartShare(CLBText(folder));
}

// Needs no initialisation: the utility opens a root context of its own on the store of the settings.
TrelvoError trvShareSyncStartLocal(const TrelvoGUID* owner, const TrelvoGUID* share, const unsigned char* key,
                                   const char* folder) {
  if (!owner || !share || !key || !folder) return TVE_INVALID_ARGUMENT;
  // Checked before the lock and before the utility exists, so a missing folder is reported at
  // once, even during another batch, and is not created.
  if (!CISFastFileItem::FileExist(CLBText(folder))) return TVE_NOT_FOUND;
  // Held until the batch has returned, so a second caller waits for the whole of the first batch,
  // and finalising does too.
  std::lock_guard<std::mutex> lock(g_xUtilityMutex);
  if (!pxUtility) pxUtility = new CXUtility();
  return pxUtility->CXUtility_Sync_Batch(CDllHandle::GetGuid(owner), CDllHandle::GetGuid(share), key, CLBText(folder))
             ? TVE_OK
             : TVE_OTHER_ERROR;
}

TrelvoError trvShareSyncStop(TrelvoShare* share) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  CDllCallbackManager scope(s.get());
  return sh->StopShare();
}

TrelvoError trvShareSetRule(TrelvoShare* share, int kind, const wchar_t* text) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  // -1 is the lowest kind let through; larger values are left for SetRule to judge.
  if (kind < -1) return TVE_INVALID_ARGUMENT;
  if (!share || !text) return TVE_INVALID_ARGUMENT;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->SetRule(kind, CLBText(text));
}

TrelvoError trvShareSetExtensionRule(TrelvoShare* share, const wchar_t* extension) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  // As with a cloned share's description, null is reported and then treated as an empty text.
  if (!extension) IS_ASSERT();
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->SetExtensionRule(Text(extension));
}

TrelvoError trvShareClearAllRules(TrelvoShare* share) {
  if (!Initialized()) return TVE_NOT_INITIALIZED;
  TRV_SHARE_OR(TVE_INVALID_ARGUMENT);
  return sh->ClearAllRules();
}
#undef TRV_SHARE_OR
}
