// The version history a server keeps beside a node's list file (the part the
// share nodes call; the history file itself is built elsewhere).
#pragma once

#include "xref.h"

class CXShareNodeFile;
class CXShareNodeItem;

class CXShareNodeVersions : public CXRef {
 public:
  ~CXShareNodeVersions() override = default;
  const char *GetObjectName() const override { return "CXShareNodeVersions"; }
  // The next free filename id, given the node's own candidate.
  virtual int GetNextAvailableFileNumber(int candidate) { return candidate; }
  virtual bool AddVersionInfo(CXShareNodeFile *, const CXShareNodeItem &) { return true; }
  virtual void SetFilenameID(CXShareNodeFile *) {}
};
