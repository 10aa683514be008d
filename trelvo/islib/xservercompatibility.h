// Guards a server store folder: its format version and the mark that one
// server instance uses it.
#pragma once

#include "isfastfile.h"
#include "wintypes.h"

class CXX;

class CXServerCompatibility {
 public:
  CXServerCompatibility();
  ~CXServerCompatibility();
  CXServerCompatibility(const CXServerCompatibility &) = delete;
  CXServerCompatibility &operator=(const CXServerCompatibility &) = delete;

  // True when the server may use the store; with report, failures are logged
  // and an outdated version file is reset.
  bool InitializeCompatibilityTest(CXX *root, bool report);

 private:
  CXX *m_pRoot = nullptr;
  CISFastFile m_xCompatibility;
  // The open, exclusively locked "ServerSharing.bin".
  HANDLE m_hSharing = NULL_HANDLE;
};
