/*
 * Runs the server end of a client connection: it turns received TCP blocks into decrypted, tagged
 * requests, carries them out and sends encrypted replies. The callback keeps the session in the
 * connection's slot and feeds it buffers; parts are joined, the block type picks the handler,
 * blobs are decrypted and their tags are worked through in a loop. Raw parameter blocks drive the
 * handshake, which has to set the transfer key before blobs are taken. Binding a device also sets
 * up the access scope that key records, sync steps and node status changes are checked against.
 * Replies go straight to the client or are nested in a numbered command's answer.
 */
#include "issyncserver.h"

#include "issyncfilemaster.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "isblob.h"
#include "istime.h"
#include "issynccommon.h"
#include "issyncfilemaster.h"
#include "misclib/tracer.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeytransport.h"
#include "xaccount.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xnotification.h"
#include "xparams.h"
#include "xpc.h"
#include "xsettings.h"
#include "xstorepathstore.h"
#include "xtcpstatus.h"
#include "xversion.h"
#include "xx.h"

namespace {
constexpr EBlobTag EBlobTagC_SetGPCStatus = EBlobTag(356);
constexpr int kDefaultMaxPartSeries = 64 << 20;
// The top bit of a block's part word marks the end of a series and the low 15 bits hold the part
// number, so 0x8003 is the third and last part.
constexpr uint16_t kLastPart = 0x8000;
// Key transport records a session keeps while their accounts are not yet proven.
constexpr size_t kMaxLaterKeys = 64;

}  // namespace

int CISSyncServer::GetMaxPartSeries() {
  // Read once, on the first call, and kept for the life of the process, so a later change of the
  // setting has no effect. The 1L << 30 bound keeps the value within an int.
  static const int max = int(
      CISSyncCommon::NumberSetting("TRELVO_MAX_PART_SERIES", CISBlock::mc_nPayload, 1L << 30, kDefaultMaxPartSeries));
  return max;
}

CISSyncServer::CISSyncServer(CTcpItem *item, CXX *root, CXTcpStatus *status)
    : m_pPartBuffer(CXBuffer::NewObject()),
      m_pItem(item),
      m_pStatus(status),
      m_pStatusRaw(status),
      m_pRoot(root),
      m_xAccess(root) {
  if (root == nullptr || !root->IsServerStore()) IS_ASSERT();
  if (item == nullptr) IS_ASSERT();
  m_pPartBuffer->SetCurrSize(0);
  if (root != nullptr) {
    m_pAGP = root->GetWorkingSet();
    // Paired with the decrement in the destructor; both depend on a root being present, so the
    // count stays balanced.
    const int n = ++root->GetLiveConnectionCount();
    CISSyncCommon::LoggerStatic(0, "S: Connection %p - Active connections = %d\n", static_cast<void *>(this), n);
  }
}

// Registration with the root happens here and not in the constructor, so the object is already
// held by a pointer when the root gets it. The closing branch of __Callback takes it out again.
CXPointer<CISSyncServer> CISSyncServer::New_Object(CTcpItem *item, CXX *root, CXTcpStatus *status) {
  CXPointer<CISSyncServer> s(new CISSyncServer(item, root, status));
  if (root != nullptr) root->AddServerObject(s.get());
  return s;
}

CISSyncServer::~CISSyncServer() {
  // Records still waiting for their account may contain keys, so their bytes are wiped before the
  // memory is given back.
  for (std::vector<uint8_t> &r : m_vLaterKeys) OPENSSL_cleanse(r.data(), r.size());
  ClearPCGuidAndConnection();
  CXX *root = m_pRoot.get();
  if (root != nullptr) {
    const int n = --root->GetLiveConnectionCount();
    CISSyncCommon::LoggerStatic(0, "S: %p - Sync Server Objects (connections) = %d   %s\n", static_cast<void *>(this),
                                n, "virtual CISSyncServer::~CISSyncServer()");
  }
}

const char *CISSyncServer::GetObjectName() const { return "virtual const char *CISSyncServer::GetObjectName() const"; }

void CISSyncServer::__Delete_ObjectToZoombie() {
  m_pItem.SetZoombie(false);
  m_pPC.SetZoombie(false);
  m_pAGP.SetZoombie(false);
  // The root context stays reachable: the destructor gives back its connection count.
}

CXX *CISSyncServer::GetRoot() const { return m_pRoot.get(); }

CXPointer<CTcpItem> CISSyncServer::GetConnection() {
  // Empty once the session or its TCP item is a zombie; the senders treat that as a failed send,
  // and ClearPCGuidAndConnection then finds no connection of its own to compare.
  if (m_pItem.IsZoombie() || IsZoombie()) return CXPointer<CTcpItem>();
  return CXPointer<CTcpItem>(m_pItem.get());
}

