// The readers of node lists on hostile bytes, against a client store with one account, a share
// with its key, a device and the device's active membership, whose sync folder is a folder of its
// own. Byte 0 chooses the reader; the rest is the input:
//   0  one item of a file record (CXShareNodeItem::StructFromBlob)
//   1  a file record of the share list (119) or of the list the server knows (95), by the next
//      byte, read into a file of the device's node (CXShareNodeFile::StructFromBlob)
//   2  a node's records (CXShareNode::StructFromBlob) under the tag the next byte picks (the node
//      list file's 98, 95, 119 or the client's list 94), with the two bytes after it as the count
//   3  the records of the device's restore list: the harness writes the list file as the library
//      does (its header, then the bytes, compressed and encrypted under the share's list key) in
//      the sync folder, and the node is read from it (CXShareNode::LoadLocalRestoreInfo, Load)
//   4  node records as the client takes them from the server (CXShareNodeArray::UpdateFromBlob)
//   5  a backup hash list (CISSyncBUHashItem::StructFromBlob)
//   6  a version journal: the bytes are the journal file, to which one version is then added
//      (CXShareNodeVersions::AddVersionInfo reads its header and appends)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "isblob.h"
#include "isclock.h"
#include "isfastfileitem.h"
#include "issyncbuhashitem.h"
#include "sessiondriver.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xparams.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"
#include "xsharenodeversions.h"

namespace {

using Bytes = std::vector<uint8_t>;

class NoSleepClock : public CISClock {
 public:
  int NanoSleep(const struct timespec*, struct timespec*) override { return 0; }
};

struct Store {
  CTempDir dir;
  sharenodetest::CNodeStore nodes{EStorage_Client};
  CXShareNode* device = nullptr;
  CLBText restoreList;
  Store() {
    nodes.AddShareKey(5);
    nodes.BindClient();
    mkdir(dir.File("sync").c_str(), 0700);
    device = nodes.DeviceNode(dir.File("sync"));
    CXShareNode::__CreateLocalPath_RestoreInfo(restoreList, nodes.m_pMember->GetSyncPath(), true, false);
  }
};

Store* g_pStore = nullptr;

void ReadInto(CXParams& params, const uint8_t* data, size_t size) { params.SetBuffGet(data, int(size)); }

void RestoreList(const uint8_t* data, size_t size) {
  CXAES* key = g_pStore->device->__GetListKey();
  if (key == nullptr) return;
  CXParams header;
  header.AddTag(EParamTag_LocalRestoreList);
  header.AddParam(g_pStore->nodes.Account());
  header.AddParam(g_pStore->nodes.Share());
  header.AddParam(int(size / 16));
  Bytes plain = sessiondriver::Of(header);
  plain.insert(plain.end(), data, data + size);
  // As the list's writer encrypts it (CXParams::EncryptWithCompress).
  sessiondriver::FillWithEnd(plain);
  if (!key->Encrypt_(plain.data(), int(plain.size()))) return;
  CISFastFileItem out;
  if (!out.SaveFile(g_pStore->restoreList, plain.data(), int(plain.size()))) return;
  CXShareNode::LoadLocalRestoreInfo(&g_pStore->nodes.m_xArray, g_pStore->nodes.m_pMember.get(),
                                    g_pStore->nodes.m_pStatus.get());
}

void Journal(const uint8_t* data, size_t size) {
  CXAES* key = g_pStore->device->__GetListKey();
  if (key == nullptr) return;
  CXPointer<CXShareNodeVersions> versions = CXShareNodeVersions::NewObject(nullptr);
  versions->CreateAndSetTransFileName(CLBText(g_pStore->dir.File("list.BIN").c_str()));
  versions->SetKey(key);
  CISFastFileItem out;
  if (!out.SaveFile(versions->GetFileName(), data, int(size))) return;
  CXShareNodeItem item;
  item.m_i64ID = 7;
  item.m_i64RefersToID = 6;
  item.m_i64Size = 1007;
  item.m_i64Modified = 133000000000000007LL;
  item.m_uAttrib = 0x20;
  versions->AddVersionInfo(nullptr, item);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static NoSleepClock clock;
  CISClock::Replace(&clock);
  g_pStore = new Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  CXParams params;
  switch (data[0] % 7) {
    case 0: {
      ReadInto(params, body, n);
      CXShareNodeItem item(true);
      item.StructFromBlob(params);
      break;
    }
    case 1: {
      const EParamTag tag = body[0] & 1 ? EParamTag_LastServerKnownList : EParamTag_LastShareList;
      ReadInto(params, body + 1, n - 1);
      CXPointer<CXShareNodeFile> f = g_pStore->device->__FindFile(sharenodetest::Text("a/b.txt"), true);
      if (f) f->StructFromBlob(params, tag);
      break;
    }
    case 2: {
      if (n < 3) return 0;
      const EParamTag tags[] = {EParamTag_SharenodesInFile, EParamTag_LastServerKnownList, EParamTag_LastShareList,
                                EParamTag_ClientValidNodelist};
      const int count = int(body[1]) | int(body[2]) << 8;
      ReadInto(params, body + 3, n - 3);
      g_pStore->device->StructFromBlob(params, tags[body[0] % 4], count);
      break;
    }
    case 3: RestoreList(body, n); break;
    case 4: {
      ReadInto(params, body, n);
      g_pStore->nodes.m_xArray.UpdateFromBlob(params, g_pStore->nodes.m_pStatus.get());
      break;
    }
    case 5: {
      CISBlob blob;
      blob.SetBuffer(body, int(n));
      std::vector<CISSyncBUHashItem> list;
      CISSyncBUHashItem::StructFromBlob(g_pStore->nodes.Root(), list, blob);
      break;
    }
    default: Journal(body, n); break;
  }
  return 0;
}
