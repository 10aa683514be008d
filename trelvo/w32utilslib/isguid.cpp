/*
 * Creates, compares, formats and parses 16-byte identifiers, a few of which are reserved as
 * markers. Numeric access goes through GetWord and SetWord, which fix the byte order, while
 * equality and text output work on the raw bytes. New values come either from clock, address and
 * counter, or from text that is upper-cased, hashed to 12 bytes and widened to a GUID. Formatting
 * walks one template string, and the UTF-8 and wide forms reuse the narrow one. The sequence
 * counter is the one piece of mutable state shared between objects, and it is atomic.
 */
#include "isguid.h"

#include <openssl/crypto.h>

#include <cstring>

#include "misclib/byteorder.h"
#include "defines.h"
#include "isfasthash.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "win32utilities/lbtext.h"
#include "win32utilities/lbupper.h"
#include "xpack.h"

#include <vector>

// Two dots stand for one byte. The template has 38 characters, so with its terminator the longest
// text needs 39, the size of the buffers in CISGuid.
const char CISGuidBase::ms_szGuidFormat[] = "{........-....-....-....-............}";
const char CISGuidBase::ms_szHexStr[] = "0123456789ABCDEF";
// Starting from the tick count makes it unlikely that a restarted process repeats the sequence of
// the previous one. Atomic addition wraps on overflow, so the counter needs no limit.
std::atomic<int32_t> CISGuidBase::ms_lSequenceCounter{static_cast<int32_t>(GetTickCount())};

namespace {
// GuidToString returns the address of this array to signal failure, and the UTF-8 and wide forms
// compare against that address. Returning another empty literal there would break their check.
const char kEmptyText[] = "";
const UTF8 kEmptyUtf8[] = {0};
}  // namespace

CISGuidBase::CISGuidBase(EObjectType type) : m_aData{} {
  switch (type) {
    case EObjectType_Empty: break;
    case EObjectType_Invalid: std::memset(m_aData, 0xFF, 16); break;
    case EObjectType_Wildcard:
    case EObjectType_NoValue:
      std::memset(m_aData, 0xFF, 16);
      // Wildcard and NoValue differ from Invalid in word 2 alone, so byte 8 reads FD or FE where
      // Invalid has FF.
      SetWord(2, type == EObjectType_Wildcard ? 0xFFFFFFFDu : 0xFFFFFFFEu);
      break;
    case EObjectType_Summarypath: std::memset(m_aData, 0x11, 16); break;
    default:
      IS_ASSERT();  // the value stays empty
      break;
  }
}

uint32_t CISGuidBase::GetWord(int i) const { return IS_LoadLE32(m_aData + 4 * i); }

void CISGuidBase::SetWord(int i, uint32_t v) { IS_StoreLE32(m_aData + 4 * i, v); }

void CISGuidBase::Clear() { std::memset(m_aData, 0, 16); }

CISGuidBase &CISGuidBase::SecuredClear() {
  // Unlike a plain memset, this call is not dropped by the optimizer when the object is not read
  // afterwards.
  OPENSSL_cleanse(m_aData, 16);
  return *this;
}

bool CISGuidBase::IsEmpty() const {
  for (unsigned char b : m_aData)
    if (b != 0) return false;
  return true;
}

bool CISGuidBase::IsSpecial() const {
  // Covers the three markers whose word 2 is FFFFFFFD, FFFFFFFE or FFFFFFFF with all other bits
  // set. Summarypath is not among them, so IsValidGuid accepts it.
  return GetLow() == ~0ULL && GetWord(3) == 0xFFFFFFFFu && GetWord(2) >= 0xFFFFFFFDu;
}

bool CISGuidBase::IsInvalidGuid() const { return *this == CISGuidBase(EObjectType_Invalid); }
bool CISGuidBase::IsWildcardGuid() const { return *this == CISGuidBase(EObjectType_Wildcard); }
bool CISGuidBase::IsNoValueGuid() const { return *this == CISGuidBase(EObjectType_NoValue); }
bool CISGuidBase::IsSummarypathGuid() const { return *this == CISGuidBase(EObjectType_Summarypath); }
bool CISGuidBase::IsValidGuid() const { return !IsEmpty() && !IsSpecial(); }

bool CISGuidBase::operator==(const CISGuidBase &o) const { return std::memcmp(m_aData, o.m_aData, 16) == 0; }