bool CISSyncServer::IsConnected() const {
  if (m_pItem.IsZoombie() || m_pItem.get() == nullptr) return false;
  return m_pItem->IsConnected();
}

CXPointer<CXPC> CISSyncServer::GetPC() {
  // The zombie test and the copy of the pointer happen under one lock, so a bind or unbind on
  // another thread cannot swap m_pPC between them.
  CISCrit lock(CISRef::ms_xCrit);
  if (m_pPC.IsZoombie()) return CXPointer<CXPC>();
  return CXPointer<CXPC>(m_pPC.get());
}

// ------------------------------------------------------------------ callback

void CISSyncServer::__Callback(CXTcpItem *tcp, CXRef *owner, CXPointer<CXRef> &slot, bool closed, long) {
  // The slot carries the session from call to call: empty before the first data, filled while the
  // connection is open, emptied at the close.
  CTcpItem *item = static_cast<CTcpItem *>(tcp);
  CXX *root = static_cast<CXX *>(owner);
  if (item == nullptr || root == nullptr) {
    IS_ASSERT();
    return;
  }
  if (!closed) {
    if (!slot) {
      // This reference is held for the session from open to close and is given back by Release___
      // in the closing branch.
      item->AddRef___();
      CXPointer<CISSyncServer> s = New_Object(item, root, item->GetTcpStatus());
      slot = s.get();
      CISSyncCommon::LoggerStatic(0, "S: Connection %p - Opened\n", static_cast<void *>(s.get()));
    }
    CISSyncServer *s = static_cast<CISSyncServer *>(slot.get());
    bool failed = false;
    // One call may find several buffers waiting, so the queue is drained. A block that fails does
    // not stop the loop; the failure is looked at once afterwards, and only matters if the
    // connection is still up.
    for (CXPointer<CXBuffer> b = item->PickReceivedData(); b; b = item->PickReceivedData())
      if (!s->__DecodeReceivedBlock(item, b->GetBufPointer(), b->GetCurrSize())) failed = true;
    if (failed && item->IsConnected()) IS_ASSERT();
    return;
  }
  // No session was ever opened on this connection, so there is nothing to undo.
  if (!slot) return;
  CISSyncServer *s = static_cast<CISSyncServer *>(slot.get());
  CISSyncCommon::LoggerStatic(0, "S: Connection Closed - %p - PC Guid = %s\n", static_cast<void *>(s),
                              CISGuid(s->m_xPCGuid).GuidToString());
  // Fetched before ClearPCGuidAndConnection resets m_pPC, because the device's GUID is still
  // needed to free its share nodes. Without a bound device an empty GUID is passed.
  CXPointer<CXPC> pc = s->GetPC();
  // Its transfers end with it, so that a reconnecting client resumes at once.
  if (CISSyncFileMaster *files = root->GetFileMaster()) files->DropSessionTransfers(s);
  s->ClearPCGuidAndConnection();
  root->GetShareNodeArray()->FreeNodesForDevice(pc ? pc->GetGuid() : CISGuidBase());
  root->RemoveServerObject(s);
  item->Release___();
  // Has to follow ClearPCGuidAndConnection: a zombie session gets no item from GetConnection, so
  // the device's link to this connection would no longer be recognised and would stay set.
  s->SetZoombieFlag();
  CXNotification::RemoveServerObject(s);
  // Comes last because s is a plain pointer taken from the slot, and emptying the slot may give up
  // the last reference to the session.
  slot = nullptr;
}

// ------------------------------------------------------------------ blocks

