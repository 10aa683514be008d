// The directory commands of the administration client: each writes its
// request stream, sends it and reads the answer in one of two forms.
#include "isblock.h"
#include "issyncthread.h"
#include "misclib/tracer.h"
#include "tcpconnect.h"
#include "xaccount.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xaeskeytransport.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xsync.h"
#include "xtcpstatus.h"
#include "xx.h"
#include "xxstandins.h"

namespace {

// The command tag, the parameters in order, the end tag.
template <class... P>
bool Write(CXParams &out, EParamTag tag, const P &...params) {
  // ok is combined after each call, so one failed parameter doesn't stop the others from being
  // appended, but it does make the result false.
  bool ok = out.AddTag(tag);
  ((ok = out.AddParam(params) && ok), ...);
  // The end tag is written even when a parameter failed, as AddTag stands before ok in the
  // expression. Callers must look at the result before they send the stream.
  return out.AddTag(EParamTag_End) && ok;
}

// One entry of a share list on the wire: type tag, length, 36 bytes.
constexpr int kShareEntryBytes = 39;

}  // namespace

// The stream carries the request out and is read for the answer afterwards. The result covers the
// sending alone: after EParamStat_OK the caller still has to read the server's own status from the
// stream.
EParamStat CXSync::__Send(CXParams &stream, int timeout) {
  CXAGP *set = __Set();
  if (set == nullptr) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  return set->AGP_TV_Command_Send(*this, stream, timeout);
}

// Gives -1 when there is no status object. m_nProvenAt uses the same value as its mark for "not
// proven", and a real connect count such as 3 differs from it, so the next command proves again.
int CXSync::__ConnectCount() const {
  CXTcpStatus *status = GetTcpStatus();
  return status != nullptr ? status->GetConnectCount() : -1;
}

// Repeats the opening of an account with its stored password. It sends through __Send and not
// through __Command, because __Command runs __SessionChecks, which can lead back here and would
// recurse.
EParamStat CXSync::__Prove(const CISGuidBase &account) {
  CISPwd pwd;
  {
    // The lock covers only the search. The password is copied out so that the list isn't held
    // while waiting for the server, and __DropOpened is also called after the lock has gone.
    CISCrit lock(m_xListCrit);
    bool found = false;
    for (const SOpened &o : m_vOpened)
      if (o.hasPwd && o.account->GetGuid() == account) {
        pwd = o.pwd;
        found = true;
        break;
      }
    // Without a stored password nothing is sent. An account that is open but has hasPwd unset ends
    // here too.
    if (!found) return EParamStat_AccountMissing;
  }
  CXParams stream(1024, 1024);
  const bool built = Write(stream, EParamTag_TV_OpenAccount, account, pwd);
  // The local copy is wiped as soon as the request is written and before the first return that
  // follows, so each path out of the method leaves it cleared.
  pwd.Clear();
  if (!built) return EParamStat_Error;
  const EParamStat sent = __Send(stream);
  if (sent != EParamStat_OK) return sent;
  const EParamStat r = stream.GetStatus();
  // A password changed elsewhere ends the account's opening, as a failed open does.
  if (r == EParamStat_Denied || r == EParamStat_AccountMissing) __DropOpened(account);
  return r;
}

// Works in two steps: the GUIDs are collected under the lock, then each is proven without it.
// __Prove takes the same lock and may drop an entry from the opened accounts, which would upset a
// loop running over m_vOpened itself.
void CXSync::__ProveOpenAccounts() {
  const int count = __ConnectCount();
  std::vector<CISGuidBase> accounts;
  {
    CISCrit lock(m_xListCrit);
    for (const SOpened &o : m_vOpened)
      if (o.hasPwd) accounts.push_back(o.account->GetGuid());
  }
  // Records the count taken at the start, before any proof is sent. If the connection changes from
  // 4 to 5 while the loop runs, m_nProvenAt stays at 4 and the next __SessionChecks proves the
  // accounts again. It must stand before the loop, or it would overwrite the -1 set there.
  m_nProvenAt = count;
  for (const CISGuidBase &a : accounts) {
    // One account that couldn't be reached is enough to set -1, and a later success doesn't take
    // it back, so the next round covers the whole list. A denial leaves the count alone: __Prove
    // has already dropped that account.
    const EParamStat r = __Prove(a);
    // Not carried: the next command tries again.
    if (r == EParamStat_Timeout || r == EParamStat_ConnectionLost || r == EParamStat_Error) m_nProvenAt = -1;
  }
}