// Two calls on one object within the same tick still differ, because the counter enters word 2.
// The loop draws again in the rare case that the words form the empty value or a marker.
CISGuidBase &CISGuidBase::CreateGuid() {
  do {
    const uint32_t tick = GetTickCount();
    __int64 now = 0;
    __GetSystemTimeAsFileTime_OS(now);
    const uint64_t t = static_cast<uint64_t>(now);
    const uint64_t base = (t & 0xFFFFFFFF00000000ULL) | uint32_t(reinterpret_cast<uintptr_t>(ms_szHexStr));
    // The addition may carry into the upper half: low words F0000000 and 20000000 give 10000000 in
    // word 3 and add one to the time's high word, which ends up in word 2.
    const uint64_t sum = base + uint32_t(reinterpret_cast<uintptr_t>(this));
    const int32_t seq = ms_lSequenceCounter.fetch_add(1) + 1;
    SetWord(0, tick);
    SetWord(1, uint32_t(t));
    SetWord(2, uint32_t(seq) + uint32_t(sum >> 32));
    SetWord(3, uint32_t(sum));
  } while (!IsValidGuid());
  return *this;
}

// Hashes the upper-cased copy, so texts that UpperStr maps to the same bytes share one GUID. Null
// is handled as empty text.
CISGuidBase &CISGuidBase::CreateGuidFromHashedString(const UTF8 *text) {
  UTF8 work[4096];
  const int n = CLBUpper::UpperStr(work, text != nullptr ? text : U8(""), static_cast<int>(sizeof work));
  CISFullHashShort hash;
  hash.CalculateHash_(work, n);
  hash.GetAsGuid(*this);
  if (IsEmpty() || IsSpecial()) IS_ASSERT();
  return *this;
}

CISGuidBase &CISGuidBase::CreateGuidFromHashedString(const CLBText &text) {
  return CreateGuidFromHashedString(text.BufferUTF8Const());
}

CISGuidBase &CISGuidBase::CreateGuidFromHashedString_IgnoreCase(CLBText text) {
  const int n = text.lengthWide();
  const WCHAR *w = text.BufferWideConst();
  // The extra zero element terminates the copy for the CLBText built from it below.
  std::vector<WCHAR> up(static_cast<size_t>(n) + 1, 0);
  int i = 0;
  // Converts single characters up to the first one at 256 or above; from there the whole remainder
  // goes through __UpperStr at once. The unsigned cast keeps a negative WCHAR from passing as a
  // small value.
  for (; i < n && static_cast<uint32_t>(w[i]) < 256; ++i) up[static_cast<size_t>(i)] = CLBUpper::UpperWChar(w[i]);
  if (i < n) CLBUpper::__UpperStr(up.data() + i, w + i, n - i);
  return CreateGuidFromHashedString(CLBText(up.data()));
}

// The match is one-sided: a wildcard counts in the pattern, while a wildcard or invalid value in
// this object is reported. Equality is tested first, so NoValue against NoValue returns true
// before the NoValue branch can reject it.
bool CISGuidBase::MatchGuid(CISGuidBase pattern) const {
  if (IsWildcardGuid() || IsInvalidGuid()) IS_ASSERT();
  if (*this == pattern) return true;
  if (pattern.IsNoValueGuid()) {
    IS_ASSERT();
    return false;
  }
  if (pattern.IsWildcardGuid()) return true;
  if (pattern.IsInvalidGuid()) {
    IS_ASSERT();
    return true;
  }
  return false;
}

// With duplicates the lowest index wins. A null list or a count of zero gives -1.
int CISGuidBase::GetGuidInListIndex(int count, const CISGuidBase *list, const CISGuidBase &wanted) {
  if (wanted.IsEmpty() || wanted.IsSpecial()) IS_ASSERT();
  for (int i = 0; list != nullptr && i < count; ++i)
    if (list[i] == wanted) return i;
  return -1;
}

// Changes this object and returns a copy of the result. The halves are added separately, so no
// carry crosses: a low half of all ones plus 1 becomes 0 and the high half does not see it.
CISGuidBase CISGuidBase::AddGuid(CISGuidBase other) {
  if (IsSpecial()) IS_ASSERT();
  if (other.IsSpecial()) IS_ASSERT();
  SetLow(GetLow() + other.GetLow());
  SetHigh(GetHigh() + other.GetHigh());
  return *this;
}

int CISGuidBase::GetAsIntegerSummary() const {
  if (IsEmpty() || IsSpecial()) IS_ASSERT();
  return static_cast<int>(GetWord(0) + GetWord(1) + GetWord(2) + GetWord(3));
}

