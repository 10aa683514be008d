/*
 * Builds and reads a run of tagged elements in one byte buffer. An element's first byte holds its
 * kind in the top two bits, the number of further tag bytes in the next two and the top of the tag
 * in the low four; kind 0 ends there, kinds 1 and 2 carry a length and bytes, kind 3 a number. The
 * Add methods append at m_nWriteLength and move it after the bytes are stored. GetNextTag parses
 * the element behind the current one and records its payload, which the GetData family then reads.
 * A locked blob refuses both sides.
 */
#include "isblob.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "istime.h"
#include "misclib/byteorder.h"
#include "xparams.h"

std::atomic<int32_t> CISBlob::ms_lNextCommandNumber{0};
std::atomic<int32_t> CISBlob::ms_lEncRunning{0};
std::atomic<int32_t> CISBlob::ms_lDecRunning{0};
std::atomic<int> CISBlob::ms_nEncryptions{0};
std::atomic<int> CISBlob::ms_nDecompressions{0};
std::atomic<int> CISBlob::ms_nCurrentSize{0};
const char CISBlob::ms_szLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

// At the speed of a memset, which the compiler may not drop.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Length-coded number: returns the bytes written into out (1..9).
int EncodeNumber(unsigned char* out, __int64 v) {
  // The high nibble counts the bytes that follow and the low nibble is the top of the value. 300
  // needs one more byte and becomes 11 2C in hex; a value below 16 fits in the first byte alone.
  if (v >= 0 && v < (__int64(1) << 60)) {
    int n = 0;
    while (n < 7 && uint64_t(v) >= (uint64_t(1) << (4 + 8 * n))) n++;
    out[0] = (unsigned char)((n << 4) | (uint64_t(v) >> (8 * n)));
    IS_StoreBE(out + 1, uint64_t(v), n);
    return 1 + n;
  }
  // Negative values and those from 2^60 up take all eight bytes after a marker byte, whose low
  // nibble stays 0. So -1 is 80 followed by eight FF bytes.
  out[0] = 0x80;
  IS_StoreBE64(out + 1, uint64_t(v));
  return 9;
}

// A number whose top bits are the low nibble of p[0], followed by n (under 8) bytes high first.
uint64_t NibbleAndBytes(const unsigned char* p, int n) { return uint64_t(p[0] & 15) << (8 * n) | IS_LoadBE(p + 1, n); }

}  // namespace

// ---------------------------------------------------------------- buffer

CISBlob::CISBlob() = default;

CISBlob::CISBlob(const CISBlob& o) { __copy(o); }

CISBlob::~CISBlob() { __FreeBuff(); }

void CISBlob::__copy(const CISBlob& o) {
  // Runs while m_bHoldsSecret still describes the old content, so that the old buffer is wiped if
  // it needs to be. It would also free the source if o were this object.
  __FreeBuff();
  if (o.m_nWriteLength > 0) {
    m_pBuffer = static_cast<unsigned char*>(malloc(o.m_nWriteLength));
    if (m_pBuffer) {
      memcpy(m_pBuffer, o.m_pBuffer, o.m_nWriteLength);
      m_nAllocated = o.m_nWriteLength;
      m_bOwnsBuffer = true;
    }
  }
  // If malloc failed, the length is 0 and a reader finds the end at once, whatever cursor is
  // copied below.
  m_nWriteLength = m_pBuffer ? o.m_nWriteLength : 0;
  m_nElementStart = o.m_nElementStart;
  m_nDataOffset = o.m_nDataOffset;
  m_nDataLength = o.m_nDataLength;
  m_nSmallValue = o.m_nSmallValue;
  m_llValue = o.m_llValue;
  m_bLocked = o.m_bLocked;
  m_nCommandNumber = o.m_nCommandNumber;
  m_bHoldsSecret = o.m_bHoldsSecret;
}

