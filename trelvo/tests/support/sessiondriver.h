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
#include "ishashandsize.h"
#include "xkeyhash.h"
#include "tcpitem.h"
#include "xparams.h"
#include "xpointer.h"
#include "xtcpstatus.h"

class CXX;
class CXPC;
class CISSyncServer;

namespace sessiondriver {

using Bytes = std::vector<uint8_t>;

// A server-side connection item with no socket: received blocks are queued
// by the test, sent blocks are kept.
class CServerItem : public CTcpItem {
 public:
  explicit CServerItem(CXX* root);
  ~CServerItem() override;
  bool SendData(const CISBlock& block) override;
  using CTcpItem::SendData;

  void Queue(const Bytes& raw);
  std::vector<Bytes> TakeSent();
  // Whether the session asked for the connection to close.
  bool IsCloseRequested() const { return (GetState() & eClose) != 0; }
  const uint8_t* Key() const { return GetTransferKeyBuff(); }

 private:
  std::vector<Bytes> m_aSent;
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
  // The session, made as the first block would make it, without a block.
  CISSyncServer* Open();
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
// A client session's answer to a command as the connection hands it over: the
// answer's 306 header with number 7, then body, kept in storage; the blob is
// read up to the body.
void ClientAnswer(CISBlob& answer, Bytes& storage, const Bytes& body);
// Fills a parameter stream's bytes up to 16 with end atoms, as the stream's encryptions do.
void FillWithEnd(Bytes& stream);
// A parameter stream the server pushes, as a block of type 18: the plain bytes, filled up to 16
// bytes with end atoms, encrypted under the 32-byte key.
Bytes PushedBlock(const Bytes& plain, const uint8_t* key32);

// The 8-byte little-endian number at byte at of p (n bytes), zero-filled past the end.
__int64 Number(const uint8_t* p, size_t n, size_t at);
// What a transfer request (65, 66) names: the file, storage path, key hash, content and sizes.
struct TransferRequest {
  CISGuidBase guid, storePath;
  CXKeyHash keyHash;
  CISHashAndSize content;
  __int64 logical = 0, physical = 0;
};
// A file-transfer message [direction, 64 (c, s), element, 200], plain: a request (65, 66)
// carries request; data (68) is rest read as [offset, 8 bytes][data]; a failure (70, 72) a
// 4-byte code; a size or an end (67, 69, 71) two 8-byte numbers.
CISBlob TransferMessage(EBlobTag direction, int c, int s, EBlobTag tag, const uint8_t* rest, size_t r,
                        const TransferRequest& request);

}  // namespace sessiondriver
