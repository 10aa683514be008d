// The server end of the scripted peer: the common build's listener and
// handshake reader, with each connection's blocks handed on as bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "isaes.h"
#include "isblob.h"
#include "isblock.h"
#include "scriptedlink.h"
#include "tcpconnect.h"
#include "tcpitem.h"
#include "xbuffer.h"
#include "xpointer.h"
#include "xref.h"
#include "xsettings.h"

namespace scriptedlink {

class CLink {
 public:
  CLink(CTcpItem *item, int number) : m_pItem(item), m_nNumber(number) {}
  CXPointer<CTcpItem> m_pItem;
  const int m_nNumber;
};

namespace {

// One accepted connection: the handshake's session and the blob being put together.
class CSession : public CXRef, public CTcpHandshakeServerSession {
 public:
  const char *GetObjectName() const override { return "scriptedlink::CSession"; }
  void SetPCGuidAndConnection(const CISGuidBase &guid, CTcpItem *) override { m_xGuid = guid; }
  void SetUserName(const CLBText &) override {}
  void SetVersionConflict() override {}
  CISGuidBase GetPCGuid() const override { return m_xGuid; }
  CXSettings *GetSettings() override { return m_pSettings; }
  // Borrowed from the owner, whose own pointer keeps the settings alive.
  CXSettings *m_pSettings = nullptr;
  CISGuidBase m_xGuid;
  CISBlob m_xSplit;
  Link m_pLink;
};

// The listener's owner: it takes the connections' callbacks.
class COwner : public CXRef {
 public:
  COwner(int port, CEvents &events) : m_rEvents(events), m_pSettings(CXSettings::NewObject(false)) {
    // The handshake's answer carries the server's settings for the client.
    m_pSettings->SetType(nullptr, 1);
    const std::string p = std::to_string(port);
    CXPointer<CTcpListenerThread> l =
        CTcpListenerThread::GetThreadItem(&Callback, this, p.c_str(), "127.0.0.1", nullptr);
    m_pListener = l.get();
    m_pListener.SetCreator(true);
  }
  const char *GetObjectName() const override { return "scriptedlink::COwner"; }
  void Stop() { m_pListener = nullptr; }
  bool IsListening() const { return m_pListener && m_pListener->GetListener() != nullptr; }

 private:
  static void Callback(CXTcpItem *xitem, CXRef *owner, CXPointer<CXRef> &slot, bool closed, long) {
    CTcpItem *item = static_cast<CTcpItem *>(xitem);
    COwner *self = static_cast<COwner *>(owner);
    if (item == nullptr || self == nullptr) return;
    if (closed) {
      // A connection that closes before a session was made reports nothing, so Closed is reported
      // only after Opened.
      if (slot) self->m_rEvents.Closed(static_cast<CSession *>(slot.get())->m_pLink.get());
      slot = nullptr;
      return;
    }
    if (!slot) {
      CXPointer<CSession> s(new CSession());
      s->m_pSettings = self->m_pSettings.get();
      // The count is raised before use, so the first connection is number 1 and 0 stays free for a
      // null link.
      s->m_pLink = std::make_shared<CLink>(item, ++self->m_nConnections);
      slot = s.get();
      // Opened is reported before any buffer is picked up, so it precedes every other event of the
      // connection.
      self->m_rEvents.Opened(s->m_pLink);
    }
    CSession *s = static_cast<CSession *>(slot.get());
    // One callback may find several buffers waiting; each is handled as one block until none is
    // left.
    for (CXPointer<CXBuffer> b = item->PickReceivedData(); b; b = item->PickReceivedData())
      self->Block(*s, item, b->GetBufPointer(), b->GetCurrSize());
  }

