#include "xsettings.h"

#include "defines.h"

bool CXSettings::__LoadDefault() {
  if (m_bLoaded) return true;
  SMALLFILESIZELIMIT = 5120 << 10;
  MEDIUMFILESIZELIMIT = 122880 << 10;
  m_bLoaded = true;
  return true;
}

CLBText CXSettings::__GetFileName(const CLBText &name) {
  const WCHAR *n = name.BufferWideConst();
  for (const WCHAR *p = n; *p; ++p)
    if (*p == L'/' || *p == L'\\') return name;
  WCHAR program[1024];
  const DWORD len = GetModuleFileNameW(0, program, 1024);
  if (len == 0 || len >= 1024) return name;
  int cut = -1;
  for (int i = int(len) - 1; i >= 0 && cut < 0; --i)
    if (program[i] == L'\\') cut = i;
  for (int i = int(len) - 1; i >= 0 && cut < 0; --i)
    if (program[i] == L'/') cut = i;
  if (cut < 0) return name;
  program[cut] = 0;
  CLBText full(program);
  full.AppendPath(name, false);
  return full;
}