// Wipes (when holding a secret) and frees the buffer; nothing else changes.
void CISBlob::__Release() {
  // Covers the whole allocation and not just the written part, since Clear resets the length but
  // leaves the bytes in place.
  if (m_pBuffer && m_bHoldsSecret && m_nAllocated > 0) Wipe(m_pBuffer, m_nAllocated);
  if (m_pBuffer && m_bOwnsBuffer) free(m_pBuffer);
  m_pBuffer = nullptr;
  m_bOwnsBuffer = false;
  m_nAllocated = 0;
}

// Without a buffer nothing is left to read either.
void CISBlob::__FreeBuff() {
  // m_bHoldsSecret stays set, so the next buffer is wiped as well.
  __Release();
  m_bLocked = false;
  m_nWriteLength = 0;
  __ResetReadState();
}

bool CISBlob::__Reallocate(int n) {
  // A borrowed buffer never passes this test, however large it is, so the blob gets its own copy
  // before anything is written.
  if (m_bOwnsBuffer && m_pBuffer && m_nAllocated >= n) return true;
  if (n < m_nWriteLength) {
    IS_ASSERT();
    n = m_nWriteLength;
  }
  __int64 size = n;
  // Leaves at least 1024 bytes of slack behind the written part: an empty blob asked for 10 bytes
  // allocates 1024.
  if (size < __int64(m_nWriteLength) + 1024) size = __int64(m_nWriteLength) + 1024;
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  unsigned char* p = static_cast<unsigned char*>(malloc(size_t(size)));
  if (!p) return false;
  int keep = m_nAllocated < int(size) ? m_nAllocated : int(size);
  if (m_pBuffer && keep > 0) memcpy(p, m_pBuffer, keep);
  if (keep < size) memset(p + keep, 0, size_t(size - keep));
  // Only after the copy, as this frees the old buffer. A failed malloc has returned earlier with
  // the old buffer untouched.
  __Release();
  m_pBuffer = p;
  m_bOwnsBuffer = true;
  m_nAllocated = int(size);
  return true;
}

bool CISBlob::__Ensure(int n) {
  if (n < 0) {
    IS_ASSERT();
    return false;
  }
  if (m_bOwnsBuffer && m_pBuffer && n <= m_nAllocated) return true;
  // Appending grows geometrically, so many small appends stay linear.
  __int64 want = __int64(m_nAllocated) * 2;
  if (want > 0x7FFFFFFF) want = 0x7FFFFFFF;
  // An owned buffer of 1024 bytes asked for 1030 grows to 2048. A borrowed one is not doubled, as
  // its size says nothing about how much will be appended.
  return __Reallocate(m_bOwnsBuffer && want > n ? int(want) : n);
}

void CISBlob::SetBuffer(const void* bytes, int len) {
  // Frees the present buffer first, so bytes must not point into it.
  __FreeBuff();
  if (!bytes || len < 0) len = 0;
  m_pBuffer = static_cast<unsigned char*>(const_cast<void*>(bytes));
  m_bOwnsBuffer = false;
  m_nAllocated = m_nWriteLength = len;
  m_bLocked = false;
  __ResetReadState();
}

void CISBlob::__ClearSplitState() {
  m_pSplitSource = nullptr;
  m_dwSplitId = 0;
  m_nSplitSeq = m_nSplitOffset = m_nSplitSize = 0;
}

void CISBlob::Clear() {
  // The allocation is kept for reuse and a borrowed buffer stays borrowed.
  m_nWriteLength = 0;
  m_bLocked = false;
  __ClearSplitState();
  m_nCommandNumber = 0;
  __ResetReadState();
}

// Offset and length of 0 make the element at byte 0 the next one. A pending tag stays and is still
// handed out first.
void CISBlob::Restart() { __ResetReadState(); }

// ---------------------------------------------------------------- writing

int CISBlob::__PutNumber(int offset, __int64 value) {
  unsigned char tmp[9];
  const int n = EncodeNumber(tmp, value);
  return __PutData(offset, tmp, n);
}

