// The engine's reports turned into account and share notifications.
#include "dllcallback.h"
#include "dllenginefile.h"
#include "dllfiletransfer.h"
#include "dllhandle.h"
#include "dllobjects.h"
#include "dllserver.h"
#include "isblob.h"
#include "ishashandsize.h"
#include "issyncfile.h"
#include "os_implementation.h"
#include "tracer.h"
#include "xagp.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xx.h"

namespace {
// Four groups of three bits, starting at bits 8, 12, 16 and 20. Within a group the bit's place
// stands for the size class, see __AdjustSetResetBits.
constexpr uint32_t kGroupMask = 0x777700;
// Removed from every set request before it is applied; a reset may still name it.
constexpr uint32_t kNeverSet = 0x4;
// While this bit is on, a share's begin and end are tracked but not reported, and the bit alone
// does not make the share active.
constexpr uint32_t kSilent = 0x40;

// The record kinds of a change message.
enum EParamNotif : long long {
  // The field tags of a record follow its kind: 71 owns 72 to 74, 75 owns 76 to 82, and so on.
  // FieldKind holds these ranges, with 112 and 113 added to kind 83.
  EParamNotif_Account_Key = 71,
  EParamNotif_Group_Key = 75,
  EParamNotif_GPC_Key = 83,
  EParamNotif_PC_Key = 89,
};

enum : long long {
  kCreatedNode = EParamTag_PushedMessage_CreatedShareNode,
  kDeletedNode = EParamTag_PushedMessage_DeletedShareNode,
  kChanged = EParamTag_PushedMessage_ChangedNotification,
  kAccountKind = EParamNotif_Account_Key,
  kShareKind = EParamNotif_Group_Key,
  kNodeKind = EParamNotif_GPC_Key,
  kPCKind = EParamNotif_PC_Key,
  kBlobFirst = 105,
  kBlobLast = 108,
  kEnd = 249,
};

// The kind each field tag belongs to; 0 for no field.
long long FieldKind(long long tag) {
  if (tag >= 72 && tag <= 74) return kAccountKind;
  if (tag >= 76 && tag <= 82) return kShareKind;
  if ((tag >= 84 && tag <= 88) || tag == 112 || tag == 113) return kNodeKind;
  if (tag >= 90 && tag <= 92) return kPCKind;
  return 0;
}

CDllServer *OwnerOf(CXX *root) { return root ? root->GetDllServer() : nullptr; }

bool ApplyBlob(CXX *root, CXParams &in, CXTcpStatus *status) {
  CISBlob blob;
  // The blob is read even when there is no root or working set to take it, because the reader must
  // move past it. False means only that the read failed.
  if (!in.GetParamCISBlob(blob)) return false;
  if (CXAGP *agp = root ? root->GetWorkingSet() : nullptr) agp->StructFromBlob(blob, CISGuidBase(), status);
  return true;
}

// Reads one field value and hands it on; false when it cannot be read.
bool ReadField(long long tag, CXParams &in, CDllAccount *account, CDllShare *share, EStatus &state, bool &hasState,
               __int64 &expiry, bool &hasExpiry) {
  CLBText text;
  CISGuidBase guid;
  EStatus status;
  ESyncType type;
  long long number64;
  int number;
  // Each value is read before the target is checked, so a null account or share drops the value
  // but keeps the reader in step with the message.
  switch (tag) {
    case 72:
      if (!in.GetParam(text)) return false;
      if (account) account->SetCBName(text);
      return true;
    case 73: {
      EAKeyInfo info;
      if (!in.GetParam(info)) return false;
      if (account) account->SetCBKeyInfo(info);
      return true;
    }
    case 74:
      if (!in.GetParam(status)) return false;
      if (account) account->SetCBState(status);
      return true;
    case 76:
    case 77:
      if (!in.GetParam(text)) return false;
      if (share) tag == 76 ? share->SetCBName(text) : share->SetCBDescription(text);
      return true;
    case 78:
      if (!in.GetParam(guid)) return false;
      if (share) share->SetCBOwnerPCGuid(guid);
      return true;
    // Expiry and state (tag 82) are only collected here; Decode passes them on together once the
    // record is complete.
    case 79:
      if (!in.GetParam(expiry)) return false;
      hasExpiry = true;
      return true;
    case 80: {
      EGKeyInfo info;
      if (!in.GetParam(info)) return false;
      if (share) share->SetCBKeyInfo(info);
      return true;
    }
    case 81:
      if (!in.GetParam(type)) return false;
      if (share) share->SetCBSyncType(type);
      return true;
    case 82:
      if (!in.GetParam(state)) return false;
      hasState = true;
      return true;
    // Fields from here on are read only to get past them; their values are not used.
    case 84:
    case 85:
    case 90:
    case 91: return in.GetParam(text);
    case 112: return in.GetParam(guid);
    case 86: return in.GetParam(number);
    case 87: return in.GetParam(number64);
    case 88:
    case 92: return in.GetParam(status);
    case 113: return in.GetParam(type);
    default: return false;
  }
}

// Reads the fields of one record up to the end tag. Other fields take effect as they are read, so
// a message that breaks off keeps those changes, while a collected state or expiry is dropped.
void Decode(CXX *root, CXParams &in, CXTcpStatus *tcp, long long kind, CDllAccount *account, CDllShare *share) {
  EStatus state = EStatus(0);
  __int64 expiry = 0;
  bool hasState = false, hasExpiry = false;
  for (;;) {
    if (in.IsEndOfData()) {
      IS_ASSERT();
      return;
    }
    const long long tag = in.GetTag();
    if (tag == kEnd) break;
    if (tag >= kBlobFirst && tag <= kBlobLast) {
      if (!ApplyBlob(root, in, tcp)) {
        IS_ASSERT();
        return;
      }
      continue;
    }
    // A field must belong to the record's kind: tag 73 inside a share record gives kind 71 instead
    // of 75 and ends the decoding.
    if (FieldKind(tag) != kind || !ReadField(tag, in, account, share, state, hasState, expiry, hasExpiry)) {
      IS_ASSERT();
      return;
    }
  }
  if (!hasState && !hasExpiry) return;
  // One call carries both values, with null for the one that the message did not contain.
  if (kind == kShareKind && share)
    share->SetCBState(hasState ? &state : nullptr, hasExpiry ? &expiry : nullptr);
  else if (kind != kShareKind)
    IS_ASSERT();
}

void NodeMessage(CXX *root, CXParams &in, TrelvoAccountNotificationCode code) {
  CISGuidBase account, share;
  // The receiver is sought in three steps: the account of the known share, then the account named
  // in the message, then the server's first account. The message's own GUIDs are reported
  // whichever is chosen.
  if (in.GetParam(account) && in.GetParam(share)) {
    CXPointer<CDllAccount> target;
    if (CXPointer<CDllShare> object = CDllHandle::GetShare(root, account, share))
      if (CDllServer *owner = object->GetServer()) target = owner->GetAccount(object->m_xAccountGuid);
    CDllServer *server = OwnerOf(root);
    if (!target && server) target = server->GetAccount(account);
    if (!target && server) target = server->GetFirstAccount();
    if (target)
      target->SetCBShareDiscoveredAddedDeleted(account, share, code);
    else
      IS_ASSERT();
  }
  // Checked after the notification has gone out, so a missing end tag is asserted but does not
  // hold it back.
  if (in.IsEndOfData() || in.GetTag() != kEnd) IS_ASSERT();
}
}  // namespace