// The count is compared after ResumeSession returns, so a connection change that happens during
// the call is noticed at once and the accounts are proven before the command goes out.
void CXSync::__SessionChecks() {
  ResumeSession(true);
  if (__ConnectCount() != m_nProvenAt) __ProveOpenAccounts();
}

void CXSync::__NoteStarted(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device,
                           const CLBText &name, const CLBText &folder) {
  // An entry is identified by account, share and device together. An empty folder means the node
  // was stopped and removes the entry; any other folder adds it or updates it in place, so a
  // triple appears at most once.
  CISCrit lock(m_xListCrit);
  auto it = m_vStarted.begin();
  while (it != m_vStarted.end() && !(it->account == account && it->share == share && it->device == device)) ++it;
  if (folder.isEmpty()) {
    if (it != m_vStarted.end()) m_vStarted.erase(it);
    return;
  }
  // insert returns the position of the new entry, so the two assignments below serve a new and an
  // existing entry alike.
  if (it == m_vStarted.end()) it = m_vStarted.insert(it, SStarted{account, share, device, CLBText(), CLBText()});
  it->name = name;
  it->folder = folder;
}

// Repeated calls do no harm: switching on twice keeps a single entry, and switching off a lock
// that isn't listed changes nothing.
void CXSync::__NoteShareLock(const CISGuidBase &account, const CISGuidBase &share, bool on) {
  CISCrit lock(m_xListCrit);
  auto it = m_vShareLocks.begin();
  while (it != m_vShareLocks.end() && !(it->account == account && it->share == share)) ++it;
  if (on && it == m_vShareLocks.end()) m_vShareLocks.push_back(SShareLock{account, share});
  if (!on && it != m_vShareLocks.end()) m_vShareLocks.erase(it);
}

// Runs one command with at most two passes. write and read can therefore both be called twice:
// write must produce the same request each time, and read must not build on what the first pass
// left behind. A null account switches the second pass off.
EParamStat CXSync::__Command(const CISGuidBase *account, const FWrite &write, const FRead &read, int timeout) {
  __SessionChecks();
  for (int pass = 0;; pass++) {
    // Each pass needs a new stream, since the one from the pass before holds the server's answer.
    CXParams stream(1024, 1024);
    if (!write(stream)) {
      IS_ASSERT();
      return EParamStat_Error;
    }
    const EParamStat sent = __Send(stream, timeout);
    // A failed send is returned at once. Only an answer of Denied leads to a second pass, so a
    // command that timed out isn't repeated here.
    if (sent != EParamStat_OK) return sent;
    const EParamStat r = read(stream);
    // The server may have dropped the proof (other connections of this
    // device push it out): proven once more and sent again.
    if (r != EParamStat_Denied || pass > 0 || account == nullptr || !__IsOpen(*account)) return r;
    // Reached only on the first pass with r equal to Denied. If the proof succeeds, the loop sends
    // the command again, and a second Denied goes to the caller because pass is then 1.
    const EParamStat proof = __Prove(*account);
    // A refused or missing account is reported as the proof found it. Another failure, such as a
    // timeout of the proof, gives back the command's own Denied instead.
    if (proof != EParamStat_OK) return proof == EParamStat_Denied || proof == EParamStat_AccountMissing ? proof : r;
  }
}

// Handles both answer forms: a status alone, or the values followed by a status. With a status
// alone the values callback isn't called, so the caller's output variables keep what they held.
EParamStat CXSync::__ReadValues(CXParams &in, const std::function<bool(CXParams &)> &values, bool reportFailure) {
  if (in.IsStatusNext()) return in.GetStatus();
  if (!values(in)) {
    if (reportFailure) IS_ASSERT();
    return EParamStat_Error;
  }
  // After the values the status must come next. An answer with one value more than the callback
  // reads is rejected here instead of being taken for a shorter one.
  if (!in.IsStatusNext()) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  return in.GetStatus();
}

// ------------------------------------------------------------------ accounts and shares

