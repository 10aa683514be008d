#include "lbupper.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <vector>

#include "defines.h"
#include "lbconvert.h"

UTF8 CLBUpper::ms_chUpperTable[256];
uint32_t CLBUpper::ms_wideUpperTable[256];
uint32_t CLBUpper::ms_wideLowerTable[256];
bool CLBUpper::ms_bInitOK = false;

namespace {

// The private locale object; the process locale is never touched.
locale_t CaseLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!l) {
      IS_ASSERT();
      l = newlocale(LC_CTYPE_MASK, "C", locale_t(0));
    }
    return l;
  }();
  return loc;
}

struct CUpperInit {
  CUpperInit() { CLBUpper::Init(); }
} g_xUpperInit;

int Upper8(int cp) { return CLBUpper::UpperUTF8(cp); }

}  // namespace

wint_t __toupper(wint_t c) { return towupper_l(c, CaseLocale()); }
wint_t __tolower(wint_t c) { return towlower_l(c, CaseLocale()); }

void CLBUpper::Init() {
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t up = uint32_t(__toupper(wint_t(i)));
    // A byte whose upper case lies outside the char form keeps its value.
    ms_chUpperTable[i] = UTF8(up < 256 ? up : i);
    ms_wideUpperTable[i] = up;
    ms_wideLowerTable[i] = uint32_t(__tolower(wint_t(i)));
  }
  for (uint32_t i = 0xE0; i <= 0xFE; ++i)
    if (i != 0xF7) ms_chUpperTable[i] = UTF8(i - 0x20);
  ms_chUpperTable[0xFF] = 0x9F;
  ms_bInitOK = true;
}

namespace {

// UTF8_CHARSIZE without the report; bad is set for a stray continuation byte.
int CharSize(UTF8 b0, bool& bad) {
  if (b0 < 0x80) return 1;
  if (b0 < 0xC0) {
    bad = true;
    return 1;
  }
  if (b0 < 0xE0) return 2;
  if (b0 < 0xF0) return 3;
  return 4;
}

// The code point of n bytes (from its lead byte) at p; a sequence cut by end or
// a NUL counts as its lead byte alone and sets cut.
int DecodeSized(const UTF8* p, const UTF8* end, int n, int& cp, bool& cut) {
  const UTF8 b0 = p[0];
  if (n == 1) {
    cp = b0;
    return 1;
  }
  for (int i = 1; i < n; ++i) {
    if ((end && p + i >= end) || p[i] == 0) {
      cut = true;
      cp = b0;
      return 1;
    }
  }
  switch (n) {
    case 2: cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default: cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F); break;
  }
  return n;
}

}  // namespace

int UTF8_CHARSIZE(UTF8 b0) {
  bool bad = false;
  const int n = CharSize(b0, bad);
  if (bad) IS_ASSERT();
  return n;
}

int UTF8_GETCHAR(const UTF8* p, const UTF8* end, int& cp) {
  bool cut = false;
  const int n = DecodeSized(p, end, UTF8_CHARSIZE(p[0]), cp, cut);
  if (cut) IS_ASSERT();  // sequence cut by the end of the text
  return n;
}

const UTF8* UTF8_PREV(const UTF8* start, const UTF8* p) {
  if (p <= start) return start;
  const UTF8* q = p - 1;
  int stepped = 1;
  while (q > start && (*q & 0xC0) == 0x80) {
    if (stepped == 4) {
      IS_ASSERT();  // a fifth byte would be needed
      return q;
    }
    --q;
    ++stepped;
  }
  if ((*q & 0xC0) != 0x80 && UTF8_CHARSIZE(*q) != stepped) IS_ASSERT();
  return q;
}