// Handles blobs until one created, deleted or changed record has been processed, then returns.
// Running out of data between records is the normal end, whereas inside a record it is asserted.
void CDllServer::__CallbackFromSystem(CXX *root, CXParams &in, CXTcpStatus *tcp) {
  for (;;) {
    if (in.IsEndOfData()) return;
    const long long first = in.GetTag();
    if (first == kCreatedNode) return NodeMessage(root, in, TVA_SHARENODE_CREATED);
    if (first == kDeletedNode) return NodeMessage(root, in, TVA_SHARENODE_DELETED);
    if (first != kChanged) {
      IS_ASSERT();
      return;
    }
    const long long kind = in.GetTag();
    if (kind >= kBlobFirst && kind <= kBlobLast) {
      if (!ApplyBlob(root, in, tcp)) {
        IS_ASSERT();
        return;
      }
      // A blob stands alone after its change tag, so the next round expects a fresh message tag.
      continue;
    }
    CISGuidBase a, s, d;
    switch (kind) {
      case kAccountKind: {
        if (!in.GetParam(a)) break;
        CXPointer<CDllAccount> account = CDllHandle::GetAccount(root, a);
        if (!account) {
          IS_ASSERT();
          return;
        }
        return Decode(root, in, tcp, kind, account.get(), nullptr);
      }
      case kShareKind: {
        if (!in.GetParam(a) || !in.GetParam(s)) break;
        CXPointer<CDllShare> share = CDllHandle::GetShare(root, a, s);
        // A share the library does not know is skipped quietly, leaving the rest of the message
        // unread.
        if (!share) return;
        return Decode(root, in, tcp, kind, nullptr, share.get());
      }
      case kNodeKind: {
        // The device GUID is not used further, but must be read to reach the fields behind it.
        if (!in.GetParam(a) || !in.GetParam(s) || !in.GetParam(d)) break;
        CXPointer<CDllShare> share = CDllHandle::GetShare(root, a, s);
        // A node record can be the first news of a share, so the share object is made here. Under
        // its own account it counts as discovered; if that account is not known, it is added under
        // the server's first account.
        if (!share) {
          CDllServer *server = OwnerOf(root);
          if (CXPointer<CDllAccount> account = CDllHandle::GetAccount(root, a))
            share = CDllShare::NewObject(account.get(), a, s, TVA_SHARE_DISCOVERED, false);
          else if (CXPointer<CDllAccount> firstAccount = server ? server->GetFirstAccount() : CXPointer<CDllAccount>())
            share = CDllShare::NewObject(firstAccount.get(), a, s, TVA_SHARE_ADDED, false);
          else
            return;
        }
        return Decode(root, in, tcp, kind, nullptr, share.get());
      }
      case kPCKind:
        if (!in.GetParam(d)) break;
        // With no target object, the fields are only read through and checked.
        return Decode(root, in, tcp, kind, nullptr, nullptr);
      default: IS_ASSERT(); return;
    }
    IS_ASSERT();  // a key GUID could not be read
    return;
  }
}

