// The working-set exchange: blob forms of the set's items, the dialogue that
// compares two sets and the application of received records.
#include <cstring>
#include <vector>

#include "isblob.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "xagpaccess.h"
#include "xagpblobitem.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xparams.h"
#include "xpc.h"
#include "xsharenodearray.h"
#include "xx.h"

namespace {
// The lists hold pointers, not items. A change made through a pointer reaches whoever else holds
// it, so code that edits a list works on copies from GetCopy.
typedef std::vector<CXPointer<CXAGPBlobItem>> Items;

// Searches from the back, so the last of several equal items would win. The list owns the result:
// the pointer is good only while the list keeps that item.
const CXAGPBlobItem *FindSame(const Items &list, const CXAGPBlobItem &item) {
  for (size_t i = list.size(); i-- > 0;)
    if (list[i]->IsSameObject(item)) return list[i].get();
  return nullptr;
}

// A null access stands for no limit, so each item is then in scope.
bool InScope(CXAGPAccess *access, const CXAGPBlobItem &item) {
  return access == nullptr || access->IsInScope(item.m_xAccount, item.m_xGroup, item.m_xPC);
}

}  // namespace

// ------------------------------------------------------------------ blob forms

bool CXAGPBlobItem::BlobFromStruct(CISBlob &blob, bool full, CXX *root) const {
  // The short form names an item and its sequence without its data. AskFor sends it, and the
  // single-item StructFromBlob reads it in exactly this tag order.
  if (!full) {
    bool ok = blob.AddTag(EBlobTag_Field5, (long long)m_nSequence);
    if (ok && root != nullptr && root->GetStorage() == EStorage_Client)
      ok = blob.AddTag(EBlobTag_Field6, (long long)m_dwLockType);
    // Empty GUIDs are left out. The reader clears all three before it starts, so an absent tag
    // means empty there.
    if (ok && !m_xAccount.IsEmpty()) ok = blob.AddTag(EBlobTag_Field7, m_xAccount);
    if (ok && !m_xGroup.IsEmpty()) ok = blob.AddTag(EBlobTag_Field8, m_xGroup);
    if (ok && !m_xPC.IsEmpty()) ok = blob.AddTag(EBlobTag_Field9, m_xPC);
    return ok;
  }
  // The full form needs an account or a device to start from; a share GUID alone cannot be looked
  // up and fails here.
  if (root == nullptr || (m_xAccount.IsEmpty() && m_xPC.IsEmpty())) {
    IS_ASSERT();
    return false;
  }
  // With no account the device decides, and its own record is written.
  if (m_xAccount.IsEmpty()) {
    CXPointer<CXPC> pc = root->GetPCPointer(m_xPC, EAuto_Create, true);
    if (!pc) {
      IS_ASSERT();
      return false;
    }
    return pc->BlobFromStruct(blob);
  }
  CXPointer<CXAccount> account = root->GetAccountPointer(m_xAccount, EAuto_Create, true);
  if (!account) {
    IS_ASSERT();
    return false;
  }
  // The share is tested before the device. Account alone gives the account record, account and
  // share the share record, all three the membership record; account and device without a share
  // would still give the account record.
  if (m_xGroup.IsEmpty()) return account->__BlobFromStruct_(blob, false);
  CXPointer<CXGroup> group = root->GetGroupPointer(account, m_xGroup, EAuto_Create, true);
  if (!group) {
    IS_ASSERT();
    return true;
  }
  if (m_xPC.IsEmpty()) return group->BlobFromStruct(blob);
  CXPointer<CXGPC> node = root->GetGPCPointer(group.get(), m_xPC, EAuto_Create, true);
  if (!node) {
    IS_ASSERT();
    return false;
  }
  return node->BlobFromStruct(blob);
}

