// The server end of the scripted peer's connections: a listener on 127.0.0.1
// that reads the opening handshake as the server does and hands each block on,
// decrypted. It is built from the common build, server side and all, and
// speaks only standard types, so that a client test of the Windows build (which
// has no server side) links it as a shared object whose other symbols stay
// inside.
#pragma once

#include <memory>
#include <vector>

namespace scriptedlink {

using Bytes = std::vector<unsigned char>;

// One accepted connection.
class CLink;
using Link = std::shared_ptr<CLink>;

// What the connections report, on the listener's threads.
class CEvents {
 public:
  virtual ~CEvents() = default;
  // The connection's first block arrived (before it is handed on).
  virtual void Opened(const Link &link) = 0;
  virtual void Closed(CLink *link) = 0;
  // The handshake claimed the device GUID (16 bytes).
  virtual void Device(CLink *link, const Bytes &guid) = 0;
  // A key-transport block's payload.
  virtual void KeyBlock(CLink *link, const Bytes &payload) = 0;
  // A whole blob, unsplit and decrypted with the connection's key.
  virtual void Blob(CLink *link, const Bytes &plain) = 0;
};

class CListener {
 public:
  // events must outlive the listener.
  CListener(int port, CEvents &events);
  ~CListener();
  CListener(const CListener &) = delete;
  CListener &operator=(const CListener &) = delete;
  bool IsListening() const;

 private:
  class CImpl;
  CImpl *m_pImpl;
};

// 1 for the first connection the listener accepted, 2 for the next, ...
int Number(CLink *link);
// A blob to the client, encrypted with the connection's key, as split blocks.
bool SendBlob(CLink *link, const Bytes &plain);
// A parameter stream pushed to the client, encrypted (block type 18).
bool Push(CLink *link, const Bytes &stream);
// One block of the type with the payload as it stands.
bool SendBlock(CLink *link, int type, const Bytes &payload);
bool IsConnected(CLink *link);
// Whether all that was sent on the connection has left.
bool IsSendIdle(CLink *link);
// Ends the connection as a lost one.
void Drop(CLink *link);

}  // namespace scriptedlink
