#include "ishashandsize.h"

#include <openssl/crypto.h>

#include <cstring>

#include "iscryptoconfig.h"
#include "isfasthash.h"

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
