// A file system for tests whose files are thrown away: syncs return at once
// instead of waiting for the disk; every other call is the system's own.
// Installs itself while alive.
#pragma once

#include "isfilesystem.h"

class CNoSyncFileSystem : public CISFileSystem {
 public:
  CNoSyncFileSystem() : m_pPrevious(CISFileSystem::Replace(this)) {}
  ~CNoSyncFileSystem() override { CISFileSystem::Replace(m_pPrevious); }
  CNoSyncFileSystem(const CNoSyncFileSystem&) = delete;
  CNoSyncFileSystem& operator=(const CNoSyncFileSystem&) = delete;

  int Sync(int) override { return 0; }

 private:
  CISFileSystem* m_pPrevious;
};
