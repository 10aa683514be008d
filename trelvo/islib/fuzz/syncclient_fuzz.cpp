// A sync client's own command exchange and receive path on hostile server messages, through its
// connection: a client store with one account, a share (2) and a backup share (4), the device and
// its active memberships (of the backup share as its slave; each sync folder a folder of its own),
// and a real sync client bound to the device and to the store's node array, as its hello step binds
// them. The client's connection hands every request it sends to the harness, which answers it at
// once through the connection's receive callback, as the connection's reader does.
//
// Input: records of [kind][length, 2 bytes little-endian][bytes]:
//   kind % 3 == 0  a share-node command (CISSyncClient::TV_SendCommand) asking whether the server
//                  holds a content; the server's answer is [306, 32=n] and the bytes, encrypted and
//                  split into parts under the connection's transfer key
//               1  a message the server pushes: the bytes are the plain parameter stream (a node
//                  message starts with 99), encrypted under the transfer key as one block of type 18
//               2  a file-transfer message for the client's own transfer, [d][s][tag][rest]: d bit 0
//                  picks the download (else the upload) of a file of the share, started as the sync
//                  thread starts one (queued, made active, its first message sent) when none runs;
//                  d bit 1 names another client number; tag 65 + byte % 8 as the server sends it,
//                  under the connection's transfer key: a request (65, 66) names the transfer's own
//                  file, storage path, key hash and content with the two 8-byte sizes of rest; data,
//                  sizes, ends and failures as in the server-session target
// The device's nodes and the transfers with their files are let go after each input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzzrecords.h"
#include "isblob.h"
#include "isblock.h"
#include "isclock.h"
#include "ishashandsize.h"
#include "issyncclient.h"
#include "issyncfile.h"
#include "issyncfilemaster.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xsharenodearray.h"
#include "xstorepathstore.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sleeps and waits end at once: an answer the client does not take costs no time.
class NoWaitClock : public CISClock {
 public:
  int NanoSleep(const struct timespec*, struct timespec*) override { return 0; }
  bool WaitSignal(pthread_cond_t*, pthread_mutex_t*, const bool* signalled, uint32_t) override { return *signalled; }
};

const Bytes g_xKey(32, 0x6A);

// The client's connection item: what the connection receives waits in its queue for the callback.
class CClientItem : public CTcpItem {
 public:
  CClientItem(CXX* root, CXTcpStatus* status) : CTcpItem(false, new CXTcpController(root), root, status) {}
  // The blocks of the client's file transfers go nowhere.
  bool SendData(const CISBlock&) override { return true; }
  using CTcpItem::SendData;
  void Queue(const Bytes& raw) {
    CXPointer<CXBuffer> b = CXBuffer::NewObject(int(raw.size()));
    b->SetData(raw.data(), int(raw.size()));
    m_xReceiveQueue.PutLast(b.get());
  }
};

// The client's connection: each request it is asked to send is answered with the input's bytes.
class CAnsweringConnect : public CTcpConnect {
 public:
  CAnsweringConnect(CClientItem* item, CXX* root, CISSyncClient* client)
      : CTcpConnect(item, new CXTcpController(root), &CISSyncClient::__CallbackBlob, client),
        m_pItem(item),
        m_pClient(client) {}
  bool Send(const CISBlock& block) override {
    const uint8_t* raw = block.GetRaw();
    const int size = block.GetRawSize();
    if (size < 8 || (raw[0] & 0x1F) != EISBlock_BlobSplitted) return true;
    CISBlob part;
    part.SetBuffer(raw + 8, size - 8);
    bool complete = false;
    if (!m_xRequest.AddSplittedBlob(part, &complete)) {
      m_xRequest.Clear();
      return true;
    }
    if (!complete) return true;
    CISBlob request(m_xRequest);
    m_xRequest.Clear();
    if (!request.Decrypt(g_xKey.data(), 32)) return true;
    request.Restart();
    int n = 0;
    if (request.GetNextTag() == EBlobTag_ToServer && request.GetNextTag() == EBlobTag__RequestID && request.GetData(n))
      Answer(n);
    return true;
  }
  // The answer to request n: [306, 32=n] and the bytes, as the server sends a blob.
  void Answer(int n) {
    Bytes framed;
    CISBlob head;
    head.SetCommandNumber(EBlobTag_ToClient, n);
    framed.assign(head.GetBuffer(), head.GetBuffer() + head.GetWriteLength());
    framed.insert(framed.end(), m_xBody.begin(), m_xBody.end());
    CISBlob whole;
    whole.SetBuffer(framed.data(), int(framed.size()));
    if (!whole.Encrypt(g_xKey.data(), 32)) return;
    CISBlob piece;
    for (int k = piece.SplitStart(&whole, CISBlock::mc_nPayload); k > 0; k = piece.SplitNext())
      m_pItem->Queue(sessiondriver::Raw(EISBlock_BlobSplitted, sessiondriver::Of(piece)));
    Deliver();
  }
  // A pushed parameter stream, encrypted as the server pushes it.
  void Push(const Bytes& plain) {
    const Bytes raw = sessiondriver::PushedBlock(plain, g_xKey.data());
    if (raw.empty()) return;
    m_pItem->Queue(raw);
    Deliver();
  }
  // A transfer message, sent as the server sends it (encrypted, one block of type 15 or its parts).
  void Transfer(const CISBlob& plain) {
    if (!CISSyncFile::SendEncrypted(m_pServer.get(), plain)) return;
    for (const Bytes& raw : m_pServer->TakeSent()) m_pItem->Queue(raw);
    Deliver();
  }
  Bytes m_xBody;
  CXPointer<sessiondriver::CServerItem> m_pServer;

