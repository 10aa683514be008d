// The server's session after the opening handshake on hostile requests. A
// server store holds one account with a share and the connecting device with
// an active node; each input opens a connection for that device with a known
// transfer key and feeds it a series of records. The fuzzed bytes are the
// plain contents: the harness encrypts them under the transfer key, so that
// decryption passes and the requests reach dispatch, the handlers, the
// directory commands, the working-set exchange and file uploads.
//
// Input: byte 0, bit 0 = the account counts as proven on the connection; then
// records of [kind][length, 2 bytes little-endian][bytes]:
//   kind % 7 == 0  a command: [305, 32=n, 54=bytes, 200], encrypted and split
//               1  a whole blob, encrypted and split
//               2  a key transport record made from its plain fields (96 bytes:
//                  account, share, storage path, hash, type, info, key)
//               3  a blob, encrypted and sent in numbered parts of type 15;
//                  the first byte is the part size
//               4  a raw block as it comes (header and payload)
//               5  a file-transfer message [305, 64 (c, s), element, 200], encrypted:
//                  [c][s][tag][rest] with tag 65 + byte % 8; a request (65, 66) names the
//                  share's storage path and key hash, with the hash and size of rest as
//                  its content; data (68) is [offset, 8 bytes][data]; a size or an end
//                  (67, 69, 71) is two 8-byte numbers; a failure (70, 72) a 4-byte code.
//                  Server file numbers start at 1 in every input.
//               6  the device's node list of the share: a share-node command asking for the
//                  device's node of the share (93 with account and share), then one carrying
//                  [94][the connection sequence the node took] and the bytes (the rest of the
//                  record: the file-count hint when it is an int, the node record, the end atom)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzzrecords.h"
#include "isclock.h"
#include "issyncserver.h"
#include "misclib/byteorder.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "issyncfilemaster.h"
#include "xaccount.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xaeskeytransport.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xparams.h"
#include "xpc.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xstorepathstore.h"
#include "xx.h"

namespace {

using sessiondriver::Bytes;

// Sleeps end at once.
class NoSleepClock : public CISClock {
 public:
  int NanoSleep(const struct timespec*, struct timespec*) override { return 0; }
};

CServerStore* g_pStore = nullptr;
const Bytes g_xKey(32, 0x5C);
// The share's storage path and key hash, as the seeded share's key files them.
CISGuidBase g_xStorePath;
CXKeyHash g_xKeyHash;

CISGuidBase G(uint8_t first, uint8_t last) { return CServerStore::G(first, last); }

void Seed(CServerStore& store) {
  CXX* root = store.Root();
  CXPointer<CXAccount> a = store.Account(1);
  a->SetAccountName(CServerStore::Text("owner"), EDirty_Set);
  a->SetPwd_(CISPwd(CServerStore::Text("pw")));
  CXPointer<CXGroup> g = store.Share(a, 2);
  g->SetGroupName_(CServerStore::Text("docs"), EDirty_Set);
  CXPointer<CXPC> pc = store.Device(3);
  store.Active(a, g, pc);
  CXAESKey key;
  const Bytes raw(32, 0x42);
  key.SetKey_RawDirect(raw.data(), 32);
  CXPointer<CXAESKeyStoreItem> item =
      root->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), G(1, 0xAA), G(2, 0xBB), EKeyStoreType_Bit_Group,
                                   EKeyInfo_GroupKey, key, CXKeyHash(CXKeyHash::eComputeFromKey));
  if (item) {
    g_xKeyHash = item->GetKeyHash();
    CXPointer<CXStorepathStoreItem> path =
        root->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), g_xKeyHash);
    if (path) g_xStorePath = path->GetPath();
  }
  CISCrit lock(root->GetTableCrit());
  a->FlushAccountItem();
  g->FlushItem();
  pc->FlushItem(true);
}

// A transfer message of kind 5, plain.
CISBlob TransferMessage(const uint8_t* p, size_t n) {
  if (n < 3) return CISBlob();
  const EBlobTag tag = EBlobTag(int(EBlobTagF_InitSend) + p[2] % 8);
  sessiondriver::TransferRequest request{G(1, 0xAA), g_xStorePath, g_xKeyHash, {}, __int64(n - 3), __int64(n - 3)};
  request.content.CalculateHash(p + 3, int(n - 3));
  return sessiondriver::TransferMessage(EBlobTag_ToServer, p[0], p[1], tag, p + 3, n - 3, request);
}