bool CXAGPBlobItem::StructFromBlob(CISBlob &blob, bool server) {
  // The writer omits empty GUIDs, so without this reset a reused item would keep GUIDs from its
  // earlier use.
  m_xAccount = m_xGroup = m_xPC = CISGuidBase();
  long long v = 0;
  // The sequence is required. The tags after it are optional, but each is asked for once and in
  // order, so a writer must keep ascending order from Field5 to Field9.
  bool ok = blob.GetNextConditionalTag(EBlobTag_Field5) && blob.GetData(v);
  m_nSequence = int32_t(v);
  if (ok && blob.GetNextConditionalTag(EBlobTag_Field6)) {
    ok = blob.GetData(v);
    // The value is read on both sides to get past it, but kept only on a server: lock bits travel
    // from client to server.
    if (server) m_dwLockType = uint32_t(v);
  }
  if (ok && blob.GetNextConditionalTag(EBlobTag_Field7)) ok = blob.GetData(m_xAccount);
  if (ok && blob.GetNextConditionalTag(EBlobTag_Field8)) ok = blob.GetData(m_xGroup);
  if (ok && blob.GetNextConditionalTag(EBlobTag_Field9)) ok = blob.GetData(m_xPC);
  if (!ok) IS_ASSERT();
  return ok;
}

// Writes the list with each GUID left out when it equals the one of the item before. For (A,-,-),
// (A,G,-), (A,G,D) the first item writes all three GUIDs, empty ones included, the second only G,
// the third only D. A following (B,-,-) writes B and two empty GUIDs, because the reader would
// otherwise carry G and D over.
bool CXAGPBlobItem::BlobFromStruct(CISBlob &blob, const Items &items, bool server) {
  bool ok = blob.AddTag(EBlobTag_Vector, (long long)items.size());
  const CXAGPBlobItem *prev = nullptr;
  for (const auto &i : items) {
    ok = ok && blob.AddTag(EBlobTag_DataBaseNO, (long long)i->m_nSequence);
    // Mirrors the reader, which stores the lock type only on a server; a server therefore leaves
    // it out.
    if (!server) ok = ok && blob.AddTag(EBlobTag_Field2, (long long)i->m_dwLockType);
    if (prev == nullptr || prev->m_xAccount != i->m_xAccount) ok = ok && blob.AddTag(EBlobTag_Field3, i->m_xAccount);
    if (prev == nullptr || prev->m_xGroup != i->m_xGroup) ok = ok && blob.AddTag(EBlobTag_Field4, i->m_xGroup);
    if (prev == nullptr || prev->m_xPC != i->m_xPC) ok = ok && blob.AddTag(EBlobTag_Field5, i->m_xPC);
    prev = i.get();
  }
  return ok && blob.AddTagOnly(EBlobTag_VectorEnd);
}

// Reverses the list writer above. On false the list may hold the items read before the failure, so
// callers must not use it then.
bool CXAGPBlobItem::StructFromBlob(CISBlob &blob, Items &items, bool server) {
  items.clear();
  long long count = 0;
  if (!blob.GetNextConditionalTag(EBlobTag_Vector) || !blob.GetData(count) || count < 0) return false;
  for (long long n = 0; n < count; n++) {
    // Each item starts from the previous one (absent GUIDs are kept), the first from an empty one.
    CXPointer<CXAGPBlobItem> item(items.empty() ? new CXAGPBlobItem() : items.back()->GetCopy());
    long long v = 0;
    if (!blob.GetNextConditionalTag(EBlobTag_DataBaseNO) || !blob.GetData(v)) return false;
    item->m_nSequence = int32_t(v);
    if (blob.GetNextConditionalTag(EBlobTag_Field2)) {
      if (!blob.GetData(v)) return false;
      // A client reads past the value and leaves the item's lock type alone.
      if (server) item->m_dwLockType = uint32_t(v);
    }
    if (blob.GetNextConditionalTag(EBlobTag_Field3) && !blob.GetData(item->m_xAccount)) return false;
    if (blob.GetNextConditionalTag(EBlobTag_Field4) && !blob.GetData(item->m_xGroup)) return false;
    if (blob.GetNextConditionalTag(EBlobTag_Field5) && !blob.GetData(item->m_xPC)) return false;
    items.push_back(item);
  }
  return blob.GetNextConditionalTag(EBlobTag_VectorEnd);
}