EParamStat CXSync::TVRefreshAccount(CISGuidBase account, int &version, CXPointer<CXAccount> &out) {
  // version is both sent and overwritten by the answer, so the caller's number is kept for a
  // second pass. If the caller has 5 and a first answer brings 7 followed by Denied, the repeated
  // request still says 5.
  const int mine = version;
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_RefreshAccount, account, mine); },
      [&](CXParams &s) {
        const bool statusFirst = s.IsStatusNext();
        const bool read = statusFirst || s.GetParam(version);
        // The record is looked up for either answer form and before a read failure is reported, so
        // out is set whenever an answer was read. When the send itself fails, out keeps its old
        // value.
        out = GetAccountPtr(account);
        if (!read) {
          IS_ASSERT();
          return EParamStat_Error;
        }
        // The version is already read, so the callback takes nothing and __ReadValues only checks
        // that the status follows.
        return __ReadValues(
            s, [](CXParams &) { return true; }, false);
      });
}

EParamStat CXSync::TVCreateAccount(const CLBText &name, const CISPwd &pwd, EStatus state, EAKeyInfo keyInfo,
                                   CISGuidBase &out) {
  // There is no account to prove yet, so null is passed and a denial goes straight back to the
  // caller.
  return __Command(
      nullptr, [&](CXParams &s) { return Write(s, EParamTag_TV_CreateAccount, name, pwd, state, keyInfo); },
      [&](CXParams &s) {
        return __ReadValues(
            s, [&](CXParams &in) { return in.GetParam(out); }, false);
      });
}

EParamStat CXSync::TVOpenAccount(CISGuidBase account, const CISPwd &pwd) {
  // This command is itself the proof. A Denied here is the answer to the password given, so null
  // is passed and no second pass is tried.
  const EParamStat r = __Command(
      nullptr, [&](CXParams &s) { return Write(s, EParamTag_TV_OpenAccount, account, pwd); },
      [](CXParams &s) { return s.GetStatus(); });
  if (r != EParamStat_OK) return r;
  // The local steps run only after the server's OK. They need both the record and the set; if
  // either is absent, nothing is marked as opened and the result is Error.
  CXPointer<CXAccount> record = GetAccountPtr(account);
  CXAGP *set = __Set();
  if (!record || set == nullptr) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  // The password goes along with the record, because __Prove can repeat an opening only for an
  // entry that has one.
  __AddOpened(record, &pwd);
  set->SetLocked(record.get(), true);
  set->SetLoggedIn(record.get(), true);
  return EParamStat_OK;
}

EParamStat CXSync::TVSetAccountName(CISGuidBase account, const CISPwd &pwd, const CLBText &name) {
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_SetAccountName, account, pwd, name); },
      [](CXParams &s) { return s.GetStatus(); });
}

EParamStat CXSync::TVSetAccountState(CISGuidBase account, const CISPwd &pwd, EStatus state) {
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_SetAccountState, account, pwd, state); },
      [](CXParams &s) { return s.GetStatus(); });
}

EParamStat CXSync::TVDeleteAccount(CISGuidBase account, const CISPwd &pwd) {
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_DeleteAccount, account, pwd); },
      [](CXParams &s) { return s.GetStatus(); });
}

EParamStat CXSync::TVCreateGroup(CISGuidBase account, const CISPwd &pwd, const CLBText &name, EStatus state,
                                 const CLBText &description, ESyncType type, __int64 expire, CISGuidBase owner,
                                 EGKeyInfo keyInfo, CISGuidBase &out) {
  const long long expiry = expire;
  return __Command(
      &account,
      [&](CXParams &s) {
        return Write(s, EParamTag_TV_CreateGroup, account, pwd, name, state, description, type, expiry, owner, keyInfo);
      },
      [&](CXParams &s) {
        return __ReadValues(
            s, [&](CXParams &in) { return in.GetParam(out); }, false);
      });
}

EParamStat CXSync::TVDeleteShare(CISGuidBase account, CISGuidBase group) {
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_DeleteShare, account, group); },
      [](CXParams &s) { return s.GetStatus(); });
}

