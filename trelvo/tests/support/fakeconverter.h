// Puts fault-injecting converters in place of the library's while alive.
#pragma once

#include <atomic>

#include "lbconvert.h"

class CFakeConverter {
 public:
  CFakeConverter();
  ~CFakeConverter();
  // The next n calls of wcharToUTF8 fail with last error err.
  void FailWcharToUTF8(int n, DWORD err);
  // The next n calls of utf8ToWchar fail with last error err.
  void FailUtf8ToWchar(int n, DWORD err);
  int WcharToUTF8Calls() const;
  int Utf8ToWcharCalls() const;

 private:
  LBConverters m_xPrevious;
};
