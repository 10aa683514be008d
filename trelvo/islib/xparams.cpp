/*
 * Serialises parameters into a byte block and reads them back in the same order. Each value is an
 * integer atom holding its type tag, followed by an atom or a length-prefixed binary; the readers
 * check the tag and refuse the value when it differs. A block is set up either for writing, where
 * __VerifyAvailable grows the buffer, or for reading, from a copy, a shared buffer or borrowed
 * bytes. Writing keeps the buffer's size in step with m_nWritePos; reading moves m_nReadPos within
 * m_nReadLength. Finished blocks can be encrypted in place, with or without compression.
 */
#include "xparams.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "misclib/byteorder.h"
#include "isaes.h"
#include "isblob.h"

namespace {
// Gives empty data a non-null address; its one byte is never counted in a length.
const unsigned char kEmpty[1] = {0};
}

CXParams::CXParams(int initialSize, int growStep)
    : m_nInitialSize(initialSize > 0 ? initialSize : 16), m_nGrowStep(growStep > 0 ? growStep : 16) {
  __NewBuffer(m_nInitialSize);
}

CXParams::~CXParams() = default;

void CXParams::__NewBuffer(int size) {
  CXPointer<CXBuffer> b = CXBuffer::NewObject(size);
  b->SetClearOnShrink(true);
  m_pBuffer = b;
  m_pBorrowed = nullptr;
  m_nCapacity = m_pBuffer->GetCapacity();
  m_nReadLength = m_nReadPos = m_nWritePos = 0;
}

void CXParams::__FreeBuff() { __NewBuffer(m_nInitialSize); }

bool CXParams::__Resize(int capacity) {
  if (m_pBorrowed) {
    IS_ASSERT();
    return false;
  }
  if (!m_pBuffer) __NewBuffer(capacity);
  m_pBuffer->Reallocate(capacity);
  m_nCapacity = m_pBuffer->GetCapacity();
  return m_nCapacity >= capacity;
}

bool CXParams::__VerifyAvailable(int n) {
  if (n < 0) return false;
  if (m_nWritePos + n <= m_nCapacity) return true;
  if (m_pBorrowed) {
    IS_ASSERT();
    return false;
  }
  // At least the growth step, and half the capacity, so that a long stream is copied a few times only.
  const int64_t missing = int64_t(m_nWritePos) + n - m_nCapacity;
  // With capacity 16, write position 10 and 20 bytes to come, 14 are missing; a growth step of 16
  // wins over that and over half the capacity, 8, so the buffer grows to 32. The sums are 64-bit
  // so that they cannot overflow before the cap at INT_MAX.
  const int64_t grow = std::max({missing, int64_t(m_nGrowStep), int64_t(m_nCapacity / 2)});
  const int64_t capacity = std::min(int64_t(m_nCapacity) + grow, int64_t(INT_MAX));
  if (capacity < int64_t(m_nWritePos) + n) return false;
  return __Resize(int(capacity));
}

void CXParams::SetBuffGet_Borrow(const void* bytes, int len) {
  if (len < 1 || !bytes) {
    IS_ASSERT();
    len = 0;
  }
  m_pBuffer = nullptr;
  // No copy is made: the caller's bytes must stay in place and unchanged for as long as this block
  // reads them.
  m_pBorrowed = len ? static_cast<const unsigned char*>(bytes) : kEmpty;
  m_nReadLength = len;
  m_nCapacity = m_nReadPos = m_nWritePos = 0;
}

void CXParams::SetBuffGet(const void* bytes, int len) {
  if (len < 1 || !bytes) {
    IS_ASSERT();
    len = 0;
  }
  __NewBuffer(len > 0 ? len : 16);
  if (len) m_pBuffer->SetData(bytes, len);
  m_nCapacity = 0;
  m_nReadLength = len;
}