int CLBUpper::__UpperUTF8(int c) {
  if (c == 0x13FFFF) return c;
  UTF8 enc[5] = {0, 0, 0, 0, 0};
  LBEncodeUTF8(uint32_t(c), enc);
  WCHAR wide[3] = {0, 0, 0};
  if (!LBUtf8ToWchar(wide, 3, reinterpret_cast<const char*>(enc))) {
    const DWORD err = GetLastError();
    if (err == ERROR_NO_UNICODE_TRANSLATION)
      Tracer(eTracerAlways, "No translation for UTF8 %08X", unsigned(c));
    else
      Tracer(eTracerAlways, "Error#1 %d translating UTF8 %08X -> %04X %04X %04X", int(err), unsigned(c),
             unsigned(wide[0]), unsigned(wide[1]), unsigned(wide[2]));
    IS_ASSERT();
    return c;
  }
  if (wide[0] && wide[1]) {
    Tracer(eTracerAlways, "Error#2 translating UTF8 %08X -> %04X %04X %04X", unsigned(c), unsigned(wide[0]),
           unsigned(wide[1]), unsigned(wide[2]));
    IS_ASSERT();
  }
  for (WCHAR* w = wide; *w; ++w) *w = WCHAR(__toupper(wint_t(*w)));
  char back[5] = {0, 0, 0, 0, 0};
  if (!LBWcharToUTF8(back, 5, wide)) {
    Tracer(eTracerAlways, "Error#3 translating UTF8 %08X -> %04X %04X %04X - error = %d", unsigned(c),
           unsigned(wide[0]), unsigned(wide[1]), unsigned(wide[2]), int(GetLastError()));
    IS_ASSERT();
  }
  int cp = 0;
  UTF8_GETCHAR(reinterpret_cast<const UTF8*>(back), nullptr, cp);
  return cp;
}

int CLBUpper::memicmp(const char* a, const char* b, int n) {
  if (!ms_bInitOK) Init();
  for (int i = 0; i < n; ++i) {
    const int d = int(ms_chUpperTable[UTF8(a[i])]) - int(ms_chUpperTable[UTF8(b[i])]);
    if (d) return d;
  }
  return 0;
}

int CLBUpper::memicmp(const UTF8* a, const UTF8* b, int n) {
  if (!ms_bInitOK) Init();
  const UTF8* aEnd = a + (n > 0 ? n : 0);
  while (a < aEnd) {
    if (a[0] < 0x80 && b[0] < 0x80) {
      const int d = int(ms_chUpperTable[a[0]]) - int(ms_chUpperTable[b[0]]);
      if (d) return d;
      if (!a[0]) return 0;
      ++a, ++b;
      continue;
    }
    int ca = 0, cb = 0;
    a += UTF8_GETCHAR(a, aEnd, ca);
    b += UTF8_GETCHAR(b, nullptr, cb);
    if (ca != cb) {
      const int d = __UpperUTF8(ca) - __UpperUTF8(cb);
      if (d) return d;
    }
  }
  return 0;
}

int CLBUpper::UpperStr(char* dst, const char* src, int size) {
  if (!ms_bInitOK) Init();
  if (!dst || size < 1) return 0;
  int i = 0;
  for (; i < size - 1; ++i) {
    dst[i] = char(ms_chUpperTable[UTF8(src[i])]);
    if (!src[i]) return i;
  }
  dst[i] = 0;
  return i;
}

int CLBUpper::UpperStr(UTF8* dst, const UTF8* src, int size) {
  if (!ms_bInitOK) Init();
  if (!dst || size < 1) return 0;
  int out = 0;
  const UTF8* p = src;
  while (*p) {
    if (*p < 0x80) {
      if (out + 1 >= size) break;
      dst[out++] = ms_chUpperTable[*p++];
      continue;
    }
    int cp = 0;
    p += UTF8_GETCHAR(p, nullptr, cp);
    const int up = cp < 256 ? int(ms_wideUpperTable[cp]) : __UpperUTF8(cp);
    UTF8 enc[4];
    const int n = LBEncodeUTF8(uint32_t(up), enc);
    if (out + n >= size) break;
    memcpy(dst + out, enc, size_t(n));
    out += n;
  }
  dst[out] = 0;
  return out;
}

int CLBUpper::__UpperStr(WCHAR* dst, const WCHAR* src, int n) {
  if (!ms_bInitOK) IS_ASSERT();
  for (int i = 0; i < n; ++i) {
    const uint32_t c = uint32_t(src[i]);
    dst[i] = c < 256 ? WCHAR(ms_wideUpperTable[c]) : WCHAR(__toupper(wint_t(c)));
    if (!c) return i;
  }
  return n;
}

int __memicmp(const char* a, const char* b, int n) {
  const UTF8* t = CLBUpper::ms_chUpperTable;
  if (!CLBUpper::ms_bInitOK) IS_ASSERT();
  int i = 0, r = 0;
  for (; i < n; ++i) {
    r = int(t[UTF8(a[i])]) - int(t[UTF8(b[i])]);
    if (r) break;
  }
  if (r == 0 && n > 0 && i != n) IS_ASSERT();
  return r;
}

int __stricmp(const char* a, const char* b) { return __memicmp(a, b, int(strlen(a)) + 1); }