// Sends bare sequence numbers, with position as the only link to an item. Both sides must
// therefore hold the same items in the same order for the numbers to mean anything.
bool CXAGPBlobItem::BlobFromStruct_Sequences(CISBlob &blob, const Items &items) {
  bool ok = blob.AddTag(EBlobTag_Vector, (long long)items.size());
  for (const auto &i : items) ok = ok && blob.AddTag(EBlobTag_Field10, (long long)i->m_nSequence);
  return ok && blob.AddTagOnly(EBlobTag_VectorEnd);
}

// The caller passes a list already filled with the expected items, and their numbers are
// overwritten by position. A false return in the middle leaves the first items with received
// numbers and the rest with their old ones.
bool CXAGPBlobItem::StructFromBlob_Sequences(CISBlob &blob, Items &items) {
  long long count = 0;
  if (!blob.GetNextConditionalTag(EBlobTag_Vector) || !blob.GetData(count)) return false;
  // A different count means that positions no longer match, so no number is stored and the items
  // keep what they had.
  if (count != (long long)items.size()) {
    IS_ASSERT();
    while (blob.GetNextConditionalTag(EBlobTag_Field10)) {
    }
    blob.GetNextConditionalTag(EBlobTag_VectorEnd);
    return false;
  }
  for (auto &i : items) {
    long long v = 0;
    if (!blob.GetNextConditionalTag(EBlobTag_Field10) || !blob.GetData(v)) return false;
    i->m_nSequence = int32_t(v);
  }
  return blob.GetNextConditionalTag(EBlobTag_VectorEnd);
}

// ------------------------------------------------------------------ the set

CXPointer<CXAGPItem> CXAGP::__CopyLockTypeFromClient_(const CXAGPBlobItem &item) {
  CXPointer<CXAGPItem> found;
  // The branches go from the most specific item to the least, since a membership item also has its
  // account and share set. An item with only a share, or with no GUID, matches none and ends with
  // an empty result.
  const bool a = !item.m_xAccount.IsEmpty(), g = !item.m_xGroup.IsEmpty(), d = !item.m_xPC.IsEmpty();
  if (a && g && d) {
    CXPointer<CXGroup> group = m_pRoot->GetGroupPointer(item.m_xAccount, item.m_xGroup, EAuto_Create, true, false);
    if (CXPointer<CXGPC> node =
            group ? m_pRoot->GetGPCPointer(group.get(), item.m_xPC, EAuto_Create, true) : CXPointer<CXGPC>())
      found = __FindItem_(node.get(), true);
  } else if (a && g) {
    if (CXPointer<CXGroup> group = m_pRoot->GetGroupPointer(item.m_xAccount, item.m_xGroup, EAuto_Create, true, false))
      found = __FindItem_(group.get(), true);
  } else if (a) {
    if (CXPointer<CXAccount> account = m_pRoot->GetAccountPointer(item.m_xAccount, EAuto_Create, true))
      found = __FindItem_(account.get(), true);
  } else if (d) {
    if (CXPointer<CXPC> pc = m_pRoot->GetPCPointer(item.m_xPC, EAuto_Create, true)) found = __FindItem_(pc.get(), true);
  }
  if (!found) {
    IS_ASSERT();
    return found;
  }
  // Taken after the lookups and held until return, so the copied bits and the rebuild mark change
  // under one lock.
  CISCrit lock(CXAGPItem::ms_xCrit);
  // The rebuild is asked for only when CopyLockType reports true.
  if (found->CopyLockType(item)) MarkForRebuild();
  return found;
}

// The set as this side offers it: on a server connection only what it reaches.
static void OwnView(CXAGP &set, CXAGPAccess *access, Items &own, CISGuidBase &sum, int32_t &sequences) {
  // Fills list and sums together; without an access this view of the whole set is the final one.
  set.__GetValidArray(own, sum, sequences);
  if (access == nullptr) return;
  Items kept;
  for (auto &i : own)
    if (InScope(access, *i)) kept.push_back(i);
  own.swap(kept);
  // The sums from __GetValidArray cover the whole set. They must be taken again over the kept
  // items, or they would not match those of a peer that holds just the part in scope.
  CXAGP::__Sums(own, sum, sequences);
}