EParamStat CXSync::TVGetShareGuids(CISGuidBase account, CISGuidBase device, std::vector<T_TVGuidAndState> &out) {
  // Cleared before sending, so the caller gets an empty list and no old entries when the command
  // fails on the way.
  out.clear();
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_GetShareGuids, account, device); },
      [&](CXParams &s) {
        // Cleared again for each answer, or a second pass would append its entries to those of the
        // first.
        out.clear();
        if (s.IsStatusNext()) return s.GetStatus();
        int count = 0;
        // The count may be left out. The list then stays empty and the check for the status below
        // decides whether the answer is valid.
        if (s.IsNextParam(count)) {
          if (!s.GetParam(count) || count < 0) {
            // A negative count is no list.
            IS_ASSERT();
            return EParamStat_Error;
          }
          // Room only for what the answer can hold.
          const int room = (s.GetReadLength() - s.GetReadPos()) / kShareEntryBytes;
          // The count comes from the wire and is only a claim, so the reservation is limited by
          // the bytes still unread. With 100 bytes left, 100 / 39 gives room for 2 entries, even
          // if the count says 1000000.
          out.reserve(size_t(count < room ? count : room));
          // The count is an upper limit. With a count of 3 and two entries before the status,
          // those two are returned with that status; a third entry after a count of 2 leaves no
          // status next and gives Error.
          for (int i = 0;
               i < count && !s.IsEndOfData() && !s.IsStatusNext() && s.PeekTag() == CXParams::eTypeGuidAndState; i++) {
            S_TVGuidAndState entry;
            if (!s.GetParam(entry)) break;
            out.push_back(entry);
          }
        }
        if (!s.IsStatusNext()) {
          IS_ASSERT();
          return EParamStat_Error;
        }
        return s.GetStatus();
      });
}

EParamStat CXSync::TVDiscoverGroup(CISGuidBase account, CISGuidBase group, EStatus &state, CLBText &name) {
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_DiscoverGroup, account, group); },
      [&](CXParams &s) {
        return __ReadValues(
            s,
            [&](CXParams &in) {
              if (!in.GetParam(state)) return false;
              // The name follows only when the state is EStatus_Expired or above. For a lower
              // state name isn't touched, so the caller must check state before using it.
              return state < EStatus_Expired || in.GetParam(name);
            },
            true);
      });
}

EParamStat CXSync::TVGetGroupState(CISGuidBase account, CISGuidBase group, EStatus &state) {
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_GetGroupState, account, group); },
      [&](CXParams &s) {
        return __ReadValues(
            s, [&](CXParams &in) { return in.GetParam(state); }, true);
      });
}

EParamStat CXSync::TVLockOwnerAndShare(CISGuidBase account, CISGuidBase group) {
  const EParamStat r = __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_LockOwnerAndShare, account, group); },
      [](CXParams &s) { return s.GetStatus(); });
  if (r != EParamStat_OK) return r;
  // From here on the server has granted the lock and the local side follows: the owner's account
  // is added if the share has one, the share is marked as locked, and the lock is noted in
  // m_vShareLocks.
  CXPointer<CXGroup> share = GetGroupPtr(account, group);
  CXAGP *set = __Set();
  if (!share || set == nullptr) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  if (CXPointer<CXAccount> owner = share->GetAccountWriPtr()) __AddAccount(owner);
  set->SetLocked(share.get(), true);
  __NoteShareLock(account, group, true);
  return EParamStat_OK;
}

EParamStat CXSync::TVRefreshShare(CISGuidBase account, CISGuidBase group, int &version, CXPointer<CXGroup> &out) {
  // Kept for the same reason as in TVRefreshAccount: a second pass must send the caller's version
  // and not one read from the first answer.
  const int mine = version;
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_RefreshShare, account, group, mine); },
      [&](CXParams &s) {
        const bool statusFirst = s.IsStatusNext();
        const bool read = statusFirst || s.GetParam(version);
        out = GetGroupPtr(account, group);
        if (!read) {
          IS_ASSERT();
          return EParamStat_Error;
        }
        return __ReadValues(
            s, [](CXParams &) { return true; }, false);
      });
}

EParamStat CXSync::TVGetGuidForAccount(const CLBText &name, CISGuidBase &out) {
  return __Command(
      nullptr, [&](CXParams &s) { return Write(s, EParamTag_TV_GetGuidForAccount, name); },
      [&](CXParams &s) {
        // The GUID is optional in the answer. When the status comes first, out is left as it was.
        if (!s.IsStatusNext() && !s.GetParam(out)) return EParamStat_Error;
        if (!s.IsStatusNext()) {
          IS_ASSERT();
          return EParamStat_Error;
        }
        // The status is turned round for the caller. Exists means the name was found and becomes
        // OK, while a plain OK from the server means no such account and becomes AccountMissing.
        // Codes not listed, Denied among them, become Error.
        switch (s.GetStatus()) {
          case EParamStat_Exists: return EParamStat_OK;
          case EParamStat_OK:
          case EParamStat_AccountMissing: return EParamStat_AccountMissing;
          default: IS_ASSERT(); return EParamStat_Error;
        }
      });
}

