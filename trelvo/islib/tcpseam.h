// What the network blocks need of a connection. The network layer
// implements these; tests use fakes that record the bytes.
#pragma once

class CISBlock;

class CTcpItem {
 public:
  virtual ~CTcpItem() = default;
  // The 32-byte transfer key; empty and size 0 (each with an assertion)
  // while none is set.
  virtual const unsigned char* GetTransferKeyBuff() const = 0;
  virtual int GetTransferKeySize() const = 0;
  // Queues a copy of the block's raw bytes (header and payload).
  virtual bool SendData(const CISBlock& block) = 0;
};

class CTcpConnect {
 public:
  virtual ~CTcpConnect() = default;
  virtual CTcpItem* GetTcpItem() = 0;
  // Sends the raw block, after the opening handshake.
  virtual bool Send(const CISBlock& block) = 0;
};