namespace {

// The opening message: the sum of the own view, short or in full, and its sequence sum.
bool StartSync(CXAGP &set, CISBlob &out, bool shortForm, CXAGPAccess *access) {
  Items own;
  CISGuidBase sum;
  int32_t sequences = 0;
  OwnView(set, access, own, sum, sequences);
  bool ok;
  // The short form sends an integer drawn from the sum, the other the whole GUID. CompareSums
  // tells them apart by tag and reduces its own sum the same way for the short one.
  if (shortForm) {
    CISSyncCommon::LoggerStatic(3, "Sync - Start     short, Summ=%d, ID=%d\n", sum.GetAsIntegerSummary(), sequences);
    ok = out.AddTag(EBlobTag_22_ShortSumm, (long long)sum.GetAsIntegerSummary());
  } else {
    CISSyncCommon::LoggerStatic(3, "Sync - StartSumm short, Guid=%08X, ID=%d\n", sum.GetWord(0), sequences);
    ok = out.AddTag(EBlobTag_22_GroupSumm, sum);
  }
  // Must follow the sum directly: CompareSums looks for this tag right after reading the sum.
  return ok && out.AddTag(EBlobTag_SyncIdentifier, (long long)sequences);
}

// The answer to one received message of the exchange: each of its steps is compared with the own view,
// taken anew before each comparison, and answered in out.
class SyncAnswer {
 public:
  // The set, both blobs and inSync are held by reference and must outlive the object.
  // CreateSyncRequest uses it as a temporary within one statement.
  SyncAnswer(CXAGP &set, CISBlob &out, CISBlob &received, bool &inSync, bool server, bool quiet, CXTcpStatus *status,
             CXAGPAccess *access)
      : set(set),
        out(out),
        received(received),
        inSync(inSync),
        server(server),
        quiet(quiet),
        status(status),
        access(access) {}

  // False when the message or the answer is broken.
  bool Run();

 private:
  void InSyncNow() {
    // The tag is written first and ok is joined after it, so an earlier failure is not lost.
    ok = out.AddTagOnly(EBlobTag_22_InSync) && ok;
    set.__Flush(false);
    inSync = true;
  }
  void CompareSums(EBlobTag tag);
  void CompareFullList();
  void CompareSequences();
  void SendAsked();
  void Compare(Items &peer, bool full, bool bits);
  void CompareItem(const CXAGPBlobItem &p, bool bits);
  const CXAGPBlobItem *TakeClientBits(const CXAGPBlobItem &p, const CXAGPBlobItem *o, bool bits,
                                      CXPointer<CXAGPBlobItem> &created);
  // Sends the short form, which the peer's SendAsked answers with the record. Data is now
  // outstanding, so this round can no longer end as in sync.
  void AskFor(const CXAGPBlobItem &p) {
    ok = out.AddTagOnly(EBlobTag_22_GetData) && p.BlobFromStruct(out, false, set.GetRoot()) && ok;
    CISSyncCommon::LoggerStatic(3, "Sync - request   data\n");
    probably = false;
  }
  void Send(const CXAGPBlobItem &o) {
    // Uses the full form, a whole record that the peer's __UpdateStructuresFromBlob can apply.
    // Clearing probably is left to the callers.
    ok = out.AddTagOnly(EBlobTag_22_NewData) && o.BlobFromStruct(out, true, set.GetRoot()) && ok;
  }