void CXParams::SetBuffGet(CXBuffer* buffer) {
  const int len = buffer ? buffer->GetCurrSize() : 0;
  if (len < 1) IS_ASSERT();
  if (!buffer) {
    __NewBuffer(16);
  } else {
    // The buffer is shared with the caller, so a decryption in place changes what the caller sees
    // as well.
    m_pBuffer = buffer;
    m_pBorrowed = nullptr;
    buffer->SetClearOnShrink(true);
  }
  m_nCapacity = m_nReadPos = m_nWritePos = 0;
  m_nReadLength = len > 0 ? len : 0;
}

void CXParams::SetBuffPut(const void* bytes, int len) {
  __NewBuffer(len > 0 ? len : 16);
  if (len > 0 && bytes) {
    m_pBuffer->SetData(bytes, len);
    m_pBuffer->SetCurrSize(0);
  }
  m_nCapacity = m_pBuffer->GetCapacity();
}

void CXParams::SetBuffPut(CXBuffer* buffer) {
  IS_ASSERT();
  if (!buffer) {
    __NewBuffer(m_nInitialSize);
    return;
  }
  m_pBuffer = buffer;
  m_pBorrowed = nullptr;
  buffer->SetClearOnShrink(true);
  m_nCapacity = buffer->GetCurrSize();
  if (m_nCapacity < 1) __Resize(m_nInitialSize);
  m_nReadLength = m_nReadPos = m_nWritePos = 0;
  buffer->SetCurrSize(0);
}

bool CXParams::ResetPutIndex(int n) {
  // The position can go back but never forward, as bytes beyond it were not written.
  if (n < 0 || n > m_nWritePos) {
    IS_ASSERT();
    return false;
  }
  m_nWritePos = n;
  __UpdateBufferSize();
  return true;
}

// The bytes up to the write position are written already: a grow takes them
// in as they are, a shrink wipes what falls off.
void CXParams::__UpdateBufferSize() {
  if (!m_pBuffer || m_pBorrowed) return;
  if (m_nWritePos < m_pBuffer->GetCurrSize())
    m_pBuffer->SetBufSize(m_nWritePos, true);
  else
    m_pBuffer->SetCurrSize(m_nWritePos);
}

bool CXParams::__Write() const {
  if (!IsWriteMode()) IS_ASSERT();
  return true;
}

bool CXParams::__Read() const {
  if (!IsReadMode()) IS_ASSERT();
  return true;
}

// ---------------------------------------------------------------- writing

bool CXParams::__PutAtom(long long v) {
  unsigned char tmp[9];
  int len;
  // 0 to 63 take one byte, the value itself, so a reader can tell it from a header, which starts
  // at 0x80.
  if (v >= 0 && v <= 63) {
    tmp[0] = (unsigned char)v;
    len = 1;
  } else {
    // Counts the bytes the value needs: 300 is 0x012C and becomes 82 01 2C, 64 becomes 81 40. A
    // negative value has its top bit set as unsigned and takes all eight bytes.
    int n = 1;
    while (n < 8 && (uint64_t(v) >> (8 * n)) != 0) n++;
    tmp[0] = (unsigned char)(0x80 + n);
    IS_StoreBE(tmp + 1, uint64_t(v), n);
    len = 1 + n;
  }
  if (!__VerifyAvailable(len)) return false;
  memcpy(__Writable() + m_nWritePos, tmp, len);
  m_nWritePos += len;
  __UpdateBufferSize();
  return true;
}

bool CXParams::__PutBinary(const void* bytes, int len) {
  if (len < 0 || len > mc_nMaxBinary || (len > 0 && !bytes)) {
    IS_ASSERT();
    return false;
  }
  unsigned char hdr[2];
  int h;
  // A length of 5 gives the header A5; 300 gives D1 2C, the high bits in the first byte and the
  // low eight in the second.
  if (len <= 15) {
    hdr[0] = (unsigned char)(0xA0 + len);
    h = 1;
  } else {
    hdr[0] = (unsigned char)(0xD0 + (len >> 8));
    hdr[1] = (unsigned char)(len & 0xFF);
    h = 2;
  }
  // Room for header and data is secured together, so a binary is never left half written.
  if (!__VerifyAvailable(h + len)) return false;
  unsigned char* p = __Writable() + m_nWritePos;
  memcpy(p, hdr, h);
  if (len) memcpy(p + h, bytes, len);
  m_nWritePos += h + len;
  __UpdateBufferSize();
  return true;
}