 private:
  // The connection's reader hands what it received to the client's callback.
  void Deliver() {
    CXPointer<CXRef> slot;
    CISSyncClient::__CallbackBlob(m_pItem, m_pClient, slot, false, ++m_lCounter);
  }
  CClientItem* m_pItem;
  CISSyncClient* m_pClient;
  CISBlob m_xRequest;
  long m_lCounter = 0;
};

struct Client {
  CTempDir dir;
  CXPointer<CXStorepathStoreItem> share;
  // The archive the client uploads (of plain bytes larger than one data message) and its content hash.
  std::string archive;
  CISHashAndSize hash;
  CServerStore store{EStorage_Client};
  CXPointer<CISSyncClient> client;
  CXPointer<CAnsweringConnect> connection;
  CISGuidBase device;
  Client() {
    CXPointer<CXAccount> a = store.Account(1);
    CXPointer<CXGroup> g = store.Share(a, 2);
    CXPointer<CXPC> pc = store.Device(3);
    CXPointer<CXGPC> member = store.Active(a, g, pc);
    mkdir(dir.File("sync").c_str(), 0700);
    member->SetSyncPath(CServerStore::Text(dir.File("sync")));
    // A backup share whose restore node the server fills with lists of form 119.
    CXPointer<CXGroup> backup = store.Share(a, 4, ESyncType_Backup);
    CXPointer<CXGPC> slave = store.Active(a, backup, pc);
    slave->SetMasterSlave(false, true);
    mkdir(dir.File("restore").c_str(), 0700);
    slave->SetSyncPath(CServerStore::Text(dir.File("restore")));
    device = pc->GetGuid();
    CXX* root = store.Root();
    // The share's key, which files its storage path.
    CXAESKey key;
    const Bytes raw(32, 0x42);
    key.SetKey_RawDirect(raw.data(), 32);
    CXPointer<CXAESKeyStoreItem> keyItem = root->GetKeyStore()->AddKey_(
        CISGuidBase(EObjectType_NoValue), a->GetGuid(), g->GetGroupGuid(), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey,
        key, CXKeyHash(CXKeyHash::eComputeFromKey));
    if (keyItem)
      share = root->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), keyItem->GetKeyHash());
    std::string plain(CISSyncFile::mc_nChunk + 1000, '\0');
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = char(k * 7);
    CTempDir::Write(dir.File("plain"), plain);
    CXEncFile enc;
    enc.SetKey_(keyItem.get());
    if (keyItem && enc.EncryptFile(CServerStore::Text(dir.File("archive")), CServerStore::Text(dir.File("plain")))) {
      hash = enc.GetOrigFileHash();
      const std::string bytes = CTempDir::Read(dir.File("archive"));
      archive.assign(bytes.begin(), bytes.end());
    }
    client = CISSyncClient::NewObject(root);
    client->SetPC__(pc);
    root->GetShareNodeArray()->SetClient(client.get());
    client->SetNodes(root->GetShareNodeArray());
    CClientItem* item = new CClientItem(root, client->GetTcpStatus());
    item->SetTransferKey(g_xKey.data(), 32);
    connection = new CAnsweringConnect(item, root, client.get());
    connection->m_pServer = new sessiondriver::CServerItem(root);
    connection->m_pServer->SetTransferKey(g_xKey.data(), 32);
    client->AttachConnection(CXPointer<CTcpConnect>(connection.get()));
    client->GetTcpStatus()->__SetConnectedStatus(true);
    // The server's version, as its answer to the opening handshake gives it.
    client->GetTcpStatus()->GetVersion().SetServerVersion(3, 4);
  }
};