  void Block(CSession &s, CTcpItem *item, const unsigned char *raw, int size) {
    if (size < 8) return;
    CISBlockHdr hdr;
    std::memcpy(hdr.m_aRaw, raw, 8);
    // The type is the low five bits of the first byte: 0x85 gives 5.
    const int type = raw[0] & 0x1F;
    // The stated size is capped by what arrived after the 8-byte header: in a 20-byte buffer, a
    // stated 50 gives 12 and a stated 5 gives 5.
    const int length = std::min(hdr.GetSize(), size - 8);
    Bytes payload(raw + 8, raw + 8 + length);
    switch (type) {
      case EISBlock_RawParam:
      case EISBlock_RawParamEncrypted:
        CTcpHandshake::ServerHandleRawParams(s, item, payload.data(), length, type == EISBlock_RawParamEncrypted);
        // The GUID stays in the session, so each further parameter block reports the device again.
        if (s.m_xGuid.IsValidGuid())
          m_rEvents.Device(s.m_pLink.get(), Bytes(s.m_xGuid.GetBytes(), s.m_xGuid.GetBytes() + 16));
        return;
      case EISBlock_KeyTransport: m_rEvents.KeyBlock(s.m_pLink.get(), payload); return;
      case EISBlock_BlobSplitted: {
        CISBlob part;
        part.SetBuffer(payload.data(), length);
        bool complete = false;
        if (!s.m_xSplit.AddSplittedBlob(part, &complete)) {
          // Parts gathered so far are dropped, so the next part starts a new blob.
          s.m_xSplit.Clear();
          return;
        }
        if (!complete) return;
        // Copied out first, because the session's buffer is emptied for the next blob before this
        // one is decrypted.
        CISBlob whole(s.m_xSplit);
        s.m_xSplit.Clear();
        Blob(s, item, whole);
        return;
      }
      case EISBlock_Blob: {
        CISBlob whole;
        whole.SetBuffer(payload.data(), length);
        Blob(s, item, whole);
        return;
      }
      default: return;
    }
  }

  void Blob(CSession &s, CTcpItem *item, CISBlob &blob) {
    // A blob that does not decrypt is dropped without an event.
    if (!blob.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return;
    m_rEvents.Blob(s.m_pLink.get(), Bytes(blob.GetBuffer(), blob.GetBuffer() + blob.GetWriteLength()));
  }

  // Held by reference, so the events object must outlive the listener.
  CEvents &m_rEvents;
  CXPointer<CXSettings> m_pSettings;
  CXPointerX<CTcpListenerThread> m_pListener;
  int m_nConnections = 0;
};

}  // namespace

class CListener::CImpl {
 public:
  CImpl(int port, CEvents &events) : m_pOwner(new COwner(port, events)) {}
  CXPointer<COwner> m_pOwner;
};

CListener::CListener(int port, CEvents &events) : m_pImpl(new CImpl(port, events)) {}

CListener::~CListener() {
  // The listener is let go while the owner its callback works on still exists.
  m_pImpl->m_pOwner->Stop();
  delete m_pImpl;
}

bool CListener::IsListening() const { return m_pImpl->m_pOwner->IsListening(); }

int Number(CLink *link) { return link ? link->m_nNumber : 0; }

bool SendBlob(CLink *link, const Bytes &plain) {
  CTcpItem *item = link ? link->m_pItem.get() : nullptr;
  CISBlob borrowed;
  borrowed.SetBuffer(plain.data(), int(plain.size()));
  CISBlob copy(borrowed);  // a buffer of its own, which encryption may grow
  if (item == nullptr || !copy.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
  CISBlob part;
  // Encryption covers the whole blob before the split, so the receiver must join all parts before
  // decrypting. A failure midway returns false with earlier parts already passed to SendData.
  for (int n = part.SplitStart(&copy, CISBlock::mc_nPayload); n > 0; n = part.SplitNext()) {
    CISBlock block;
    if (!block.SetDataBlockBlobSplitted(item, part) || !item->SendData(block)) return false;
  }
  return true;
}

bool Push(CLink *link, const Bytes &stream) {
  CTcpItem *item = link ? link->m_pItem.get() : nullptr;
  // Refused unless the transfer key has the 32 bytes that the encryption below is told to use.
  if (item == nullptr || item->GetTransferKeySize() != 32) return false;
  // Encrypted as a parameter stream is: zeros up to 16 bytes, then AES over the whole.
  Bytes data(stream);
  // A 5-byte stream grows to 16 bytes, an empty one becomes 16 zeros, and one of 20 keeps its
  // length.
  if (data.size() < 16) data.resize(16, 0);
  CISAes aes;
  const int n = int(data.size());
  if (aes.Encrypt(data.data(), n, item->GetTransferKeyBuff(), 32, n) != 0) return false;
  return CISBlock::SendData(item, EISBlock_PushParam, data.data(), n);
}

// The payload goes out as given, with no encryption or check of the type here.
bool SendBlock(CLink *link, int type, const Bytes &payload) {
  CTcpItem *item = link ? link->m_pItem.get() : nullptr;
  return item && CISBlock::SendData(item, EISBlock(type), payload.data(), int(payload.size()));
}

bool IsConnected(CLink *link) { return link && link->m_pItem->IsConnected(); }

bool IsSendIdle(CLink *link) { return link && link->m_pItem->IsSendIdle(); }

void Drop(CLink *link) {
  if (link) link->m_pItem->CloseAndDelete();
}

}  // namespace scriptedlink
