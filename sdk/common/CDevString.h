// Identification strings of a drive, each NUL-terminated within its width.
#pragma once

#include <cstdint>

class CDevString {
 public:
  CDevString() { Init(); }
  virtual ~CDevString();

  // Clears every text and the controller ID.
  void Init();

  char m_szVendor[9];
  char m_szProduct[17];
  char m_szRevision[5];
  char m_szManufacturer[25];
  char m_szProductString[25];
  char m_szSerial[129];
  char m_szFirmwareVersion[9];
  char m_szVID[5];
  char m_szPID[5];
  uint32_t m_dwControllerID;
};