  CXAGP &set;
  CISBlob &out;
  CISBlob &received;
  bool &inSync;
  const bool server, quiet;
  CXTcpStatus *status;
  CXAGPAccess *access;
  // The list and its two sums belong together and are filled by OwnView. They are a snapshot, and
  // changes to the set show up only when it is taken again.
  Items own;
  CISGuidBase sum;
  int32_t sequences = 0;
  // The peer's DataProbablyInSync sets probably, and asking for or sending data clears it. If it
  // is still set at the end of Compare, both sides agree. ok ends the loop in Run once false.
  bool probably = false, ok = true;
};

bool SyncAnswer::Run() {
  while (ok) {
    // A message cut before its end tag stops here, not past its last byte.
    if (received.IsEndOfBlob()) {
      CISSyncCommon::LoggerStatic(0, "Sync - message ends without its end tag\n");
      ok = false;
      break;
    }
    const EBlobTag tag = received.GetNextTag();
    // A tag outside the exchange's range is put back for whoever reads the blob next, and the
    // answer still counts as good.
    if (tag < EBlobTag_22_ShortSumm || tag > EBlobTag_22_DataProbablyInSync) {
      received.SetPendingTag(tag);
      break;
    }
    CISSyncCommon::LoggerStatic(3, "Sync - Received  %s\n", CISBlob::GetTagText(tag));
    switch (int(tag)) {
      case EBlobTag_22_ShortSumm:
      case EBlobTag_22_GroupSumm: CompareSums(tag); break;
      case EBlobTag_22_InSync: InSyncNow(); break;
      case EBlobTag_22_DataProbablyInSync:
        CISSyncCommon::LoggerStatic(3, "Sync - probably in sync\n");
        probably = true;
        break;
      case EBlobTag_22_GuidsAndIDs: CompareFullList(); break;
      case EBlobTag_22_OnlyIDs: CompareSequences(); break;
      case EBlobTag_22_NewData:
        // Applies records until it peeks a tag that is not a record's, which stays unread, so this
        // loop goes on with the next step of the same message. The access limits are passed on
        // only on a server.
        ok = set.__UpdateStructuresFromBlob(received, nullptr, quiet, status, server ? access : nullptr);
        break;
      case EBlobTag_22_GetData: SendAsked(); break;
      default: break;
    }
  }
  return ok;
}

// The peer's sums: in sync when both agree, else the own list in full or its sequences alone.
void SyncAnswer::CompareSums(EBlobTag tag) {
  OwnView(set, access, own, sum, sequences);
  bool guids;
  if (tag == EBlobTag_22_ShortSumm) {
    long long peer = 0;
    ok = received.GetData(peer);
    CISSyncCommon::LoggerStatic(3, "    - Summ=%d\n", int(peer));
    guids = int32_t(peer) == sum.GetAsIntegerSummary();
  } else {
    CISGuidBase peer;
    ok = received.GetData(peer);
    CISSyncCommon::LoggerStatic(3, "    - Guid=%08X\n", peer.GetWord(0));
    guids = peer == sum;
  }
  bool ids = false;
  // Without this tag ids stays false, so equal sums alone do not count as in sync.
  if (ok && received.GetNextConditionalTag(EBlobTag_SyncIdentifier)) {
    long long peer = 0;
    ok = received.GetData(peer);
    CISSyncCommon::LoggerStatic(3, "    - ID=%d\n", int(peer));
    // Sequence sums say something only about equal sets of items. With equal GUID sums but
    // sequence sums of 40 and 42, the answer is the list of sequences; with different GUID sums it
    // is the full list.
    ids = guids && int32_t(peer) == sequences;
  }
  if (!ok) return;
  CISSyncCommon::LoggerStatic(3, "Sync - comp      Guids = %s   ID = %s\n", guids ? "insync" : "diff",
                              ids ? "insync" : "diff");
  if (!guids)
    ok = out.AddTagOnly(EBlobTag_22_GuidsAndIDs) && CXAGPBlobItem::BlobFromStruct(out, own, server);
  else if (ids)
    InSyncNow();
  else
    ok = out.AddTagOnly(EBlobTag_22_OnlyIDs) && CXAGPBlobItem::BlobFromStruct_Sequences(out, own);
}

void SyncAnswer::CompareFullList() {
  Items peer;
  // A broken list sets ok to false and nothing is compared, so a half-read list cannot pass for
  // items the peer lacks.
  ok = CXAGPBlobItem::StructFromBlob(received, peer, server);
  if (ok) {
    OwnView(set, access, own, sum, sequences);
    Compare(peer, true, true);
  }
}

void SyncAnswer::CompareSequences() {
  OwnView(set, access, own, sum, sequences);
  Items peer;
  // The received numbers carry no GUIDs, so the peer's list is rebuilt from our own items. Copies
  // are needed: writing into the items of own would make each comparison equal.
  for (const auto &i : own) peer.emplace_back(i->GetCopy());
  // Our set may have changed since the peer saw it (a server's set is shared by its sessions): a
  // list that does not fit it is compared in full.
  bool full = false;
  if (!CXAGPBlobItem::StructFromBlob_Sequences(received, peer)) {
    IS_ASSERT();
    // The answer then carries our full item list, GUIDs included, which the peer can match without
    // relying on positions.
    full = true;
  }
  // bits is false because the lock types in this list were copied from our own items and say
  // nothing about the client.
  Compare(peer, full, false);
}

void SyncAnswer::SendAsked() {
  CXAGPBlobItem item;
  // The item is read before the scope check, so that a skipped request is still consumed and the
  // next step starts at the right place.
  ok = item.StructFromBlob(received, server);
  if (ok && server && !InScope(access, item)) {
    CISSyncCommon::LoggerStatic(3, "Sync - skipped   item outside the connection's scope\n");
    return;
  }
  ok = ok && out.AddTagOnly(EBlobTag_22_NewData) && item.BlobFromStruct(out, true, set.GetRoot());
}

// Compares with own, the own view taken just before. full: answer with the item list; bits: the
// peer list carries the client's lock bits.
void SyncAnswer::Compare(Items &peer, bool full, bool bits) {
  // The first pass goes over what the peer has, the second over what only we have. Between them
  // they cover both sides of the difference.
  for (const auto &p : peer) CompareItem(*p, bits);
  // On a server the first pass may have added items or changed lock bits. The second pass and the
  // list sent below must show the set as it is now.
  OwnView(set, access, own, sum, sequences);
  for (const auto &o : own) {
    if (FindSame(peer, *o)) continue;
    Send(*o);
    probably = false;
  }
  // The peer said it was probably in sync, and neither pass asked for or sent anything, so no
  // further list is needed.
  if (probably) {
    InSyncNow();
    return;
  }
  // Goes out after the requests and records but before the list. The peer thus applies the records
  // first, sets probably, then compares the list, and can close the exchange if nothing is left to
  // do.
  ok = out.AddTagOnly(EBlobTag_22_DataProbablyInSync) && ok;
  if (!full)
    ok = out.AddTagOnly(EBlobTag_22_OnlyIDs) && CXAGPBlobItem::BlobFromStruct_Sequences(out, own) && ok;
  else
    ok = out.AddTagOnly(EBlobTag_22_GuidsAndIDs) && CXAGPBlobItem::BlobFromStruct(out, own, server) && ok;
}

// One item of the peer's list: the newer side's data is asked for or sent.
void SyncAnswer::CompareItem(const CXAGPBlobItem &p, bool bits) {
  if (server && !InScope(access, p)) {
    CISSyncCommon::LoggerStatic(3, "Sync - skipped   item outside the connection's scope\n");
    return;
  }
  const CXAGPBlobItem *o = FindSame(own, p);
  CXPointer<CXAGPBlobItem> created;
  // A client without the item simply asks for it. A server first takes over the lock bits, which
  // may create the item, and then compares sequences as for an item it already had.
  if (server) {
    o = TakeClientBits(p, o, bits, created);
  } else if (o == nullptr) {
    AskFor(p);
    return;
  }
  if (o == nullptr) return;
  // The higher sequence is the newer one. Peer 7 against own 5 asks for the peer's data, peer 5
  // against own 7 sends ours, and equal numbers do nothing.
  if (p.m_nSequence > o->m_nSequence) {
    AskFor(p);
  } else if (o->m_nSequence > p.m_nSequence) {
    Send(*o);
    CISSyncCommon::LoggerStatic(3, "Sync - send      data\n");
    probably = false;
  }
}

// A server takes the client's lock bits where they differ from its own item, and makes the item it did
// not have (held in created); the own item, or none.
const CXAGPBlobItem *SyncAnswer::TakeClientBits(const CXAGPBlobItem &p, const CXAGPBlobItem *o, bool bits,
                                                CXPointer<CXAGPBlobItem> &created) {
  // A copy, because the logged-in bit may be removed below and the peer's list must stay as
  // received.
  CXPointer<CXAGPBlobItem> claim(p.GetCopy());
  // Logged in only where this connection proved the account.
  if (access != nullptr && !claim->m_xAccount.IsEmpty() && claim->m_xGroup.IsEmpty() &&
      !access->IsProven(claim->m_xAccount))
    claim->m_dwLockType &= ~uint32_t(CXAGPItem::ELOCKTYPE_LoggedIn);
  // The bits are compared after that removal, so an unproven logged-in claim does not count as a
  // difference when our item lacks the bit too. A missing item is created whether or not the
  // message carried bits.
  if (o == nullptr || (bits && o->m_dwLockType != claim->m_dwLockType)) {
    CXPointer<CXAGPItem> item = set.__CopyLockTypeFromClient_(*claim);
    if (o == nullptr && item) {
      // The caller's created owns the new item, which keeps the returned plain pointer valid after
      // this method ends.
      created = new CXAGPBlobItem(*item);
      o = created.get();
    }
  }
  return o;
}

}  // namespace