bool CISSyncServer::__DecodeReceivedBlock(CTcpItem *item, const uint8_t *raw, int size) {
  // Once the flag is set, further blocks are refused before their header is read, and the device
  // is unbound.
  if (m_bVersionConflict.load()) {
    CISSyncCommon::LoggerStatic(0, "S: Connection %p closed because of version conflict\n", static_cast<void *>(this));
    ClearPCGuidAndConnection();
    m_i64RequestTime = 0;
    return false;
  }
  // The block header takes 8 bytes; anything shorter cannot even be typed.
  if (raw == nullptr || size < 8) {
    IS_ASSERT();
    return false;
  }
  CISBlockHdr hdr;
  memcpy(hdr.m_aRaw, raw, 8);
  // Both getters report a type or a size out of range.
  const int type = hdr.GetType_();
  int payloadSize = hdr.GetSize();
  // The header's size is not allowed to reach past the bytes received: with 58 bytes in the buffer
  // and a header that says 100, the payload is cut to 50.
  if (payloadSize > size - 8) {
    IS_ASSERT();
    payloadSize = size - 8;
  }
  // Held until the method returns, handlers included, so the part buffer and the split blob see
  // one block of this session at a time.
  CISCrit lock(m_xCrit);
  const uint16_t part = hdr.GetPart();
  // Number 0 means a block that stands alone. A series of three arrives as 1, 2, 0x8003.
  const int n = part & 0x7FFF;
  const uint8_t *payload = raw + 8;
  if (n != 0) {
    if (!item->IsTransferKeySet()) {
      // A series before the handshake's key is not taken.
      IS_ASSERT();
      return false;
    }
    // Part 1 starts afresh: what is left of an unfinished series is dropped and an earlier
    // overflow is forgotten.
    if (n == 1) {
      m_pPartBuffer->SetCurrSize(0);
      m_bPartsOverflow = false;
    }
    if (m_bPartsOverflow) return false;
    // Tested before the append, so the buffer never grows past the limit. With the default of
    // 67108864 bytes, 67108000 held and a part of 1000 would make 67109000, and the series is
    // given up.
    if (m_pPartBuffer->GetCurrSize() + payloadSize > GetMaxPartSeries()) {
      m_pPartBuffer->SetBufSize(0, false);
      m_pPartBuffer->SetCurrSize(0);
      // Makes the remaining parts of this series fail without being stored, until a new part 1
      // arrives; the connection is also marked for closing.
      m_bPartsOverflow = true;
      IS_ASSERT();
      if (CXTcpStatus *st = item->GetTcpStatus()) st->SetMustCloseConnection();
      return false;
    }
    m_pPartBuffer->AppendData(payload, payloadSize);
    // True here only means that the part was stored; nothing is decoded before the last one.
    if (!(part & kLastPart)) return true;
    // The local pointer keeps the joined bytes alive while the member gets a new buffer, since the
    // decoder below reads from them directly. The block type used is the one in the last part's
    // header.
    CXPointer<CXBuffer> whole = m_pPartBuffer;
    // Nothing held between series: a session that sends none costs nothing for them.
    m_pPartBuffer = CXBuffer::NewObject();
    return __DecodeBlock(item, type, whole->GetBufPointer(), whole->GetCurrSize());
  }
  return __DecodeBlock(item, type, payload, payloadSize);
}

// Takes a complete payload, either a single block's or a joined series, so size can be larger than
// one block. Raw parameter blocks are accepted without a transfer key because the handshake runs
// through them; blob blocks without one close the connection.
bool CISSyncServer::__DecodeBlock(CTcpItem *item, int type, const uint8_t *payload, int size) {
  switch (type) {
    case EISBlock_PCGuid:
      // The device is the one the handshake names; this block binds nothing.
      IS_ASSERT();
      return true;
    case 11:
    case EISBlock_DWORDBits:
    case EISBlock_DWORDBits2:
    case EISBlock_PushParam: IS_ASSERT(); return true;
    case EISBlock_RawParam:
    case EISBlock_RawParamEncrypted: {
      // The handshake takes a writable buffer while the received payload is const, so it works on
      // a copy.
      std::vector<uint8_t> copy(payload, payload + size);
      return __HandleRawParams(item, copy.data(), size, type == EISBlock_RawParamEncrypted);
    }
    case EISBlock_BlobSplitted:
    case EISBlock_Blob: {
      if (!item->IsTransferKeySet()) {
        IS_ASSERT();
        item->CloseAndDelete();
        return false;
      }
      CISBlob blob;
      blob.SetBuffer(payload, size);
      if (type == EISBlock_Blob) return __DecodeBlob(item, blob);
      if (!blob.IsSplittedBlob()) {
        IS_ASSERT();
        return __DecodeBlob(item, blob);
      }
      bool complete = false;
      // A part that does not fit discards everything collected so far, so the next split blob
      // starts from an empty collector.
      if (!m_xSplitBlob.AddSplittedBlob(blob, &complete)) {
        m_xSplitBlob.Clear();
        CISSyncCommon::LoggerStatic(1, "   splitted ERROR\n");
        return false;
      }
      if (!complete) return true;
      // Copied out and cleared before decoding, so the collector is already empty while the
      // requests in the blob run.
      CISBlob whole(m_xSplitBlob);
      m_xSplitBlob.Clear();
      return __DecodeBlob(item, whole);
    }
    case EISBlock_KeyTransport: __KeyTransport(payload, size); return true;
    default: IS_ASSERT(); return false;
  }
}

bool CISSyncServer::__DecodeBlob(CTcpItem *item, CISBlob &blob) {
  if (!blob.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) {
    IS_ASSERT();
    return false;
  }
  blob.Restart();
  // No answer blob is given, so replies made on this path are sent to the client directly.
  const bool ok = ServerReceivedBlob(blob, nullptr);
  // The message just handled may have proven an account, so waiting key records get another try,
  // whether or not the message itself succeeded.
  __TakeLaterKeys();
  return ok;
}

