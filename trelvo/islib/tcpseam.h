// What the network blocks need of a connection. The network layer
// implements these; tests use fakes that record the bytes.
#pragma once

#include "xref.h"

class CISBlock;
class CXPC;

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
};

class CTcpConnect {
 public:
  virtual ~CTcpConnect() = default;
  virtual CTcpItem* GetTcpItem() = 0;
  // Sends the raw block, after the opening handshake.
  virtual bool Send(const CISBlock& block) = 0;
};
