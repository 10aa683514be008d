// The sync engine's connection item: the transfer key of the opening
// handshake, whether the peer accepted it, and the device bound to it.
#pragma once

#include "xtcpitem.h"

class CISBlock;
class CXPC;

class CTcpItem : public CXTcpItem {
 public:
  CTcpItem(bool serverSide, CXTcpController* controller, CXX* root, CXTcpStatus* status);
  const char* GetObjectName() const override;

  // Asserts when a key is given while one is set; keeps the first 32 bytes,
  // zero-filled when shorter. A null key clears the set flag.
  void SetTransferKey(const void* key, int size);
  void SetTransferKeyAccepted(bool accepted) { m_bTransferKeyAccepted = accepted; }
  bool IsTransferKeyAccepted() const { return m_bTransferKeyAccepted.load(); }
  bool IsTransferKeySet() const { return m_bTransferKeySet.load(); }
  // The 32-byte key; empty and size 0 (each with an assertion) while none is set.
  virtual const unsigned char* GetTransferKeyBuff() const;
  virtual int GetTransferKeySize() const;

  // The oldest received block (header and payload), taken out; empty when none.
  CXPointer<CXBuffer> PickReceivedData();
  // Binds the connection to a device (null unbinds and keeps the GUID); asserts
  // when serverSide differs from the item's side.
  virtual void SetPC(const CXPC* pc, bool serverSide);
  const CISGuidBase& GetPCGuid() const { return m_xPCGuid; }
  CXPC* GetPC() const { return m_pPC.get(); }
  bool IsServerSide() const { return m_bServer; }

  // Queues the block's raw bytes (header and payload).
  virtual bool SendData(const CISBlock& block);
  bool SendData(const void* data, int length) { return Send(data, length); }
  void CloseAndDelete() { CloseConnection(); }
  bool IsConnected() const;
  bool IsSendQueueEmpty() const { return IsSendIdle(); }
};