void CISSyncServer::__KeyTransport(const uint8_t *payload, int size) {
  if (m_pPC.get() == nullptr || m_pPC.IsZoombie() || !m_xPCGuid.IsValidGuid()) {
    // Keys are taken only for the device the handshake bound.
    IS_ASSERT();
    return;
  }
  // The exact size matters: __TakeKeyRecord copies a fixed number of bytes and is not told the
  // length. Waiting records have passed this test too, which is why __TakeLaterKeys can hand over
  // the bare pointer.
  if (size != CXAESKeyTransport::mc_nSize) {
    IS_ASSERT();
    return;
  }
  if (__TakeKeyRecord(payload)) return;
  // The client sends its keys as its session starts, before its accounts are proven: kept until they are.
  if (m_vLaterKeys.size() < kMaxLaterKeys) {
    m_vLaterKeys.emplace_back(payload, payload + size);
    return;
  }
  CISSyncCommon::LoggerStatic(0, "S: Connection %p - key transport record outside its scope dropped\n",
                              static_cast<void *>(this));
}

// False means only that the record lies outside the connection's present scope and may be tried
// again later. True means it is used up, even if it held no valid key and just its storage path
// was added.
bool CISSyncServer::__TakeKeyRecord(const uint8_t *payload) {
  CXAESKeyTransport record;
  memcpy(record.GetData(), payload, size_t(CXAESKeyTransport::mc_nSize));
  CISGuidBase account, group, path;
  EKeyStoreType type = EKeyStoreType_None;
  CXAESKey key;
  EKeyInfo info = EKeyInfo_None;
  const CXKeyHash hash = record.GetKey(account, group, path, type, key, info);
  // The fields have been read out, so the record's own copy of the key is wiped at once; the local
  // key is cleared on both ways out below.
  record.Clear();
  // Keys and storage paths only of what this connection reaches.
  if (!m_xAccess.IsInScope(account, group, CISGuidBase())) {
    key.Clear();
    return false;
  }
  CXX *root = m_pRoot.get();
  root->GetStorepathStore()->AddStore(account, group, path, info, hash);
  if (key.IsValid()) {
    if (!(type & EKeyStoreType_Bit_Transport)) IS_ASSERT();
    // A key with the list bit is filed under the fixed NoValue GUID instead of this device's, the
    // others under the device bound by the handshake.
    const CISGuidBase first = (type & EKeyStoreType_Bit_List) ? CISGuidBase(EObjectType_NoValue) : m_xPCGuid;
    root->GetKeyStore()->AddKey_(first, account, group, type, info, key, CXKeyHash(CXKeyHash::eComputeFromKey));
  }
  key.Clear();
  return true;
}

void CISSyncServer::__TakeLaterKeys() {
  if (m_vLaterKeys.empty() || m_pPC.get() == nullptr || m_pPC.IsZoombie()) return;
  // Records still out of scope stay in the list for the next message. Those taken are wiped before
  // erase, which frees their place under the limit of 64.
  for (auto it = m_vLaterKeys.begin(); it != m_vLaterKeys.end();) {
    if (!__TakeKeyRecord(it->data())) {
      ++it;
      continue;
    }
    OPENSSL_cleanse(it->data(), it->size());
    it = m_vLaterKeys.erase(it);
  }
}

// ------------------------------------------------------------------ handshake

bool CISSyncServer::__HandleRawParams(CTcpItem *item, uint8_t *data, int size, bool encrypted) {
  return CTcpHandshake::ServerHandleRawParams(*this, item, data, size, encrypted);
}

CXSettings *CISSyncServer::GetSettings() {
  CXX *root = m_pRoot.get();
  return root != nullptr ? root->GetSettings() : nullptr;
}

// ------------------------------------------------------------------ requests