int CISBlob::__PutValue(int kind, int offset, __int64 value) {
  // Four bits in the first byte and at most three more bytes make the 28-bit limit.
  if (kind < 0 || kind > 3 || value < 0 || value >= (__int64(1) << 28)) {
    IS_ASSERT();
    return 0;
  }
  unsigned char tmp[4];
  int n = 0;
  while (uint64_t(value) >= (uint64_t(1) << (4 + 8 * n))) n++;
  // Kind 1 with tag 104 gives 50 68 in hex: 40 for the kind, 10 for one more byte, then the tag. A
  // tag below 16 needs one byte.
  tmp[0] = (unsigned char)((kind << 6) | (n << 4) | (uint64_t(value) >> (8 * n)));
  IS_StoreBE(tmp + 1, uint64_t(value), n);
  return __PutData(offset, tmp, 1 + n);
}

int CISBlob::__PutData(int offset, const void* bytes, int len) {
  // Done in 64 bits so the sum cannot overflow, with the 100 bytes of the second attempt below
  // included.
  if (offset < 0 || len < 0 || __int64(offset) + len + 100 > 0x7FFFFFFF) {
    IS_ASSERT();
    return 0;
  }
  // When the doubled size cannot be had, a smaller request may still succeed.
  if (!__Ensure(offset + len) && !__Reallocate(offset + len + 100)) return 0;
  if (len > 0) memcpy(m_pBuffer + offset, bytes, len);
  // Returns 0 for an empty payload as well as for a failure, and leaves m_nWriteLength to the
  // caller.
  return len;
}

bool CISBlob::AddTagOnly(EBlobTag tag) {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  const int n = __PutValue(0, m_nWriteLength, tag);
  m_nWriteLength += n;
  return n > 0;
}

bool CISBlob::AddTag(EBlobTag tag, long long value) {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  const int start = m_nWriteLength;
  int n = __PutValue(3, start, tag);
  if (!n) return false;
  const int m = __PutNumber(start + n, value);
  if (!m) return false;
  // Moved only when header and number are both in place, so a failure in between leaves no half
  // element for readers.
  m_nWriteLength = start + n + m;
  return true;
}

bool CISBlob::AddTag(EBlobTag tag, const void* bytes, int len) {
  if (m_bLocked || len < 0 || (len > 0 && !bytes)) {
    IS_ASSERT();
    return false;
  }
  if (__int64(m_nWriteLength) + len + 10 > 0x7FFFFFFF) {
    IS_ASSERT();
    return false;
  }
  // Header and length take at most 9 bytes, so the writes below find their room ready. The buffer
  // may be replaced here, so bytes must not point into this blob.
  if (!__Ensure(m_nWriteLength + len + 10)) return false;
  const int start = m_nWriteLength;
  int p = start;
  int n = __PutValue(1, p, tag);
  if (!n) return false;
  p += n;
  p += __PutNumber(p, len);
  p += __PutData(p, bytes, len);
  m_nWriteLength = p;
  return true;
}

bool CISBlob::SetCommandNumber(EBlobTag direction, int number) {
  if (direction != EBlobTag_ToServer && direction != EBlobTag_ToClient) IS_ASSERT();
  // A blob is numbered once; Clear sets the number back to 0 and allows another.
  if (m_nCommandNumber > 0) {
    IS_ASSERT();
    return false;
  }
  // The counter is shared by the process and raised before use, so the first number drawn is 1.
  if (number < 1) number = ++ms_lNextCommandNumber;
  m_nCommandNumber = number;
  return AddTagOnly(direction) && AddTag(EBlobTag__RequestID, (long long)number);
}

void CISBlob::SetCommandNumberOnly(int number) {
  if (m_nCommandNumber > 0) {
    IS_ASSERT();
    return;
  }
  m_nCommandNumber = number;
}

// ---------------------------------------------------------------- reading

bool CISBlob::__Decode64(int& pos, __int64& v) const {
  v = 0;
  if (pos >= m_nWriteLength) {
    IS_ASSERT();
    return false;
  }
  const unsigned char h = m_pBuffer[pos];
  const int n = h >> 4;
  // EncodeNumber never writes a count above 8. Such a byte reads as the value 0, only that byte is
  // passed and the result is still true.
  if (n > 8) {
    IS_ASSERT();
    pos += 1;
    return true;
  }
  if (__int64(pos) + 1 + n > m_nWriteLength) {
    IS_ASSERT();
    return false;
  }
  uint64_t r;
  if (n == 8) {
    if (h & 15) IS_ASSERT();
    r = IS_LoadBE64(m_pBuffer + pos + 1);
  } else {
    r = NibbleAndBytes(m_pBuffer + pos, n);
  }
  v = __int64(r);
  pos += 1 + n;
  return true;
}