EParamStat CXSync::TVGetShareInfo(CISGuidBase account, CISGuidBase group, CLBText &name, CLBText &description,
                                  ESyncType &type, __int64 &expire) {
  CXTcpStatus *status = GetTcpStatus();
  // The command needs a server minor version of at least 3: with 2 the method returns
  // NotImplemented before any session check or request.
  if (status == nullptr || status->GetVersion().GetServerMinorVersion() <= 2) {
    IS_ASSERT();
    return EParamStat_NotImplemented;
  }
  return __Command(
      &account, [&](CXParams &s) { return Write(s, EParamTag_TV_GetShareInfo, account, group); },
      [&](CXParams &s) {
        return __ReadValues(
            s,
            [&](CXParams &in) {
              // expire is assigned only when all four values were read. The other three are read
              // straight into the caller's variables and may already be changed when a later one
              // fails.
              long long expiry = 0;
              const bool ok = in.GetParam(name) && in.GetParam(description) && in.GetParam(type) && in.GetParam(expiry);
              if (ok) expire = expiry;
              return ok;
            },
            true);
      });
}

// Sends the keys as blocks of their own on the sync thread's connection, outside the command
// stream, and reads no answer for them. No connection is an error, but no key store just means
// there is nothing to send.
EParamStat CXSync::__TransferKeys() {
  CISSyncThread *thread = GetSyncThread();
  CXPointer<CTcpConnect> conn = thread != nullptr ? thread->GetTcpItem() : CXPointer<CTcpConnect>();
  if (!conn) return EParamStat_ConnectionLost;
  CXAESKeyStore *store = m_pRoot != nullptr ? m_pRoot->GetKeyStore() : nullptr;
  if (store == nullptr) return EParamStat_OK;
  std::vector<CXPointer<CXAESKeyStoreItem>> keys;
  store->GetKeyStoreTransferArray(keys);
  for (const CXPointer<CXAESKeyStoreItem> &key : keys) {
    // Keys already marked are skipped, so a second clone sends only those added or left unsent
    // since.
    if (key->GetType() & EKeyStoreType_Bit_Transferred) continue;
    CXAESKeyTransport record;
    // A key that the transport record doesn't take is passed over without being marked, so it
    // comes up again next time.
    if (!record.SetKey(key.get())) continue;
    const bool sent =
        CISBlock::SendData(conn.get(), EISBlock_KeyTransport, record.GetData(), CXAESKeyTransport::mc_nSize);
    // The record holds the key, so it is cleared whether or not the send worked, and before the
    // result is looked at.
    record.Clear();
    if (sent)
      key->SetKeyTransferred();
    else
      IS_ASSERT();  // offered again by the next clone
  }
  // A key that couldn't be sent doesn't change the result, so TVCloneGroup still goes on with its
  // command.
  return EParamStat_OK;
}

EParamStat CXSync::TVCloneGroup(CISGuidBase account, CISGuidBase group, const CXKeyHash &keyHash, CISGuidBase newOwner,
                                CISGuidBase device, const CLBText &name, const CLBText &description, CISGuidBase &out) {
  // The keys go first, so that they are on the connection ahead of the clone request. If this step
  // fails, no clone is requested.
  const EParamStat keys = __TransferKeys();
  if (keys != EParamStat_OK) return keys;
  return __Command(
      &account,
      [&](CXParams &s) {
        return Write(s, EParamTag_TV_CloneGroup, account, group, keyHash, newOwner, device, name, description);
      },
      [&](CXParams &s) {
        return __ReadValues(
            s, [&](CXParams &in) { return in.GetParam(out); }, false);
      });
}

// ------------------------------------------------------------------ share items