bool CISSyncServer::ServerReceivedBlob(CISBlob &request, CISBlob *answer) {
  // One message may carry several requests, so tags are read until EOF. Each case has to consume
  // its own data, or the next pass would read that data as a tag. With a null answer replies are
  // sent directly; otherwise they are collected in it.
  for (;;) {
    const EBlobTag tag = request.GetNextTag();
    bool ok = true;
    switch (int(tag)) {
      case EBlobTag__RequestID: {
        if (answer != nullptr) IS_ASSERT();
        int n = 0;
        request.GetData(n);
        // A number other than 0 turns the rest of the message into a command whose answer carries
        // the same number. With 0 the loop goes on as for an unnumbered message.
        if (n != 0) {
          request.SetCommandNumberOnly(n);
          return __SrvCB_ProcessCommand(request);
        }
        break;
      }
      case EBlobTagF_Header: {
        bool handled = false;
        // The tag is put back because the file master reads the header itself, tag included. If it
        // returns true, the loop goes on with whatever follows in the message.
        request.SetPendingTag(tag);
        if (m_pRoot->GetFileMaster()->HandleReceivedBlob(request, this, handled)) break;
        if (!IsConnected()) return false;
        // The file master has dealt with the message although it returned false, for instance by
        // sending a refusal. The rest is not read, and the session carries on.
        if (handled) return true;
        // For a transfer it does not find, the file master leaves a closing error report
        // unanswered, so two peers do not keep sending errors to each other. Such a report counts
        // as taken here.
        const EBlobTag next = request.PeekNextTag();
        IS_ASSERT();
        return next == EBlobTag_EOF || next == EBlobTagF_FileIOError || next == EBlobTagF_FileIOErrorAndReleased;
      }
      case EBlobTag_ToServer: {
        // The value is not used, but it has to be read to move on to the next tag.
        long long v = 0;
        request.GetData(v);
        break;
      }
      case EBlobTagC_1_Hello: ok = __SrvCB_Hello(request, answer); break;
      case EBlobTagC_2_PCSetupUpload: ok = __SrvCB_PCLibFileUploaded(request, answer); break;
      case EBlobTagC_AskForServerReply: {
        // The client names the tag it wants back, and that tag is returned as a message of its
        // own.
        EBlobTag x = EBlobTag_EOF;
        ok = request.GetData(x) && __SendSingleRequest(x, answer);
        break;
      }
      case EBlobTagC_AskForTime: ok = __SrvCB_AskForTime(request, answer); break;
      case EBlobTagC_1_RedHashTableSequence: {
        long long v = 0;
        request.GetData(v);
        break;
      }
      case EBlobTag_22_ShortSumm:
      case EBlobTag_22_GroupSumm:
      case EBlobTag_22_InSync:
      case EBlobTag_22_OnlyIDs:
      case EBlobTag_22_GuidsAndIDs:
      case EBlobTag_22_NewData:
      case EBlobTag_22_GetData:
      case EBlobTag_22_DataProbablyInSync: ok = __SrvCB_SyncStep(request, tag, answer); break;
      case EBlobTagC_SetGPCStatus:
        request.SetPendingTag(tag);
        ok = __SrvCB_SetGPCStatus(request);
        break;
      case EBlobTag_EOF: return true;
      default:
        if (tag >= EBlobTag_SMS_CISMessage && tag <= EBlobTag_SMS_UseGroupSequence) {
          IS_ASSERT();
          break;
        }
        CISSyncCommon::Tracer("ZZ3: Bad Server Tag = %02X = %d\n", unsigned(tag), int(tag));
        IS_ASSERT();
        return false;
    }
    if (!ok) {
      IS_ASSERT();
      return false;
    }
  }
}

// The server's time, with the number the client gave, in a reply of its own.
bool CISSyncServer::__SrvCB_AskForTime(CISBlob &request, CISBlob *answer) {
  int n = 0;
  if (!request.GetData(n)) return false;
  CISBlob reply;
  reply.AddTagOnly(EBlobTag_ToClient);
  reply.AddTag(EBlobTagS_ServerTime, (long long)ISTime::ISGetSystemTime());
  reply.AddTag(EBlobTag_DataBaseNO, (long long)n);
  reply.AddTagOnly(EBlobTag_EOF);
  return __SendBlob(EPrio_Normal, reply, answer);
}

// A step of the working-set exchange, answered in answer within this connection's scope.
bool CISSyncServer::__SrvCB_SyncStep(CISBlob &request, EBlobTag tag, CISBlob *answer) {
  // A sync step needs an answer to write into, so it works inside a numbered command and is
  // refused in a plain message, where the answer is null.
  if (answer == nullptr || m_pAGP.IsZoombie() || m_pAGP.get() == nullptr) {
    IS_ASSERT();
    return false;
  }
  request.SetPendingTag(tag);
  bool inSync = false;
  return m_pAGP->CreateSyncRequest(*answer, &request, inSync, false, true, false, m_pStatusRaw, &m_xAccess);
}

