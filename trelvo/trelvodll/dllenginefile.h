// The engine's file transfers and share-node files as the progress
// bookkeeping reads and marks them.
#pragma once

#include "dllfiletransfer.h"

class CISSyncFile;
class CXShareNodeFile;

// A thin view of one share-node file. Several wrappers may exist for the same file, so a wrapper's
// own address says nothing about which file it stands for.
class CDllEngineNodeFile : public CDllNodeFile {
 public:
  explicit CDllEngineNodeFile(CXShareNodeFile *file);
  const char *GetObjectName() const override { return "CDllEngineNodeFile"; }
  const void *GetNode() const override;
  CISGuidBase GetAccountGuid() const override;
  CISGuidBase GetShareGuid() const override;
  CISGuidBase GetDeviceGuid() const override;
  bool IsShareLevel() const override;
  bool IsClientNode() const override;
  CLBText GetFileNameRel() const override;
  void SetStages(int current, int next) override;
  void MarkTotalsChanged() override;
  void GetQueuedTransferSpaceData(__int64 &upload, __int64 &download) override;
  // The address of the engine's file, equal for every wrapper around that file; compare this and
  // not the wrappers.
  const void *GetIdentity() const override { return m_pFile.get(); }

 private:
  CXPointer<CXShareNodeFile> m_pFile;
};

// The same kind of view for a running transfer. The server makes a new one for each report, so
// identity again comes from the wrapped object.
class CDllEngineTransfer : public CDllTransferSource {
 public:
  explicit CDllEngineTransfer(CISSyncFile *file);
  const char *GetObjectName() const override { return "CDllEngineTransfer"; }
  CXX *GetRoot() const override;
  CISGuidBase GetAccountGuid() const override;
  CISGuidBase GetDeviceGuid() const override;
  bool IsSending() const override;
  bool HasClient() const override;
  CLBText GetPath(int which) const override;
  __int64 GetLogicalSize(bool sending) const override;
  __int64 GetPhysicalSize(bool sending) const override;
  __int64 GetTransferred() const override;
  void CloneFileArrayForHash(std::vector<CXPointer<CDllNodeFile>> &out, bool sending) override;
  const void *GetIdentity() const override { return m_pFile.get(); }

 private:
  // Held through a CXPointer, so the transfer object stays referenced as long as the wrapper
  // exists.
  CXPointer<CISSyncFile> m_pFile;
};
