// Network block: 8-byte header (type, payload size, part number, sub-code)
// and up to 32768 payload bytes; also a receive buffer of raw blocks.
#pragma once

#include <cstdint>

#include "misclib/byteorder.h"
#include "isguid.h"
#include "tcpitem.h"

class CTcpConnect;

class CISBlob;
class CXParams;

// These values go into the header's 5-bit type field, so changing one breaks peers that use the
// old number. EISBlock_MaxVal is an exclusive bound and must stay above every code, and no code
// can exceed 31.
enum EISBlock : int {
  EISBlock_Message = 3,
  EISBlock_MessageWide = 4,
  EISBlock_PCGuid = 10,
  EISBlock_RawParam = 12,
  EISBlock_RawParamEncrypted = 13,
  EISBlock_BlobSplitted = 14,
  EISBlock_Blob = 15,
  EISBlock_DWORDBits = 16,
  EISBlock_DWORDBits2 = 17,
  EISBlock_PushParam = 18,
  EISBlock_KeyTransport = 19,
  EISBlock_KeepAlive = 20,
  EISBlock_MaxVal = 21,
};

// The header as it travels, little-endian.
class CISBlockHdr {
 public:
  void SetType(EISBlock type);
  void SetSize(int size);
  int GetSize() const;
  EISBlock GetType_() const;
  // By the convention of CISBlock::SendData, 0 means the data fits in one block; otherwise the low
  // 15 bits number the part and 0x8000 marks the last.
  void SetPart(uint16_t part) { IS_StoreLE16(m_aRaw + 4, part); }
  uint16_t GetPart() const { return IS_LoadLE16(m_aRaw + 4); }
  // The block setters leave this field and the part number alone, so a reused block keeps both
  // until Clear.
  void SetSubCode(uint16_t code) { IS_StoreLE16(m_aRaw + 6, code); }
  uint16_t GetSubCode() const { return IS_LoadLE16(m_aRaw + 6); }
  void Clear() {
    for (auto& b : m_aRaw) b = 0;
  }
  uint32_t __Word() const { return IS_LoadLE32(m_aRaw); }
  void __SetWord(uint32_t w) { IS_StoreLE32(m_aRaw, w); }

  uint8_t m_aRaw[8] = {};
};

class CISBlock {
 public:
  static const int mc_nPayload = 32768;
  // One byte less than a full payload: 32768 bytes still go as a single block, while 32769 become
  // parts of 32767 and 2.
  static const int mc_nPart = 32767;
  // Exclusive limit for the header's size field, well above what m_aPayload can hold; passing it
  // doesn't mean the data fits.
  static const int mc_nMaxSize = 0x100000;

  CISBlock();
  CISBlock(const CISBlock& o);
  CISBlock& operator=(const CISBlock& o);
  ~CISBlock() = default;

  void __SetData(const void* bytes, int len);
  void SetPCGuid(const CISGuidBase& g);
  void SetMessage(const char* text);
  void SetMessage(const wchar_t* text);
  void SetRawParamBlob(CXParams& p);
  bool SetRawParamBlobWithEncryption(CTcpItem* item, CXParams& p);
  bool SetDataBlockBlobSplitted(CTcpItem* item, CISBlob& part);
  void PushDWORDBitsToClient(unsigned int v);
  void PushDWORDBitsToClient(unsigned int a, unsigned int b);
  static bool PushParamBlockToClient(CTcpItem* item, const CXParams& p);
  static bool SendData(CTcpItem* item, EISBlock type, const void* bytes, int len);
  static bool SendData(CTcpConnect* conn, EISBlock type, const void* bytes, int len);
  static bool SendWithSplit(CTcpConnect* conn, CISBlob& blob);

  // Receive-buffer use.
  bool IsDataValid() const;
  void RemoveFirstMessage();
  void RemoveFirstData(int n);
  int GetRawSize() const { return 8 + m_xHdr.GetSize(); }
  // Appends received raw bytes; false (nothing taken) when they do not fit.
  bool AppendRaw(const void* bytes, int n);
  int GetUsedSize() const { return m_nUsed; }
  void Trace(const char*) const {}

  // Resets only the count and the header; payload bytes stay in memory until overwritten.
  void Clear() {
    m_nUsed = 0;
    m_xHdr.Clear();
  }
  const CISBlockHdr& Header() const { return m_xHdr; }
  CISBlockHdr& Header() { return m_xHdr; }
  const uint8_t* GetPayload() const { return m_aPayload; }
  // The raw block: header and payload, contiguous.
  const uint8_t* GetRaw() const;

 private:
  uint8_t* __Raw();

  // Received bytes held, counted from the start of the header, so it ranges from 0 to 32776. It
  // stays 0 in a block filled for sending.
  int32_t m_nUsed;
  CISBlockHdr m_xHdr;
  uint8_t m_aPayload[mc_nPayload];
};
static_assert(sizeof(CISBlockHdr) == 8, "block header");