bool CISSyncServer::__SrvCB_ProcessCommand(CISBlob &request) {
  CISBlob answer;
  // Repeats the request's number, so the client can match the answer to its command.
  answer.SetCommandNumber(EBlobTag_ToClient, request.GetCommandNumber());
  bool ok = true;
  const EBlobTag tag = request.GetNextTag();
  if (tag == EBlobTagX_Commands) {
    CISBlob nested, inner;
    ok = request.GetData(nested);
    // Replies to the nested requests gather in inner. They reach the client wrapped in the OK
    // status if all went well; if one fails, the whole of inner is dropped and the error status
    // goes out alone.
    if (ok) ok = ServerReceivedBlob(nested, &inner);
    if (ok) {
      inner.AddTagOnly(EBlobTag_EOF);
      answer.AddTagBlob(EBlobTag_Status_OK, inner);
    } else {
      answer.AddTagOnly(EBlobTag_Status_Error);
    }
  } else {
    CISSyncCommon::LoggerStatic(5, "       S    command  tag %s\n", CISBlob::GetTagText(tag));
    switch (int(tag)) {
      case EBlobtagX_TV_Command: ok = m_pAGP->AGP_TV_Command_Receive(request, answer, this); break;
      case EBlobtagX_TV_SyncCommand: ok = m_pAGP->AGP_TV_SyncCommand_Receive(request, answer, this); break;
      case EBlobtagX_AGPCommand:
        request.SetPendingTag(tag);
        ok = m_pAGP->AGP_Command_Receive(request, answer);
        break;
      case EBlobtagX_TestAccount: {
        CLBText otp;
        request.GetData(otp);
        // The token reader gives no account name on this system: no account is looked up.
        CISYubiKey token;
        token.SetData(otp);
        const CLBText name = token.GetName();
        bool active = false;
        if (!name.isEmpty()) {
          CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(name, EAuto_Find, true);
          if (a) {
            CXAutoReference guard(__FILE__, __LINE__, a.get(), false);
            active = a->GetStatus() == EStatus_Active;
          }
        }
        answer.AddTagOnly(active ? EBlobTag_Status_OK : EBlobTag_Status_Error);
        break;
      }
      case EBlobtagX_SendInvite:
      case EBlobtagX_UseInvite:
      case EBlobtagX_GetInviteInfo:
        // Invites are answered with an error status, but ok stays true, so the command counts as
        // processed and the caller does not fail.
        IS_ASSERT();
        answer.AddTagOnly(EBlobTag_Status_Error);
        break;
      default:
        IS_ASSERT();
        ok = false;
        break;
    }
    if (!ok) answer.AddTagOnly(EBlobTag_Status_Error);
  }
  answer.AddTagOnly(EBlobTag_EOF);
  // Sent for a failed command as well, so the client gets a status instead of waiting; the failure
  // is then still returned to the caller.
  const bool sent = __SendBlob(EPrio_Normal, answer, nullptr);
  if (!ok || !sent) {
    CISSyncCommon::LoggerStatic(0, "Connection lost during processing of request\n");
    if (IsConnected()) IS_ASSERT();
  }
  return ok && sent;
}

bool CISSyncServer::__SrvCB_Hello(CISBlob &request, CISBlob *answer) {
  CISBlob reply;
  reply.AddTag(EBlobTag_ToClient, 6LL);
  long long time = 0;
  CISGuidBase guid;
  long long sequence = 0;
  // The time is required, the GUID and the sequence are optional. A hello without a GUID leaves it
  // at its default, which is then compared with the bound device like a given one.
  bool ok = request.GetData(time);
  if (ok && request.GetNextConditionalTag(EBlobTag_DataBaseNO)) ok = request.GetData(guid);
  if (ok && request.GetNextConditionalTag(EBlobTag_SyncIdentifier)) ok = request.GetData(sequence);
  if (ok && guid != m_xPCGuid) {
    // A hello for another device than the one the handshake bound is refused.
    IS_ASSERT();
    ok = false;
  }
  if (!ok) {
    // A refused hello is still answered, with a reply that names no setup state.
    reply.AddTagOnly(EBlobTag_EOF);
    __SendBlob(EPrio_Normal, reply, answer);
    return false;
  }
  __VerifyRequestTime(time);
  CXPointer<CXPC> pc = GetPC();
  // Stays 0 without a device, which leads to the missing reply. With 7 on the server, a client at
  // 7 is told OK, one at 5 gets the server's record, and one at 9 is asked to upload. A client
  // that gave no sequence counts as 0 and gets the record.
  long long server = 0;
  if (pc) server = pc->GetSequence();
  if (server < 1) {
    reply.AddTagOnly(EBlobTagS_1_PCSetupMissing);
  } else if (server == sequence) {
    reply.AddTagOnly(EBlobTagS_1_PCSetupOK);
  } else if (sequence < server) {
    reply.AddTagOnly(EBlobTagS_1_PCSetupDownload);
    pc->BlobFromStruct(reply);
  } else {
    reply.AddTagOnly(EBlobTagS_1_PCSetupUpload);
  }
  reply.AddTagOnly(EBlobTag_EOF);
  return __SendBlob(EPrio_Normal, reply, answer);
}