bool CXParams::__AddNumber(int type, long long v) {
  __Write();
  const int start = m_nWritePos;
  // When the tag fits but the value does not, the tag is taken back: a reader would otherwise take
  // the next parameter's tag for the value.
  if (__PutAtom(type) && __PutAtom(v)) return true;
  if (m_nWritePos > start) ResetPutIndex(start);
  return false;
}

// A value that does not fit is refused whole: nothing of it stays.
bool CXParams::__AddBinary(int type, const void* bytes, int len) {
  __Write();
  const int start = m_nWritePos;
  if (__PutAtom(type) && __PutBinary(bytes, len)) return true;
  if (m_nWritePos > start) ResetPutIndex(start);
  return false;
}

bool CXParams::AddParam(const CLBText& v) {
  const int n = v.lengthUTF8();
  return __AddBinary(eTypeText, n > 0 ? v.BufferUTF8Const() : nullptr, n > 0 ? n : 0);
}

bool CXParams::AddParam(const CISBlob& v) { return __AddBinary(eTypeBlob, v.GetBuffer(), v.GetWriteLength()); }

bool CXParams::AddParam(const T_TVGuidAndState& v) {
  unsigned char b[36];
  memcpy(b, v.m_xGuid1.GetBytes(), 16);
  memcpy(b + 16, v.m_xGuid2.GetBytes(), 16);
  const uint32_t s = uint32_t(v.m_nState);
  // The state follows the two GUIDs as four bytes, lowest first, unlike the atoms, which are
  // stored highest byte first.
  IS_StoreLE32(b + 32, s);
  return __AddBinary(eTypeGuidAndState, b, 36);
}

bool CXParams::AddParamData(const CXParams& o) {
  __Write();
  // A block set up for reading is appended whole, whatever its read position; one being written,
  // up to its write position.
  const int n = o.IsReadMode() ? o.m_nReadLength : o.m_nWritePos;
  if (n <= 0) return true;
  if (!__VerifyAvailable(n)) return false;
  memcpy(__Writable() + m_nWritePos, o.__Data(), n);
  m_nWritePos += n;
  __UpdateBufferSize();
  return true;
}

// ---------------------------------------------------------------- reading

long long CXParams::__GetInt64() {
  const unsigned char* d = __Data();
  if (m_nReadPos >= m_nReadLength || !d) {
    IS_ASSERT();
    return 0;
  }
  const unsigned char b = d[m_nReadPos++];
  if (b <= 0x3F) return b;
  if (b < 0x80 || b > 0x8F) {
    IS_ASSERT();
    return 0;
  }
  const int n = b & 15;
  // Compared with the bytes left rather than by adding to the position, so a truncated atom is
  // refused before anything past the end is touched.
  if (n > m_nReadLength - m_nReadPos) {
    IS_ASSERT();
    return 0;
  }
  if (n == 0 || n > 8) IS_ASSERT();
  const uint64_t v = IS_LoadBE(d + m_nReadPos, n);
  m_nReadPos += n;
  return (long long)v;
}