EParamStat CXSync::__TVSetShareItem(EParamTag tag, CISGuidBase account, CISGuidBase group,
                                    const std::function<bool(CXParams &)> &item) {
  return __Command(
      &account,
      [&](CXParams &s) {
        // Written out by hand because item supplies the part between the group and the end tag.
        // Each call stands before ok, so the stream is always completed up to its end tag, and
        // item may run twice when the command is repeated.
        bool ok = s.AddTag(tag) && s.AddParam(account);
        ok = s.AddParam(group) && ok;
        ok = item(s) && ok;
        return s.AddTag(EParamTag_End) && ok;
      },
      [](CXParams &s) { return s.GetStatus(); });
}

EParamStat CXSync::TVSetShareDescription(CISGuidBase account, CISGuidBase group, const CLBText &text) {
  return __TVSetShareItem(EParamTag_TV_SetShareDescription, account, group,
                          [&](CXParams &s) { return s.AddParam(text); });
}

EParamStat CXSync::TVSetShareName(CISGuidBase account, CISGuidBase group, const CLBText &text) {
  IS_ASSERT();
  return __TVSetShareItem(EParamTag_TV_SetShareName, account, group, [&](CXParams &s) { return s.AddParam(text); });
}

EParamStat CXSync::TVSetExpire(CISGuidBase account, CISGuidBase group, __int64 expire) {
  const long long expiry = expire;
  return __TVSetShareItem(EParamTag_TV_SetExpire, account, group, [&](CXParams &s) { return s.AddParam(expiry); });
}

EParamStat CXSync::TVSetState(CISGuidBase account, CISGuidBase group, EStatus state) {
  return __TVSetShareItem(EParamTag_TV_SetState, account, group, [&](CXParams &s) { return s.AddParam(state); });
}

EParamStat CXSync::TVSetSyncType_Share(CISGuidBase account, CISGuidBase group, ESyncType type) {
  return __TVSetShareItem(EParamTag_TV_SetSyncType_Share, account, group,
                          [&](CXParams &s) { return s.AddParam(type); });
}

EParamStat CXSync::TVDeleteShareNodeAll(CISGuidBase first, CISGuidBase second, const CLBText &text) {
  // first takes the account's place in the stream, so it is also the GUID that __Command proves
  // after a denial.
  return __TVSetShareItem(EParamTag_TV_DeleteShareNodeAll, first, second,
                          [&](CXParams &s) { return s.AddParam(text); });
}

// ------------------------------------------------------------------ share-node items

EParamStat CXSync::__TVSetNodeItem(EParamTag tag, CISGuidBase a, CISGuidBase b, CISGuidBase c,
                                   const std::function<bool(CXParams &)> &item, CXPointer<CXGPC> *out, int timeout) {
  // For EParamTag_TV_DeleteShareNode the first GUID isn't the account, which its caller adds last
  // through item. Proving a would be wrong there, so null is passed and TVDeleteShareNode does its
  // own retry.
  const CISGuidBase *account = tag == EParamTag_TV_DeleteShareNode ? nullptr : &a;
  const EParamStat r = __Command(
      account,
      [&](CXParams &s) {
        bool ok = s.AddTag(tag) && s.AddParam(a);
        ok = s.AddParam(b) && ok;
        ok = s.AddParam(c) && ok;
        ok = item(s) && ok;
        return s.AddTag(EParamTag_End) && ok;
      },
      [](CXParams &s) { return s.GetStatus(); }, timeout);
  // out is filled only after an OK. On any other status it keeps the caller's old pointer.
  if (r == EParamStat_OK && out != nullptr) {
    CXAGP *set = __Set();
    *out = set != nullptr ? set->GetGPCPtr_(a, b, c, EAuto(0)) : CXPointer<CXGPC>();
  }
  return r;
}

EParamStat CXSync::TVShareStartStopMyNode(CISGuidBase account, CISGuidBase group, CISGuidBase device, CLBText first,
                                          const CLBText &second, CXPointer<CXGPC> &out, int timeout) {
  // second is the folder that __NoteStarted receives, and an empty one is a stop. A stop is noted
  // even when its answer timed out, so the node isn't kept as started; a start is noted only after
  // the server's OK.
  const EParamStat r = __TVSetNodeItem(
      EParamTag_TV_ShareStartStopMyNode, account, group, device,
      [&](CXParams &s) {
        // On the wire second comes before first, the reverse of the parameter list.
        const bool ok = s.AddParam(second);
        return s.AddParam(first) && ok;
      },
      &out, timeout);
  // Started again on the next session: the server suspends the device's nodes when a connection binds it.
  if (r == EParamStat_OK || (second.isEmpty() && r == EParamStat_Timeout))
    __NoteStarted(account, group, device, first, second);
  return r;
}

