// What the network blocks need of a connection: the item, and the client
// connection that sends after the opening handshake.
#pragma once

#include "tcpitem.h"

class CISBlock;

class CTcpConnect {
 public:
  virtual ~CTcpConnect() = default;
  virtual CTcpItem* GetTcpItem() = 0;
  // Sends the raw block, after the opening handshake.
  virtual bool Send(const CISBlock& block) = 0;
};
