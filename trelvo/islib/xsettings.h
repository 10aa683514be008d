// The settings of the library.
#pragma once

#include <cstdint>

#include "lbtext.h"

class CXSettings {
 public:
  // Loads the values once; later calls return at once.
  bool __LoadDefault();
  // A bare file name (no separator) placed in the running program's folder.
  static CLBText __GetFileName(const CLBText &name);
  // Byte counts (the settings are kept in KiB).
  int32_t SMALLFILESIZELIMIT = 0;
  int32_t MEDIUMFILESIZELIMIT = 0;

 private:
  bool m_bLoaded = false;
};