EParamStat CXSync::TVShareSetSyncType_Node(CISGuidBase account, CISGuidBase group, CISGuidBase device, ESyncType type,
                                           CXPointer<CXGPC> &out) {
  return __TVSetNodeItem(
      EParamTag_TV_ShareSetSyncType_Node, account, group, device, [&](CXParams &s) { return s.AddParam(type); }, &out);
}

EParamStat CXSync::TVShareRefreshMyNode(CISGuidBase account, CISGuidBase group, CISGuidBase device,
                                        CXPointer<CXGPC> &out) {
  return __TVSetNodeItem(
      EParamTag_TV_ShareRefreshMyNode, account, group, device, [](CXParams &) { return true; }, &out);
}

EParamStat CXSync::TVShareSetNode_MasterSlave(CISGuidBase account, CISGuidBase group, CISGuidBase device, bool first,
                                              bool second, CXPointer<CXGPC> &out) {
  return __TVSetNodeItem(
      EParamTag_TV_ShareSetNode_MasterSlave, account, group, device,
      [&](CXParams &s) {
        const bool ok = s.AddParam(first);
        return s.AddParam(second) && ok;
      },
      &out);
}

EParamStat CXSync::TVCreateShareNode(CISGuidBase account, CISGuidBase group, CISGuidBase device, const CLBText &text) {
  return __TVSetNodeItem(
      EParamTag_TV_CreateShareNode, account, group, device, [&](CXParams &s) { return s.AddParam(text); }, nullptr);
}

EParamStat CXSync::TVDeleteShareNode(CISGuidBase account, CISGuidBase first, CISGuidBase second, CISGuidBase device) {
  // The account goes last; a denial is retried for it.
  __SessionChecks();
  // __Command gets no account for this tag, so a denial comes back here after a single pass.
  EParamStat r = __TVSetNodeItem(
      EParamTag_TV_DeleteShareNode, first, second, device, [&](CXParams &s) { return s.AddParam(account); }, nullptr);
  // One retry, and only if the account is open and its proof succeeds. Otherwise the first Denied
  // stands, whereas __Command would pass on the proof's own refusal.
  if (r == EParamStat_Denied && __IsOpen(account) && __Prove(account) == EParamStat_OK)
    r = __TVSetNodeItem(
        EParamTag_TV_DeleteShareNode, first, second, device, [&](CXParams &s) { return s.AddParam(account); }, nullptr);
  return r;
}

// ------------------------------------------------------------------ device items

EParamStat CXSync::__TVSetPCItem(EParamTag tag, CISGuidBase device, EStatus state) {
  // Goes directly through __Send: a device command has no account behind it, so there are no
  // session checks, no proof and no second pass.
  CXParams stream(1024, 1024);
  if (!Write(stream, tag, device, state)) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  const EParamStat sent = __Send(stream);
  return sent != EParamStat_OK ? sent : stream.GetStatus();
}

EParamStat CXSync::TVSetPCState(CISGuidBase device, EStatus state) {
  return __TVSetPCItem(EParamTag_TV_SetPCState, device, state);
}

EParamStat CXSync::TVCreatePC(CISGuidBase device, EStatus state) {
  return __TVSetPCItem(EParamTag_TV_CreatePC, device, state);
}

// ------------------------------------------------------------------ free commands

EParamStat CXSync::TVCommandBlock(EParamTag tag, CXParams &request, CXParams &answer) {
  // The only step shared with __Command is this check. A denial isn't retried here, as the method
  // doesn't know which account the parameters belong to.
  __SessionChecks();
  // answer is used first to build the request and then holds the reply. It is emptied before
  // request is copied in, so the two must be different objects or the parameters would be lost.
  answer.__FreeBuff();
  bool ok = answer.AddTag(tag);
  ok = answer.AddParamData(request) && ok;
  ok = answer.AddTag(EParamTag_End) && ok;
  if (!ok) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  // The result tells only whether the exchange took place. The reply, its status included, is left
  // unread in answer for the caller.
  return __Send(answer);
}
