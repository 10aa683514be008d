#include "xversion.h"

#include <cstdio>

const char* CXVersion::GetBuildDate() {
  static char s_szDate[64];
  static const bool s_bDone = [] {
    snprintf(s_szDate, sizeof(s_szDate), "%s - %s", __DATE__, __TIME__);
    return true;
  }();
  (void)s_bDone;
  return s_szDate;
}