// Takes an int so that a wide character keeps its full value: U+0141 is rejected instead of being
// read as its low byte, the letter A.
int CISGuidBase::GetHexIndex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// With braces, 39 bytes hold the text. Given 38, the loop stops on a full buffer, the terminator
// replaces the closing brace and the empty constant is returned although the cut text remains in
// the buffer.
const char *CISGuidBase::GuidToString(char *buffer, int length, int format) const {
  if (buffer == nullptr || length < 1) {
    IS_ASSERT();
    return kEmptyText;
  }
  int o = 0, b = 0;
  const char *t = ms_szGuidFormat;
  while (o < length) {
    if (*t == 0) {
      buffer[o] = 0;
      return buffer;
    }
    if (*t == '.') {
      const unsigned char v = m_aData[b++];
      buffer[o++] = ms_szHexStr[v >> 4];
      if (o + 1 < length) buffer[o++] = ms_szHexStr[v & 15];
      t += 2;
      continue;
    }
    if (format == EGuidFormat_Braces || (format == EGuidFormat_Dashes && *t == '-')) buffer[o++] = *t;
    ++t;
  }
  buffer[length - 1] = 0;
  return kEmptyText;
}

const UTF8 *CISGuidBase::GuidToString(UTF8 *buffer, int length, int format) const {
  const char *r = GuidToString(reinterpret_cast<char *>(buffer), length, format);
  return r == kEmptyText ? kEmptyUtf8 : buffer;
}

const WCHAR *CISGuidBase::GuidToString(WCHAR *buffer, int length, int format) const {
  if (buffer == nullptr || length < 1) {
    IS_ASSERT();
    return L"";
  }
  char work[40];
  // Passing the smaller size makes the narrow form apply the caller's limit. When it fails, the
  // copy loop below moves nothing and the wide buffer ends up empty.
  const char *r = GuidToString(work, length < 40 ? length : 40, format);
  int i = 0;
  for (; r[i] != 0 && i < length - 1; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(r[i]));
  buffer[i] = 0;
  return r == kEmptyText ? L"" : buffer;
}

// Decodes into a local array first, then copies once 16 bytes are complete; otherwise the object
// is cleared. Braces and dashes are skipped between bytes wherever they occur, but not inside a
// digit pair, and text after the sixteenth byte is ignored. Null fails like text that is too
// short.
template <typename Ch>
bool CISGuidBase::__StringToGuid(const Ch *text) {
  unsigned char v[16] = {};
  int n = 0;
  const Ch *p = text;
  while (p != nullptr && n < 16) {
    while (*p == '-' || *p == '{' || *p == '}') ++p;
    if (*p == 0) break;
    const int hi = GetHexIndex(static_cast<int>(p[0]));
    // p[0] is not the terminator here, so p[1] is at worst the terminator, which GetHexIndex
    // rejects. For "4F" the halves 4 and 15 make 0x4F.
    const int lo = hi < 0 ? -1 : GetHexIndex(static_cast<int>(p[1]));
    if (hi < 0 || lo < 0) break;
    v[n++] = static_cast<unsigned char>(hi << 4 | lo);
    p += 2;
  }
  if (n < 16) {
    Clear();
    return false;
  }
  std::memcpy(m_aData, v, 16);
  if (IsEmpty() || IsSpecial()) IS_ASSERT();
  return true;
}

bool CISGuidBase::StringToGuid(const char *text) { return __StringToGuid(text); }
bool CISGuidBase::StringToGuid(const WCHAR *text) { return __StringToGuid(text); }

const char *CISGuidBase::GuidToPathname(char *buffer, int length) const {
  if (buffer == nullptr || length < 2) {
    IS_ASSERT();
    return buffer;
  }
  CXPack pack;
  const long long low = static_cast<long long>(GetLow()), high = static_cast<long long>(GetHigh());
  const char *s = pack.ToString(low, high);
  int i = 0;
  // Copies 26 characters without looking for a terminator, so ToString must deliver that many. A
  // full name needs a length of 27; shorter buffers get a cut one.
  for (; i < 26 && i < length - 1; ++i) buffer[i] = s[i];
  buffer[i] = 0;
  return buffer;
}

// Hides the base method and is not virtual, so clearing through a CISGuidBase reference leaves the
// two texts in place.
void CISGuid::Clear() {
  CISGuidBase::Clear();
  std::memset(m_szText, 0, sizeof m_szText);
  std::memset(m_wszText, 0, sizeof m_wszText);
}

// Returns the object's own buffer: the pointer lives as long as the object, and the next call
// overwrites the text.
const char *CISGuid::GuidToString(int format) { return CISGuidBase::GuidToString(m_szText, 39, format); }

const WCHAR *CISGuid::GuidToStringWide(int format) { return CISGuidBase::GuidToString(m_wszText, 39, format); }
