// The directory commands that a server runs for its clients.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "issynccommon.h"
#include "lbupper.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "issyncserver.h"
#include "xdlllog.h"
#include "xnotification.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xinvite.h"
#include "xpc.h"
#include "xx.h"
#include "xx_tables.h"
#include "xxstandins.h"

namespace {

// The parameters of one command in one flat structure shared by all tags. A tag fills only the
// fields that its case in ReadFirst reads; the rest keep these defaults. Resolve tests the GUIDs
// with IsValidGuid to decide which objects to look up, and createNode and createPC tell it to make
// a missing node or device instead of refusing.
struct Command {
  int tag = 0;
  CISGuidBase account, group, pc, guid2;
  CLBText text1, text2;
  CISPwd pwd;
  EStatus status = EStatus_DoNotSave;
  ESyncType syncType = ESyncType_NotUsed;
  long long i64 = 0;
  int n = 0;
  bool master = false, slave = false;
  EAKeyInfo akey = EAKeyInfo(0);
  EGKeyInfo gkey = EGKeyInfo(0);
  CXKeyHash keyHash;
  bool createNode = false, createPC = false;
};

// Validity is a threshold, not one value: EStatus_Expired and whatever ranks above it count as
// valid. An expired object is therefore still resolved, while one set to EStatus_NotValid is
// treated as missing.
bool Valid(EStatus s) { return s >= EStatus_Expired; }
// A null pointer counts as not valid, so the result of a lookup can be tested without a separate
// null check.
template <class T>
bool Valid(const CXPointer<T> &o) {
  return o && Valid(o->GetStatus());
}

// Takes the end tag only after the peek has matched it, and tests for end of data before peeking.
// A command with a surplus parameter or without its end tag gives false.
bool End(CXParams &p) { return !p.IsEndOfData() && p.PeekTag() == EParamTag_End && p.GetTag() == EParamTag_End; }

// Tests for end of data first, so a truncated command gives false. Callers chain these reads with
// && or ||, which stops at the first failure, and the order of the calls is the order of the
// values in the stream.
template <class T>
bool Read(CXParams &p, T &v) {
  return !p.IsEndOfData() && p.GetParam(v);
}

// An e-mail GUID: the keyed hash of the text without regard to case; none for an empty text.
CISGuidBase EmailGuid(const CLBText &text) {
  CISGuidBase g;
  if (!text.isEmpty()) g.CreateGuidFromHashedString_IgnoreCase(text);
  return g;
}

// Compares the 16 bytes with CRYPTO_memcmp, whose running time does not depend on where the first
// difference lies. Both GetBytes calls must supply at least 16 bytes.
bool SamePwd(const CISPwd &given, const CXAccount &account) {
  return CRYPTO_memcmp(given.GetBytes(), account.GetPwd_().GetBytes(), 16) == 0;
}

// Hands the device a self-contained block: the message tag, the account and share GUIDs in that
// order, then the end tag. A null device is skipped, so DeleteNodesOfReceiver can pass on the
// device of a node without testing it.
void PushNodeMessage(CXPC *pc, EParamTag tag, const CISGuidBase &account, const CISGuidBase &group) {
  if (pc == nullptr) return;
  CXParams push(1024, 1024);
  push.AddTag(tag);
  push.AddParam(account);
  push.AddParam(group);
  push.AddTag(EParamTag_End);
  pc->PushParamBlock(push);
}

// Callers pass null for the objects that the notification does not concern: LockOwnerAndShare
// gives the account and share, StartStopNode the node alone, and the device commands the device
// alone. Without a session there is nobody to notify and nothing is made.
void Register(CISSyncServer *session, CXAccount *a, CXGroup *g, CXGPC *m, CXPC *pc) {
  if (session == nullptr) return;
  CXPointer<CXNotification> registration;
  CXNotification::CreateNotification(registration, session, a, g, m, pc);
}

// Raises the assertion and passes the status through, so that a malformed stream or an
// inconsistent state stands out. Ordinary outcomes, such as a wrong password or an object that
// already exists, are returned directly without it.
EParamStat Fail(EParamStat s) {
  IS_ASSERT();
  return s;
}

// Step 2: the first parameters of a command; false when they cannot be read.
bool ReadFirst(CXParams &p, Command &c) {
  // The order of the reads in each case is the order in the stream. A case that finishes with End
  // takes the whole command here; the others stop after the shared prefix and leave the rest to
  // the action, as RefreshAccount does when it reads the known counter. Moving a parameter between
  // the two places needs a change in both.
  switch (c.tag) {
    case 1: return Read(p, c.account);
    case 3:
    case 4:
    case 5:
    case 6: return Read(p, c.account) && Read(p, c.pwd);
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 111:
    case 115: return Read(p, c.account) && Read(p, c.group);
    case 9: return Read(p, c.account) && Read(p, c.pc) && End(p);
    case 19:
    case 20:
    case 21:
    case 23:
    case 117: return Read(p, c.account) && Read(p, c.group) && Read(p, c.pc);
    // The flags must be set before Resolve runs, because the node and perhaps the device do not
    // exist yet. Tag 25 names no share and sets createPC alone.
    case 22: c.createNode = c.createPC = true; return Read(p, c.account) && Read(p, c.group) && Read(p, c.pc);
    case 24: return Read(p, c.pc);
    case 25: c.createPC = true; return Read(p, c.pc);
    case 2: return Read(p, c.text1) && Read(p, c.pwd) && Read(p, c.status) && Read(p, c.akey) && End(p);
    case 7:
      return Read(p, c.account) && Read(p, c.pwd) && Read(p, c.text1) && Read(p, c.status) && Read(p, c.text2) &&
             Read(p, c.syncType) && Read(p, c.i64) && Read(p, c.guid2) && Read(p, c.gkey) && End(p);
    case 114: return Read(p, c.text1);
    case 116:
      return Read(p, c.account) && Read(p, c.group) && Read(p, c.keyHash) && Read(p, c.guid2) && Read(p, c.pc) &&
             Read(p, c.text1) && Read(p, c.text2) && End(p);
    default: return false;
  }
}

// Admits 1 to 25 and the listed higher tags. 109 and 110 pass here but have no case in ReadFirst,
// so they end as Malformed unless ReadCommand has dealt with them earlier. A new command needs its
// tag here and in ReadFirst, and its rule in Authorise.
bool Known(int tag) {
  switch (tag) {
    case 109:
    case 110:
    case 111:
    case 114:
    case 115:
    case 116:
    case 117: return true;
    default: return tag >= 1 && tag <= 25;
  }
}

}  // namespace

