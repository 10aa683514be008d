/*
 * Keeps the transfer key in a fixed buffer behind an atomic flag that both key getters test first,
 * and leaves queueing and connection state to the base item.
 */
#include "tcpitem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "isblock.h"
#include "misclib/tracer.h"
#include "xpc.h"
#include "xtcpstatus.h"

CTcpItem::CTcpItem(bool serverSide, CXTcpController* controller, CXX* root, CXTcpStatus* status)
    : CXTcpItem(serverSide, controller, root, status) {}

const char* CTcpItem::GetObjectName() const { return "virtual const char *CTcpItem::GetObjectName() const"; }

void CTcpItem::SetTransferKey(const void* key, int size) {
  if (key != nullptr && m_bTransferKeySet.load()) IS_ASSERT();
  // Wiping first means a 16-byte key leaves bytes 16 to 31 zero instead of remnants of an earlier
  // key.
  OPENSSL_cleanse(m_aTransferKey, sizeof m_aTransferKey);
  if (key != nullptr && size > 0) std::memcpy(m_aTransferKey, key, size_t(size < 32 ? size : 32));
  // Set last, so a thread that sees the flag turn true also sees the copied bytes.
  m_bTransferKeySet = key != nullptr;
}

const unsigned char* CTcpItem::GetTransferKeyBuff() const {
  if (!m_bTransferKeySet.load()) {
    IS_ASSERT();
    // Only a terminator is readable here, so callers must take the length from GetTransferKeySize.
    return reinterpret_cast<const unsigned char*>("");
  }
  return m_aTransferKey;
}

int CTcpItem::GetTransferKeySize() const {
  if (!m_bTransferKeySet.load()) {
    IS_ASSERT();
    return 0;
  }
  return 32;
}

CXPointer<CXBuffer> CTcpItem::PickReceivedData() { return m_xReceiveQueue.PickFirst(); }

void CTcpItem::SetPC(const CXPC* pc, bool serverSide) {
  if (serverSide != m_bServer) IS_ASSERT();
  CXPC* device = const_cast<CXPC*>(pc);
  m_pPC = device;
  if (device != nullptr) m_xPCGuid = device->GetGuid();
}

bool CTcpItem::SendData(const CISBlock& block) { return Send(block.GetRaw(), block.GetRawSize()); }

bool CTcpItem::IsConnected() const { return m_pStatusRaw != nullptr && m_pStatusRaw->IsConnected(); }