// Moves group bits to the place of their size class: 0x100 with size 1 becomes 0x200, and with
// size 3 or more all three places are filled, giving 0x700. The input should use the lowest bit of
// each group, since 0x400 with size 2 would land on 0x1000 in the next group.
ECBActive CDllServer::__AdjustSetResetBits(ECBActive bits, ESize size) {
  const uint32_t g = uint32_t(bits) & kGroupMask;
  if (g == 0) return ECBActive(0);
  if (int(size) < 3) return ECBActive(g << int(size));
  return ECBActive(g | g << 1 | g << 2);
}

void CDllServer::__CallbackForBeginEnd(CXX *root, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive set,
                                       ECBActive reset, ESize size) {
  const uint32_t s = uint32_t(set) & ~kNeverSet, r = uint32_t(reset);
  if (s == 0 && r == 0) return;
  // Only asserted; a larger size goes on and is treated like 3.
  if (int(size) > 3) IS_ASSERT();
  if (!root) return;
  // Bits outside the groups have no size class and are added back unshifted.
  const uint32_t setMask = uint32_t(__AdjustSetResetBits(ECBActive(s), size)) | (s & ~kGroupMask);
  const uint32_t resetMask = uint32_t(__AdjustSetResetBits(ECBActive(r), size)) | (r & ~kGroupMask);
  const uint64_t hashValue = keyHash.GetValue();
  // Key hash values 0 to 3 do not name a real key and so do not narrow the shares; 4 and above do.
  const bool realHash = (hashValue >> 32) != 0 || (hashValue & 0xFFFFFFFFu) > 3;
  // The scans report their node's key hash with the no-hash value: no content given.
  const bool withContent = content && !(*content == CISHashAndSize(0));
  // Works on copies of the server, account and share lists, so the application's callbacks run
  // while no list is being walked in place.
  std::vector<CXPointer<CDllServer>> servers;
  CloneServerPointerArray(servers);
  for (auto &server : servers) {
    if (server->GetRoot() != root) continue;
    std::vector<CXPointer<CDllAccount>> accounts;
    server->__CloneAccountArray(accounts);
    for (auto &account : accounts) {
      std::vector<CXPointer<CDllShare>> shares;
      account->__CloneShareArray(shares);
      for (auto &share : shares) {
        uint32_t bits;
        {
          // Set comes before reset, so a bit named in both ends up cleared. The lock keeps the
          // change and the snapshot in bits together.
          CISCrit lock(ms_xCrit);
          if (s != 0) share->m_dwActivity |= setMask;
          if (r != 0) share->m_dwActivity &= ~resetMask;
          bits = share->m_dwActivity;
        }
        const bool active = (bits & ~kSilent) != 0;
        // The activity bits change on every share of the root; key hash and content only decide
        // which shares may switch their active flag.
        if (active != share->m_bSyncActive && !(realHash && share->GetKeyHash(true) != keyHash) &&
            !(withContent && !share->HasShareFileWithHash(*content)))
          share->m_bSyncActive = active;
        // The flag above is already updated, so a later call without the silent bit reports the
        // difference. A sync that begins and ends while silent leaves no difference and is never
        // reported.
        if ((bits & kSilent) != 0) continue;
        bool report = false, nowActive = false;
        {
          CISCrit lock(ms_xCrit);
          // Compared and stored under the lock so that one change is claimed by one caller. The
          // callback itself runs after the lock is released.
          if (share->m_bSyncActive != share->m_bReported) {
            share->m_bReported = share->m_bSyncActive;
            report = true;
            nowActive = share->m_bSyncActive;
          }
        }
        if (report) share->__Callback(nowActive ? TVS_SYNC_BEGIN : TVS_SYNC_END, nullptr);
      }
    }
  }
}