// The access rule of a connection, checked before any object is resolved:
// OK, or Denied when the connection may not run the command.
static EParamStat Authorise(const Command &c, CXAGPAccess *access) {
  // Without a session access is null and all three tests give false, so only the commands that
  // return OK untested can pass. The device in the command counts as the connection's own only
  // after the handshake has bound that same GUID.
  const bool ownDevice = access != nullptr && access->IsBound() && c.pc == access->GetPCGuid();
  auto proven = [&](const CISGuidBase &a) { return access != nullptr && access->IsProven(a); };
  auto member = [&]() { return access != nullptr && access->IsMember(c.account, c.group); };
  switch (c.tag) {
    // Commands 3 to 7 carry a password, which their actions compare with SamePwd, and command 2
    // sets a new one. Asking for a proven account here would leave a connection without earlier
    // proofs no way to gain one.
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 114: return EParamStat_OK;
    case 24:
    case 25: return ownDevice ? EParamStat_OK : EParamStat_Denied;
    case 9:
      // The device is optional here. One that is given must be the connection's own, because
      // listing the shares also suspends the active nodes of that device; the account must be
      // proven in either case.
      if (c.pc.IsValidGuid() && !ownDevice) return EParamStat_Denied;
      return proven(c.account) ? EParamStat_OK : EParamStat_Denied;
    // A clone reads from c.account and creates in c.guid2, so both accounts must be proven.
    case 116: return proven(c.account) && proven(c.guid2) ? EParamStat_OK : EParamStat_Denied;
    case 19:
    case 20:
    case 21:
    case 23:
    // A proven account may act on a node of its share whatever the device. Membership alone is
    // enough only for the connection's own device, so one member cannot change the node of
    // another.
    case 117: return proven(c.account) || (ownDevice && member()) ? EParamStat_OK : EParamStat_Denied;
    case 10:
    case 11:
    case 12:
    case 13:
    case 115: return proven(c.account) || member() ? EParamStat_OK : EParamStat_Denied;
    case 22:
      if (proven(c.account)) return EParamStat_OK;
      // This check has a side effect: UseAccepted spends one acceptance. It stands last so that a
      // request for another device, or one from a proven account, spends none. Authorise must
      // therefore run just once for each command.
      return ownDevice && access->UseAccepted(c.account, c.group) ? EParamStat_OK : EParamStat_Denied;
    // A tag without a case of its own falls back to requiring a proven account.
    default: return proven(c.account) ? EParamStat_OK : EParamStat_Denied;
  }
}

namespace {

// One command being run: what it names, the objects it resolves and what the caller gets back.
class Decoding {
 public:
  // Keeps references to the caller's parameters and outputs, so the object must not outlive the
  // call that builds it. The table lock is taken from root here, so root must not be null;
  // AGP_TV_Command_Decode tests that first.
  Decoding(CXAGP &agp, CXX *root, CXParams &cmd, CXParams &ans, CXPointer<CXAccount> &rAccount,
           CXPointer<CXGroup> &rGroup, CXPointer<CXGPC> &rMember, CXPointer<CXPC> &rPC, CISSyncServer *session,
           CXDllLog &log)
      : agp(agp),
        root(root),
        cmd(cmd),
        ans(ans),
        rAccount(rAccount),
        rGroup(rGroup),
        rMember(rMember),
        rPC(rPC),
        session(session),
        log(log),
        access(session != nullptr ? &session->GetAccess() : nullptr),
        table(root->GetTableCrit()) {}

  EParamStat Run();

 private:
  std::optional<EParamStat> ReadCommand();
  std::optional<EParamStat> AcceptInvite();
  std::optional<EParamStat> CreationCommand();
  EParamStat CreateAccount();
  EParamStat CreateGroup();
  EParamStat CloneGroup();
  std::optional<EParamStat> Resolve();
  EParamStat Act();
  std::optional<EParamStat> AccountCommand();
  std::optional<EParamStat> ShareCommand();
  std::optional<EParamStat> ShareSetting();
  EParamStat ListShares();
  EParamStat SetShareName();
  std::optional<EParamStat> NodeCommand();
  EParamStat StartStopNode();
  EParamStat DeleteNode();
  EParamStat DeleteNodesOfReceiver();
  std::optional<EParamStat> DeviceCommand();

  // A new membership: the node suspended with the invited e-mail, a device that is not valid suspended too;
  // node and device are returned, and sets that hold the device pick the node up at their next rebuild.
  void Join(const CXPointer<CXGPC> &m, const CXPointer<CXPC> &device, const CISGuidBase &emailGuid,
            const CLBText &email, bool defaultSyncType) {
    m->SetStatus_(EStatus_Suspended);
    // Only an accepted invitation asks for the default sync type. CreateShareNode and CloneGroup
    // pass false and leave the type as it is.
    if (defaultSyncType) m->SetDefaultSyncType();
    m->SetEmailGuid(emailGuid);
    m->SetEmailAddr(email);
    // A device that is already valid keeps its status, so joining a further share does not suspend
    // it.
    if (!Valid(device)) device->SetStatus(EStatus_Suspended);
    rMember = m;
    rPC = device;
    agp.MarkForRebuild();
  }
  // Resolve skips an object whose GUID is not valid, so an action can start without the object it
  // works on and has to test for it before use. For example, DeleteShare with a proven account and
  // an invalid share GUID arrives with group null and ends as Malformed here.
  static bool Needs(bool present) { return present ? true : (IS_ASSERT(), false); }
  // Returned when changed or unsaved.
  void KeepGroup(bool changed) {
    if (changed || group->IsDirty()) rGroup = group;
  }
  void KeepMember(bool changed) {
    if (changed || member->IsDirty()) rMember = member;
  }