bool CISBlob::__Decode32(int& pos, int32_t& v) const {
  v = 0;
  if (pos >= m_nWriteLength) {
    IS_ASSERT();
    return false;
  }
  const unsigned char h = m_pBuffer[pos];
  const int n = h >> 4;
  if (__int64(pos) + 1 + n > m_nWriteLength) {
    IS_ASSERT();
    return false;
  }
  if (n > 4) {
    IS_ASSERT();
    pos += 1 + n;
    return false;
  }
  // With four bytes the nibble is shifted out.
  if (n == 4 && (h & 15)) IS_ASSERT();
  // A four-byte number with its top bit set comes out negative, which is why GetNextTag also tests
  // for lengths below 0.
  v = int32_t(uint32_t(NibbleAndBytes(m_pBuffer + pos, n)));
  pos += 1 + n;
  return true;
}

EBlobTag CISBlob::GetNextTag() {
  if (m_bLocked) {
    IS_ASSERT();
    return EBlobTag_EOF;
  }
  // A pending tag is handed out without moving the cursor, so the payload stays that of the
  // current element.
  if (m_ePendingTag != EBlobTag_MaxVal) {
    const EBlobTag t = m_ePendingTag;
    m_ePendingTag = EBlobTag_MaxVal;
    return t;
  }
  // The next element starts where the current payload ends; after a reset that is byte 0.
  const int p = m_nDataOffset + m_nDataLength;
  if (p >= m_nWriteLength) {
    IS_ASSERT();
    return EBlobTag_EOF;
  }
  // A malformed element ends the walk: the cursor goes to the end.
  auto refuse = [&]() {
    IS_ASSERT();
    m_nElementStart = p;
    m_nDataOffset = m_nWriteLength;
    m_nDataLength = 0;
    m_nSmallValue = 0;
    m_llValue = 0;
    return EBlobTag_EOF;
  };
  const int kind = m_pBuffer[p] >> 6;
  const int n = (m_pBuffer[p] >> 4) & 3;
  if (p + 1 + n > m_nWriteLength) return refuse();
  const int32_t tag = int32_t(NibbleAndBytes(m_pBuffer + p, n));
  int pos = p + 1 + n;
  m_nElementStart = p;
  m_nSmallValue = 0;
  m_llValue = 0;
  m_nDataLength = 0;
  // The kind is not looked at for such a tag: the cursor stops right behind the tag itself, with
  // no payload recorded.
  if (tag > 356) {
    IS_ASSERT();
    m_nDataOffset = pos;
    return EBlobTag_MaxVal;
  }
  switch (kind) {
    case 0: break;
    case 1:
    case 2: {
      int32_t small = 0, len = 0;
      if (kind == 2 && !__Decode32(pos, small)) return refuse();
      if (!__Decode32(pos, len)) return refuse();
      // Subtracting avoids overflow and keeps offset plus length within m_nWriteLength, which the
      // end tests rely on. For 50 68 03 and three data bytes, the offset becomes 3, the length 3
      // and the next element starts at 6.
      if (len < 0 || len > m_nWriteLength - pos) return refuse();
      m_nSmallValue = small;
      m_nDataLength = len;
      break;
    }
    case 3: {
      __int64 v = 0;
      if (!__Decode64(pos, v)) return refuse();
      m_llValue = v;
      break;
    }
  }
  m_nDataOffset = pos;
  return EBlobTag(tag);
}