int __memicmpUTF8Range(const UTF8* a, const UTF8* aEnd, const UTF8* b, const UTF8* bEnd, bool sepRule) {
  while (a < aEnd) {
    if (bEnd && b >= bEnd) return int(*a);  // b ran out first
    int ca = 0, cb = 0;
    if (*a < 0x80 && *b < 0x80) {
      // One byte each: nothing to decode.
      ca = *a++;
      cb = *b++;
    } else {
      a += UTF8_GETCHAR(a, aEnd, ca);
      b += UTF8_GETCHAR(b, bEnd, cb);
    }
    if (ca == cb) {
      if (ca == 0) return 0;
      continue;
    }
    int ua = Upper8(ca), ub = Upper8(cb);
    if (sepRule && ua && ub) {
      if (ua == '\\') ua = 0;
      if (ub == '\\') ub = 0;
    }
    if (ua != ub) return ua - ub;
  }
  return 0;
}

int __memicmp(const UTF8* a, const UTF8* b, int n) {
  if (n < 1) return 0;
  return __memicmpUTF8Range(a, a + n, b, nullptr, true);
}

int __stricmp(const UTF8* a, const UTF8* b) {
  for (;;) {
    if (!*a) return 0 - int(*b);
    int ca = 0, cb = 0;
    a += UTF8_GETCHAR(a, nullptr, ca);
    if (!*b) return Upper8(ca);
    b += UTF8_GETCHAR(b, nullptr, cb);
    if (ca != cb) {
      const int d = Upper8(ca) - Upper8(cb);
      if (d) return d;
    }
  }
}

const char* __stristr(const char* text, const char* find) {
  if (!text || !find) return nullptr;
  if (!*find) return text;
  const UTF8 first = UTF8(CLBUpper::Upper(find[0]));
  const char* rest = find + 1;
  const int restLen = int(strlen(rest));
  const int last = int(strlen(text)) - restLen - 1;
  for (int i = 0; i <= last; ++i)
    if (UTF8(CLBUpper::Upper(text[i])) == first && (restLen == 0 || __memicmp(text + i + 1, rest, restLen) == 0))
      return text + i;
  return nullptr;
}

const UTF8* __stristr(const UTF8* text, const UTF8* find) {
  if (!text || !find) return nullptr;
  if (!*find) return text;
  int f0 = 0;
  const UTF8* rest = find + UTF8_GETCHAR(find, nullptr, f0);
  const int uf0 = Upper8(f0);
  const int restLen = int(strlen(reinterpret_cast<const char*>(rest)));
  const UTF8* textEnd = text + strlen(reinterpret_cast<const char*>(text));
  const UTF8* p = text;
  while (p < textEnd) {
    int c = 0;
    const int n = UTF8_GETCHAR(p, textEnd, c);
    if (textEnd - (p + n) < restLen) break;
    if ((c == f0 || Upper8(c) == uf0) &&
        (restLen == 0 || __memicmpUTF8Range(rest, rest + restLen, p + n, textEnd, true) == 0))
      return p;
    p += n;
  }
  return nullptr;
}

const wchar_t* __stristr(const wchar_t* text, const wchar_t* find) {
  if (!text || !find) return nullptr;
  if (!*find) return text;
  const size_t tl = wcslen(text), fl = wcslen(find);
  if (fl > tl) return nullptr;
  const wchar_t f0 = CLBUpper::UpperWChar(find[0]);
  for (size_t i = 0; i + fl <= tl; ++i) {
    if (CLBUpper::UpperWChar(text[i]) != f0) continue;
    size_t k = 1;
    while (k < fl && __toupper(wint_t(text[i + k])) == __toupper(wint_t(find[k]))) ++k;
    if (k == fl) return text + i;
  }
  return nullptr;
}

const UTF8* __memistr(const UTF8* text, const UTF8* textEnd, const UTF8* find, int n) {
  if (!text || !textEnd || !find || n < 1) return nullptr;
  if (textEnd - text + 1 < n) return nullptr;
  if (find[n - 1] == 0) {
    // Must match at the end of the text.
    const UTF8* p = textEnd + 1 - n;
    if ((*p & 0xC0) == 0x80) return nullptr;
    if (n == 1) return p;
    return __memicmpUTF8Range(find, find + n - 1, p, textEnd, true) == 0 ? p : nullptr;
  }
  int f0 = 0;
  const int f0n = UTF8_GETCHAR(find, find + n, f0);
  const int uf0 = Upper8(f0);
  const UTF8* p = text;
  while (p + n <= textEnd) {
    int c = 0;
    const int cn = UTF8_GETCHAR(p, textEnd, c);
    if ((c == f0 || Upper8(c) == uf0) &&
        (f0n == n || __memicmpUTF8Range(find + f0n, find + n, p + cn, textEnd, true) == 0))
      return p;
    p += cn;
  }
  return nullptr;
}

