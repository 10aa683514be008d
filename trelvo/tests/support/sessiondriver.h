// In-process server sessions: a server connection item with captured send
// blocks and a known transfer key, fed through the session callback as the
// TCP layer would; answers and pushed blocks are decrypted for the test.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "isblob.h"
#include "isblock.h"
#include "isguid.h"
#include "tcpseam.h"
#include "xparams.h"
#include "xpointer.h"
#include "xtcpstatus.h"

class CXX;
class CXPC;

namespace sessiondriver {

using Bytes = std::vector<uint8_t>;

// A server-side connection: received blocks are queued by the test, sent
// blocks are kept.
class CServerItem : public CTcpItem {
 public:
  explicit CServerItem(CXX* root);
  ~CServerItem() override;
  const unsigned char* GetTransferKeyBuff() const override;
  int GetTransferKeySize() const override;
  bool SendData(const CISBlock& block) override;
  bool SendData(const void* bytes, int size) override;
  void SetPC(const CXPC* pc, bool server) override;
  bool IsServerSide() const override { return true; }
  void SetTransferKey(const void* key, int size) override;
  bool IsTransferKeySet() const override { return m_bKey; }
  CXPointer<CXBuffer> PickReceivedData() override;
  void CloseAndDelete() override;
  bool IsConnected() const override;
  CXTcpStatus* GetTcpStatus() override { return m_pStatus.get(); }

  void Queue(const Bytes& raw);
  std::vector<Bytes> TakeSent();
  const CXPC* GetBoundPC() const { return m_pBound; }
  int GetCloseCount() const { return m_nCloses; }
  const uint8_t* Key() const { return m_aKey; }

 private:
  CXPointer<CXTcpStatus> m_pStatus;
  std::deque<CXPointer<CXBuffer>> m_aReceived;
  std::vector<Bytes> m_aSent;
  bool m_bKey = false;
  uint8_t m_aKey[32] = {};
  const CXPC* m_pBound = nullptr;
  int m_nCloses = 0;
};

// One decoded block that the session sent.
struct Sent {
  int type = 0;
  Bytes plain;  // type 14: the decrypted whole blob; 18: the decrypted stream; else the payload
};

class CSessionDriver {
 public:
  explicit CSessionDriver(CXX* root);
  ~CSessionDriver();

  CServerItem* Item() { return m_pItem.get(); }
  CXRef* Session() { return m_pSlot.get(); }
  // One block through the data callback.
  void Feed(const Bytes& raw);
  void Feed(int type, const Bytes& payload, uint16_t part = 0);
  // The connection closes: the closing callback.
  void Close();
  // First handshake message with key, then the second with guid and user.
  void Handshake(const Bytes& key32, const CISGuidBase& guid, const std::string& user);
  // A whole blob, encrypted with the key, as split type-14 blocks.
  void FeedBlob(const CISBlob& plain);
  // [305, 32=n, 54={inner}, 200] as one request.
  void FeedCommand(int number, const CISBlob& inner);
  // Blocks sent since the last call, decrypted.
  std::vector<Sent> TakeSent();

 private:
  CXX* m_pRoot;
  CXPointer<CServerItem> m_pItem;
  CXPointer<CXRef> m_pSlot;
  CISBlob m_xAccumulator;
};

// [305, 32=n, 54=inner, 200].
CISBlob CommandBlob(int number, const CISBlob& inner);
Bytes Raw(int type, const Bytes& payload, uint16_t part = 0);
Bytes Of(const CISBlob& b);
Bytes Of(const CXParams& p);

}  // namespace sessiondriver