int CXParams::__GetBinary(const void*& p) {
  p = nullptr;
  const unsigned char* d = __Data();
  if (!d || m_nReadLength - m_nReadPos < 2) {
    IS_ASSERT();
    return 0;
  }
  const unsigned char h = d[m_nReadPos];
  int n, hl;
  if (h >= 0xA0 && h <= 0xAF) {
    n = h & 15;
    hl = 1;
  } else if (h >= 0xD0 && h <= 0xD7) {
    n = ((h & 15) << 8) + d[m_nReadPos + 1];
    hl = 2;
  } else {
    m_nReadPos++;
    IS_ASSERT();
    return 0;
  }
  // A binary that claims more than is left is refused with p null and the position still at its
  // header.
  if (n > m_nReadLength - m_nReadPos - hl) {
    IS_ASSERT();
    return 0;
  }
  m_nReadPos += hl;
  // p points into the block itself and holds only while its buffer stays as it is.
  p = d + m_nReadPos;
  m_nReadPos += n;
  return n;
}

long long CXParams::PeekTag() {
  const int pos = m_nReadPos;
  const long long v = GetTag();
  m_nReadPos = pos;
  return v;
}

bool CXParams::__Expect(int tagA, int tagB) {
  __Read();
  // The tag is consumed even when it does not match, so the next read begins at the value that was
  // refused.
  const long long t = __GetInt64();
  if (t == tagA || t == tagB) return true;
  IS_ASSERT();
  return false;
}

// A binary of another length than the value's is refused like a wrong tag.
bool CXParams::__ExpectBinary(int type, int size, const void*& p) {
  p = nullptr;
  if (!__Expect(type, type)) return false;
  const int pos = m_nReadPos;
  const int n = __GetBinary(p);
  if (p && n == size) return true;
  IS_ASSERT();
  // Goes back to the binary's header, behind its tag, so that a further read can still get at the
  // binary.
  if (p) m_nReadPos = pos;
  p = nullptr;
  return false;
}

bool CXParams::__IsNext(int tagA, int tagB) {
  if (IsEndOfData()) return false;
  const long long t = PeekTag();
  return t == tagA || t == tagB;
}

// Defines one GetParam: after tag A or B the atom is converted to T; on a wrong tag v gets the
// fallback and the atom stays unread.
#define IS_GET_NUMBER(T, A, B, fallback, conv) \
  bool CXParams::GetParam(T& v) {              \
    if (!__Expect(A, B)) {                     \
      v = fallback;                            \
      return false;                            \
    }                                          \
    v = conv(__GetInt64());                    \
    return true;                               \
  }

IS_GET_NUMBER(bool, eTypeBool, eTypeBool, false, bool)
IS_GET_NUMBER(unsigned char, eTypeUChar, eTypeUChar, 0, (unsigned char))
IS_GET_NUMBER(unsigned short, eTypeUShort, eTypeUShort, 0, (unsigned short))
IS_GET_NUMBER(long, eTypeInt, eTypeIntAlt, 0, (long)(int))
IS_GET_NUMBER(int, eTypeInt, eTypeIntAlt, 0, (int))
IS_GET_NUMBER(unsigned int, eTypeInt, eTypeUIntAlt, 0, (unsigned int))
IS_GET_NUMBER(long long, eTypeInt64, eTypeInt64, 0, (long long))
IS_GET_NUMBER(ECommunication, eTypeCommunication, eTypeCommunication, ECommunication(0), (ECommunication)(uint32_t))
IS_GET_NUMBER(EStatus, eTypeEStatus, eTypeEStatus, EStatus_NotValid, (EStatus)(uint32_t))
IS_GET_NUMBER(ESyncType, eTypeSyncType, eTypeSyncType, ESyncType(5), (ESyncType)(uint32_t))
IS_GET_NUMBER(EAKeyInfo, eTypeAKeyInfo, eTypeAKeyInfo, EAKeyInfo(0), (EAKeyInfo)(uint32_t))
IS_GET_NUMBER(EGKeyInfo, eTypeGKeyInfo, eTypeGKeyInfo, EGKeyInfo(0), (EGKeyInfo)(uint32_t))
IS_GET_NUMBER(EnFl, eTypeEnFl, eTypeEnFl, EnFl(0), (EnFl)(uint32_t))
#undef IS_GET_NUMBER