bool CXAGP::CreateSyncRequest(CISBlob &out, CISBlob *received, bool &inSync, bool shortForm, bool server, bool quiet,
                              CXTcpStatus *status, CXAGPAccess *access) {
  // No received message means this side opens the exchange. inSync is left untouched on this path.
  if (received == nullptr) {
    if (server) IS_ASSERT();
    return StartSync(*this, out, shortForm, access);
  }
  // Cleared for each message; only InSyncNow sets it, so a true value belongs to the message just
  // handled.
  inSync = false;
  const bool ok = SyncAnswer(*this, out, *received, inSync, server, quiet, status, access).Run();
  // quiet silences the assertion only; the caller still gets false.
  if (!ok && !quiet) IS_ASSERT();
  return ok;
}

// ------------------------------------------------------------------ records

namespace {
// The GUIDs at the head of a record: account (or device), share, device. Only a share record and a membership
// record carry the share's GUID second, and only a membership record the device's third: the other records'
// fields there are no GUIDs.
void RecordGuids(const CISBlob &blob, EBlobTag tag, CISGuidBase &a, CISGuidBase &g, CISGuidBase &d) {
  // Reads from a copy, so the record in the caller's blob stays unread and can then be applied or
  // skipped whole. A GUID whose tag is absent keeps the value the caller passed in.
  CISBlob copy(blob);
  copy.GetNextTag();
  if (copy.GetNextConditionalTag(EBlobTag_DataBaseNO)) copy.GetData(a);
  if (tag != EBlobTag_CXGroup && tag != EBlobTag_CXGPC) return;
  if (copy.GetNextConditionalTag(EBlobTag_Field2)) copy.GetData(g);
  if (tag == EBlobTag_CXGPC && copy.GetNextConditionalTag(EBlobTag_Field3)) copy.GetData(d);
}

void SkipRecord(CISBlob &blob) {
  for (EBlobTag t = blob.GetNextTag(); !blob.IsEndOfBlob(); t = blob.GetNextTag())
    if (t >= EBlobTag_CXPC_End && t <= EBlobTag_CXGPC_End) return;
}

// A record that a server connection may not write, read past: true when it was skipped, with readable
// false when it could not be read.
bool SkippedOutOfScope(CISBlob &blob, EBlobTag tag, CXAGPAccess *access, bool &readable) {
  // Without an access nothing is skipped, and the record goes on to be applied.
  if (access == nullptr) return false;
  if (tag >= EBlobTag_CXPC && tag <= EBlobTag_CXGPC) {
    CISGuidBase a, g, d;
    RecordGuids(blob, tag, a, g, d);
    bool in;
    switch (int(tag)) {
      // A device record has its device GUID in the first field, so a is passed here as the device
      // and not as the account.
      case EBlobTag_CXPC: in = access->IsInScope(CISGuidBase(), CISGuidBase(), a); break;
      case EBlobTag_CXAccount: in = access->IsInScope(a, CISGuidBase(), CISGuidBase()); break;
      case EBlobTag_CXGroup: in = access->IsInScope(a, g, CISGuidBase()); break;
      default: in = access->IsInScope(a, g, d); break;
    }
    if (!in) {
      CISSyncCommon::LoggerStatic(3, "Sync - skipped   record outside the connection's scope\n");
      SkipRecord(blob);
      return true;
    }
  }
  if (tag == EBlobTag_TV_StructuresData) {
    // Node data reaches a server through its own checked requests, never through the exchange.
    CISSyncCommon::LoggerStatic(3, "Sync - skipped   record outside the connection's scope\n");
    blob.GetNextTag();
    // The data is read into a throwaway object just to move past it; a failure is reported through
    // readable, as the position is then unknown.
    CXParams skipped(1024, 1024);
    readable = blob.GetData(skipped);
    return true;
  }
  return false;
}

// A record read into the store is marked in the set; false when it could not be read.
template <class T>
bool Noted(CXAGP &set, const CXPointer<T> &o, bool report) {
  // An empty pointer is how the store's readers report a failed record. report decides only
  // whether that raises an assertion.
  if (!o) {
    if (report) IS_ASSERT();
    return false;
  }
  set.__FindItem_(o.get(), true);
  return true;
}

// The share nodes' data of a record: every update in it applied.
bool ApplyNodeData(CXX *root, CISBlob &blob, const CISGuidBase *guid, CXTcpStatus *status) {
  // The caller has only peeked at this tag, so it is consumed here before the data.
  blob.GetNextTag();
  if (guid == nullptr) IS_ASSERT();
  CXParams params(1024, 1024);
  if (!blob.GetData(params)) return false;
  // One block may hold several updates back to back. When a later one fails, those before it stay
  // applied although the result is false.
  while (!params.IsEndOfData()) {
    const int before = params.GetReadPos();
    if (!root->GetShareNodeArray()->UpdateFromBlob(params, nullptr, nullptr, status)) {
      IS_ASSERT();
      return false;
    }
    // A call that reads nothing would be repeated without end.
    if (params.GetReadPos() == before) {
      IS_ASSERT();
      return false;
    }
  }
  return true;
}
}  // namespace

