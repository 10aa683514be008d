// The name-keyed administration of the administration client: the older
// command set, the account-name test, lookups and locks by name, and the
// group arrays that list an account's shares and share nodes.
#include <cstdlib>
#include <cwchar>

#include "issynccommon.h"
#include "issyncclient.h"
#include "lbupper.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xsync.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {
constexpr int kTestAccountTimeout = 120;
constexpr const char *kRememberSetting = "TRELVO_REMEMBER_PWD_TEXT";
constexpr const wchar_t *kRememberDefault = L"auto";

// The text a remembered password is derived from; a setting, checked once.
CStringW RememberText() {
  // The static initialiser runs on the first call alone, so a change of the environment variable
  // after that has no effect until the process starts again.
  static const CStringW text = [] {
    const char *v = getenv(kRememberSetting);
    if (v == nullptr) return CStringW(kRememberDefault);
    // An unset variable takes the default silently, while one set to an empty text starts as not
    // valid and is logged before the default is used.
    bool valid = *v != 0;
    // Codes 33 to 126 pass, which is printable ASCII without the space: "ab-1" is accepted, "ab 1"
    // stops at the space (32). Bytes above 127 fail whether char is signed or not, since they are
    // then either negative or too large.
    for (const char *c = v; *c != 0 && valid; c++) valid = *c > 32 && *c < 127;
    if (!valid) {
      CISSyncCommon::LoggerStatic(0, "Setting TRELVO_REMEMBER_PWD_TEXT is not valid; the default is used\n");
      return CStringW(kRememberDefault);
    }
    // Only ASCII is left at this point, so reading the bytes as UTF-8 gives one character for each
    // byte.
    return CStringW(CLBText(reinterpret_cast<const UTF8 *>(v)));
  }();
  return text;
}

CLBText Text(const CStringW &s) { return s.GetText(); }

// Upper-cased character by character, as the group array compares names.
bool SameName(const CLBText &a, const CLBText &b) {
  const WCHAR *x = a.BufferWideConst();
  const WCHAR *y = b.BufferWideConst();
  // The terminator is compared like the other characters, which is what keeps a prefix from
  // matching: for "ab" and "abc" the third step compares 0 with 'C' and returns false. Neither
  // pointer runs past its own terminator.
  for (;; x++, y++) {
    if (CLBUpper::UpperWChar(*x) != CLBUpper::UpperWChar(*y)) return false;
    if (*x == 0) return true;
  }
}

// The order is that of the enum's numbers, so renumbering EStatus would change which status
// GA_GetStatus reports.
EStatus Lowest(EStatus a, EStatus b) { return int(a) < int(b) ? a : b; }
}  // namespace

CXSyncGroupArray::CXSyncGroupArray(bool used, CXPointer<CXGroup> share, CXPointer<CXGPC> node)
    : m_bUsed(used), m_pGroup(share), m_pGPC(node) {}

// The node is let go before its share, the same order in which the members would be destroyed by
// themselves.
CXSyncGroupArray::~CXSyncGroupArray() {
  m_pGPC = nullptr;
  m_pGroup = nullptr;
}

// ------------------------------------------------------------------ the older command set

bool CXSync::__Older(EAGPCommand command, bool cached, const CStringW *newPwd, const SOlder &f) {
  // The methods of the older command set fill an SOlder and send it through here; fields they
  // leave alone go out with their defaults. Without a working set nothing is sent and the last
  // status keeps its earlier value, which is why callers that need a particular status test this
  // result first and m_eLastStatus second.
  CXAGP *set = __Set();
  if (set == nullptr) {
    IS_ASSERT();
    return false;
  }
  // The resume comes before the send, so that after a reconnect the command does not go out ahead
  // of the accounts being proven again. With true, the call waits for a resume that another thread
  // is running.
  ResumeSession(true);
  return set->AGP_Command_Send_(*this, command, cached, newPwd, f.t1, f.t2, f.t3, f.t4, f.g1, f.g2, f.n, f.x, f.keyHash,
                                f.keyInfo);
}

// Shared ending of AddAccount and ChangeAccountRememberPwdFlag, which have both cached the
// password before sending. A failure takes that password out of the cache again and leaves the
// remembered password and the logged-in bit as they were. On success the password is passed on
// only when remember is set, because SetRememberPwdFlag expects a password exactly in that case.
void CXSync::__AfterLogin(const CStringW &name, bool done, const CStringW &password, bool remember) {
  if (!done) {
    ClearCachedPassword(name);
    return;
  }
  SetRememberPwdFlag(name, remember ? &password : nullptr, remember);
  if (CXAGP *set = __Set()) set->SetLoggedIn(Text(name), true);
  __SyncWithServer();
}