bool CXParams::GetParam(CXKeyHash& v) {
  if (!__Expect(eTypeKeyHash, eTypeKeyHash)) {
    // 0 is a reserved key hash, so a failed read never looks like the hash of a real key.
    v = CXKeyHash(0);
    return false;
  }
  v = CXKeyHash(__GetInt64());
  return true;
}

bool CXParams::GetParam(CLBText& v) {
  v = "";
  if (!__Expect(eTypeText, eTypeText)) return false;
  const void* p = nullptr;
  const int n = __GetBinary(p);
  if (!p) return false;
  const UTF8* s = static_cast<const UTF8*>(p);
  int len = 0;
  while (len < n && s[len]) len++;
  // Only NULs may follow the text: bytes after a NUL would be cut off unseen.
  for (int i = len; i < n; ++i)
    if (s[i] != 0) {
      IS_ASSERT();
      return false;
    }
  if (len) v.__copy(s, len);
  return true;
}

// Fixed-size binary into out; on any refusal out is filled with fallback.
bool CXParams::__GetFixed(int type, void* out, int size, int fallback) {
  const void* p;
  if (!__ExpectBinary(type, size, p)) {
    memset(out, fallback, size);
    return false;
  }
  memcpy(out, p, size);
  return true;
}

bool CXParams::GetParam(CISPwd& v) { return __GetFixed(eTypePwd, v.GetBytes(), 16, 0); }
// A failed GUID read gives sixteen FF bytes, where the other fixed-size values here become zero.
bool CXParams::GetParam(CISGuidBase& v) { return __GetFixed(eTypeGuid, v.GetBytes(), 16, 0xFF); }
bool CXParams::GetParam(CISHashAndSize& v) {
  return __GetFixed(eTypeHashAndSize, const_cast<unsigned char*>(v.GetBytes()), 16, 0);
}
bool CXParams::GetParam(CXRSACipher& v) { return __GetFixed(eTypeRSACipher, v.GetBytes(), 256, 0); }

bool CXParams::GetParam(T_TVGuidAndState& v) {
  const void* p;
  if (!__ExpectBinary(eTypeGuidAndState, 36, p)) {
    v.m_xGuid1.Clear();
    v.m_xGuid2.Clear();
    v.m_nState = 3;
    return false;
  }
  const unsigned char* b = static_cast<const unsigned char*>(p);
  memcpy(v.m_xGuid1.GetBytes(), b, 16);
  memcpy(v.m_xGuid2.GetBytes(), b + 16, 16);
  v.m_nState = int32_t(IS_LoadLE32(b + 32));
  return true;
}

const void* CXParams::GetParamBlock(int& count) {
  count = 0;
  // On failure the address is still readable and count is 0, so callers go by count, not by null.
  if (!__Expect(eTypeBlock, eTypeBlock)) return kEmpty;
  const void* p = nullptr;
  const int n = __GetBinary(p);
  if (!p) return kEmpty;
  count = n;
  return p;
}

bool CXParams::GetParamCISBlob(CISBlob& b) {
  if (!__Expect(eTypeBlob, eTypeBlob)) return false;
  const void* p = nullptr;
  const int n = __GetBinary(p);
  if (!p) return false;
  b.SetBuffer(p, n);
  return true;
}

EParamStat CXParams::GetStatus() {
  if (!__Expect(eTypeStatus, eTypeStatus)) return EParamStat(2);
  return EParamStat(uint32_t(__GetInt64()));
}

bool CXParams::ValidateContent() const {
  const unsigned char* d = __Data();
  const int len = m_nReadLength;
  if (!d) return false;
  int pos = 0;
  // Checks the framing only: headers and lengths, not tags or their order. An empty block passes.
  while (pos < len) {
    const unsigned char b = d[pos];
    if (b < 0x40) {
      pos += 1;
    } else if (b >= 0xA0 && b <= 0xAF) {
      pos += 1 + (b & 15);
    } else if (b >= 0x80 && b <= 0x8F) {
      if ((b & 15) > 8) return false;
      pos += 1 + (b & 15);
    } else if (b >= 0xD0 && b <= 0xD7) {
      if (pos + 1 >= len) return false;
      pos += 2 + (((b & 15) << 8) | d[pos + 1]);
    } else {
      IS_ASSERT();
      return false;
    }
  }
  // An item that claims too much carries pos past the end: A5 with three bytes behind it gives 6
  // in a block of 4.
  return pos == len;
}

