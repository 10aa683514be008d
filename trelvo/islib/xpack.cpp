/*
 * Writes 64-bit values as 13 base-36 digits, lowest digit first, and reads them back. The first
 * CXPack made fills the static tables and checks both directions; __ToString and __ToInt do the
 * work, and the other overloads chain them for one value or for two in a row.
 */
#include "xpack.h"

#include <cstring>
#include <mutex>

#include "ishashandsize.h"
#include "misclib/tracer.h"

const char CXPack::ms_szLetterArrayFN[37] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
int CXPack::ms_nLetterArrayFNSize = 0;
int CXPack::ms_nLoopCount_FN64 = 0;
long long CXPack::ms_i64MulArrayFN[13] = {};

namespace {
std::once_flag g_init;
}  // namespace

CXPack::CXPack() : m_szText{} {
  if (ms_nLoopCount_FN64 == 0) std::call_once(g_init, __InitStatic);
}

int CXPack::__DigitIndex(int c) {
  // NUL is refused here, before it could be taken for the terminator of the alphabet at index 36.
  if (c <= 0) return -1;
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  const char *p = __strchr(ms_szLetterArrayFN, uint32_t(c));
  return p != nullptr ? int(p - ms_szLetterArrayFN) : -1;
}

void CXPack::__InitStatic() {
  ms_nLetterArrayFNSize = 36;
  unsigned long long p = 1;
  for (int i = 0; i < 13; ++i, p *= 36) ms_i64MulArrayFN[i] = static_cast<long long>(p);
  // Set before the self-check: the CXPack made there would otherwise enter call_once on g_init
  // again from inside it and never return.
  ms_nLoopCount_FN64 = 13;

  // Self-check of both directions.
  CXPack pack;
  for (int shift = 0; shift < 64; ++shift) {
    const long long m = static_cast<long long>(0xFFULL << shift);
    const long long n = ~m;
    pack.ToString(m, n);
    long long a = 0, b = 0;
    int pos = 0;
    if (!ToInt(a, b, pack.GetString(), pos) || pos != 26 || a != m || b != n) IS_ASSERT();
  }
  long long v = 0;
  if (__ToInt(v, "F80V360G9FM0") != 12) IS_ASSERT();
  if (__ToInt(v, "F80V360G9FM00") != 13 || v != 0x0123456789ABCDEFLL) IS_ASSERT();
  if (__ToInt(v, "f80v360g9fm00") != 13 || v != 0x0123456789ABCDEFLL) IS_ASSERT();
  long long a = 0, b = 0;
  int pos = 0;
  if (!ToInt(a, b, "F80V360G9FM000KGX002LRYIV3", pos) || a != 0x0123456789ABCDEFLL ||
      b != static_cast<long long>(0xFEDCBA9876543210ULL))
    IS_ASSERT();
  if (std::strcmp(pack.ToString(0LL), "0000000000000") != 0) IS_ASSERT();
  if (std::strcmp(pack.ToString(-1LL), "FSGS46211E5W3") != 0 || __ToInt(v, "FSGS46211E5W3") != 13 || v != -1)
    IS_ASSERT();
}

int CXPack::__ToString(char *out, long long const &value, int n) {
  unsigned long long v = static_cast<unsigned long long>(value);
  // 37 gives "11" and eleven zeros: 37 % 36 is 1, then 37 / 36 is 1. Thirteen digits are needed
  // since 36^12 is below 2^64.
  for (int i = 0; i < n; ++i) {
    out[i] = ms_szLetterArrayFN[v % 36];
    v /= 36;
  }
  out[n] = 0;
  return n;
}

const char *CXPack::ToString(long long const &value) {
  __ToString(m_szText, value, 13);
  return m_szText;
}

const char *CXPack::ToString(long long const &first, long long const &second) {
  __ToString(m_szText, first, 13);
  // Overwrites the first value's NUL, so that 26 digits and one NUL fill the 27 bytes.
  __ToString(m_szText + 13, second, 13);
  return m_szText;
}

int CXPack::__ToInt(long long &value, char const *text) {
  unsigned long long v = 0, p = 1;
  int i = 0;
  for (; i < 13 && text[i] != 0; ++i, p *= 36) {
    const int d = __DigitIndex(static_cast<unsigned char>(text[i]));
    if (d < 0) break;
    // Unsigned arithmetic, so that -1, written as a large unsigned value, comes back as -1.
    v += static_cast<unsigned long long>(d) * p;
  }
  value = static_cast<long long>(v);
  return i;
}

bool CXPack::ToInt(long long &value, char const *text, int &pos) {
  const int n = __ToInt(value, text + pos);
  // pos moves past the digits read even when there are too few.
  pos += n;
  return n == 13;
}

bool CXPack::ToInt(long long &first, long long &second, char const *text, int &pos) {
  if (!ToInt(first, text, pos)) {
    second = 0;
    return false;
  }
  return ToInt(second, text, pos);
}