namespace {

// One code point of a wildcard match: its value, its upper case, and whether it
// is a lone byte (the byte-wise checks of the pattern's tail see only those).
struct SWildChar {
  int cp;
  int upper;
  bool single;
};

// Decodes [p, end) in the steps the matcher walks; bad is set for malformed UTF-8
// (a code point that is no Unicode scalar value included; it keeps its value as
// its upper case).
std::vector<SWildChar> DecodeForWildcard(const UTF8* p, const UTF8* end, bool& bad) {
  std::vector<SWildChar> out;
  out.reserve(size_t(end - p));
  while (p < end) {
    int cp = 0;
    const int n = DecodeSized(p, end, CharSize(p[0], bad), cp, bad);
    const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!scalar) bad = true;
    out.push_back({cp, scalar ? Upper8(cp) : cp, n == 1});
    p += n;
  }
  return out;
}

}  // namespace

// The match is a table of M(i, j) = "text from code point i matches pattern from
// code point j", filled one pattern column at a time from the end, each column
// from the one after it:
//   M(i, m) = (i == n); M(n, j) = the pattern from j is '*' bytes up to its end
//   or a NUL byte (counted as its end);
//   for i < n: a star takes any run, so M(i, j) = OR of M(q, r), q >= i, where r
//   skips the '*' bytes after it (true when r == m); a bar the same over the q
//   up to the first '\' from i (true when the bar ends the pattern); '?' and a
//   character take one code point, equal or equal in upper case.
// Time (n + 1) x (m + 1), memory two columns besides the decoded ranges.
SWildcardResult __WildcardMatchCounted(const UTF8* text, const UTF8* textEnd, const UTF8* pattern,
                                       const UTF8* patternEnd, bool barWildcard) {
  SWildcardResult result{false, 0};
  if (!text || !textEnd || !pattern || !patternEnd || textEnd < text || patternEnd < pattern) return result;
  bool bad = false;
  const std::vector<SWildChar> t = DecodeForWildcard(text, textEnd, bad);
  const std::vector<SWildChar> p = DecodeForWildcard(pattern, patternEnd, bad);
  const size_t n = t.size(), m = p.size();
  auto isStar = [&](size_t j) { return p[j].cp == '*'; };
  auto isBar = [&](size_t j) { return barWildcard && p[j].cp == '|'; };
  auto isStarByte = [&](size_t j) { return p[j].single && p[j].cp == '*'; };
  auto isNulByte = [&](size_t j) { return p[j].single && p[j].cp == 0; };

  // The literal head needs no table.
  size_t i0 = 0, j0 = 0;
  while (i0 < n && j0 < m && !isStar(j0) && !isBar(j0)) {
    ++result.nSteps;
    if (p[j0].cp != '?' && t[i0].cp != p[j0].cp && t[i0].upper != p[j0].upper) break;
    ++i0;
    ++j0;
  }
  bool nulEnd = false;
  if (i0 < n && j0 < m && !isStar(j0) && !isBar(j0)) {
    result.bMatch = false;
  } else {
    // endOk[j - j0]: M(n, j).
    std::vector<bool> endOk(m - j0 + 1);
    endOk[m - j0] = true;
    for (size_t j = m; j-- > j0;) {
      if (isStarByte(j)) {
        endOk[j - j0] = endOk[j + 1 - j0];
      } else if (isNulByte(j)) {
        endOk[j - j0] = true;
        nulEnd = true;
      }
    }
    // Columns over the rows i0..n; next is column j + 1.
    const size_t rows = n - i0 + 1;
    std::vector<unsigned char> next(rows, 0), cur(rows, 0);
    next[rows - 1] = 1;  // M(n, m)
    for (size_t j = m; j-- > j0;) {
      result.nSteps += rows;
      cur[rows - 1] = endOk[j - j0];
      if (isStar(j) && j + 1 < m && isStarByte(j + 1)) {
        // The same run and the same rest as the star after it.
        for (size_t r = 0; r + 1 < rows; ++r) cur[r] = next[r];
      } else if (isStar(j)) {
        unsigned char any = next[rows - 1];
        for (size_t r = rows - 1; r-- > 0;) {
          any |= next[r];
          cur[r] = j + 1 == m ? 1 : any;
        }
      } else if (isBar(j)) {
        unsigned char any = next[rows - 1];
        for (size_t r = rows - 1; r-- > 0;) {
          any = next[r] | (t[i0 + r].cp != '\\' ? any : 0);
          cur[r] = j + 1 == m ? 1 : any;
        }
      } else {
        for (size_t r = 0; r + 1 < rows; ++r) {
          const SWildChar& c = t[i0 + r];
          const bool same = p[j].cp == '?' || c.cp == p[j].cp || c.upper == p[j].upper;
          cur[r] = same ? next[r + 1] : 0;
        }
      }
      std::swap(cur, next);
    }
    result.bMatch = next[0] != 0;
  }
  if (bad) IS_ASSERT();     // malformed UTF-8, once per match
  if (nulEnd) IS_ASSERT();  // NUL in the pattern counts as its end
  return result;
}

