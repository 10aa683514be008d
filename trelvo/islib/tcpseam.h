// What the network blocks need of a connection. The network layer
// implements these; tests use fakes that record the bytes.
#pragma once

#include "xbuffer.h"
#include "xpointer.h"
#include "xref.h"

class CISBlock;
class CXPC;
class CXTcpStatus;

// A counted connection item.
class CTcpItem : public CXRef {
 public:
  ~CTcpItem() override = default;
  const char* GetObjectName() const override { return "CTcpItem"; }
  // The 32-byte transfer key; empty and size 0 (each with an assertion)
  // while none is set.
  virtual const unsigned char* GetTransferKeyBuff() const = 0;
  virtual int GetTransferKeySize() const = 0;
  // Queues a copy of the block's raw bytes (header and payload).
  virtual bool SendData(const CISBlock& block) = 0;
  // Binds the connection to a device (null unbinds) and takes its GUID;
  // asserts when server differs from the connection's own side.
  virtual void SetPC(const CXPC* pc, bool server) = 0;
  // True on the server side of a connection.
  virtual bool IsServerSide() const = 0;
  // Sets (null: clears) the transfer key; up to 32 bytes are taken.
  virtual void SetTransferKey(const void* key, int size) { (void)key, (void)size; }
  virtual bool IsTransferKeySet() const { return false; }
  // Queues raw bytes: one block header and its payload.
  virtual bool SendData(const void* bytes, int size) { return (void)bytes, (void)size, false; }
  // The oldest whole received block (header and payload), removed from the queue.
  virtual CXPointer<CXBuffer> PickReceivedData() { return CXPointer<CXBuffer>(); }
  virtual void CloseAndDelete() {}
  virtual bool IsConnected() const { return false; }
  virtual CXTcpStatus* GetTcpStatus() { return nullptr; }
};

class CTcpConnect {
 public:
  virtual ~CTcpConnect() = default;
  virtual CTcpItem* GetTcpItem() = 0;
  // Sends the raw block, after the opening handshake.
  virtual bool Send(const CISBlock& block) = 0;
};