// ---------------------------------------------------------------- encryption

void CXParams::__PadWithEnd() {
  // One AES block is 16 bytes; shorter content is filled with end tags.
  if (m_nWritePos >= 16) return;
  IS_ASSERT();
  while (m_nWritePos < 16)
    if (!__PutAtom(EParamTag_End)) break;
}

// Decrypting in place never writes into the caller's borrowed bytes: they
// are copied first.
void CXParams::__OwnBorrowed() {
  if (!m_pBorrowed) return;
  // Pointer and position are kept aside because SetBuffGet resets both.
  const unsigned char* src = m_pBorrowed;
  const int n = m_nReadLength, pos = m_nReadPos;
  SetBuffGet(src, n);
  m_nReadPos = pos;
}

bool CXParams::EncryptBlock(const void* key, int len) {
  if (len != 32 || !key) {
    IS_ASSERT();
    return false;
  }
  __Write();
  // __Write only asserts and returns true, so the mode is tested here as well.
  if (!IsWriteMode()) return false;
  __PadWithEnd();
  CISAes aes;
  return aes.Encrypt(__Writable(), m_nWritePos, key, len, m_nWritePos) == 0;
}

bool CXParams::EncryptBlock(const void* key, int len, CXBuffer* out) const {
  if (len != 32 || !key || !out) {
    IS_ASSERT();
    return false;
  }
  int n = m_nWritePos;
  out->SetData(__Data(), n);
  if (n < 16) {
    IS_ASSERT();
    // This overload leaves the block itself untouched, so a short copy is filled up in out, with
    // zero bytes instead of end tags.
    out->SetBufSize(16, true);
    memset(out->GetBufPointer() + n, 0, 16 - n);
    n = 16;
  }
  CISAes aes;
  return aes.Encrypt(out->GetBufPointer(), n, key, len, n) == 0;
}

bool CXParams::DecryptBlock(const void* key, int len) {
  if (len != 32 || !key) {
    IS_ASSERT();
    return false;
  }
  __Read();
  if (!IsReadMode()) return false;
  if (m_nReadLength < 16) IS_ASSERT();
  __OwnBorrowed();
  CISAes aes;
  return aes.Decrypt(__Writable(), m_nReadLength, key, len, m_nReadLength) == 0;
}

bool CXParams::DecryptBlock(const void* key, int len, CXBuffer* out) const {
  (void)key;
  (void)len;
  IS_ASSERT();
  if (out) out->SetData(__Data(), m_nReadLength);
  return false;
}

bool CXParams::EncryptWithCompress(CXAES& aes) {
  __Write();
  if (!IsWriteMode()) return false;
  // Compression goes first, since encrypted bytes hardly shrink, and the padding after it, since
  // the compressed block may have fallen below 16 bytes.
  Compress();
  __PadWithEnd();
  const bool ok = aes.Encrypt_(__Writable(), m_nWritePos);
  if (!ok) IS_ASSERT();
  return ok;
}

bool CXParams::DecryptWithCompress(CXAES& aes) {
  __Read();
  if (!IsReadMode()) return false;
  if (m_nReadLength < 16) IS_ASSERT();
  __OwnBorrowed();
  // Decompression follows only once this has succeeded; otherwise the bytes stay as Decrypt_ left
  // them.
  const bool ok = aes.Decrypt_(__Writable(), m_nReadLength);
  if (ok)
    Decompress();
  else
    IS_ASSERT();
  return ok;
}