bool CXSync::AddAccount(const CStringW &name, const CStringW &password, bool remember, EAKeyInfo keyInfo) {
  // The password is not among the arguments of __Older, so it has to be in the cache before the
  // command is sent.
  CISPwd(name, password).CachePwd(m_pRoot, Text(name));
  SOlder f;
  f.t1 = Text(name);
  f.keyInfo = EKeyInfo(keyInfo);
  // The result is fixed here, before __AfterLogin synchronises, so a status left by that later
  // exchange cannot alter what is returned.
  const bool done = __Older(EAGPCommand_AddAccount, true, nullptr, f) && m_eLastStatus == EBlobTag_Status_OK;
  __AfterLogin(name, done, password, remember);
  return done;
}

bool CXSync::DeleteAccount(const CStringW &name, const CStringW &password) {
  CISPwd(name, password).CachePwd(m_pRoot, Text(name));
  SOlder f;
  f.t1 = Text(name);
  // Success is the status Deleted; an answer of OK counts as a failure here and clears the cached
  // password.
  const bool done = __Older(EAGPCommand_DeleteAccount, true, nullptr, f) && m_eLastStatus == EBlobTag_Status_Deleted;
  if (!done) {
    ClearCachedPassword(name);
    return false;
  }
  SetRememberPwdFlag(name, nullptr, false);
  if (CXAGP *set = __Set()) set->SetLoggedIn(Text(name), false);
  __SyncWithServer();
  return true;
}

// Takes the same steps as the form by name, but with the GUID as the key throughout: the password
// is cached under the GUID and on failure must be cleared under it too. The remembered password is
// emptied through SetAutoPWD directly, because SetRememberPwdFlag accepts only a name.
bool CXSync::DeleteAccount(CISGuidBase account, const CStringW &password) {
  CISPwd(account, password).CachePwd(m_pRoot, account);
  SOlder f;
  f.g1 = account;
  const bool done = __Older(EAGPCommand_DeleteAccount, true, nullptr, f) && m_eLastStatus == EBlobTag_Status_Deleted;
  if (!done) {
    CISPwd().ClearCachedPwd(m_pRoot, account);
    return false;
  }
  CISPwd().SetAutoPWD(account, CStringW());
  if (CXAGP *set = __Set()) set->SetLoggedIn(account, false);
  __SyncWithServer();
  return true;
}

namespace {
// The answer of the account test: whether the account exists, and whether the password opened it.
bool ExistAnswer(EBlobTag status, bool *authorised) {
  // OK gives exists and authorised, NotAuthorized gives exists but not authorised, and Missing
  // gives neither. A different status asserts and is reported like Missing. authorised may be null
  // when no password was tested.
  bool exists = false, open = false;
  switch (status) {
    case EBlobTag_Status_OK: exists = open = true; break;
    case EBlobTag_Status_Missing: break;
    case EBlobTag_Status_NotAuthorized: exists = true; break;
    default: IS_ASSERT(); break;
  }
  if (authorised != nullptr) *authorised = open;
  return exists;
}
}  // namespace

bool CXSync::DoesAccountExist(const CStringW &name, const CStringW *password, bool *authorised) {
  if ((password == nullptr) != (authorised == nullptr)) IS_ASSERT();
  SOlder f;
  f.t1 = Text(name);
  // The password travels as an argument and is not cached by this method, so there is no cache
  // entry to clear afterwards, unlike in AddAccount or DeleteAccount.
  __Older(EAGPCommand_DoesAccountExist, false, password, f);
  return ExistAnswer(m_eLastStatus, authorised);
}

bool CXSync::DoesAccountExist(CISGuidBase account, const CStringW *password, bool *authorised) {
  if ((password == nullptr) != (authorised == nullptr)) IS_ASSERT();
  SOlder f;
  f.g1 = account;
  __Older(EAGPCommand_DoesAccountExist, false, password, f);
  return ExistAnswer(m_eLastStatus, authorised);
}

bool CXSync::GetAccount(const CStringW &name) {
  SOlder f;
  f.t1 = Text(name);
  if (!__Older(EAGPCommand_GetAccount, true, nullptr, f) || m_pRoot == nullptr) return false;
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text(name), EAuto_Find, false);
  // A successful command is not enough: the account must also be found in the root and have a
  // status number of at least 4. An account found with status 3 still gives false.
  return a && int(a->GetStatus()) >= 4;
}

bool CXSync::GetAccount(CISGuidBase account) {
  SOlder f;
  f.g1 = account;
  if (!__Older(EAGPCommand_GetAccount, true, nullptr, f) || m_pRoot == nullptr) return false;
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(account, EAuto_Find, false);
  return a && int(a->GetStatus()) >= 4;
}

bool CXSync::ChangeAccountRememberPwdFlag(const CStringW &name, const CStringW &password, bool remember) {
  CISPwd(name, password).CachePwd(m_pRoot, Text(name));
  SOlder f;
  f.t1 = Text(name);
  // The request carries the name only. The remember flag is not sent; __AfterLogin applies it on
  // this computer once the server has answered OK.
  const bool done =
      __Older(EAGPCommand_ChangeAccountRememberPwdFlag, true, nullptr, f) && m_eLastStatus == EBlobTag_Status_OK;
  __AfterLogin(name, done, password, remember);
  return done;
}

