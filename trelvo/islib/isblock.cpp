/*
 * Packs typed payloads into blocks, sends them over a TCP item or connection, and separates
 * received bytes back into blocks. The setters write the type and then call __SetData, which
 * copies the payload and stores its size; the static send functions do this on a temporary block,
 * cutting long data into parts. On receive, AppendRaw adds bytes at m_nUsed, IsDataValid tells
 * whether the first block is complete, and RemoveFirstMessage drops it. Both uses share one header
 * and payload, so filling a block for sending destroys received bytes it still holds.
 */
#include "isblock.h"

#include "tcpconnect.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>

#include "isblob.h"
#include "misclib/tracer.h"
#include "xparams.h"

// ---------------------------------------------------------------- header

void CISBlockHdr::SetType(EISBlock type) {
  if (uint32_t(type) >= uint32_t(EISBlock_MaxVal)) IS_ASSERT();
  // Replaces only bits 0 to 4, so the size in bits 8 to 28 survives and the two setters can run in
  // either order. Type 12 with size 100 gives the word 0x640C.
  __SetWord((__Word() & ~0x1Fu) | (uint32_t(type) & 0x1Fu));
}

void CISBlockHdr::SetSize(int size) {
  // The unsigned cast makes a negative size fail the same upper-bound test.
  if (uint32_t(size) >= uint32_t(CISBlock::mc_nMaxSize)) IS_ASSERT();
  __SetWord((__Word() & ~(0x1FFFFFu << 8)) | ((uint32_t(size) & 0x1FFFFFu) << 8));
}

int CISBlockHdr::GetSize() const {
  const int size = int((__Word() >> 8) & 0x1FFFFFu);
  if (size >= CISBlock::mc_nMaxSize) IS_ASSERT();
  return size;
}

EISBlock CISBlockHdr::GetType_() const {
  const int type = int(__Word() & 0x1Fu);
  // Values between 0 and 20 that have no enumerator, such as 5, pass this check, so a switch over
  // the type needs a default case.
  if (type >= EISBlock_MaxVal) IS_ASSERT();
  return EISBlock(type);
}

// ---------------------------------------------------------------- block

CISBlock::CISBlock() : m_nUsed(0) {}

CISBlock::CISBlock(const CISBlock& o) : m_nUsed(o.m_nUsed), m_xHdr(o.m_xHdr) {
  // The whole payload is copied because m_nUsed is 0 in a block filled for sending and can't tell
  // how many bytes matter.
  memcpy(m_aPayload, o.m_aPayload, sizeof(m_aPayload));
}

CISBlock& CISBlock::operator=(const CISBlock& o) {
  if (&o != this) {
    m_nUsed = o.m_nUsed;
    m_xHdr = o.m_xHdr;
    memcpy(m_aPayload, o.m_aPayload, sizeof(m_aPayload));
  }
  return *this;
}

void CISBlock::__SetData(const void* bytes, int len) {
  // A negative length becomes an empty payload; one over 32768 is cut, so callers that must not
  // send shortened data compare the length themselves.
  if (len < 0) len = 0;
  if (len > mc_nPayload) {
    IS_ASSERT();
    len = mc_nPayload;
  }
  if (len > 0 && bytes) memcpy(m_aPayload, bytes, len);
  m_xHdr.SetSize(len);
  m_nUsed = 0;
}

void CISBlock::SetPCGuid(const CISGuidBase& g) {
  m_xHdr.SetType(EISBlock_PCGuid);
  __SetData(g.GetBytes(), 16);
}

void CISBlock::SetMessage(const char* text) {
  if (!text) text = "";
  m_xHdr.SetType(EISBlock_Message);
  // The terminator is counted and travels too: "abc" gives size 4.
  __SetData(text, int(strlen(text)) + 1);
}

void CISBlock::SetMessage(const wchar_t* text) {
  if (!text) text = L"";
  m_xHdr.SetType(EISBlock_MessageWide);
  __SetData(text, int((wcslen(text) + 1) * sizeof(wchar_t)));
}

void CISBlock::SetRawParamBlob(CXParams& p) {
  m_xHdr.SetType(EISBlock_RawParam);
  __SetData(p.GetWriteBuffer(), p.GetWritePos());
}

// Without a 32-byte transfer key nothing is encrypted and the block is not
// made: the caller must not send it.
static bool HasTransferKey(CTcpItem* item) {
  if (!item || item->GetTransferKeySize() != 32) {
    IS_ASSERT();
    return false;
  }
  return true;
}

