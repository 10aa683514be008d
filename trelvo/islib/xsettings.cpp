#include "xsettings.h"

bool CXSettings::__LoadDefault() {
  if (m_bLoaded) return true;
  SMALLFILESIZELIMIT = 5120 << 10;
  MEDIUMFILESIZELIMIT = 122880 << 10;
  m_bLoaded = true;
  return true;
}
