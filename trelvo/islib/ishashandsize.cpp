#include "ishashandsize.h"

#include <openssl/crypto.h>

#include <cstring>

#include "iscryptoconfig.h"
#include "isfasthash.h"
#include "lbtext.h"
#include "misclib/tracer.h"
#include "xkeyhash.h"
#include "xpack.h"

const CISHashAndSize CISHashAndSize::ms_xEmptyHash(0);
const CISHashAndSize CISHashAndSize::ms_xZeroSizedHash(-1);
const CISHashAndSize CISHashAndSize::ms_xInvalidHash(-2);

CISHashAndSize::CISHashAndSize(int special) : m_aData{} {
  switch (special) {
    case 0: break;
    case -1: std::memset(m_aData, 0xFF, sizeof m_aData); break;
    case -2:
      std::memset(m_aData, 0xFF, sizeof m_aData);
      m_aData[0] = 0xFE;
      break;
    default: IS_ASSERT(); break;
  }
}

namespace {
long long Half(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<long long>(v);
}
}  // namespace

bool CISHashAndSize::IsValid() const {
  const long long first = Half(m_aData);
  const uint32_t size =
      uint32_t(m_aData[12]) | uint32_t(m_aData[13]) << 8 | uint32_t(m_aData[14]) << 16 | uint32_t(m_aData[15]) << 24;
  return first != 0 && first != -1 && first != -2 && size != 0;
}

bool CISHashAndSize::GetFileName_(const CXKeyHash &keyHash, char *out, int depth, int nameLength, int size) const {
  if (!out || size <= 0) {
    IS_ASSERT();
    return false;
  }
  out[0] = 0;
  if (!IsValid()) IS_ASSERT();
  if (nameLength == -1) nameLength = 49;
  if (nameLength < 0 || depth < 0) {
    IS_ASSERT();
    return false;
  }
  if (size <= (nameLength > depth ? nameLength : depth) + 2 * depth + 1) {
    IS_ASSERT();
    return false;
  }
  CXPack pack;
  const char *packed = pack.ToString(Half(m_aData), Half(m_aData + 8));
  const int packedLength = 26;
  int n = 0;
  for (int i = 0; i < depth && i < packedLength; ++i) {
    out[n++] = packed[i];
    out[n++] = '\\';
  }
  for (int i = 0; i < nameLength && i < packedLength; ++i) out[n++] = packed[i];
  const uint64_t k = static_cast<uint64_t>(keyHash.GetValue());
  if (k >= 4) {
    if (size - n > 15) {
      out[n++] = '_';
      n += CXPack::__ToString(out + n, keyHash.GetValue(), 13);
    } else {
      IS_ASSERT();
    }
  } else if (k != 0) {
    IS_ASSERT();
  }
  out[n] = 0;
  return true;
}

bool CISHashAndSize::GetFullFileName(const CXKeyHash &keyHash, char *out, int depth, int size) const {
  CXKeyHash k = keyHash;
  if (k.GetValue() == CXKeyHash::eComputeFromKey) {
    k = CXKeyHash(0);
  } else if (k.GetValue() == CXKeyHash::eNoKey || k.GetValue() == CXKeyHash::eWildcard) {
    IS_ASSERT();
    k = CXKeyHash(0);
  }
  return GetFileName_(k, out, depth, 26, size);
}

bool CISHashAndSize::GetFullFileName(const CXKeyHash &keyHash, CLBText &out, int depth) const {
  char name[128] = {0};
  const bool ok = GetFullFileName(keyHash, name, depth, int(sizeof name));
  out = reinterpret_cast<const UTF8 *>(name);
  return ok;
}

CISHashAndSize::~CISHashAndSize() { OPENSSL_cleanse(m_aData, sizeof m_aData); }

bool CISHashAndSize::operator==(const CISHashAndSize &o) const { return std::memcmp(m_aData, o.m_aData, 16) == 0; }

void CISHashAndSize::SetBytes(const unsigned char *data) { std::memcpy(m_aData, data, sizeof m_aData); }

void CISHashAndSize::CalculateHash(const void *buffer, int length) {
  CISFastHashWorker worker;
  CalculateHash_Init(worker, length);
  CalculateHash_Update(worker, buffer, length);
  CalculateHash_Finish(worker);
}

void CISHashAndSize::CalculateHash_Init(CISFastHashWorker &worker, __int64 expectedSize) {
  std::memset(m_aData, 0, sizeof m_aData);
  const uint32_t low = static_cast<uint32_t>(expectedSize);
  for (int i = 0; i < 4; ++i) m_aData[12 + i] = static_cast<unsigned char>(low >> (8 * i));
  worker.HashInit(IS_GetContentHashKey(), IS_CONTENT_HASH_KEY_LENGTH, expectedSize);
}

void CISHashAndSize::CalculateHash_Update(CISFastHashWorker &worker, const void *buffer, int length) {
  worker.HashUpdate(buffer, length);
}

void CISHashAndSize::CalculateHash_Finish(CISFastHashWorker &worker) {
  std::memcpy(m_aData, worker.HashFinal().GetBytes(), 12);
}
