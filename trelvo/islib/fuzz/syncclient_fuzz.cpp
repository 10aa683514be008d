// A sync client's own command exchange and receive path on hostile server messages, through its
// connection: a client store with one account, a share (2) and a backup share (4), the device and
// its active memberships (of the backup share as its slave; each sync folder a folder of its own),
// and a real sync client bound to the device and to the store's node array, as its hello step binds
// them. The client's connection hands every request it sends to the harness, which answers it at
// once through the connection's receive callback, as the connection's reader does.
//
// Input: records of [kind][length, 2 bytes little-endian][bytes]:
//   kind % 2 == 0  a share-node command (CISSyncClient::TV_SendCommand) asking whether the server
//                  holds a content; the server's answer is [306, 32=n] and the bytes, encrypted and
//                  split into parts under the connection's transfer key
//               1  a message the server pushes: the bytes are the plain parameter stream (a node
//                  message starts with 99), encrypted under the transfer key as one block of type 18
// The device's nodes are let go after each input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzzrecords.h"
#include "isblob.h"
#include "isblock.h"
#include "isclock.h"
#include "ishashandsize.h"
#include "issyncclient.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xsharenodearray.h"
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
  Bytes m_xBody;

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
    client = CISSyncClient::NewObject(root);
    client->SetPC__(pc);
    root->GetShareNodeArray()->SetClient(client.get());
    client->SetNodes(root->GetShareNodeArray());
    CClientItem* item = new CClientItem(root, client->GetTcpStatus());
    item->SetTransferKey(g_xKey.data(), 32);
    connection = new CAnsweringConnect(item, root, client.get());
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
  CFuzzRecords records(data, size);
  int kind = 0;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  while (records.Next(kind, bytes, n)) {
    if (kind % 2 == 0)
      Command(bytes, n);
    else
      g_pClient->connection->Push(Bytes(bytes, bytes + n));
  }
  g_pClient->store.Root()->GetShareNodeArray()->FreeNodesForDevice(g_pClient->device);
  return 0;
}
