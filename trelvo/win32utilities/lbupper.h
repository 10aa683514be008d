// Case tables, the UTF-8 stepping rule and raw character helpers.
// Case mapping comes from a private C.UTF-8 locale object, never from the
// process locale, so a text upper-cases the same in every host program.
#pragma once

#include <cstdint>
#include <cwchar>

#include "tracer.h"
#include "wintypes.h"

// Upper and lower case of one code point (fixed C.UTF-8 mapping).
wint_t __toupper(wint_t c);
wint_t __tolower(wint_t c);

// Size of the code point that starts with lead byte b0 (1..4); a stray
// continuation byte counts as 1 and is reported.
int UTF8_CHARSIZE(UTF8 b0);
// Size and value of the code point at p. Never reads past a NUL or past end
// (null end: bounded by the NUL only); a sequence cut there counts as one
// byte with its own value, reported.
int UTF8_GETCHAR(const UTF8* p, const UTF8* end, int& cp);
// The lead byte of the code point that ends right before p (not before start).
const UTF8* UTF8_PREV(const UTF8* start, const UTF8* p);

class CLBUpper {
 public:
  static UTF8 ms_chUpperTable[256];
  static uint32_t ms_wideUpperTable[256];
  static uint32_t ms_wideLowerTable[256];
  static bool ms_bInitOK;

  static void Init();

  static char Upper(char c) {
    if (!ms_bInitOK) IS_ASSERT();
    return char(ms_chUpperTable[UTF8(c)]);
  }
  static WCHAR UpperWChar(WCHAR c) {
    if (!ms_bInitOK) IS_ASSERT();
    return uint32_t(c) < 256 ? WCHAR(ms_wideUpperTable[uint32_t(c)]) : WCHAR(__toupper(wint_t(c)));
  }
  static WCHAR LowerWChar(WCHAR c) {
    if (!ms_bInitOK) IS_ASSERT();
    return uint32_t(c) < 256 ? WCHAR(ms_wideLowerTable[uint32_t(c)]) : WCHAR(__tolower(wint_t(c)));
  }
  static int UpperUTF8(int cp) {
    if (!ms_bInitOK) IS_ASSERT();
    return (cp >= 0 && cp < 256) ? int(ms_wideUpperTable[cp]) : __UpperUTF8(cp);
  }
  static int __UpperUTF8(int cp);
  static wchar_t __UpperWide(wchar_t c) { return wchar_t(__toupper(wint_t(c))); }
  static wchar_t __LowerWide(wchar_t c) { return wchar_t(__tolower(wint_t(c))); }

  static int memicmp(const char* a, const char* b, int n);
  static int memicmp(const UTF8* a, const UTF8* b, int n);
  static int UpperStr(char* dst, const char* src, int size);
  static int UpperStr(UTF8* dst, const UTF8* src, int size);
  static int __UpperStr(WCHAR* dst, const WCHAR* src, int n);
};

int __memicmp(const char* a, const char* b, int n);
int __stricmp(const char* a, const char* b);
int __memicmp(const UTF8* a, const UTF8* b, int n);
int __stricmp(const UTF8* a, const UTF8* b);
const char* __stristr(const char* text, const char* find);
const UTF8* __stristr(const UTF8* text, const UTF8* find);
const wchar_t* __stristr(const wchar_t* text, const wchar_t* find);
const UTF8* __memistr(const UTF8* text, const UTF8* textEnd, const UTF8* find, int n);
bool __WCMatch(const UTF8* text, const UTF8* pattern);
// '?' one code point, '*' any run; with barWildcard, '|' any run without '\'
// (a final '|' any non-empty rest).
bool __WildcardMatchRange(const UTF8* text, const UTF8* textEnd, const UTF8* pattern, const UTF8* patternEnd,
                          bool barWildcard);
// The same match with the count of its steps: at most (text code points + 1) x
// (pattern code points + 1) plus the length of a literal head.
struct SWildcardResult {
  bool bMatch;
  uint64_t nSteps;
};
SWildcardResult __WildcardMatchCounted(const UTF8* text, const UTF8* textEnd, const UTF8* pattern,
                                       const UTF8* patternEnd, bool barWildcard);
const UTF8* __memchr(const UTF8* p, int c, int n);
const UTF8* __strrchr(const UTF8* s, int c);
const UTF8* __strstr(const UTF8* s, const UTF8* find);
char* __strcpy(bool plain, char* dst, int size, const UTF8* src);
int ConvertToUTF8(UTF8* dst, int size, const WCHAR* src);

// UTF-8 comparison over [a, aEnd) against b (bounded by bEnd, or its NUL when
// bEnd is null); sepRule: '\' sorts before everything but the end.
int __memicmpUTF8Range(const UTF8* a, const UTF8* aEnd, const UTF8* b, const UTF8* bEnd, bool sepRule);

inline const UTF8* U8(const char* s) { return reinterpret_cast<const UTF8*>(s); }
inline UTF8* U8(char* s) { return reinterpret_cast<UTF8*>(s); }