bool CISSyncServer::__SrvCB_PCLibFileUploaded(CISBlob &request, CISBlob *answer) {
  CXPointer<CXPC> pc = GetPC();
  bool ok = true;
  if (!pc) {
    IS_ASSERT();
    ok = false;
  } else {
    // The update compares the uploaded record with the stored one: an older upload is answered
    // with the server's record, a newer one is confirmed, and an equal one is reported as in sync.
    switch (pc->UpdateStructFromBlob__(request, EDirtyFlag(2))) {
      case EUStat_Older:
        if (answer != nullptr) {
          // No end tag is added here, because the command that owns the answer closes it itself.
          answer->AddTagOnly(EBlobTagS_2_PCSetupDownload);
          pc->BlobFromStruct(*answer);
        } else {
          // No command answer to carry it: the record goes to the client at once.
          CISBlob reply;
          reply.AddTagOnly(EBlobTag_ToClient);
          reply.AddTagOnly(EBlobTagS_2_PCSetupDownload);
          pc->BlobFromStruct(reply);
          reply.AddTagOnly(EBlobTag_EOF);
          ok = __SendBlob(EPrio_Normal, reply, nullptr);
        }
        break;
      case EUStat_Taken:
        ok = __SendSingleRequest(EBlobTagS_2_PCSetupUploaded, answer);
        m_pRoot->FlushAllPC(false);
        break;
      case EUStat_Same: ok = __SendSingleRequest(EBlobTagS_2_PCSetupInSync, answer); break;
      default: IS_ASSERT(); ok = false;
    }
  }
  if (!ok) {
    __SendSingleRequest(EBlobTagS_Error, answer);
    return false;
  }
  return true;
}

bool CISSyncServer::__SrvCB_SetGPCStatus(CISBlob &request) {
  CISGuidBase account, group, device;
  int status = 0;
  // The request has to be the last thing in its message. The EOF is only peeked at, so the loop in
  // ServerReceivedBlob still finds it and ends normally.
  if (!request.GetMulti(EBlobTagC_SetGPCStatus, account, group, device, status) ||
      request.PeekNextTag() != EBlobTag_EOF) {
    IS_ASSERT();
    return false;
  }
  // A value outside the statuses would be stored cut to a byte (-250 would become Active).
  if (status < EStatus_DoNotSave || status >= EStatus_MaxVal) {
    IS_ASSERT();
    return false;
  }
  // Nodes of the bound device, or of the shares of a proven account.
  if (!m_xAccess.IsProven(account) && !(device == m_xPCGuid && m_xAccess.IsInScope(account, group, device))) {
    CISSyncCommon::LoggerStatic(0, "S: Connection %p - node status outside its scope refused\n",
                                static_cast<void *>(this));
    return false;
  }
  // Looked up without creating: the GUID form would make a missing device.
  CXPointer<CXGroup> share = m_pRoot->GetGroupPointer(account, group, EAuto_Find, true, true);
  CXPointer<CXPC> pc = m_pRoot->GetPCPointer(device, EAuto_Find, true);
  CXPointer<CXGPC> node =
      share && pc ? m_pRoot->GetGPCPointer(share.get(), pc.get(), EAuto_Find, true) : CXPointer<CXGPC>();
  // A share, device or node that does not exist is not an error: there is nothing to change and
  // the connection goes on.
  if (!node) return true;
  CXAutoReference guard(__FILE__, __LINE__, node.get(), true);
  // A request can only lower the numeric status. A node at 5 asked for 3 goes to 3; asked for 7 it
  // stays at 5, and the call still succeeds.
  if (int(node->GetStatus()) > status) node->SetStatus_(EStatus(status));
  return true;
}

// ------------------------------------------------------------------ sending

