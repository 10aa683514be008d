// Minimal wide and narrow string classes over CLBText.
#pragma once

#include "lbtext.h"

// Wraps one privately owned CLBText as a wide string that converts implicitly to a wide pointer or
// to the text itself. Both conversions refer to storage held by the string, so they must not
// outlive it.
class CStringW {
 public:
  CStringW();
  CStringW(const wchar_t* text);
  CStringW(const CLBText& text);
  CStringW(const CStringW& o);
  ~CStringW();
  CStringW& operator=(const CStringW& o);
  CStringW& operator+=(const CStringW& o);

  wchar_t* GetString();
  const wchar_t* GetString() const;
  operator const wchar_t*() const;
  operator const CLBText&() const { return *m_pText; }
  const CLBText& GetText() const { return *m_pText; }
  int GetLength() const;
  bool IsEmpty() const;
  void Format(const wchar_t* format, ...);
  int Find(const wchar_t* text, int start) const;
  int Find(char c, int start) const;
  CStringW Mid(int first) const;
  CStringW Mid(int first, int count) const;
  bool Replace(const wchar_t* from, const wchar_t* to);
  bool operator==(const CStringW& o) const;
  bool operator==(const wchar_t* o) const;
  void MakeLower();

 private:
  // Set by each constructor and never reset, so the methods use it without a null test.
  CLBText* m_pText;
};

// The narrow counterpart; it has no implicit conversions, and its length counts the narrow form.
class CString {
 public:
  CString();
  CString(const char* text);
  CString(const CString& o);
  ~CString();
  CString& operator=(const CString& o);
  char* GetString();
  int GetLength() const;

 private:
  CLBText* m_pText;
};