bool CISBlock::SetRawParamBlobWithEncryption(CTcpItem* item, CXParams& p) {
  if (!HasTransferKey(item)) return false;
  // Encrypts p in place, so the caller's object holds the encrypted bytes afterwards. The write
  // position is read only after this call, since encryption may change it.
  if (!p.EncryptBlock(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
  m_xHdr.SetType(EISBlock_RawParamEncrypted);
  __SetData(p.GetWriteBuffer(), p.GetWritePos());
  return p.GetWritePos() <= mc_nPayload;
}

bool CISBlock::SetDataBlockBlobSplitted(CTcpItem* item, CISBlob& part) {
  if (!HasTransferKey(item)) return false;
  m_xHdr.SetType(EISBlock_BlobSplitted);
  __SetData(part.GetBuffer(), part.GetWriteLength());
  return part.GetWriteLength() <= mc_nPayload;
}

void CISBlock::PushDWORDBitsToClient(unsigned int v) {
  uint8_t b[4];
  IS_StoreLE32(b, v);
  m_xHdr.SetType(EISBlock_DWORDBits);
  __SetData(b, 4);
}

void CISBlock::PushDWORDBitsToClient(unsigned int a, unsigned int c) {
  uint8_t b[8];
  IS_StoreLE32(b, a);
  IS_StoreLE32(b + 4, c);
  m_xHdr.SetType(EISBlock_DWORDBits2);
  __SetData(b, 8);
}

bool CISBlock::PushParamBlockToClient(CTcpItem* item, const CXParams& p) {
  if (!HasTransferKey(item)) return false;
  // p is const here, so the encrypted bytes go to a separate buffer, and its resulting size, not
  // p's, is what gets sent.
  CXPointer<CXBuffer> copy = CXBuffer::NewObject(p.GetWritePos() + 16);
  copy->SetClearOnShrink(true);
  if (!p.EncryptBlock(item->GetTransferKeyBuff(), item->GetTransferKeySize(), copy.get())) return false;
  return SendData(item, EISBlock_PushParam, copy->GetBufPointer(), copy->GetCurrSize());
}

bool CISBlock::SendData(CTcpItem* item, EISBlock type, const void* bytes, int len) {
  if (!item || len < 0 || (len > 0 && !bytes)) {
    IS_ASSERT();
    return false;
  }
  // A block is over 32 KB, so it is kept off the stack.
  std::unique_ptr<CISBlock> block(new CISBlock);
  block->m_xHdr.SetType(type);
  bool ok;
  if (len <= mc_nPayload) {
    block->m_xHdr.SetPart(0);
    block->__SetData(bytes, len);
    ok = item->SendData(*block);
  } else {
    // Every part goes out; the result is false when any part failed.
    ok = true;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    int left = len;
    for (int k = 1; left > 0; k++) {
      const int n = left < mc_nPart ? left : mc_nPart;
      // Parts count from 1 and the top bit marks the last one. 70000 bytes go out as 32767, 32767
      // and 4466 with part values 1, 2 and 0x8003.
      block->m_xHdr.SetPart(uint16_t((k & 0x7FFF) | (n == left ? 0x8000 : 0)));
      block->__SetData(p, n);
      // The send stands left of && so that it still runs after an earlier part has failed.
      ok = item->SendData(*block) && ok;
      p += n;
      left -= n;
    }
  }
  block->Clear();
  return ok;
}

bool CISBlock::SendData(CTcpConnect* conn, EISBlock type, const void* bytes, int len) {
  if (!conn) {
    IS_ASSERT();
    return false;
  }
  return SendData(conn->GetTcpItem(), type, bytes, len);
}

bool CISBlock::SendWithSplit(CTcpConnect* conn, CISBlob& blob) {
  if (!conn) {
    IS_ASSERT();
    return false;
  }
  // An empty blob counts as success, even without a transfer key.
  if (blob.GetWriteLength() <= 0) return true;
  CTcpItem* item = conn->GetTcpItem();
  if (!HasTransferKey(item)) return false;
  CISBlob part;
  std::unique_ptr<CISBlock> block(new CISBlock);
  bool ok = true;
  for (int n = part.SplitStart(&blob, mc_nPayload); n > 0; n = part.SplitNext()) {
    ok = block->SetDataBlockBlobSplitted(item, part) && conn->Send(*block) && ok;
    block->Clear();
  }
  return ok;
}

// ---------------------------------------------------------------- receive buffer

bool CISBlock::IsDataValid() const {
  if (m_nUsed < 8) return false;
  // Reads the size bits directly because GetSize asserts on large values, and received bytes can
  // hold any value. With size 100 the block needs 108 bytes, so 60 received bytes are not yet
  // valid.
  const int raw = 8 + int((m_xHdr.__Word() >> 8) & 0x1FFFFFu);
  return raw <= m_nUsed;
}

bool CISBlock::AppendRaw(const void* bytes, int n) {
  // Comparing n with the remaining room avoids the overflow that adding n to m_nUsed could cause.
  if (n < 0 || n > 8 + mc_nPayload - m_nUsed) {
    IS_ASSERT();
    return false;
  }
  if (n) memcpy(__Raw() + m_nUsed, bytes, n);
  m_nUsed += n;
  return true;
}

void CISBlock::RemoveFirstMessage() {
  if (m_nUsed < 8) {
    IS_ASSERT();
    return;
  }
  // The length must be taken before the move, which overwrites this header with the bytes that
  // follow.
  const int raw = 8 + int((m_xHdr.__Word() >> 8) & 0x1FFFFFu);
  if (raw > m_nUsed) {
    IS_ASSERT();
    return;
  }
  RemoveFirstData(raw);
}

void CISBlock::RemoveFirstData(int n) {
  if (n < 0 || n > m_nUsed) {
    IS_ASSERT();
    return;
  }
  // The ranges can overlap, hence memmove. Bytes past the new m_nUsed keep old content, so check
  // IsDataValid before reading the header again.
  memmove(__Raw(), __Raw() + n, m_nUsed - n);
  m_nUsed -= n;
}

uint8_t* CISBlock::__Raw() {
  // Raw access runs from the header straight into the payload, so padding between them would
  // corrupt every block.
  static_assert(offsetof(CISBlock, m_aPayload) == offsetof(CISBlock, m_xHdr) + 8, "header and payload contiguous");
  return reinterpret_cast<uint8_t*>(this) + offsetof(CISBlock, m_xHdr);
}

const uint8_t* CISBlock::GetRaw() const { return reinterpret_cast<const uint8_t*>(this) + offsetof(CISBlock, m_xHdr); }