  CXAGP &agp;
  CXX *root;
  CXParams &cmd, &ans;
  CXPointer<CXAccount> &rAccount;
  CXPointer<CXGroup> &rGroup;
  CXPointer<CXGPC> &rMember;
  CXPointer<CXPC> &rPC;
  CISSyncServer *session;
  CXDllLog &log;
  CXAGPAccess *access;
  CISCritObject &table;
  Command c;
  CXPointer<CXAccount> account;
  CXPointer<CXGroup> group;
  CXPointer<CXGPC> member;
  CXPointer<CXPC> pc;
};

// Each stage returns a status when the command ends there, or nullopt to let the next one run.
// Permission is settled before Resolve, because Resolve may create a node or a device and a
// refused command must leave none behind. The commands that make an account or a share finish in
// CreationCommand, before the general lookups.
EParamStat Decoding::Run() {
  if (std::optional<EParamStat> s = ReadCommand()) return *s;
  if (std::optional<EParamStat> s = CreationCommand()) return *s;
  if (std::optional<EParamStat> s = Resolve()) return *s;
  return Act();
}

// Steps 1 and 2: the command and its first parameters, and whether this connection may run it; a result
// when the command ends here.
std::optional<EParamStat> Decoding::ReadCommand() {
  // An empty stream becomes tag 0, which Known rejects, so it ends as Malformed without a read
  // past the end.
  c.tag = cmd.IsEndOfData() ? 0 : int(cmd.GetTag());
  log.SetCommand(EParamTag(c.tag));
  if (!Known(c.tag)) {
    CISSyncCommon::LoggerStatic(0, "Unhandled command = %d\n", c.tag);
    return Fail(EParamStat_Malformed);
  }

  // Invitations: the store reads the rest of the stream itself.
  if (c.tag == EParamTag_TV_InviteCreate) {
    // The refusal flag lives as long as the connection, so it is cleared first; one left by an
    // earlier invitation would otherwise deny this one. After the call it is tested before the
    // stored result, so a refusal is reported as Denied and not as Error.
    if (access) access->ClearRefused();
    const bool stored = agp.__HandleInvite(cmd, ans, session, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (access == nullptr || access->WasRefused()) return EParamStat_Denied;
    // An invitation the store could not keep cannot be accepted: the client must not hand it on.
    return stored ? EParamStat_OK : EParamStat_Error;
  }
  if (c.tag == EParamTag_TV_InviteAccept) return AcceptInvite();
  if (!ReadFirst(cmd, c)) return Fail(EParamStat_Malformed);
  if (Authorise(c, access) != EParamStat_OK) {
    CISSyncCommon::LoggerStatic(0, "Command %d refused: account not proven on this connection\n", c.tag);
    return EParamStat_Denied;
  }
  return std::nullopt;
}

// An accepted invitation names the share and the accepting device; the node is made in the action step.
std::optional<EParamStat> Decoding::AcceptInvite() {
  if (access) access->ClearRefused();
  T_EmailName name;
  std::memset(&name, 0, sizeof name);
  CISGuidBase receiver, accepting;
  agp.__HandleInvite(cmd, ans, session, &name, &receiver, &c.account, &c.group, &accepting);
  if (access == nullptr || access->WasRefused()) return EParamStat_Denied;
  // An empty account GUID means that there is no share to join. No node is made, and the command
  // ends with whatever the store has put in the answer.
  if (c.account.IsEmpty()) return EParamStat_OK;
  // This command bypasses ReadFirst and Authorise, so the accepting device is checked here before
  // it becomes c.pc and Resolve creates a node for it.
  if (!access->MayAccept(accepting)) return EParamStat_Denied;
  // From here on the command looks like one that ReadFirst has read. Resolve finds the account and
  // share and makes the node, and NodeCommand passes guid2 and text1 to Join as the invited
  // e-mail. createPC stays false, so the accepting device must already be valid.
  c.pc = accepting;
  c.createNode = true;
  c.text1 = name.Get();
  c.guid2 = receiver;
  return std::nullopt;
}

// Commands whose whole action is in step 2.
std::optional<EParamStat> Decoding::CreationCommand() {
  switch (c.tag) {
    case EParamTag_TV_CreateAccount: return CreateAccount();
    case EParamTag_TV_GetGuidForAccount: {
      CXPointer<CXAccount> a = root->GetAccountPointer(c.text1, EAuto_Find, true);
      if (!a) return EParamStat_AccountMissing;
      ans.AddParam(a->GetGuid());
      return Valid(a) ? EParamStat_Exists : EParamStat_OK;
    }
    case EParamTag_TV_CreateGroup: return CreateGroup();
    case EParamTag_TV_CloneGroup: return CloneGroup();
    default: return std::nullopt;
  }
}

EParamStat Decoding::CreateAccount() {
  if (!Valid(c.status)) return EParamStat_InvalidArgument;
  // EAuto_Create may also return an account that is already there, so validity decides what
  // follows. A valid one keeps its password, status and keys and is reported as Exists, with its
  // GUID already in the answer.
  CXPointer<CXAccount> a = root->GetAccountPointer(c.text1, EAuto_Create, true);
  if (!a) return Fail(EParamStat_Malformed);
  log.SetObject(a.get());
  ans.AddParam(a->GetGuid());
  if (Valid(a)) return EParamStat_Exists;
  a->SetState(c.status);
  a->SetPwd_(c.pwd);
  a->SetKeyInfo(c.akey);
  {
    // The block ends the table lock right after the flush, so it is not held during Prove. The
    // creator has just set the password, so the account counts as proven without a further
    // OpenAccount.
    CISCrit lock(table);
    a->FlushAccountItem();
  }
  if (access) access->Prove(a->GetGuid());
  return EParamStat_OK;
}

EParamStat Decoding::CreateGroup() {
  if (!Valid(c.status)) return EParamStat_InvalidArgument;
  CXPointer<CXAccount> a = root->GetAccountPointer(c.account, EAuto_Find, true);
  log.SetObject(a.get());
  if (!Valid(a)) return EParamStat_AccountMissing;
  // Authorise lets this command through untested, so the password is compared here. It must come
  // before GetGroupPointer, which may create the share.
  if (!SamePwd(c.pwd, *a)) return EParamStat_Denied;
  CXPointer<CXGroup> g = root->GetGroupPointer(a, c.text1, EAuto_Create, true);
  if (!g) return Fail(EParamStat_Malformed);
  log.SetObject(g.get());
  ans.AddParam(g->GetGroupGuid());
  if (Valid(g)) return EParamStat_Exists;
  g->SetGroupName_(c.text1, EDirty_Set);
  g->SetDescription(c.text2);
  g->SetSyncType_(c.syncType);
  g->SetExpirationTime(c.i64);
  g->SetShareOwnerGuid(c.guid2, false);
  g->SetKeyInfo(c.gkey);
  // The status is set after the other fields, so a share that is still being filled does not yet
  // pass Valid. The flush then writes the finished record under the table lock.
  g->SetStatus(c.status);
  CISCrit lock(table);
  g->FlushItem();
  return EParamStat_OK;
}

EParamStat Decoding::CloneGroup() {
  CXPointer<CXAccount> src = root->GetAccountPointer(c.account, EAuto_Find, true);
  if (!Valid(src)) return EParamStat_AccountMissing;
  CXPointer<CXGroup> srcGroup = root->GetGroupPointer(src, c.group, EAuto_Find, true);
  if (!Valid(srcGroup)) return EParamStat_ShareMissing;
  // An empty name stands for the name of the source. Cloning into the same account without a new
  // name therefore finds the source itself below and ends as NameUsed.
  if (c.text1.isEmpty()) c.text1 = srcGroup->GetName();
  CXPointer<CXAccount> target = root->GetAccountPointer(c.guid2, EAuto_Find, true);
  log.SetObject(target.get());
  if (!Valid(target)) return EParamStat_AccountMissing;
  CXPointer<CXGroup> existing = root->GetGroupPointer(target, c.text1, EAuto_Find, true);
  if (Valid(existing)) {
    ans.AddParam(existing->GetGroupGuid());
    return EParamStat_NameUsed;
  }
  CXPointer<CXGroup> g = root->GetGroupPointer(target, c.text1, EAuto_Create, true);
  if (!g) return Fail(EParamStat_Malformed);
  log.SetObject(g.get());
  if (!g->CloneGroup(srcGroup.get(), c.text1, c.text2, c.pc)) return Fail(EParamStat_Denied);
  // CloneShareNode gives 0 on success; another value is passed on as the status. The share becomes
  // Active only after both copies have succeeded, so a clone that stops halfway is not activated
  // here.
  const int cloned = root->GetShareNodeArray()->CloneShareNode(g.get(), srcGroup.get(), c.keyHash);
  if (cloned != 0) return Fail(EParamStat(cloned));
  g->SetStatus(EStatus_Active);
  ans.AddParam(g->GetGroupGuid());
  // Without a target device the clone consists of the share alone. With one, the share is already
  // active and its GUID already in the answer, so a failure in the node steps below does not undo
  // the clone.
  if (!c.pc.IsValidGuid()) return EParamStat_OK;
  // The target device's node of the new share, as for a new membership.
  CXPointer<CXGPC> m = root->GetGPCPointer(g.get(), c.pc, EAuto_Create, true);
  log.SetObject(m.get());
  if (!m) return EParamStat_NodeMissing;
  CXPointer<CXPC> device = root->GetPCPointer(c.pc, EAuto_Create, true);
  log.SetObject(device.get());
  if (!device) return EParamStat_DeviceMissing;
  if (Valid(m)) return EParamStat_Exists;
  // The target account's name serves as the invited e-mail of the node. It is hashed by EmailGuid
  // as in DeleteNodesOfReceiver, so a removal by that e-mail finds this node too.
  const CLBText email = target->GetName();
  Join(m, device, EmailGuid(email), email, false);
  PushNodeMessage(device.get(), EParamTag_PushedMessage_CreatedShareNode, target->GetGuid(), g->GetGroupGuid());
  return EParamStat_OK;
}

// Steps 3 and 4: the named account, share, node and device, each found and valid (or made where the
// command makes them); a result when one is missing.
std::optional<EParamStat> Decoding::Resolve() {
  // The lookups are nested: a share is sought only within a valid account, and a node only within
  // a valid share. A command that names just a device skips this block and goes on to the device
  // lookup.
  if (c.account.IsValidGuid()) {
    account = root->GetAccountPointer(c.account, EAuto_Find, true);
    log.SetObject(account.get());
    if (!Valid(account)) {
      if (c.tag == EParamTag_TV_OpenAccount)
        CISSyncCommon::LoggerStatic(0, "Trying to open non-existing account: %s\n", CISGuid(c.account).GuidToString());
      else
        CISSyncCommon::LoggerStatic(0, "Account missing: %s\n", CISGuid(c.account).GuidToString());
      return EParamStat_AccountMissing;
    }
    if (c.group.IsValidGuid()) {
      group = root->GetGroupPointer(account, c.group, EAuto_Find, true);
      log.SetObject(group.get());
      if (!Valid(group)) {
        CISSyncCommon::LoggerStatic(0, "Share missing: %s  for account: %s\n", CISGuid(c.group).GuidToString(),
                                    CISGuid(c.account).GuidToString());
        return EParamStat_ShareMissing;
      }
      if (c.pc.IsValidGuid()) {
        if (c.createNode) {
          member = root->GetGPCPointer(group.get(), c.pc, EAuto_Create, true);
        } else if (CXPointer<CXPC> known = root->GetPCPointer(c.pc, EAuto_Find, true)) {
          // Looked up through the device object: the GUID form would create a missing device.
          member = root->GetGPCPointer(group.get(), known.get(), EAuto_Find, true);
        }
        log.SetObject(member.get());
        // A node that has just been created is not yet valid, so validity is demanded only of
        // commands that expect an existing one. Those that create it test Valid(member) in the
        // action and answer Exists for a node already in use.
        if (!member || (!c.createNode && !Valid(member))) return EParamStat_NodeMissing;
      }
    }
  }
  if (c.pc.IsValidGuid()) {
    pc = root->GetPCPointer(c.pc, c.createPC ? EAuto_Create : EAuto_Find, true);
    log.SetObject(pc.get());
    // The same rule holds for the device: with createPC one that is not valid is let through, and
    // CreatePC or Join then gives it a status.
    if (!pc || (!c.createPC && !Valid(pc))) return EParamStat_DeviceMissing;
  }
  // 4. Consistency.
  if (c.account.IsValidGuid() && !account) return Fail(EParamStat_AccountMissing);
  if (c.group.IsValidGuid() && c.account.IsValidGuid() && !group) return Fail(EParamStat_ShareMissing);
  // Works in both directions: once account and share are named, there must be a node exactly when
  // a device GUID was given. With a device but no share GUID the test does not apply.
  if (c.account.IsValidGuid() && c.group.IsValidGuid() && c.pc.IsValidGuid() != bool(member))
    return Fail(EParamStat_NodeMissing);
  if (c.pc.IsValidGuid() && !pc) return Fail(EParamStat_DeviceMissing);
  return std::nullopt;
}

// 5. The action, by the family of objects the command works on.
EParamStat Decoding::Act() {
  // Each family returns nullopt for a tag that is not its own, and the first one that knows the
  // tag ends the search. A tag that none of them handles ends as Malformed.
  if (std::optional<EParamStat> s = AccountCommand()) return *s;
  if (std::optional<EParamStat> s = ShareCommand()) return *s;
  if (std::optional<EParamStat> s = ShareSetting()) return *s;
  if (std::optional<EParamStat> s = NodeCommand()) return *s;
  if (std::optional<EParamStat> s = DeviceCommand()) return *s;
  return Fail(EParamStat_Malformed);
}

std::optional<EParamStat> Decoding::AccountCommand() {
  switch (c.tag) {
    case EParamTag_TV_RefreshAccount: {
      int known = 0;
      if (!Needs(bool(account))) return EParamStat_Malformed;
      if (!Read(cmd, known) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      const int counter = account->GetData1().m_nChangeCounter;
      ans.AddParam(counter);
      // The client sends the change counter it last saw, and 0 asks for the account regardless.
      // With known 7 and counter 7 only the number goes back; with known 7 and counter 9 the
      // answer is 9 and the account is returned too. RefreshShare works the same way.
      if (known == 0 || known != counter) rAccount = account;
      return EParamStat_OK;
    }
    case EParamTag_TV_OpenAccount: {
      if (!Needs(bool(account))) return EParamStat_Malformed;
      if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
      // The account is proven and returned only after the password has matched. Later commands of
      // this connection that name it then pass Authorise without sending the password again.
      if (!SamePwd(c.pwd, *account)) return EParamStat_Denied;
      rAccount = account;
      if (access) access->Prove(account->GetGuid());
      return EParamStat_OK;
    }
    case EParamTag_TV_SetAccountName: {
      CLBText name;
      if (!Needs(bool(account))) return EParamStat_Malformed;
      if (!Read(cmd, name) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      if (!SamePwd(c.pwd, *account)) return EParamStat_Denied;
      // taken is true when the account has accepted the name, not when the name is in use
      // elsewhere; false is what the client sees as NameUsed.
      const bool taken = account->SetAccountName(name, EDirty_Set);
      if (taken || account->IsDirty()) rAccount = account;
      return taken ? EParamStat_OK : EParamStat_NameUsed;
    }
    case EParamTag_TV_SetAccountState: {
      EStatus s = EStatus_DoNotSave;
      if (!Needs(bool(account))) return EParamStat_Malformed;
      if (!Read(cmd, s) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      if (!SamePwd(c.pwd, *account)) return EParamStat_Denied;
      // A status below the valid range is refused here, so this command cannot be used to remove
      // an account. Removal goes through DeleteAccount, which also flushes the record at once.
      if (!Valid(s)) return EParamStat_InvalidArgument;
      if (account->SetState(s) || account->IsDirty()) rAccount = account;
      return EParamStat_OK;
    }
    case EParamTag_TV_DeleteAccount: {
      if (!Needs(bool(account))) return EParamStat_Malformed;
      if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
      if (!SamePwd(c.pwd, *account)) return EParamStat_Denied;
      // The account is marked and not erased here. Once it is NotValid, Resolve answers
      // AccountMissing to later commands that name it.
      if (account->SetState(EStatus_NotValid) || account->IsDirty()) rAccount = account;
      CISCrit lock(table);
      account->FlushAccountItem();
      return EParamStat_OK;
    }
    default: return std::nullopt;
  }
}

std::optional<EParamStat> Decoding::ShareCommand() {
  switch (c.tag) {
    case EParamTag_TV_GetShareGuids: return ListShares();
    case EParamTag_TV_DeleteShare: {
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
      root->SetStatusForGroup_InvestigateGPC(group.get(), EStatus_NotValid, log);
      // The share stays as a record with the status NotValid, and Resolve then reports it as
      // ShareMissing.
      group->SetStatus(EStatus_NotValid);
      agp.MarkForRebuild();
      return EParamStat_OK;
    }
    case EParamTag_TV_DiscoverGroup:
    case EParamTag_TV_GetGroupState: {
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
      ans.AddParam(group->GetStatus());
      if (c.tag == EParamTag_TV_DiscoverGroup) ans.AddParam(group->GetName());
      return EParamStat_OK;
    }
    case EParamTag_TV_GetShareInfo: {
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
      ans.AddParam(group->GetName());
      ans.AddParam(CLBText(group->GetData().m_szDescription));
      ans.AddParam(group->GetSyncType_());
      ans.AddParam((long long)group->GetData().m_i64Expiration);
      return EParamStat_OK;
    }
    case EParamTag_TV_LockOwnerAndShare: {
      if (!Needs(account && group)) return EParamStat_Malformed;
      rAccount = account;
      rGroup = group;
      Register(session, account.get(), group.get(), nullptr, nullptr);
      return EParamStat_OK;
    }
    case EParamTag_TV_RefreshShare: {
      int known = 0;
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!Read(cmd, known) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      const int counter = group->GetData().m_nChangeCounter;
      ans.AddParam(counter);
      if (known == 0 || known != counter) rGroup = group;
      return EParamStat_OK;
    }
    default: return std::nullopt;
  }
}

// The account's shares it has no node of here, then its nodes on this device; active nodes are suspended.
EParamStat Decoding::ListShares() {
  agp.Refresh();
  std::vector<CXPointer<CXGroup>> shares;
  std::vector<CXPointer<CXGPC>> nodes;
  root->GetGroupArray(shares, account.get());
  // Without a device GUID nodes stays empty, so all the shares found for the account are listed.
  if (pc) root->GetGPCArray(nodes, pc.get());
  std::vector<CXPointer<CXGroup>> listed;
  for (const CXPointer<CXGroup> &g : shares) {
    bool hasNode = false;
    for (const CXPointer<CXGPC> &m : nodes) hasNode = hasNode || m->GetGroupGuid() == g->GetGroupGuid();
    if (!hasNode) listed.push_back(g);
  }
  // The total goes out before the entries, so the reader knows how many follow. Three shares, of
  // which one has a node on this device as its only node, give 2 + 1 = 3. When there is nothing to
  // list, no count is written at all.
  const int count = int(listed.size() + nodes.size());
  if (count == 0) return EParamStat_ShareMissing;
  ans.AddParam(count);
  for (const CXPointer<CXGroup> &g : listed) {
    S_TVGuidAndState s;
    s.m_xGuid1 = g->GetAccountGuid();
    s.m_xGuid2 = g->GetGroupGuid();
    s.m_nState = int32_t(g->GetStatus());
    ans.AddParam(s);
  }
  for (const CXPointer<CXGPC> &m : nodes) {
    // Suspending comes before the entry is filled, so the client is told the new status and not
    // the old one. The sync path is cleared as well, and the device has to start the node again
    // through StartStopNode. Each suspended node gets its own log entry.
    if (m->GetStatus() >= EStatus_Active) {
      log.SetObject(m.get());
      m->SetStatus_(EStatus_Suspended);
      m->SetSyncPath(CLBText(""));
      log.LogAfter(EParamStat_OK);
    }
    S_TVGuidAndState s;
    s.m_xGuid1 = m->GetAccountGuid();
    s.m_xGuid2 = m->GetGroupGuid();
    s.m_nState = int32_t(m->GetStatus());
    ans.AddParam(s);
  }
  return EParamStat_OK;
}

std::optional<EParamStat> Decoding::ShareSetting() {
  switch (c.tag) {
    case EParamTag_TV_SetShareDescription: {
      CLBText text;
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!Read(cmd, text) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      KeepGroup(group->SetDescription(text));
      return EParamStat_OK;
    }
    case EParamTag_TV_SetShareName: return SetShareName();
    case EParamTag_TV_SetExpire: {
      long long time = 0;
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!Read(cmd, time) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      KeepGroup(group->SetExpirationTime(time));
      return EParamStat_OK;
    }
    case EParamTag_TV_SetState: {
      EStatus s = EStatus_DoNotSave;
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!Read(cmd, s) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      // A share cannot be removed by setting its status here; DeleteShare does that and also deals
      // with its nodes.
      if (!Valid(s)) return EParamStat_InvalidArgument;
      KeepGroup(group->SetStatus(s));
      return EParamStat_OK;
    }
    case EParamTag_TV_SetSyncType_Share: {
      ESyncType t = ESyncType_NotUsed;
      if (!Needs(bool(group))) return EParamStat_Malformed;
      if (!Read(cmd, t) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      KeepGroup(group->SetSyncType_(t));
      return EParamStat_OK;
    }
    default: return std::nullopt;
  }
}

EParamStat Decoding::SetShareName() {
  CLBText text;
  if (!Needs(bool(group))) return EParamStat_Malformed;
  if (!Read(cmd, text) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
  EParamStat s = EParamStat_OK;
  bool changed = false;
  // Setting the name that the share already has succeeds without a call to SetGroupName_, since a
  // false result from there is reported as NameUsed.
  if (text.compare(group->GetName()) != 0) {
    changed = group->SetGroupName_(text, EDirty_Set);
    if (!changed) s = EParamStat_NameUsed;
  }
  KeepGroup(changed);
  return s;
}

std::optional<EParamStat> Decoding::NodeCommand() {
  switch (c.tag) {
    case EParamTag_TV_ShareStartStopMyNode: return StartStopNode();
    case EParamTag_TV_ShareSetSyncType_Node: {
      ESyncType t = ESyncType_NotUsed;
      if (!Needs(bool(member))) return EParamStat_Malformed;
      if (!Read(cmd, t) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      // Type 5 on a node that is already Backup is read as Backup, so the request leaves the type
      // alone and the comparison below still succeeds.
      if (t == ESyncType(5) && member->GetSyncType() == ESyncType_Backup) t = ESyncType_Backup;
      KeepMember(member->SetSyncType(t));
      // The setter's result only feeds KeepMember. Whether the node took the type is seen by
      // reading it back, so a type it did not accept gives InvalidArgument.
      return member->GetSyncType() != t ? EParamStat_InvalidArgument : EParamStat_OK;
    }
    case EParamTag_TV_ShareSetNode_MasterSlave: {
      bool master = false, slave = false;
      if (!Needs(bool(member))) return EParamStat_Malformed;
      if (!Read(cmd, master) || !Read(cmd, slave) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      const ESyncType t = member->GetSyncType();
      // The two roles apply only to Broadcast and Backup nodes. StartStopNode relies on them: it
      // does not start such a node while neither role is set.
      if (t != ESyncType_Broadcast && t != ESyncType_Backup) return Fail(EParamStat_InvalidArgument);
      KeepMember(member->SetMasterSlave(master, slave));
      return member->IsMaster() != master || member->IsSlave() != slave ? EParamStat_InvalidArgument : EParamStat_OK;
    }
    case EParamTag_TV_ShareRefreshMyNode: {
      if (!Needs(bool(member))) return EParamStat_Malformed;
      if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
      rMember = member;
      return EParamStat_OK;
    }
    case EParamTag_TV_CreateShareNode: {
      CLBText email;
      if (!Needs(member && pc)) return EParamStat_Malformed;
      if (!Read(cmd, email) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      const CISGuidBase emailGuid = EmailGuid(email);
      if (!emailGuid.IsValidGuid()) return EParamStat_InvalidArgument;
      // Resolve has made or found the node by now, and a fresh one is not valid yet. Joining only
      // in that case keeps the e-mail and status of an existing membership.
      if (Valid(member)) return EParamStat_Exists;
      Join(member, pc, emailGuid, email, false);
      PushNodeMessage(pc.get(), EParamTag_PushedMessage_CreatedShareNode, c.account, c.group);
      return EParamStat_OK;
    }
    case EParamTag_TV_DeleteShareNode: return DeleteNode();
    case EParamTag_TV_DeleteShareNodeAll: return DeleteNodesOfReceiver();
    case EParamTag_TV_InviteAccept: {
      if (!Needs(member && pc)) return EParamStat_Malformed;
      if (Valid(member)) return EParamStat_Exists;
      Join(member, pc, c.guid2, c.text1, true);
      // Records the acceptance so that one later membership request from this device for this
      // share passes Authorise, although the owner's account is not proven on the connection.
      if (access) access->AddAccepted(c.account, c.group);
      // The new node goes back with its owner's account and share: the accepting store may know neither yet.
      rAccount = account;
      rGroup = group;
      return EParamStat_OK;
    }
    default: return std::nullopt;
  }
}

// The device's node started on a sync path, or suspended with none.
EParamStat Decoding::StartStopNode() {
  CLBText path, email;
  if (!Needs(member && pc)) return EParamStat_Malformed;
  if (!Read(cmd, path)) return Fail(EParamStat_InvalidArgument);
  // The e-mail is optional: it is read only when something other than the end tag follows the
  // path.
  if (!cmd.IsEndOfData() && cmd.PeekTag() != EParamTag_End && !Read(cmd, email))
    return Fail(EParamStat_InvalidArgument);
  if (!End(cmd)) return Fail(EParamStat_InvalidArgument);
  bool changed = false;
  if (Valid(member)) {
    const CLBText current = member->GetSyncPath();
    if (!path.isEmpty() && !current.isEmpty() && current.compare(path) != 0)
      CISSyncCommon::LoggerStatic(0, "Changing sync path %S to %S\n", current.BufferWideConst(),
                                  path.BufferWideConst());
    changed = member->SetSyncPath(path);
    if (!path.isEmpty()) {
      const ESyncType t = member->GetSyncType();
      // A Broadcast or Backup node without a role is not started. The path has been stored by now,
      // so the node is still returned with that change, but its status stays as it was.
      if ((t == ESyncType_Broadcast || t == ESyncType_Backup) && !member->IsMaster() && !member->IsSlave()) {
        KeepMember(changed);
        return EParamStat_MasterSlaveMissing;
      }
    }
    // The setter stands on the left of || so that it runs even when changed is already true; the
    // other way round, a new path would keep the node from being started. SetEmailAddr below
    // follows the same rule.
    changed = member->SetStatus_(path.isEmpty() ? EStatus_Suspended : EStatus_Active) || changed;
    if (!email.isEmpty()) {
      const CLBText stored = member->GetEmailAddr();
      if (!stored.isEmpty() && stored.compare(email) != 0)
        CISSyncCommon::LoggerStatic(0, "StartStop - diff accounts: param=%s  server=%s\n", email.BufferCharConst(),
                                    stored.BufferCharConst());
      changed = member->SetEmailAddr(email) || changed;
    }
  }
  KeepMember(changed);
  Register(session, nullptr, nullptr, member.get(), nullptr);
  return EParamStat_OK;
}

EParamStat Decoding::DeleteNode() {
  CISGuidBase user;
  if (!Needs(member && pc)) return EParamStat_Malformed;
  if (!Read(cmd, user) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
  if (!user.IsValidGuid() || !c.group.IsValidGuid()) return EParamStat_InvalidArgument;
  if (!Valid(member)) return EParamStat_NodeMissing;
  CXPointer<CXAccount> deleting = root->GetAccountPointer(user, EAuto_Find, true);
  if (!Valid(deleting)) {
    CISSyncCommon::LoggerStatic(0, "Trying to delete sharenode for non-existing owner: %s\n",
                                CISGuid(user).GuidToString());
    // Only a null pointer ends the command here, because the account's name is read from it below.
    if (!deleting) return EParamStat_AccountMissing;
  }
  const CLBText invited = member->GetEmailAddr(), name = deleting->GetName();
  if (__stricmp(xtable::Utf8Of(name), xtable::Utf8Of(invited)) != 0)
    CISSyncCommon::LoggerStatic(0, "Trying to delete sharenode for assumed user %s where %s is the invited\n",
                                name.BufferCharConst(), invited.BufferCharConst());
  member->SetStatus_(EStatus_NotValid);
  rMember = member;
  rPC = pc;
  // Sets that hold the device pick the membership up at their next rebuild.
  agp.MarkForRebuild();
  // Voids the acceptances of the removed device, so that it cannot join again on the strength of
  // an old invitation.
  if (access) access->DropAccepted(c.pc, c.account, c.group);
  PushNodeMessage(pc.get(), EParamTag_PushedMessage_DeletedShareNode, c.account, c.group);
  return EParamStat_OK;
}

// Every invitation and valid node of the share for one receiver's e-mail, removed.
EParamStat Decoding::DeleteNodesOfReceiver() {
  CLBText email;
  if (!Needs(bool(group))) return EParamStat_Malformed;
  if (!Read(cmd, email) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
  const CISGuidBase emailGuid = EmailGuid(email);
  if (!emailGuid.IsValidGuid()) return EParamStat_InvalidArgument;
  int count = 0;
  {
    CXInvite invites(root->GetInviteMaster());
    // A negative result counts as 0. Otherwise -1 from the store and one removed node would add up
    // to 0, and the command would report NodeMissing after removing something.
    count = std::max(0, invites.RemoveInvitesForReceiver(emailGuid));
  }
  agp.Refresh();
  std::vector<CXPointer<CXGPC>> nodes;
  root->GetGPCArray(nodes, group.get());
  for (const CXPointer<CXGPC> &m : nodes) {
    const CLBText addr = m->GetEmailAddr();
    if (addr.isEmpty()) {
      IS_ASSERT();
      continue;
    }
    if (!Valid(m->GetStatus())) continue;
    // A node is passed over only when both the GUID and the text differ. One whose stored GUID
    // does not match is still found by its address, compared without regard to case.
    if (m->GetEmailGuid() != emailGuid && __stricmp(xtable::Utf8Of(addr), xtable::Utf8Of(email)) != 0) continue;
    log.SetObject(m.get());
    m->SetStatus_(EStatus_NotValid);
    log.LogAfter(EParamStat_OK);
    // The nodes belong to different devices, so the device, account and share are taken from each
    // node and not from the command.
    if (access) access->DropAccepted(m->GetPCGuid(), m->GetAccountGuid(), m->GetGroupGuid());
    CXPointer<CXPC> device = m->GetPCWriPtr();
    PushNodeMessage(device.get(), EParamTag_PushedMessage_DeletedShareNode, m->GetAccountGuid(), m->GetGroupGuid());
    ++count;
  }
  if (count > 0) agp.MarkForRebuild();
  // count includes the removed invitations, so a receiver who was invited but never joined also
  // gives OK.
  return count > 0 ? EParamStat_OK : EParamStat_NodeMissing;
}

std::optional<EParamStat> Decoding::DeviceCommand() {
  switch (c.tag) {
    case EParamTag_TV_SetPCState: {
      EStatus s = EStatus_DoNotSave;
      if (!Needs(bool(pc))) return EParamStat_Malformed;
      if (!Read(cmd, s) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      pc->SetStatus(s);
      rPC = pc;
      Register(session, nullptr, nullptr, nullptr, pc.get());
      return EParamStat_OK;
    }
    case EParamTag_TV_CreatePC: {
      EStatus s = EStatus_DoNotSave;
      if (!Needs(bool(pc))) return EParamStat_Malformed;
      if (!Read(cmd, s) || !End(cmd)) return Fail(EParamStat_InvalidArgument);
      // The device is returned with Exists too, but one that is already valid keeps its status and
      // is not registered again.
      rPC = pc;
      if (Valid(pc)) return EParamStat_Exists;
      pc->SetStatus(s);
      Register(session, nullptr, nullptr, nullptr, pc.get());
      return EParamStat_OK;
    }
    default: return std::nullopt;
  }
}

}  // namespace

EParamStat CXAGP::AGP_TV_Command_Decode(CXParams &cmd, CXParams &ans, CXPointer<CXAccount> &rAccount,
                                        CXPointer<CXGroup> &rGroup, CXPointer<CXGPC> &rMember, CXPointer<CXPC> &rPC,
                                        CISSyncServer *session, CXDllLog &log) {
  // The constructor of Decoding dereferences root, so a missing root has to end the command before
  // one is built.
  if (m_pRoot == nullptr) return Fail(EParamStat_Malformed);
  return Decoding(*this, m_pRoot, cmd, ans, rAccount, rGroup, rMember, rPC, session, log).Run();
}

bool CXAGP::__HandleInvite(CXParams &command, CXParams &answer, CISSyncServer *session, T_EmailName *name,
                           CISGuidBase *receiver, CISGuidBase *account, CISGuidBase *group, CISGuidBase *accepting) {
  if (m_pRoot == nullptr) return false;
  CXInvite worker(m_pRoot->GetInviteMaster());
  // Without a session the store gets no authority to ask, and ReadCommand and AcceptInvite then
  // answer Denied whatever it returns. The output pointers may be null, as they are when an
  // invitation is created.
  CXInviteAuthority *authority = session != nullptr ? &session->GetAccess() : nullptr;
  return worker.UseBlobFromClient(command, answer, authority, name, receiver, account, group, accepting);
}
