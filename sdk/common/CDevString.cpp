/*
 * Resets the drive's identification record to empty strings and a zero controller ID, both at
 * construction and on request.
 */
#include "sdk/common/CDevString.h"

#include <cstring>

CDevString::~CDevString() = default;

// Clears field by field, because a memset over the whole object would overwrite its virtual table
// pointer.
void CDevString::Init() {
  std::memset(m_szVendor, 0, sizeof m_szVendor);
  std::memset(m_szProduct, 0, sizeof m_szProduct);
  std::memset(m_szRevision, 0, sizeof m_szRevision);
  std::memset(m_szManufacturer, 0, sizeof m_szManufacturer);
  std::memset(m_szProductString, 0, sizeof m_szProductString);
  std::memset(m_szSerial, 0, sizeof m_szSerial);
  std::memset(m_szFirmwareVersion, 0, sizeof m_szFirmwareVersion);
  std::memset(m_szVID, 0, sizeof m_szVID);
  std::memset(m_szPID, 0, sizeof m_szPID);
  m_dwControllerID = 0;
}