bool CISSyncServer::__SendBlob(EPrio, CISBlob &blob, CISBlob *answer) {
  if (!m_pRoot->IsListening()) IS_ASSERT();
  if (!IsConnected()) return false;
  // Nested replies are not encrypted here; that happens once, when the outer answer is sent.
  if (answer != nullptr) return answer->AddTagBlob(EBlobTagX_AnswerBlob, blob);
  CXPointer<CTcpItem> item = GetConnection();
  if (!item) return false;
  // Encryption changes the blob in place, so it is done on a copy and the caller's blob stays
  // readable.
  CISBlob copy(blob);
  if (!copy.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
  CISBlob part;
  // Starts as false, so a split that yields no part at all is reported as a failed send.
  bool ok = false;
  // The blob is encrypted whole and then cut to block payloads, so a receiver has to join the
  // parts before decrypting. The first failed part ends the loop, since the rest could not be
  // completed.
  for (int n = part.SplitStart(&copy, CISBlock::mc_nPayload); n > 0; n = part.SplitNext()) {
    CISBlock block;
    ok = block.SetDataBlockBlobSplitted(item.get(), part) && item->SendData(block);
    if (!ok) break;
  }
  return ok;
}

bool CISSyncServer::__SendSingleRequest(EBlobTag tag, CISBlob *answer) {
  CISBlob blob;
  blob.AddTagOnly(tag);
  blob.AddTagOnly(EBlobTag_EOF);
  return __SendBlob(EPrio_Normal, blob, answer);
}

bool CISSyncServer::SendBlobDirectComplete(EPrio, CISBlob &blob) {
  CXPointer<CTcpItem> item = GetConnection();
  if (!item) return false;
  // Unlike __SendBlob, this neither encrypts nor splits: the blob goes out as one block, so the
  // caller has to pass it ready for sending.
  CISBlock block;
  return block.SetDataBlockBlobSplitted(item.get(), blob) && item->SendData(block);
}

bool CISSyncServer::__RestartClientFromHello(CISBlob *answer) {
  return __SendSingleRequest(EBlobTagS_RestartFromHello, answer);
}

// ------------------------------------------------------------------ device

// Lock order: the table lock, then the reference lock. The reference lock only
// guards the swap of m_pPC and m_xPCGuid; the directory is never called under it
// (the key store, reached under the table lock, takes it for the storage paths).
void CISSyncServer::SetPCGuidAndConnection(const CISGuidBase &guid, CTcpItem *item) {
  CXPointer<CXPC> pc = GetPC();
  if (pc) {
    IS_ASSERT();
    // A second bind to the same device keeps the pointer and goes on. For a different device the
    // old binding is fully cleared first, so its connection and proofs do not carry over.
    if (pc->GetGuid() != guid) {
      IS_ASSERT();
      if (pc->GetTcpConnection_().get() == item) IS_ASSERT();
      ClearPCGuidAndConnection();
      pc = nullptr;
    }
  }
  if (!pc) {
    // Creates the device if the directory does not have it yet, so a first contact can bind too.
    pc = m_pRoot->GetPCPointer(guid, EAuto_Create, true);
    if (!pc) {
      IS_ASSERT();
      return;
    }
  }
  {
    CISCrit table(m_pRoot->GetTableCrit());
    pc->SetTcpConnection(item, true);
    CISCrit lock(CISRef::ms_xCrit);
    m_pPC = pc.get();
    m_xPCGuid = guid;
  }
  // Proofs belong to the device and the transfer key the handshake gave.
  if (item != nullptr && item->IsTransferKeySet())
    m_xAccess.Bind(guid, item->GetTransferKeyBuff(), item->GetTransferKeySize());
  else
    m_xAccess.Unbind();
  // The set is shared by every connection: a bind adds its device and clears nobody's items.
  if (CXAGP *agp = m_pAGP.IsZoombie() ? nullptr : m_pAGP.get()) {
    agp->SetLocked(pc.get(), true);
    agp->Refresh();
  }
  std::vector<CXPointer<CXGPC>> nodes;
  m_pRoot->GetGPCArray(nodes, pc.get());
  for (const auto &n : nodes) {
    // On each bind the device's active nodes fall back to suspended with an empty sync path; nodes
    // in another status are left as they are.
    if (n->GetStatus() != EStatus_Active) continue;
    n->SetStatus_(EStatus_Suspended);
    n->SetSyncPath(CLBText(""));
  }
}

void CISSyncServer::ClearPCGuidAndConnection() {
  // Same order as the bind: the device's connection under the table lock, the
  // session's pointers under the reference lock alone.
  CXPointer<CXPC> pc = GetPC();
  if (pc) {
    CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
    CISCrit table(root != nullptr ? &root->GetTableCrit() : nullptr);
    CXPointer<CTcpItem> live = pc->GetTcpConnection_();
    CXPointer<CTcpItem> own = GetConnection();
    // Only the session's own connection is removed. If the device has already reconnected, its
    // record points to the newer connection, and the late close of the old one must not cut that
    // off.
    if (live && live.get() == own.get()) pc->SetTcpConnection(nullptr, true);
  }
  {
    CISCrit lock(CISRef::ms_xCrit);
    if (pc) m_pPC = nullptr;
    m_xPCGuid = CISGuidBase();
  }
  // The proofs were bound to the device and its transfer key, so they end with the binding.
  m_xAccess.Unbind();
}

void CISSyncServer::CleanupConnection() {
  ClearPCGuidAndConnection();
  m_i64RequestTime = 0;
}

void CISSyncServer::SetUserName(const CLBText &name) {
  if (!m_xUserName.isEmpty()) IS_ASSERT();
  m_xUserName = name;
}

void CISSyncServer::__VerifyRequestTime(int64_t time) {
  // Keeps the latest time seen: after 100, a 90 changes nothing. CleanupConnection and the version
  // conflict path set it back to 0.
  if (time > m_i64RequestTime) m_i64RequestTime = time;
}
