// Security attributes of shared kernel objects and files: a record built once per kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wintypes.h"

// Who may do what with an object.
struct CXSecurityEntry {
  std::string m_sTrustee;  // "Everyone", "Owner", "SYSTEM", "Administrators"
  DWORD m_dwRights;
};
struct CXSecurityDescriptor {
  std::vector<CXSecurityEntry> m_aEntries;
};
struct CXSecurityAttributes {
  DWORD nLength;
  CXSecurityDescriptor* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

enum : DWORD {
  eRightRead = 0x80000000u,
  eRightWrite = 0x40000000u,
  eRightWait = 0x00100000u,     // synchronize
  eRightRelease = 0x00000001u,  // modify state
};

// Mutexes: every user may open and use them (they carry no data).
CXSecurityAttributes* GetOpenSecurityAttributes();
// Files and lock files: the owner, SYSTEM and the administrators only.
CXSecurityAttributes* GetFileSecurityAttributes();