EBlobTag CISBlob::PeekNextTag() {
  if (m_ePendingTag != EBlobTag_MaxVal && !m_bLocked) return m_ePendingTag;
  if (m_bLocked || m_nDataOffset + m_nDataLength >= m_nWriteLength) {
    IS_ASSERT();
    return EBlobTag_EOF;
  }
  // Only the tag is decoded and nothing moves, so GetNextTag may still refuse the element over its
  // payload.
  const int p = m_nDataOffset + m_nDataLength;
  const int n = (m_pBuffer[p] >> 4) & 3;
  if (p + 1 + n > m_nWriteLength) {
    IS_ASSERT();
    return EBlobTag_EOF;
  }
  const int32_t tag = int32_t(NibbleAndBytes(m_pBuffer + p, n));
  return tag > 356 ? EBlobTag_MaxVal : EBlobTag(tag);
}

// A pending tag other than the one asked for is not looked past: callers
// clear or consume it first.
bool CISBlob::GetNextConditionalTag(EBlobTag tag) {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  if (m_ePendingTag != EBlobTag_MaxVal) {
    if (m_ePendingTag != tag) return false;
    m_ePendingTag = EBlobTag_MaxVal;
    return true;
  }
  if (m_nDataOffset + m_nDataLength >= m_nWriteLength) {
    IS_ASSERT();
    return false;
  }
  if (PeekNextTag() != tag) return false;
  // Compared again because a malformed payload makes GetNextTag return EBlobTag_EOF after a
  // matching peek.
  return GetNextTag() == tag;
}

bool CISBlob::IsEndOfBlob() const {
  return m_ePendingTag == EBlobTag_MaxVal && m_nDataOffset + m_nDataLength >= m_nWriteLength;
}

bool CISBlob::GetData(long long& v) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // Holds 0 unless the current element is of kind 3, so reading another kind as a number gives 0
  // and true.
  v = m_llValue;
  return true;
}

bool CISBlob::GetData(int& v) const { return __GetLow32(v); }

bool CISBlob::__GetLow32(int& v) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // Keeps the low 32 bits without complaint: 2^32 + 5 reads as 5.
  v = int(uint32_t(uint64_t(m_llValue)));
  return true;
}

bool CISBlob::GetData(unsigned long& v) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  if (uint64_t(m_llValue) >> 32) IS_ASSERT();
  v = uint32_t(uint64_t(m_llValue));
  return true;
}

const unsigned char* CISBlob::GetDataPointer(int& count) const {
  count = 0;
  if (m_bLocked) {
    IS_ASSERT();
    return nullptr;
  }
  // An empty payload also gives null, so null alone does not mean failure.
  if (m_nDataLength <= 0) return nullptr;
  count = m_nDataLength;
  return m_pBuffer + m_nDataOffset;
}

int CISBlob::GetDataBlock(void* dest, int max) const {
  if (m_bLocked) {
    IS_ASSERT();
    return 0;
  }
  // There is no partial copy: a payload larger than max leaves dest untouched.
  if (m_nDataLength > max) {
    IS_ASSERT();
    return 0;
  }
  if (m_nDataLength > 0) memcpy(dest, m_pBuffer + m_nDataOffset, m_nDataLength);
  return m_nDataLength;
}

const unsigned char* CISBlob::GetDataForTag(EBlobTag tag, int& count) {
  count = 0;
  if (!GetNextConditionalTag(tag)) return nullptr;
  return GetDataPointer(count);
}

void CISBlob::GetStatistics(int& encryptions, int& decompressions, int* encRunning, int* decRunning, int* currentSize) {
  // Each counter is loaded on its own, so the figures need not belong to the same instant.
  encryptions = ms_nEncryptions.load();
  decompressions = ms_nDecompressions.load();
  if (encRunning) *encRunning = ms_lEncRunning.load();
  if (decRunning) *decRunning = ms_lDecRunning.load();
  if (currentSize) *currentSize = ms_nCurrentSize.load();
}

const char* CISBlob::GetTagText(EBlobTag tag) {
  switch (tag) {
#define IS_BLOBTAG(name, value) \
  case name:                    \
    return #name;
#include "isblobtags.inc"
#undef IS_BLOBTAG
  }
  // The text for an unknown tag lasts until the next unknown tag on the same thread; the named
  // ones are literals.
  static thread_local char buffer[64];
  snprintf(buffer, sizeof(buffer), "<unknown tag = %02X = %d>", unsigned(tag), int(tag));
  return buffer;
}