bool CXSync::ChangeAccountName(const CStringW &name, const CStringW &newName) {
  SOlder f;
  f.t1 = Text(name);
  // The new name goes into the third text, as it does in ChangeGroupName; the second text is the
  // place of a group name and stays empty here.
  f.t3 = Text(newName);
  return __Older(EAGPCommand_ChangeAccountName, true, nullptr, f);
}

bool CXSync::ChangeAccountName(CISGuidBase account, const CStringW &newName) {
  SOlder f;
  f.t3 = Text(newName);
  f.g1 = account;
  return __Older(EAGPCommand_ChangeAccountName, true, nullptr, f);
}

bool CXSync::ChangePassword(const CStringW &name, const CStringW &oldPassword, const CStringW &newPassword,
                            bool remember) {
  // The old password is the cached one, and the new one goes to __Older as a separate argument.
  // The two must not be swapped.
  CISPwd(name, oldPassword).CachePwd(m_pRoot, Text(name));
  SOlder f;
  f.t1 = Text(name);
  const bool done = __Older(EAGPCommand_ChangePassword, true, &newPassword, f) && m_eLastStatus == EBlobTag_Status_OK;
  CXAGP *set = __Set();
  if (!done) {
    // A failed change also takes back the logged-in bit, which __AfterLogin does not do. A change
    // that fails therefore leaves the account logged off on this side, with its cached password
    // cleared.
    if (set != nullptr) set->SetLoggedIn(Text(name), false);
    ClearCachedPassword(name);
    return false;
  }
  if (set != nullptr) set->SetLoggedIn(Text(name), true);
  SetRememberPwdFlag(name, remember ? &newPassword : nullptr, remember);
  __SyncWithServer();
  return true;
}

bool CXSync::SuspendAccount(const CStringW &name) {
  SOlder f;
  f.t1 = Text(name);
  return __Older(EAGPCommand_SuspendAccount, true, nullptr, f);
}

bool CXSync::ResumeAccount(const CStringW &name) {
  SOlder f;
  f.t1 = Text(name);
  return __Older(EAGPCommand_ResumeAccount, true, nullptr, f);
}

CXSync::SOlder CXSync::__Names(const CStringW &account, const CStringW &group, bool computer) {
  SOlder f;
  f.t1 = Text(account);
  f.t2 = Text(group);
  // The second GUID names this computer for commands on its share node. The first GUID is left to
  // the callers, some of which fill it afterwards.
  if (computer) f.g2 = GetPCGuid();
  return f;
}

CXSync::SOlder CXSync::__GroupFields(const CStringW &account, const CStringW &group, ESyncType type, CISGuidBase guid,
                                     EGKeyInfo keyInfo) {
  SOlder f = __Names(account, group);
  f.g1 = guid;
  f.n = int(type);
  // Account and share key infos are both cast into the one EKeyInfo field, so the value can only
  // be read together with the command that carries it.
  f.keyInfo = EKeyInfo(keyInfo);
  return f;
}

