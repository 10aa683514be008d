/*
 * Drives a server session without a socket. Feed puts a raw block in the item's receive queue and
 * calls the session callback, which works on that queue; whatever the session sends lands in the
 * item's list through SendData. TakeSent empties that list and decodes each block by its type.
 * Handshake has to come before FeedBlob, FeedCommand and the decoding of encrypted blocks, because
 * they use the item's transfer key. The slot holds the session between callbacks, and Close
 * reports the end of the connection through the same callback.
 */
#include "sessiondriver.h"

#include <algorithm>
#include <cstring>

#include "misclib/byteorder.h"

#include "issyncserver.h"
#include "misclib/tracer.h"
#include "xtcpcontroller.h"
#include "xx.h"

namespace sessiondriver {

CServerItem::CServerItem(CXX* root) : CTcpItem(true, new CXTcpController(root), root, new CXTcpStatus(root, true)) {
  // No socket will ever report a connection, so the status is set by hand; SendData refuses blocks
  // while the item is not connected.
  GetTcpStatus()->__SetConnectedStatus(true);
}
CServerItem::~CServerItem() = default;

bool CServerItem::SendData(const CISBlock& block) {
  if (!IsConnected()) return false;
  m_aSent.emplace_back(block.GetRaw(), block.GetRaw() + block.GetRawSize());
  return true;
}
void CServerItem::Queue(const Bytes& raw) {
  CXPointer<CXBuffer> b = CXBuffer::NewObject(int(raw.size()));
  b->SetData(raw.data(), int(raw.size()));
  m_xReceiveQueue.PutLast(b.get());
}
std::vector<Bytes> CServerItem::TakeSent() {
  std::vector<Bytes> out;
  // The swap leaves the member list empty, so a block is handed out once.
  out.swap(m_aSent);
  return out;
}

CSessionDriver::CSessionDriver(CXX* root) : m_pRoot(root), m_pItem(new CServerItem(root)) {}

CSessionDriver::~CSessionDriver() { Close(); }

CISSyncServer* CSessionDriver::Open() {
  if (!m_pSlot) {
    m_pItem->AddRef___();  // as the connection callback does
    CXPointer<CISSyncServer> s = CISSyncServer::New_Object(m_pItem.get(), m_pRoot, m_pItem->GetTcpStatus());
    m_pSlot = s.get();
  }
  return static_cast<CISSyncServer*>(m_pSlot.get());
}

void CSessionDriver::Feed(const Bytes& raw) {
  m_pItem->Queue(raw);
  // The block must already be queued, since the callback gets only the item and not the bytes.
  CISSyncServer::__Callback(m_pItem.get(), m_pRoot, m_pSlot, false, 1);
}

void CSessionDriver::Feed(int type, const Bytes& payload, uint16_t part) { Feed(Raw(type, payload, part)); }

void CSessionDriver::Close() {
  // Without a session there is nothing to tell, which also lets the destructor call this on a
  // driver that was never fed.
  if (!m_pSlot) return;
  m_pItem->GetTcpStatus()->__SetConnectedStatus(false);
  CISSyncServer::__Callback(m_pItem.get(), m_pRoot, m_pSlot, true, 0);
}

// The first message carries the key in a raw block, and the second is already encrypted under it,
// so their order is fixed. key32 must hold at least 32 bytes, because the encryption is told 32
// whatever its size.
void CSessionDriver::Handshake(const Bytes& key32, const CISGuidBase& guid, const std::string& user) {
  CXParams first(1024, 1024);
  first.AddParam(ECommunication(5));
  first.AddParam(2);
  first.AddParam(4);
  first.AddParam(ECommunication(9));
  first.AddParam(ECommunication(4));
  first.AddParamBlock(key32.data(), int(key32.size()));
  Feed(EISBlock_RawParam, Of(first));
  CXParams second(1024, 1024);
  second.AddParam(ECommunication(7));
  second.AddParam(guid);
  second.AddParam(ECommunication(8));
  second.AddParam(CLBText(user.c_str()));
  second.EncryptBlock(key32.data(), 32);
  Feed(EISBlock_RawParamEncrypted, Of(second));
}

void CSessionDriver::FeedBlob(const CISBlob& plain) {
  // Encryption works in place, so a copy keeps the caller's blob plain. The blob is encrypted
  // whole and then split, so a single part cannot be decrypted by itself.
  CISBlob copy(plain);
  copy.Encrypt(m_pItem->Key(), 32);
  CISBlob part;
  for (int n = part.SplitStart(&copy, CISBlock::mc_nPayload); n > 0; n = part.SplitNext())
    Feed(EISBlock_BlobSplitted, Of(part));
}

void CSessionDriver::FeedCommand(int number, const CISBlob& inner) { FeedBlob(CommandBlob(number, inner)); }

std::vector<Sent> CSessionDriver::TakeSent() {
  std::vector<Sent> out;
  for (const Bytes& raw : m_pItem->TakeSent()) {
    Sent s;
    CISBlockHdr h;
    memcpy(h.m_aRaw, raw.data(), 8);
    // The type is the low five bits of the header word: a word ending in binary 10010 gives 18.
    s.type = int(h.__Word() & 0x1F);
    Bytes payload(raw.begin() + 8, raw.end());
    if (s.type == EISBlock_BlobSplitted) {
      CISBlob part;
      part.SetBuffer(payload.data(), int(payload.size()));
      bool complete = false;
      m_xAccumulator.AddSplittedBlob(part, &complete);
      // An unfinished blob yields no entry. Its parts stay in the member accumulator, so a later
      // call can complete it.
      if (!complete) continue;
      CISBlob whole(m_xAccumulator);
      m_xAccumulator.Clear();
      whole.Decrypt(m_pItem->Key(), 32);
      s.plain = Of(whole);
    } else if (s.type == EISBlock_PushParam) {
      CXParams p(1024, 1024);
      p.SetBuffGet(payload.data(), int(payload.size()));
      p.DecryptBlock(m_pItem->Key(), 32);
      s.plain = Bytes(p.GetReadBuffer(), p.GetReadBuffer() + p.GetReadLength());
    } else {
      s.plain = payload;
    }
    out.push_back(s);
  }
  return out;
}

// With n = 10 and at = 8, two bytes are copied and the upper six stay zero; at or past the end the
// result is 0.
__int64 Number(const uint8_t* p, size_t n, size_t at) {
  uint8_t b[8] = {};
  if (at < n) memcpy(b, p + at, std::min<size_t>(8, n - at));
  return __int64(IS_LoadLE64(b));
}

CISBlob TransferMessage(EBlobTag direction, int c, int s, EBlobTag tag, const uint8_t* rest, size_t r,
                        const TransferRequest& request) {
  CISBlob m;
  m.AddTagOnly(direction);
  m.AddMulti(EBlobTagF_Header, __int64(c), __int64(s));
  switch (int(tag)) {
    case EBlobTagF_InitSend:
    case EBlobTagF_InitReceive:
      m.AddMulti(tag, request.guid, request.storePath, request.keyHash, request.content, request.logical,
                 request.physical);
      break;
    case EBlobTagF_FileData: {
      // With r = 20 the first 8 bytes are the offset and 12 are data; with r = 5 the offset is
      // zero-filled and the data is empty.
      const size_t skip = std::min<size_t>(8, r);
      m.AddMulti(tag, Number(rest, r, 0), rest + skip, int(r - skip));
      break;
    }
    case EBlobTagF_FileIOError:
    // The cast keeps the low 4 bytes and avoids sign extension: FF FF FF FF becomes 4294967295,
    // not -1.
    case EBlobTagF_FileIOErrorAndReleased: m.AddTag(tag, (long long)(uint32_t(Number(rest, r, 0)))); break;
    default: m.AddMulti(tag, Number(rest, r, 0), Number(rest, r, 8)); break;
  }
  m.AddTagOnly(EBlobTag_EOF);
  return m;
}

}  // namespace sessiondriver