Client* g_pClient = nullptr;

void Command(const uint8_t* data, size_t size) {
  g_pClient->connection->m_xBody.assign(data, data + size);
  // The client's question before an upload: does the server hold this content?
  CXParams ask(1024, 1024);
  CISHashAndSize hash;
  hash.CalculateHash("fuzz", 4);
  ask.AddTag(EParamTag_IsFileOnServer);
  ask.AddParam(hash);
  ask.AddParam(CXKeyHash(CXKeyHash::eWildcard));
  if (g_pClient->client->TV_SendCommand(ask) != EParamStat_OK || ask.IsEndOfData()) return;
  ask.GetTag();
}

// The client's transfer of one direction; one is started as the sync thread starts it when none runs.
CXPointer<CISSyncFile> Transfer(bool download) {
  CISSyncClient* client = g_pClient->client.get();
  CXX* root = g_pClient->store.Root();
  CISSyncFileMaster* master = root->GetFileMaster();
  const std::string path = g_pClient->dir.File(download ? "sync/wanted" : "upload");
  const CLBText text = CServerStore::Text(path);
  const CISHashAndSize& hash = g_pClient->hash;
  const int cls = master->GetQueueIndex_(text, hash);
  CXPointer<CISSyncFile> f = download ? client->GetActiveReceive(cls) : client->GetActiveSend(cls);
  if (f && !f->IsProcessingCompleted()) return f;
  // A finished upload removed its file.
  if (!download) CTempDir::Write(path, g_pClient->archive);
  f = master->NewSyncFile(text, g_pClient->device, g_pClient->share.get(), hash);
  if (download) {
    f->InitReceiveFile_(client, false);
    client->SetActiveReceive(cls, f.get());
  } else {
    f->InitSendFile_(client);
    client->SetActiveSend(cls, f.get());
  }
  f->Process_(client, nullptr);
  return f;
}

void TransferMessage(const uint8_t* p, size_t n) {
  if (n < 3) return;
  CXPointer<CISSyncFile> f = Transfer((p[0] & 1) != 0);
  const EBlobTag tag = EBlobTag(int(EBlobTagF_InitSend) + p[2] % 8);
  CXStorepathStoreItem* share = g_pClient->share.get();
  sessiondriver::TransferRequest request{f->GetGuid(),
                                         share ? share->GetStorepathGuid() : CISGuidBase(),
                                         f->GetKeyHash(),
                                         f->GetHashAndSize(),
                                         sessiondriver::Number(p + 3, n - 3, 0),
                                         sessiondriver::Number(p + 3, n - 3, 8)};
  const int c = f->GetClientFileNumber() + ((p[0] & 2) != 0 ? 1 : 0);
  g_pClient->connection->Transfer(
      sessiondriver::TransferMessage(EBlobTag_ToClient, c, p[1], tag, p + 3, n - 3, request));
}

// The transfers end with the input, their files with them.
void EndTransfers() {
  CISSyncClient* client = g_pClient->client.get();
  for (int k = 0; k < CISSyncClient::mc_nSizeClasses; ++k) {
    for (CXPointer<CISSyncFile> f : {client->GetActiveSend(k), client->GetActiveReceive(k)}) {
      if (!f) continue;
      f->Abandon();
      if (!f->IsSender()) {
        for (const CLBText* name : {&f->GetPath(), &f->GetFinalPath()}) {
          const std::string file = reinterpret_cast<const char*>(name->BufferUTF8Const());
          unlink(file.c_str());
          unlink((file + ".TRFR").c_str());
        }
      }
    }
    client->SetActiveSend(k, nullptr);
    client->SetActiveReceive(k, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static NoWaitClock clock;
  CISClock::Replace(&clock);
  g_pClient = new Client();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  CISSyncFileMaster::__SetLastFileNumber(0);
  CFuzzRecords records(data, size);
  int kind = 0;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  while (records.Next(kind, bytes, n)) {
    switch (kind % 3) {
      case 0: Command(bytes, n); break;
      case 1: g_pClient->connection->Push(Bytes(bytes, bytes + n)); break;
      default: TransferMessage(bytes, n); break;
    }
  }
  EndTransfers();
  g_pClient->store.Root()->GetShareNodeArray()->FreeNodesForDevice(g_pClient->device);
  return 0;
}
