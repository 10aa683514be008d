// A node array whose queues, lookups and device pushes the share-node tests
// read, and a store with one share, one device and its membership.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "issyncclient.h"
#include "keytest_util.h"
#include "serverstore.h"
#include "xaeskeystore.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xtcpstatus.h"

namespace sharenodetest {

inline CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
inline std::string Str(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

// Ends a node as its creator does.
inline void ReleaseNode(CXShareNode *node) {
  CXPointerX<CXShareNode> creator;
  creator.SetCreator(true);
  creator = node;
}

class CFakeNodeArray : public CXShareNodeArray {
 public:
  explicit CFakeNodeArray(CXX *root) : CXShareNodeArray(root, root->GetStorage()) {}
  ~CFakeNodeArray() override {
    for (const CXPointer<CXShareNode> &n : m_vNodes) ReleaseNode(n.get());
  }
  CISSyncClient *GetSyncClient() override { return m_pClient; }
  bool AddUploadFile(CXShareNodeFile *f) override {
    m_vUploads.push_back(Str(f->GetFileNameRel()));
    return true;
  }
  bool AddDownloadFile(CXShareNodeFile *f) override {
    m_vDownloads.push_back(Str(f->GetFileNameRel()));
    return true;
  }
  CXPointer<CXShareNode> GetShareNode(CXGPC *record, const CISGuidBase &account, const CISGuidBase &share, bool,
                                      CXTcpStatus *) override {
    for (const CXPointer<CXShareNode> &n : m_vNodes)
      if (record == nullptr && n->IsRevivIdoder() && n->GetAccountGuid() == account && n->GetShareGuid() == share)
        return n;
    return CXPointer<CXShareNode>();
  }
  int CloneFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out, const CISHashAndSize &hash, const CXKeyHash &,
                            bool) override {
    out.clear();
    for (const CXPointer<CXShareNode> &n : m_vNodes) {
      std::vector<CXPointer<CXShareNodeFile>> files;
      n->CloneFileArray(files);
      for (const CXPointer<CXShareNodeFile> &f : files)
        if (f->GetBackupItem().m_xHash == hash || f->GetRestoreItem().m_xHash == hash) out.push_back(f);
    }
    return int(out.size());
  }
  void CloneNodeArrayForShare(std::vector<CXPointer<CXShareNode>> &out, const CISGuidBase &account,
                              const CISGuidBase &share) override {
    out.clear();
    for (const CXPointer<CXShareNode> &n : m_vNodes)
      if (!n->IsRevivIdoder() && n->GetAccountGuid() == account && n->GetShareGuid() == share) out.push_back(n);
  }
  void CloneNodeArrayForBroadcast(std::vector<CXPointer<CXShareNode>> &out) override {
    out.clear();
    for (const CXPointer<CXShareNode> &n : m_vNodes)
      if (!n->IsRevivIdoder()) out.push_back(n);
  }
  void PushToDevice(const CXParams &stream, const CISGuidBase &device) override {
    m_vPushes.emplace_back(
        std::vector<uint8_t>(stream.GetWriteBuffer(), stream.GetWriteBuffer() + stream.GetWritePos()), device);
  }
  CXShareNode *Add(CXPointer<CXShareNode> node) {
    m_vNodes.push_back(node);
    return node.get();
  }

  CISSyncClient *m_pClient = nullptr;
  std::vector<CXPointer<CXShareNode>> m_vNodes;
  std::vector<std::string> m_vUploads;
  std::vector<std::string> m_vDownloads;
  std::vector<std::pair<std::vector<uint8_t>, CISGuidBase>> m_vPushes;
};

// A store of the given kind with account 1, share 2 and device 3 and its membership.
class CNodeStore {
 public:
  explicit CNodeStore(EStorage kind, int serverMinor = 4, int clientMinor = 4, ESyncType type = ESyncType_Full)
      : m_xStore(kind), m_xArray(m_xStore.Root()) {
    m_pAccount = m_xStore.Account(1);
    m_pShare = m_xStore.Share(m_pAccount, 2, type);
    m_pDevice = m_xStore.Device(3);
    m_pMember = m_xStore.Active(m_pAccount, m_pShare, m_pDevice);
    m_pStatus = new CXTcpStatus(m_xStore.Root(), kind == EStorage_Server);
    // A status holds the version its peer announced.
    if (kind == EStorage_Server)
      m_pStatus->GetVersion().SetClientVersion(3, clientMinor);
    else
      m_pStatus->GetVersion().SetServerVersion(3, serverMinor);
  }
  ~CNodeStore() {
    CXX *root = m_xStore.Root();
    for (size_t i = 0; i < root->GetGPCTable().size(); i++) root->GetGPCTable()[i]->__ClearDirty();
    for (size_t i = 0; i < root->GetGroupTable().size(); i++) root->GetGroupTable()[i]->__ClearDirty();
  }
  CXShareNode *DeviceNode(const std::string &syncPath = "/data/sync") {
    m_pMember->SetSyncPath(Text(syncPath));
    return m_xArray.Add(CXShareNode::NewObject(&m_xArray, m_pMember.get(), m_pStatus.get()));
  }
  CXShareNode *ShareWideNode() {
    return m_xArray.Add(
        CXShareNode::NewObject(&m_xArray, nullptr, Account(), Share(), CISGuidBase(EObjectType_NoValue), nullptr));
  }
  // Registers a share key (and so its storage path) in the store's key store.
  CXPointer<CXAESKeyStoreItem> AddShareKey(unsigned seed) {
    m_pShare->SetKeyInfo(EGKeyInfo(EKeyInfo_GroupKey));
    return Root()->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), Account(), Share(), EKeyStoreType_Bit_Group,
                                          EKeyInfo_GroupKey, keytest::Key(seed), CXKeyHash(CXKeyHash::eComputeFromKey));
  }
  // Binds a sync client of the store's root to the array, as a client's nodes have one.
  void BindClient() {
    m_pSyncClient = CISSyncClient::NewObject(Root());
    m_xArray.m_pClient = m_pSyncClient.get();
  }
  CISGuidBase Account() const { return m_pAccount->GetGuid(); }
  CISGuidBase Share() const { return m_pShare->GetGroupGuid(); }
  CXX *Root() { return m_xStore.Root(); }

  CServerStore m_xStore;
  CFakeNodeArray m_xArray;
  CXPointer<CXAccount> m_pAccount;
  CXPointer<CXGroup> m_pShare;
  CXPointer<CXPC> m_pDevice;
  CXPointer<CXGPC> m_pMember;
  CXPointer<CXTcpStatus> m_pStatus;
  CXPointer<CISSyncClient> m_pSyncClient;
};

// Reads, from the start of what out holds, the header of a node list record as BlobFromStruct writes it:
// the tag, the account and share, the sequence and the file count; false when it is not one of tag.
inline bool ReadListHeader(CXParams &in, const CXParams &out, EParamTag tag, int &count) {
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  CISGuidBase account, share;
  int sequence = 0;
  return in.GetTag() == tag && in.GetParam(account) && in.GetParam(share) && in.GetParam(sequence) &&
         in.GetParam(count);
}

}  // namespace sharenodetest