bool CXAGP::__UpdateStructuresFromBlob(CISBlob &blob, const CISGuidBase *guid, bool quiet, CXTcpStatus *status,
                                       CXAGPAccess *access) {
  // Depends on the kind of store, not on the access, so it is the same for each account, share and
  // membership record in the blob.
  const EDirty dirty = m_pRoot->IsServerStore() ? EDirty_Set : EDirty_Keep;
  while (!blob.IsEndOfBlob()) {
    // Only peeked at, because the readers below consume the tag themselves and an unknown tag must
    // stay for the caller.
    const EBlobTag tag = blob.PeekNextTag();
    bool readable = true;
    // True means the record has been read past, so the loop goes on with the next one; only an
    // unreadable one ends the whole update.
    if (SkippedOutOfScope(blob, tag, access, readable)) {
      if (!readable) return false;
      continue;
    }
    switch (int(tag)) {
      case EBlobTag_CXAccount:
      case EBlobTag_CXAccount_Vector:
        if (!Noted(*this, m_pRoot->GetAccountPointer(blob, dirty), true)) return false;
        break;
      case EBlobTag_CXGroup:
      case EBlobTag_CXGroup_Vector:
        if (!Noted(*this, m_pRoot->GetGroupPointer(blob, dirty, quiet), !quiet)) return false;
        break;
      case EBlobTag_CXGPC:
      case EBlobTag_CXGPC_Vector:
        if (!Noted(*this, m_pRoot->GetGPCPointer(blob, dirty), true)) return false;
        break;
      case EBlobTag_CXPC:
      case EBlobTag_CXPC_Vector:
        if (!Noted(*this, m_pRoot->GetPCPointer(blob, EDirtyFlag(2)), true)) return false;
        break;
      // An end tag closes a block that a caller opened. It stays unread, and stopping at it counts
      // as success.
      case EBlobTag_CXPC_End:
      case EBlobTag_CXAccount_End:
      case EBlobTag_CXGroup_End:
      case EBlobTag_CXGPC_End: return true;
      case EBlobTag_TV_StructuresData:
        if (!ApplyNodeData(m_pRoot, blob, guid, status)) return false;
        break;
      default: return true;
    }
  }
  return true;
}

bool CXAGP::StructFromBlob(CISBlob &blob, const CISGuidBase &guid, CXTcpStatus *status) {
  // Uses the same path as the exchange, with a GUID given, no access passed and quiet off, so an
  // unreadable share record raises an assertion here.
  return __UpdateStructuresFromBlob(blob, &guid, false, status);
}