Bytes KeyTransportRecord(const uint8_t* f, size_t n) {
  uint8_t fields[96] = {};
  memcpy(fields, f, n < sizeof fields ? n : sizeof fields);
  CISGuidBase account, group, path;
  memcpy(account.GetBytes(), fields, 16);
  memcpy(group.GetBytes(), fields + 16, 16);
  memcpy(path.GetBytes(), fields + 32, 16);
  CXAESKey key;
  key.SetKey_RawDirect(fields + 64, 32);
  CXAESKeyTransport record;
  record.SetKey(account, group, path, EKeyStoreType(IS_LoadLE32(fields + 56)), key,
                CXKeyHash(__int64(IS_LoadLE64(fields + 48))), EKeyInfo(IS_LoadLE32(fields + 60)));
  Bytes out(record.GetData(), record.GetData() + CXAESKeyTransport::mc_nSize);
  record.Clear();
  return out;
}

void FeedParts(sessiondriver::CSessionDriver& driver, const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t chunk = data[0] == 0 ? 256 : data[0];
  CISBlob blob;
  blob.SetBuffer(data + 1, int(size - 1));
  CISBlob copy(blob);
  copy.Encrypt(g_xKey.data(), 32);
  const Bytes whole = sessiondriver::Of(copy);
  uint16_t part = 1;
  for (size_t pos = 0; pos < whole.size(); pos += chunk, ++part) {
    const size_t n = std::min(chunk, whole.size() - pos);
    const uint16_t flags = pos + n >= whole.size() ? 0x8000 : 0;
    driver.Feed(EISBlock_Blob, Bytes(whole.begin() + long(pos), whole.begin() + long(pos + n)), uint16_t(part | flags));
  }
}

// A share-node command [305, 32=n, 53=stream, 200].
void FeedNodeCommand(sessiondriver::CSessionDriver& driver, int number, const Bytes& stream) {
  CISBlob blob;
  blob.SetCommandNumber(EBlobTag_ToServer, number);
  blob.AddTag(EBlobtagX_TV_SyncCommand, stream.data(), int(stream.size()));
  blob.AddTagOnly(EBlobTag_EOF);
  driver.FeedBlob(blob);
}

// Kind 6: the node is asked for, and its list follows under the connection sequence it took.
void FeedNodeList(sessiondriver::CSessionDriver& driver, int& number, const uint8_t* bytes, size_t n) {
  CXParams ask(1024, 1024);
  ask.AddTag(EParamTag_SyncShareNode);
  ask.AddParam(G(1, 0xAA));
  ask.AddParam(G(2, 0xBB));
  ask.AddTag(EParamTag_End);
  FeedNodeCommand(driver, number++, sessiondriver::Of(ask));
  if (driver.Session() == nullptr) return;
  CXPointer<CXShareNode> node =
      g_pStore->Root()->GetShareNodeArray()->GetShareNode(G(1, 0xAA), G(2, 0xBB), G(3, 0xCC), false, false, nullptr);
  CXParams head(1024, 1024);
  head.AddTag(EParamTag_ClientValidNodelist);
  head.AddParam(node ? node->GetConnectionSequence() : 0);
  node = nullptr;
  Bytes list = sessiondriver::Of(head);
  list.insert(list.end(), bytes, bytes + n);
  FeedNodeCommand(driver, number++, list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  setenv("TRELVO_MAX_PART_SERIES", "1000000", 1);
  static NoSleepClock clock;
  CISClock::Replace(&clock);
  g_pStore = new CServerStore();
  g_pStore->Root()->StartServer();
  Seed(*g_pStore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  CXX* root = g_pStore->Root();
  {
    CISSyncFileMaster::__SetLastFileNumber(0);
    sessiondriver::CSessionDriver driver(root);
    driver.Handshake(g_xKey, G(3, 0xCC), "user");
    CISSyncServer* session = static_cast<CISSyncServer*>(driver.Session());
    if (session != nullptr && (data[0] & 1)) session->GetAccess().Prove(G(1, 0xAA));
    CFuzzRecords records(data, size, 1);
    int number = 1;
    int kind = 0;
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    while (driver.Session() != nullptr && !driver.Item()->IsCloseRequested() && records.Next(kind, bytes, n)) {
      switch (kind % 7) {
        case 0: {
          CISBlob inner;
          inner.SetBuffer(bytes, int(n));
          driver.FeedCommand(number++, inner);
          break;
        }
        case 1: {
          CISBlob blob;
          blob.SetBuffer(bytes, int(n));
          driver.FeedBlob(blob);
          break;
        }
        case 2: driver.Feed(EISBlock_KeyTransport, KeyTransportRecord(bytes, n)); break;
        case 3: FeedParts(driver, bytes, n); break;
        case 4:
          if (n >= 8) driver.Feed(Bytes(bytes, bytes + n));
          break;
        case 6: FeedNodeList(driver, number, bytes, n); break;
        default: {
          CISBlob message = TransferMessage(bytes, n);
          if (message.GetWriteLength() > 0) driver.FeedBlob(message);
          break;
        }
      }
      driver.TakeSent();
    }
    driver.Close();
  }
  return 0;
}