// Position 0 registers the transfer, later positions report on the registered item, and 3 to 5
// also remove it. A position without a registered item is ignored.
void CDllServer::__ReportTransfer(CDllTransferSource *transfer, int position) {
  if (position > 5) {
    IS_ASSERT();
    return;
  }
  CXPointer<CDllFileTransferItem> item = CDllFileTransfer::FindObject(transfer);
  if (position == 0) {
    // A repeated start keeps the existing item.
    if (!item) CDllFileTransfer::NewItem(transfer);
    return;
  }
  if (!item) return;
  std::vector<CXPointer<CDllSyncInfoItem>> infos;
  TrelvoShareNotificationCode code = TrelvoShareNotificationCode(0);
  const bool told = item->GetFileInfo(position, infos, code);
  // A failed end changes the totals even when the file's own record stays.
  if (told || position == EDllTransferPosition_End2) {
    CXPointer<CDllShare> share;
    // The account comes from the transfer and the share from the item; if either GUID is invalid,
    // no share is looked up and nothing is reported.
    if (CDllTransferSource *t = item->GetTransfer();
        t && t->GetAccountGuid().IsValidGuid() && item->GetShareGuid().IsValidGuid())
      share = CDllHandle::GetShare(t->GetRoot(), t->GetAccountGuid(), item->GetShareGuid());
    if (share) {
      if (told)
        for (auto &info : infos) share->__Callback(code, &info->m_xInfo);
      TrelvoShareNotificationProgress up{}, down{};
      bool upChanged = false, downChanged = false;
      // Upload and download totals are reported separately, each only when it changed, and after
      // the file's own notification.
      if (item->GetTotalInfo(up, upChanged, down, downChanged)) {
        if (upChanged) share->__Callback(TVS_SYNC_PROGRESS, &up);
        if (downChanged) share->__Callback(TVS_SYNC_PROGRESS, &down);
      }
    }
  }
  // Comes last because the file information and the totals above are read from the item. It also
  // runs when no share was found, so finished transfers do not stay registered.
  if (position >= 3) item->DeleteObject();
}

void CDllServer::__CallbackForFileTransfer(CISSyncFile *file, ETransferPosition position, unsigned int) {
  if (!file) {
    IS_ASSERT();
    return;
  }
  // A wrapper for this report: the item made at position 0 keeps its own.
  CXPointer<CDllEngineTransfer> transfer(new CDllEngineTransfer(file));
  __ReportTransfer(transfer.get(), int(position));
}

void CDllServer::__CallbackForFileTransfer(CXShareNodeFile *file, ESyncProgress, ESyncDirection) {
  if (!file) {
    IS_ASSERT();
    return;
  }
  CXPointer<CDllEngineNodeFile> wrapper(new CDllEngineNodeFile(file));
  CXPointer<CDllFileTransferItem> item = CDllFileTransfer::FindObject(wrapper.get());
  (void)item;  // looked up and let go: nothing is reported
}

void CDllServer::__CallbackForFileError(CXShareNodeFile *file, ESyncDirection direction, int error) {
  if (!file) {
    IS_ASSERT();
    return;
  }
  CXShareNode *node = file->GetShareNode();
  // The node supplies the root and both GUIDs for the lookup, so a file without one cannot be
  // reported.
  if (node == nullptr) return;
  CXPointer<CDllShare> share = CDllHandle::GetShare(node->GetRoot(), node->GetAccountGuid(), node->GetShareGuid());
  if (!share) return;
  const CLBText name = file->GetFileNameRel();
  const UTF8 *inFileNameForm = name.BufferFileNameConst();
  const std::string reason = __FileFailureText_OS(error);
  // The record only points into name and reason, so both locals must outlive the callback below. A
  // missing name buffer is replaced by an empty text, never passed as null.
  TrelvoShareNotificationFileError record{};
  record.name = inFileNameForm != nullptr ? reinterpret_cast<const char *>(inFileNameForm) : "";
  record.direction = int32_t(direction);
  record.error = error;
  record.reason = reason.c_str();
  share->__Callback(TVS_FILE_SYNC_ERROR, &record);
}