bool __WildcardMatchRange(const UTF8* text, const UTF8* textEnd, const UTF8* pattern, const UTF8* patternEnd,
                          bool barWildcard) {
  return __WildcardMatchCounted(text, textEnd, pattern, patternEnd, barWildcard).bMatch;
}

bool __WCMatch(const UTF8* text, const UTF8* pattern) {
  if (!text || !pattern) return false;
  return __WildcardMatchRange(text, text + strlen(reinterpret_cast<const char*>(text)), pattern,
                              pattern + strlen(reinterpret_cast<const char*>(pattern)), false);
}

const UTF8* __memchr(const UTF8* p, int c, int n) {
  if (!p || n < 1) return nullptr;
  if (c >= 0 && c < 128) return static_cast<const UTF8*>(memchr(p, c, size_t(n)));
  const UTF8* end = p + n;
  while (p < end) {
    int cp = 0;
    const int k = UTF8_GETCHAR(p, end, cp);
    if (cp == c) return p;
    p += k;
  }
  if (p != end) IS_ASSERT();
  return nullptr;
}

const UTF8* __strrchr(const UTF8* s, int c) {
  if (!s) return nullptr;
  if (c >= 0 && c < 128) return reinterpret_cast<const UTF8*>(strrchr(reinterpret_cast<const char*>(s), c));
  IS_ASSERT();  // unexpected use
  const UTF8* p = s + strlen(reinterpret_cast<const char*>(s));
  while (p > s) {
    const UTF8* q = UTF8_PREV(s, p);
    int cp = 0;
    UTF8_GETCHAR(q, p, cp);
    if (cp == c) return q;
    p = q;
  }
  return nullptr;
}

const UTF8* __strstr(const UTF8* s, const UTF8* find) {
  if (!s || !find) return nullptr;
  if (!*find) return s;
  int f0 = 0;
  const int f0n = UTF8_GETCHAR(find, nullptr, f0);
  const UTF8* rest = find + f0n;
  const size_t restLen = strlen(reinterpret_cast<const char*>(rest));
  const UTF8* end = s + strlen(reinterpret_cast<const char*>(s));
  const UTF8* p = s;
  while (p < end) {
    int c = 0;
    const int n = UTF8_GETCHAR(p, end, c);
    if (size_t(end - (p + n)) < restLen) break;
    if (c == f0 && n == f0n && memcmp(p + n, rest, restLen) == 0) return p;
    p += n;
  }
  return nullptr;
}

char* __strcpy(bool plain, char* dst, int size, const UTF8* src) {
  if (size < 1 || !dst) {
    IS_ASSERT();
    return dst;
  }
  if (!src) src = U8("");
  if (plain) {
    int i = 0;
    for (; i < size - 1 && src[i]; ++i) dst[i] = char(src[i]);
    dst[i] = 0;
    return dst;
  }
  int out = 0;
  const UTF8* p = src;
  while (*p && out < size - 1) {
    if ((*p & 0xC0) == 0x80) {  // stray continuation byte: copied as it is
      dst[out++] = char(*p++);
      continue;
    }
    int cp = 0;
    p += UTF8_GETCHAR(p, nullptr, cp);
    if (cp < 256) {
      dst[out++] = char(cp);
    } else {
      IS_ASSERT();
      dst[out++] = '_';
    }
  }
  dst[out] = 0;
  return dst;
}

int ConvertToUTF8(UTF8* dst, int size, const WCHAR* src) {
  if (size < 5) IS_ASSERT();
  if (!LBWcharToUTF8(reinterpret_cast<char*>(dst), size, src)) {
    IS_ASSERT();
    return -1;
  }
  return int(strlen(reinterpret_cast<const char*>(dst)));
}
