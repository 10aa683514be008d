/*
 * Implements the string classes by forwarding to a heap-allocated CLBText that each string owns
 * alone. Constructors allocate it, copies and assignments duplicate its contents and never share
 * the pointer, and the destructor deletes it. Positions and lengths in CStringW count wide
 * characters, and the search methods return -1 when nothing is found.
 */
#include "isstring.h"

#include <cstdarg>
#include <cwchar>

#include "lbupper.h"
#include "tracer.h"

CStringW::CStringW() : m_pText(new CLBText()) {}
CStringW::CStringW(const wchar_t* text) : m_pText(new CLBText(text)) {}
CStringW::CStringW(const CLBText& text) : m_pText(new CLBText(text)) {}
CStringW::CStringW(const CStringW& o) : m_pText(new CLBText(*o.m_pText)) {}
CStringW::~CStringW() { delete m_pText; }

CStringW& CStringW::operator=(const CStringW& o) {
  if (this != &o) *m_pText = *o.m_pText;
  return *this;
}

CStringW& CStringW::operator+=(const CStringW& o) {
  m_pText->append(*o.m_pText);
  return *this;
}

wchar_t* CStringW::GetString() { return m_pText->BufferWide(); }
const wchar_t* CStringW::GetString() const { return m_pText->BufferWideConst(); }
CStringW::operator const wchar_t*() const { return m_pText->BufferWideConst(); }
int CStringW::GetLength() const { return m_pText->lengthWide(); }
bool CStringW::IsEmpty() const { return m_pText->isEmpty(); }

void CStringW::Format(const wchar_t* format, ...) {
  wchar_t buffer[4096];
  va_list ap;
  va_start(ap, format);
  // vswprintf returns a negative value when the result and its terminator do not fit, so a text of
  // 4096 characters or more becomes empty, not cut short.
  if (vswprintf(buffer, 4096, format, ap) < 0) buffer[0] = 0;
  va_end(ap);
  *m_pText = static_cast<const WCHAR*>(buffer);
}

int CStringW::Find(const wchar_t* text, int start) const {
  const int n = GetLength();
  // A start equal to the length is refused too, so searching an empty string gives -1 even for an
  // empty text.
  if (!text || start < 0 || start >= n) return -1;
  const wchar_t* s = m_pText->BufferWideConst();
  const wchar_t* hit = wcsstr(s + start, text);
  return hit ? int(hit - s) : -1;
}

// The cast to unsigned char keeps bytes from 0x80 up positive: 0xE9 is compared as 233, not as a
// sign-extended value.
int CStringW::Find(char c, int start) const {
  const int n = GetLength();
  if (start < 0 || start >= n) return -1;
  const wchar_t* s = m_pText->BufferWideConst();
  for (int i = start; i < n; ++i)
    if (s[i] == wchar_t(static_cast<unsigned char>(c))) return i;
  return -1;
}

CStringW CStringW::Mid(int first) const { return Mid(first, GetLength() - first); }

CStringW CStringW::Mid(int first, int count) const {
  CStringW r;
  const int n = GetLength();
  if (count <= 0 || first < 0 || first >= n) return r;
  // Compared as n - first so that a huge count cannot overflow: with length 5, Mid(3, 10) takes 2
  // characters.
  if (count > n - first) count = n - first;
  *r.m_pText = m_pText->substringWide(first, count);
  return r;
}

bool CStringW::Replace(const wchar_t* from, const wchar_t* to) {
  m_pText->replaceWide(from, to, 1000, -1, -1);
  // True says nothing about whether a match was found.
  return true;
}

bool CStringW::operator==(const CStringW& o) const { return m_pText->compare(*o.m_pText) == 0; }
bool CStringW::operator==(const wchar_t* o) const { return m_pText->compare(CLBText(o)) == 0; }

void CStringW::MakeLower() {
  if (!CLBUpper::ms_bInitOK) IS_ASSERT();
  // Lowers in place, one character for one, through the raw buffer of m_pText; the validation call
  // afterwards has to stay with these direct writes.
  wchar_t* s = m_pText->BufferWide();
  for (int i = 0; s && s[i]; ++i) s[i] = wchar_t(CLBUpper::LowerWChar(s[i]));
  m_pText->ValidateUTF8AndWide();
}

CString::CString() : m_pText(new CLBText()) {}
CString::CString(const char* text) : m_pText(new CLBText(text)) {}
CString::CString(const CString& o) : m_pText(new CLBText(*o.m_pText)) {}
CString::~CString() { delete m_pText; }

CString& CString::operator=(const CString& o) {
  if (this != &o) *m_pText = *o.m_pText;
  return *this;
}

char* CString::GetString() { return m_pText->BufferChar(); }

int CString::GetLength() const {
  // The length is that of the narrow form, which has to exist already.
  if (!m_pText->HasChar()) IS_ASSERT();
  return m_pText->lengthChar();
}
