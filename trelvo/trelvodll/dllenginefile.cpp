/*
 * Wraps the engine's share-node files and file transfers behind the interfaces that the progress
 * bookkeeping uses. Calls are passed straight to the wrapped engine object, and nothing is cached,
 * so each answer reflects the engine's state at that moment. The two wrappers meet in
 * CloneFileArrayForHash, where a transfer finds the share-node files with its content and hands
 * them out as new node-file wrappers.
 */
#include "dllenginefile.h"

#include "issyncfile.h"
#include "xkeyhash.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xx.h"

// ------------------------------------------------------------------ share-node files

CDllEngineNodeFile::CDllEngineNodeFile(CXShareNodeFile *file) : m_pFile(file) {}

const void *CDllEngineNodeFile::GetNode() const { return m_pFile->GetShareNode(); }

// A file may have no share node; this getter and the next two then return a default-constructed
// GUID, which callers need to be ready for.
CISGuidBase CDllEngineNodeFile::GetAccountGuid() const {
  const CXShareNode *node = m_pFile->GetShareNode();
  return node != nullptr ? node->GetAccountGuid() : CISGuidBase();
}

CISGuidBase CDllEngineNodeFile::GetShareGuid() const {
  const CXShareNode *node = m_pFile->GetShareNode();
  return node != nullptr ? node->GetShareGuid() : CISGuidBase();
}

CISGuidBase CDllEngineNodeFile::GetDeviceGuid() const {
  const CXShareNode *node = m_pFile->GetShareNode();
  return node != nullptr ? node->GetNodeGuid() : CISGuidBase();
}

bool CDllEngineNodeFile::IsShareLevel() const { return m_pFile->IsRevivIdoder(); }

// A file without a node is not a client node, even when it is not a server file either.
bool CDllEngineNodeFile::IsClientNode() const { return m_pFile->GetShareNode() != nullptr && !m_pFile->IsServer(); }

CLBText CDllEngineNodeFile::GetFileNameRel() const { return m_pFile->GetFileNameRel(); }

void CDllEngineNodeFile::SetStages(int current, int next) { m_pFile->SetProgressStages(current, next); }

void CDllEngineNodeFile::MarkTotalsChanged() {
  if (CXShareNode *node = m_pFile->GetShareNode()) node->SetTransferTotalsStale();
}

void CDllEngineNodeFile::GetQueuedTransferSpaceData(__int64 &upload, __int64 &download) {
  // The engine call fills int64_t references, so locals of that type are used and then copied.
  // Without a node both results are 0.
  int64_t up = 0, down = 0;
  if (CXShareNode *node = m_pFile->GetShareNode()) node->GetQueuedTransferSpaceData(up, down);
  upload = up;
  download = down;
}

// ------------------------------------------------------------------ transfers

CDllEngineTransfer::CDllEngineTransfer(CISSyncFile *file) : m_pFile(file) {}

CXX *CDllEngineTransfer::GetRoot() const { return m_pFile->Get_xXX(); }
CISGuidBase CDllEngineTransfer::GetAccountGuid() const { return m_pFile->GetAccountGuid__(); }
CISGuidBase CDllEngineTransfer::GetDeviceGuid() const { return m_pFile->GetDeviceGuid(); }
bool CDllEngineTransfer::IsSending() const { return m_pFile->IsSender(); }
bool CDllEngineTransfer::HasClient() const { return m_pFile->GetClient() != nullptr; }
CLBText CDllEngineTransfer::GetPath(int which) const {
  return which == 0 ? m_pFile->GetPath() : m_pFile->GetFinalPath();
}
__int64 CDllEngineTransfer::GetLogicalSize(bool sending) const { return m_pFile->GetLogicalSize(sending); }
__int64 CDllEngineTransfer::GetPhysicalSize(bool sending) const { return m_pFile->GetPhysicalSize(sending); }
__int64 CDllEngineTransfer::GetTransferred() const { return m_pFile->GetOffset(); }

void CDllEngineTransfer::CloneFileArrayForHash(std::vector<CXPointer<CDllNodeFile>> &out, bool sending) {
  CXX *root = GetRoot();
  // Without a root, out is left as it was.
  if (root == nullptr) return;
  std::vector<CXPointer<CXShareNodeFile>> files;
  // The wildcard key hash leaves the content's hash and size to select the files, whatever key
  // they belong to.
  root->GetShareNodeArray()->CloneFileArrayForHash(files, m_pFile->GetHashAndSize(), CXKeyHash(CXKeyHash::eWildcard),
                                                   sending);
  // Appends to out without clearing it, and skips null entries.
  for (const CXPointer<CXShareNodeFile> &f : files)
    if (f) out.push_back(CXPointer<CDllNodeFile>(new CDllEngineNodeFile(f.get())));
}
