// A stand-in with the GUID text interface: one fixed GUID and its path name.
#pragma once

#include <cstring>

#include "wintypes.h"

struct CFakeGuid {
  static constexpr const char* kText = "{F4BA340A-8012-ABEE-072D-C60116662DB4}";
  static constexpr const char* kPathName = "015M41XJ0TNM3R7ZZGGOZ81NQ2";
  const char* GuidToString(char* buffer, int length, int = 0) const { return Copy(buffer, length, kText); }
  const WCHAR* GuidToString(WCHAR* buffer, int length, int = 0) const {
    int i = 0;
    // The text is plain ASCII, so a cast per character widens it.
    for (; i < length - 1 && kText[i]; ++i) buffer[i] = WCHAR(kText[i]);
    buffer[i] = 0;
    return buffer;
  }
  const char* GuidToPathname(char* buffer, int length) const { return Copy(buffer, length, kPathName); }

 private:
  // Cuts the text to length - 1 characters and ends it with a zero: length 5 gives "{F4B". The
  // length must be at least 1, since the zero is written in any case.
  static const char* Copy(char* buffer, int length, const char* s) {
    int i = 0;
    for (; i < length - 1 && s[i]; ++i) buffer[i] = s[i];
    buffer[i] = 0;
    return buffer;
  }
};
