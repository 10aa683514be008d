// The root context and the settings the foundation reads from it.
#pragma once

#include <cstdint>

class CXSettings {
 public:
  // Loads the values once; later calls return at once.
  bool __LoadDefault();
  // Byte counts (the settings are kept in KiB).
  int32_t SMALLFILESIZELIMIT = 0;
  int32_t MEDIUMFILESIZELIMIT = 0;

 private:
  bool m_bLoaded = false;
};

class CXX {
 public:
  CXSettings* GetSettings() { return &m_xSettings; }

 private:
  CXSettings m_xSettings;
};
