// Helpers of the record, parameter-stream and block tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isblob.h"
#include "isblock.h"
#include "logsink.h"
#include "misclib/tracer.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xparams.h"
#include "tcpconnect.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"

namespace rectest {

using Bytes = std::vector<uint8_t>;

// "10 C8" -> {0x10, 0xC8}
inline Bytes H(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Rep(uint8_t v, size_t n) { return Bytes(n, v); }
inline Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(start + i);
  return b;
}
inline Bytes Of(const CISBlob& b) {
  return b.GetWriteLength() ? Bytes(b.GetBuffer(), b.GetBuffer() + b.GetWriteLength()) : Bytes();
}
inline Bytes Of(const CXParams& p) {
  return p.GetWritePos() ? Bytes(p.GetWriteBuffer(), p.GetWriteBuffer() + p.GetWritePos()) : Bytes();
}
inline EBlobTag T(int v) { return EBlobTag(v); }

// XTS-AES-128 of OpenSSL over the whole buffer, the byte count as the
// little-endian tweak (sector number).
inline Bytes OracleXts(const Bytes& key32, const Bytes& data, bool enc) {
  unsigned char iv[16] = {};
  uint64_t s = data.size();
  for (int i = 0; i < 8; i++) iv[i] = uint8_t(s >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_xts(), nullptr, key32.data(), iv, enc ? 1 : 0);
  int n = 0;
  Bytes out(data.size());
  EVP_CipherUpdate(c, out.data(), &n, data.data(), int(data.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// A key-store item holding the 32 bytes as its valid key.
inline CXAESKeyStoreItem* KeyItem(const Bytes& key32) {
  CXAESKey k;
  k.SetKey_RawDirect(key32.data(), 32);
  return new CXAESKeyStoreItem(k, EKeyStoreType_Bit_KeyValid | EKeyStoreType_Bit_Group);
}

// A connection that records every raw block it is asked to send. It is a
// real item on a controller that never runs, with no socket.
inline CXTcpController* FakeController() {
  static CXPointer<CXTcpController> controller(new CXTcpController(nullptr));
  return controller.get();
}

class FakeTcpItem : public CTcpItem {
 public:
  explicit FakeTcpItem(bool serverSide = true)
      : CTcpItem(serverSide, FakeController(), nullptr, new CXTcpStatus(nullptr, serverSide)) {}
  const unsigned char* GetTransferKeyBuff() const override {
    if (!m_bKey) {
      IS_ASSERT();
      return reinterpret_cast<const unsigned char*>("");
    }
    return m_aKey;
  }
  int GetTransferKeySize() const override {
    if (!m_bKey) {
      IS_ASSERT();
      return 0;
    }
    return 32;
  }
  bool SendData(const CISBlock& b) override {
    const int n = b.GetRawSize();
    m_aBlocks.emplace_back(b.GetRaw(), b.GetRaw() + n);
    return ++m_nCalls != m_nFailOn;
  }
  using CTcpItem::SetTransferKey;
  void SetTransferKey(const unsigned char* k) {
    m_bKey = k != nullptr;
    if (k) memcpy(m_aKey, k, 32);
  }
  void SetPC(const CXPC* pc, bool server) override {
    if (server != IsServerSide()) IS_ASSERT();
    m_aSetPC.push_back({pc, server});
  }
  struct SetPCCall {
    const CXPC* pc;
    bool server;
  };
  std::vector<SetPCCall> m_aSetPC;
  std::vector<Bytes> m_aBlocks;
  int m_nCalls = 0;
  int m_nFailOn = 0;

 private:
  bool m_bKey = false;
  unsigned char m_aKey[32] = {};
};

// A client connection whose item records what it is asked to send; it sends
// straight through the item, with no handshake.
class FakeTcpConnect : public CTcpConnect {
 public:
  FakeTcpConnect()
      : CTcpConnect(new FakeTcpItem(false), new CXTcpController(nullptr), nullptr, nullptr),
        m_xItem(*static_cast<FakeTcpItem*>(GetTcpItem())) {}
  bool Send(const CISBlock& b) override { return m_xItem.SendData(b); }
  FakeTcpItem& m_xItem;
};

}  // namespace rectest