bool CXSync::AddGroup(const CStringW &account, const CStringW &group, ESyncType type, CISGuidBase guid,
                      EGKeyInfo keyInfo) {
  const bool done = __Older(EAGPCommand_AddGroup, true, nullptr, __GroupFields(account, group, type, guid, keyInfo));
  // Adding or deleting a share or a share node is followed by a synchronisation, and only if the
  // command succeeded. The change, suspend, resume and state commands on them return straight
  // after the exchange.
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::ChangeGroup(const CStringW &account, const CStringW &group, ESyncType type, CISGuidBase guid,
                         EGKeyInfo keyInfo) {
  return __Older(EAGPCommand_ChangeGroup, true, nullptr, __GroupFields(account, group, type, guid, keyInfo));
}

bool CXSync::DeleteGroup(const CStringW &account, const CStringW &group) {
  const bool done = __Older(EAGPCommand_DeleteGroup, true, nullptr, __Names(account, group));
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::DeleteGroupForced(const CStringW &account, const CStringW &group) {
  const bool done = __Older(EAGPCommand_DeleteGroupForced, true, nullptr, __Names(account, group));
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::DeleteGroupForced(CISGuidBase account, CISGuidBase group) {
  SOlder f;
  // A "*" in place of the group name goes with addressing by GUID: the account is in g1 and the
  // group in g2, and the account name stays empty. In node commands by name the same g2 holds this
  // computer instead, so the marker and the GUIDs have to be set together.
  f.t2 = CLBText("*");
  f.g1 = account;
  f.g2 = group;
  const bool done = __Older(EAGPCommand_DeleteGroupForced, true, nullptr, f);
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::ChangeGroupName(const CStringW &account, const CStringW &group, const CStringW &newName) {
  SOlder f = __Names(account, group);
  f.t3 = Text(newName);
  return __Older(EAGPCommand_ChangeGroupName, true, nullptr, f);
}

bool CXSync::SuspendGroup(const CStringW &account, const CStringW &group) {
  return __Older(EAGPCommand_SuspendGroup, true, nullptr, __Names(account, group));
}

bool CXSync::ResumeGroup(const CStringW &account, const CStringW &group) {
  return __Older(EAGPCommand_ResumeGroup, true, nullptr, __Names(account, group));
}

bool CXSync::AddGPC(const CStringW &account, const CStringW &group, const CStringW &third, const CStringW &fourth,
                    int n) {
  SOlder f = __Names(account, group, true);
  f.t3 = Text(third);
  f.t4 = Text(fourth);
  f.n = n;
  // Of the share node commands this one alone passes true for cached; the others pass false.
  const bool done = __Older(EAGPCommand_AddGPC, true, nullptr, f);
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::ChangeGPC(const CStringW &account, const CStringW &group, const CStringW &third, const CStringW &fourth,
                       int n) {
  SOlder f = __Names(account, group, true);
  f.t3 = Text(third);
  f.t4 = Text(fourth);
  f.n = n;
  return __Older(EAGPCommand_ChangeGPC, false, nullptr, f);
}

bool CXSync::DeleteGPC(const CStringW &account, const CStringW &group) {
  const bool done = __Older(EAGPCommand_DeleteGPC, false, nullptr, __Names(account, group, true));
  if (done) __SyncWithServer();
  return done;
}

namespace {
// The share node addressed by GUIDs: "**", the second GUID as text, the first and third GUIDs.
void NodeByGuids(CLBText &t2, CLBText &t3, CISGuidBase &g1, CISGuidBase &g2, CISGuidBase first, CISGuidBase second,
                 CISGuidBase third) {
  char text[40];
  // A node needs three GUIDs but the request has two GUID fields, so the middle one travels as
  // text. For first A, second B and third C the fields become g1 = A, t3 = the text of B and g2 =
  // C. The double star tells this form from the single "*" used for shares.
  t2 = CLBText("**");
  t3 = CLBText(second.GuidToString(text, sizeof text, 0));
  g1 = first;
  g2 = third;
}
}  // namespace

bool CXSync::DeleteGPC(CISGuidBase first, CISGuidBase second, CISGuidBase third) {
  SOlder f;
  NodeByGuids(f.t2, f.t3, f.g1, f.g2, first, second, third);
  const bool done = __Older(EAGPCommand_DeleteGPC, false, nullptr, f);
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::CreateGPC(CISGuidBase first, CISGuidBase second, CISGuidBase third) {
  SOlder f;
  NodeByGuids(f.t2, f.t3, f.g1, f.g2, first, second, third);
  const bool done = __Older(EAGPCommand_CreateGPC, false, nullptr, f);
  if (done) __SyncWithServer();
  return done;
}

bool CXSync::SuspendGPC(const CStringW &account, const CStringW &group) {
  return __Older(EAGPCommand_SuspendGPC, false, nullptr, __Names(account, group, true));
}

bool CXSync::ResumeGPC(const CStringW &account, const CStringW &group) {
  return __Older(EAGPCommand_ResumeGPC, false, nullptr, __Names(account, group, true));
}

bool CXSync::SetAccState(const CStringW &name, EStatus state) {
  SOlder f;
  f.t1 = Text(name);
  f.n = int(state);
  return __Older(EAGPCommand_SetAccState, true, nullptr, f);
}

bool CXSync::SetAccState(CISGuidBase account, EStatus state) {
  SOlder f;
  f.g1 = account;
  f.n = int(state);
  return __Older(EAGPCommand_SetAccState, true, nullptr, f);
}

bool CXSync::SetGrpState(const CStringW &account, const CStringW &group, EStatus state) {
  SOlder f = __Names(account, group);
  f.n = int(state);
  return __Older(EAGPCommand_SetGrpState, true, nullptr, f);
}

bool CXSync::SetGPCState(const CStringW &account, const CStringW &group, const CStringW &device, EStatus state) {
  // The command can address only the node of this computer, whose GUID __Names puts in g2. A named
  // device is therefore refused before anything is sent.
  if (!Text(device).isEmpty()) {
    IS_ASSERT();
    return false;
  }
  SOlder f = __Names(account, group, true);
  f.n = int(state);
  return __Older(EAGPCommand_SetGPCState, false, nullptr, f);
}

bool CXSync::SetGrpExpired(CISGuidBase account, CISGuidBase group, __int64 expire) {
  SOlder f;
  f.t2 = CLBText("*");
  f.g1 = account;
  f.g2 = group;
  // The expiry goes into the 64-bit field; n is an int and could not hold the full range.
  f.x = expire;
  return __Older(EAGPCommand_SetGrpExpired, true, nullptr, f);
}

bool CXSync::SetGrpDescription(CISGuidBase account, CISGuidBase group, const CLBText &description) {
  SOlder f;
  f.t2 = CLBText("*");
  f.t3 = description;
  f.g1 = account;
  f.g2 = group;
  return __Older(EAGPCommand_SetGrpDescription, true, nullptr, f);
}

bool CXSync::RequestRestoreOfGroup(const CStringW &account, const CStringW &group, const CStringW &third,
                                   const CStringW &fourth, CISGuidBase guid, bool flag, __int64 x,
                                   const CXKeyHash &keyHash) {
  SOlder f = __Names(account, group, true);
  f.t3 = Text(third);
  f.t4 = Text(fourth);
  f.g1 = guid;
  // The flag has no field of its own and travels as 1 or 0 in n, next to the caller's GUID in g1
  // and this computer in g2.
  f.n = flag ? 1 : 0;
  f.x = x;
  f.keyHash = keyHash;
  if (!__Older(EAGPCommand_RequestRestoreOfGroup, false, nullptr, f) || m_pRoot == nullptr) return false;
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text(account), EAuto_Find, false);
  CXPointer<CXGroup> g = a ? m_pRoot->GetGroupPointer(a, Text(group), EAuto_Find, false) : CXPointer<CXGroup>();
  // Each lookup needs the one before it, so a missing account or group leaves node empty as well.
  // The single test of node below thus covers all three pointers before they are used.
  CXPointer<CXGPC> node = g ? m_pRoot->GetGPCPointer(g.get(), GetPCGuid(), EAuto_Find, false) : CXPointer<CXGPC>();
  if (!node) return false;
  {
    // The three items are flushed under one hold of the root's table lock. The block ends before
    // SyncWithServer is called, so the lock taken here is not held during the exchange with the
    // server.
    CISCrit lock(m_pRoot->GetTableCrit());
    a->FlushAccountItem();
    g->FlushItem();
    node->FlushGPCItem();
  }
  const bool active = a->GetStatus() == EStatus_Active;
  // The outcome of the synchronisation is not part of the result. True means that the command
  // succeeded, the three items were found and the account is active; an account that is not active
  // gives false and no synchronisation.
  if (active) SyncWithServer(false);
  return active;
}

// ------------------------------------------------------------------ the account-name test

bool CXSync::Server_IsAccountInUse(const CStringW &name) {
  // A malformed name is answered without asking the server and leaves the last status as it was.
  // False can thus mean a malformed name, a failed exchange or a name not in use, and a caller
  // that must tell them apart cannot do so from the result alone.
  if (!IsValidAccountFormat(Text(name))) return false;
  CISBlob request;
  // The chain stops at the first part that cannot be added, and a request built only in part is
  // not sent.
  const bool built = request.SetCommandNumber(EBlobTag_ToServer, 0) &&
                     request.AddTag(EBlobtagX_TestAccount, Text(name)) && request.AddTagOnly(EBlobTag_EOF);
  CISSyncClient *client = GetSyncClient();
  // The same blob is passed as request and as answer, so after this call it has to be read as the
  // answer.
  const bool sent =
      built && client != nullptr && client->SendCommand(request, request, kTestAccountTimeout) == EParamStat_OK;
  // An answer without content has no next tag to read, so for the status it is treated like a
  // failed send. It does not count as a timeout below, since sent is still true.
  __SetLastStatus(sent && !request.IsEndOfBlob(), request);
  // A request that could not be built and a missing client session end here as well, not just a
  // send that failed.
  if (!sent) {
    __Timeout();
    return false;
  }
  switch (m_eLastStatus.load()) {
    case EBlobTag_Status_OK: return true;
    // Error is a regular answer in this test: it says that the name is not in use.
    case EBlobTag_Status_Error: return false;
    default: IS_ASSERT(); return false;
  }
}

bool CXSync::VerifyAccountExist(const CStringW &name) {
  return IsValidAccountFormat(Text(name)) && Server_IsAccountInUse(name);
}

// ------------------------------------------------------------------ lookups and locks by name

CISGuidBase CXSync::GetAccountGuid(const CLBText &name) {
  CXAGP *set = __Set();
  CXPointer<CXAccount> a = set != nullptr ? set->GetAccountPtr_(name, EAuto_Find) : CXPointer<CXAccount>();
  // Without a match the result is a GUID of the invalid type, not an error, so callers have to
  // check it before putting it in a command. GetGroupGuid follows the same rule.
  return a ? a->GetGuid() : CISGuidBase(EObjectType_Invalid);
}

CISGuidBase CXSync::GetGroupGuid(CISGuidBase account, const CStringW &group) {
  CXAGP *set = __Set();
  CXPointer<CXGroup> g = set != nullptr ? set->GetGroupPtr_(account, Text(group), EAuto_Find) : CXPointer<CXGroup>();
  return g ? g->GetGroupGuid() : CISGuidBase(EObjectType_Invalid);
}

bool CXSync::GetGroupSettings_(const CStringW &account, const CStringW &group, ESyncType &type, CISGuidBase &owner,
                               EGKeyInfo &keyInfo) {
  CXAGP *set = __Set();
  CXPointer<CXGroup> g =
      set != nullptr ? set->GetGroupPtr_(Text(account), Text(group), EAuto_Find) : CXPointer<CXGroup>();
  // The status threshold is the one GetAccount uses: a share found with a lower status is treated
  // as if it were not there.
  if (g && int(g->GetStatus()) >= 4) {
    type = g->GetSyncType_();
    owner = g->GetShareOwnerGuid();
    keyInfo = g->GetKeyInfo();
    return true;
  }
  // The outputs are filled on this path too, with sync type 2, this computer as owner and key info
  // 0. Only the return value tells these defaults from the settings of a real share.
  type = ESyncType(2);
  owner = GetPCGuid();
  keyInfo = EGKeyInfo(0);
  return false;
}

bool CXSync::LockAccount(const CStringW &name) {
  CXAGP *set = __Set();
  if (set == nullptr) return false;
  CXPointer<CXAccount> a = set->GetAccountPtr_(Text(name), EAuto_Find);
  if (!a) {
    // The result of the fetch is not looked at, because the second lookup decides whether there is
    // an account to lock.
    GetAccount(name);
    a = set->GetAccountPtr_(Text(name), EAuto_Find);
  }
  if (!a) return false;
  // Whether the account was added to the opened list does not matter to the result; it is marked
  // as locked either way.
  __AddAccount(a);
  set->SetLocked(a.get(), true);
  return true;
}

bool CXSync::LockAccount(CISGuidBase account) {
  CXAGP *set = __Set();
  if (set == nullptr) return false;
  CXPointer<CXAccount> a = set->GetAccountPtr_(account, EAuto_Find);
  if (!a) {
    GetAccount(account);
    a = set->GetAccountPtr_(account, EAuto_Find);
  }
  if (!a) return false;
  __AddAccount(a);
  set->SetLocked(a.get(), true);
  return true;
}

bool CXSync::UnlockAccount(const CStringW &name) {
  CXAGP *set = __Set();
  CXPointer<CXAccount> a = set != nullptr ? set->GetAccountPtr_(Text(name), EAuto_Find) : CXPointer<CXAccount>();
  if (!a) return false;
  // The lock mark is taken off even if the account is not in the opened list. The return value
  // says only whether it was listed.
  set->SetLocked(a.get(), false);
  bool listed = false;
  {
    CISCrit lock(m_xListCrit);
    for (auto it = m_vOpened.begin(); it != m_vOpened.end(); ++it)
      if (it->account.get() == a.get()) {
        // The password value is cleared before its entry goes away. The erase invalidates the
        // iterator, so the loop has to be left at once.
        it->pwd.Clear();
        m_vOpened.erase(it);
        listed = true;
        break;
      }
  }
  return listed;
}

// The answer comes from the list of opened accounts, not from the lock mark in the working set.
bool CXSync::IsAccountLocked(const CStringW &name) { return __FindAccountIndex(name) >= 0; }

bool CXSync::GetAccountIfMissing(const CStringW &name) {
  CXAGP *set = __Set();
  // False also means that the account was already there; true means that it was missing and has
  // now been fetched.
  if (set != nullptr && set->GetAccountPtr_(Text(name), EAuto_Find)) return false;
  return GetAccount(name);
}

bool CXSync::__SetGroupLock(CXPointer<CXGroup> group, bool on) {
  CXAGP *set = __Set();
  // An empty group is accepted, which lets the four lock and unlock methods pass on a lookup
  // result without testing it.
  if (!group || set == nullptr) return false;
  set->SetLocked(group.get(), on);
  // Unlocking also takes the share off the noted locks, so that a resume after a reconnect does
  // not lock it again.
  if (!on) __NoteShareLock(group->GetAccountGuid(), group->GetGroupGuid(), false);
  return true;
}

bool CXSync::LockGroup(const CStringW &account, const CStringW &group) {
  CXAGP *set = __Set();
  return set != nullptr && __SetGroupLock(set->GetGroupPtr_(Text(account), Text(group), EAuto_Find), true);
}

bool CXSync::LockGroup(CISGuidBase account, CISGuidBase group) {
  CXAGP *set = __Set();
  return set != nullptr && __SetGroupLock(set->GetGroupPtr_(account, group, EAuto_Find), true);
}

bool CXSync::UnlockGroup(const CStringW &account, const CStringW &group) {
  CXAGP *set = __Set();
  return set != nullptr && __SetGroupLock(set->GetGroupPtr_(Text(account), Text(group), EAuto_Find), false);
}

bool CXSync::UnlockGroup(CISGuidBase account, CISGuidBase group) {
  CXAGP *set = __Set();
  return set != nullptr && __SetGroupLock(set->GetGroupPtr_(account, group, EAuto_Find), false);
}

bool CXSync::LogoffAccount(const CStringW &name) {
  // Only the cached password and the logged-in bit are reset here. The account stays in the opened
  // list, which UnlockAccount is there to change.
  ClearCachedPassword(name);
  if (CXAGP *set = __Set()) {
    set->SetLoggedIn(Text(name), false);
    set->MarkForRebuild();
  }
  return true;
}

void CXSync::ClearCachedPassword(const CStringW &name) { CISPwd().ClearCachedPwd(m_pRoot, name); }

bool CXSync::GetRememberPwdFlag(const CStringW &) {
  // The name does not enter the value.
  CISPwd value;
  value.SetPassword(RememberText());
  return value.IsValidGuid();
}

bool CXSync::SetRememberPwdFlag(const CStringW &name, const CStringW *password, bool remember) {
  if (remember != (password != nullptr)) IS_ASSERT();
  // After a mismatch of flag and password the call still stores something: a password is kept only
  // if both are given, otherwise an empty one replaces it. With remember true and a null password
  // the result is therefore an empty entry.
  CISPwd().SetAutoPWD(name, remember && password != nullptr ? *password : CStringW());
  return true;
}

void CXSync::Refresh() {
  CXAGP *set = __Set();
  if (set == nullptr) return;
  set->Refresh();
  std::vector<CXPointer<CXAccount>> accounts;
  CXPointer<CXAGPItem> item;
  // The accounts are collected before the list lock is taken, so the working set is not called
  // while that lock is held. The loop ends when GetAGPItem finds no item at the index.
  for (int i = 0; set->GetAGPItem(i, item); i++)
    if (item->GetKind() == CXAGPItem::EKind_Account && item->GetAccount() != nullptr)
      accounts.emplace_back(item->GetAccount());
  CISCrit lock(m_xListCrit);
  std::vector<SOpened> opened;
  // The new list follows the working set. If A and B were listed and the set now holds B and C,
  // the result is B with its earlier password value and C with none; A is dropped.
  for (CXPointer<CXAccount> &a : accounts) {
    SOpened o;
    o.account = a;
    // An account listed before keeps the value that proves it again.
    for (SOpened &old : m_vOpened)
      if (old.account.get() == a.get()) o = old;
    opened.push_back(o);
  }
  // This has to stand between the copying above and the swap. After the swap the loop would run
  // over the new list and wipe the values just carried over.
  for (SOpened &old : m_vOpened) old.pwd.Clear();
  m_vOpened.swap(opened);
}

// ------------------------------------------------------------------ group arrays

int CXSync::GA_BuildGroupArray(std::vector<CXSyncGroupArray *> &out, const CStringW &account) {
  // The entries from an earlier call are deleted first, so pointers kept from that array are no
  // longer valid. The new entries belong to the caller, who frees them with GA_ReleaseGroupArray.
  GA_ReleaseGroupArray(out);
  // Besides giving a current working set, this replaces the list of opened accounts, so building
  // an array is not a mere read.
  Refresh();
  CXAGP *set = __Set();
  if (set == nullptr) return 0;
  const CLBText wanted = Text(account);
  const bool all = wanted.isEmpty();
  const CXPointer<CXPC> pc = __GetPC();
  CXPointer<CXAGPItem> item;
  for (int i = 0; set->GetAGPItem(i, item); i++) {
    if (CXGroup *g = item->GetGroup()) {
      if (all || SameName(g->GetAccountName(), wanted))
        out.push_back(new CXSyncGroupArray(false, CXPointer<CXGroup>(g), CXPointer<CXGPC>()));
    } else if (CXGPC *node = item->GetGPC()) {
      if (all || SameName(node->GetAccountName(), wanted)) {
        // Used means that the node belongs to this computer, compared by object and not by GUID.
        // If this computer is not set up, pc is empty and no entry is marked.
        const bool used = pc && node->GetPC() == pc.get();
        out.push_back(new CXSyncGroupArray(used, node->GetGroupWriPtr_(), CXPointer<CXGPC>(node)));
      }
    }
  }
  // A share with a node on this computer is represented by that node, so its own entry is marked
  // here and removed in the next loop. Take share S with nodes here and on another computer: three
  // entries go in, the one for S is dropped and two remain. A share T with a node only elsewhere
  // keeps both its entries.
  for (size_t i = out.size(); i-- > 0;) {
    if (out[i]->m_pGPC) continue;
    for (size_t j = out.size(); j-- > 0;)
      if (out[j]->m_pGPC && out[j]->m_bUsed && out[j]->m_pGroup.get() == out[i]->m_pGroup.get()) {
        out[i]->m_bUsed = true;
        break;
      }
  }
  // Running backwards lets entries be erased on the way, since only those already visited move.
  // The index is tested before it is decremented, so index 0 is handled and an empty array ends at
  // once.
  for (size_t i = out.size(); i-- > 0;)
    if (!out[i]->m_pGPC && out[i]->m_bUsed) {
      delete out[i];
      out.erase(out.begin() + std::ptrdiff_t(i));
    }
  return int(out.size());
}

void CXSync::GA_ReleaseGroupArray(std::vector<CXSyncGroupArray *> &array) {
  for (CXSyncGroupArray *e : array) delete e;
  array.clear();
}

CStringW CXSync::GA_GetAccount(const CXSyncGroupArray *entry) {
  if (entry == nullptr) return CStringW();
  // The share's account name comes first; the node's own copy of the name serves a node entry
  // whose share pointer is empty.
  if (entry->m_pGroup) return CStringW(entry->m_pGroup->GetAccountName());
  if (entry->m_pGPC) return CStringW(entry->m_pGPC->GetAccountName());
  return CStringW();
}

CStringW CXSync::GA_GetGroup(const CXSyncGroupArray *entry) {
  if (entry == nullptr) return CStringW();
  if (entry->m_pGroup) return CStringW(entry->m_pGroup->GetName());
  if (entry->m_pGPC) return CStringW(entry->m_pGPC->GetGroupName());
  return CStringW();
}

CStringW CXSync::GA_GetPath(const CXSyncGroupArray *entry) {
  // An entry for a bare share has no path, and this display text takes its place, so the result
  // must not be used as a path without checking for a node. A node of another computer gives the
  // path stored in that node.
  if (entry == nullptr || !entry->m_pGPC) return CStringW(CLBText("- (not used on this PC)"));
  return CStringW(entry->m_pGPC->GetSyncPath());
}

bool CXSync::GA_IsUsed(const CXSyncGroupArray *entry) { return entry != nullptr && entry->m_bUsed; }

ESyncType CXSync::GA_GetType(const CXSyncGroupArray *entry) {
  if (entry == nullptr || !entry->m_pGroup) {
    IS_ASSERT();
    // Type 5 is returned only along with the assertion; it is not the default 2 that
    // GetGroupSettings_ gives for a share it does not find.
    return ESyncType(5);
  }
  return entry->m_pGroup->GetSyncType_();
}

EGKeyInfo CXSync::GA_GetKeyInfo(const CXSyncGroupArray *entry) {
  if (entry == nullptr || !entry->m_pGroup) {
    IS_ASSERT();
    return EGKeyInfo(0);
  }
  return entry->m_pGroup->GetKeyInfo();
}

EStatus CXSync::GA_GetStatus(const CXSyncGroupArray *entry) {
  // The result is the lowest status number among the node, its account and its share, so one
  // suspended level can show through an otherwise active entry. It starts at EStatus_Active and
  // can only go down, which makes Active the answer for a null entry or one without pointers.
  if (entry == nullptr) return EStatus_Active;
  CXPointer<CXAccount> account;
  CXPointer<CXGroup> share;
  EStatus lowest = EStatus_Active;
  if (entry->m_pGPC) {
    account = entry->m_pGPC->GetAccountPtr();
    // For a node entry the share is asked from the node, not taken from m_pGroup, and it may be
    // empty; the tests below allow for that.
    share = entry->m_pGPC->GetGroupPtr_();
    lowest = Lowest(lowest, entry->m_pGPC->GetStatus());
  } else if (entry->m_pGroup) {
    share = entry->m_pGroup;
    account = share->GetAccountPtr();
  }
  if (account) lowest = Lowest(lowest, account->GetStatus());
  if (share) lowest = Lowest(lowest, share->GetStatus());
  return lowest;
}

namespace {
CXPointer<CXGroup> ShareOf(const CXSyncGroupArray *entry) {
  if (entry == nullptr) return CXPointer<CXGroup>();
  if (entry->m_pGPC) {
    // The node's own share takes precedence; the pointer stored when the array was built is the
    // fallback and may be empty too, so callers test the result.
    if (CXPointer<CXGroup> g = entry->m_pGPC->GetGroupPtr_()) return g;
  }
  return entry->m_pGroup;
}
}  // namespace

__int64 CXSync::GA_GetGrpExpireTime(const CXSyncGroupArray *entry) {
  CXPointer<CXGroup> g = ShareOf(entry);
  // Zero stands for an entry without a share, and cannot be told from a share whose stored
  // expiration is 0.
  return g ? g->GetData().m_i64Expiration : 0;
}

CStringW CXSync::GA_GetGrpDescription(const CXSyncGroupArray *entry) {
  CXPointer<CXGroup> g = ShareOf(entry);
  return g ? CStringW(CLBText(g->GetData().m_szDescription)) : CStringW();
}
