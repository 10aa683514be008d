/*
 * Packs one key-store entry into a fixed-size byte record and unpacks it again. Both directions
 * derive the same AES key from the first 40 bytes, which stay unencrypted, and then handle the 32
 * key bytes and the 64 bytes of fields as two separate pieces in the same order. An XOR checksum
 * over the encrypted form closes the record, so it has to be written last. GetKey decrypts a copy
 * and leaves the record itself unchanged.
 */
#include "xaeskeytransport.h"

#include <openssl/crypto.h>

#include <cstring>

#include "misclib/byteorder.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaeskeystore.h"
#include "xstorepathstore.h"
#include "xx.h"

namespace {

// Byte offsets into the record. Three 16-byte GUIDs start at 72, 88 and 104, then come hash, type
// and info: 48 + 8 + 4 + 4 = 64 bytes up to kSum, the length encrypted from kFields.
enum : int { kTime = 0, kCheck = 8, kKey = 40, kFields = 72, kHash = 120, kType = 128, kInfo = 132, kSum = 136 };

// The transport key: the clear key-check bytes scrambled with the clear time.
void TransportKey(const unsigned char *record, CXAESKey &t) {
  t.SetKey_RawDirect(record + kCheck, 32);
  t.ScrambleKey(__int64(IS_LoadLE64(record + kTime)));
}

bool AllZero(const unsigned char *p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

CXAESKeyTransport::CXAESKeyTransport() { std::memset(m_aData, 0, sizeof m_aData); }

CXAESKeyTransport::~CXAESKeyTransport() { Clear(); }

void CXAESKeyTransport::Clear() { OPENSSL_cleanse(m_aData, sizeof m_aData); }

uint64_t CXAESKeyTransport::__CalcCksum() const {
  uint64_t x = 0;
  // Covers the 17 words at offsets 0 to 128 and stops before kSum, so the stored checksum does not
  // count itself.
  for (int off = 0; off < kSum; off += 8) x ^= IS_LoadLE64(m_aData + off);
  return x;
}

void CXAESKeyTransport::SetKey(CISGuidBase account, CISGuidBase group, CISGuidBase path, EKeyStoreType type,
                               CXAESKey key, CXKeyHash hash, EKeyInfo info) {
  const __int64 now = ISTime::ISGetSystemTime();
  IS_StoreLE64(m_aData + kTime, uint64_t(now));
  CXAESKey k1(key);
  k1.ScrambleKey(now);
  CXAESKey check;
  k1.GetEncryptedKeyAndHash(&check);
  std::memcpy(m_aData + kCheck, check.GetKeyBuf(), 32);
  k1.Clear();
  check.Clear();

  CXAESKey t;
  // The time and the check bytes must already be in the record, because the transport key is read
  // from them.
  TransportKey(m_aData, t);
  CXAES aes;
  // Without the transport bit the key field carries encrypted zeros, which GetKey expects in that
  // case.
  if (type & EKeyStoreType_Bit_Transport)
    std::memcpy(m_aData + kKey, key.GetKeyBuf(), 32);
  else
    std::memset(m_aData + kKey, 0, 32);
  if (!aes.__Encrypt(m_aData + kKey, 32, t)) IS_ASSERT();
  std::memcpy(m_aData + kFields, account.GetBytes(), 16);
  std::memcpy(m_aData + kFields + 16, group.GetBytes(), 16);
  std::memcpy(m_aData + kFields + 32, path.GetBytes(), 16);
  IS_StoreLE64(m_aData + kHash, uint64_t(hash.GetValue()));
  IS_StoreLE32(m_aData + kType, uint32_t(type));
  IS_StoreLE32(m_aData + kInfo, uint32_t(info));
  if (!aes.__Encrypt(m_aData + kFields, 64, t)) IS_ASSERT();
  t.Clear();
  key.Clear();
  IS_StoreLE64(m_aData + kSum, __CalcCksum());
}

bool CXAESKeyTransport::SetKey(const CXAESKeyStoreItem *item) {
  if (item == nullptr) {
    IS_ASSERT();
    return false;
  }
  // A key the store cleared after it was listed for sending (the store emptied, the key let go) is not sent.
  const CXAESKey key = item->GetKey();
  if (!key.IsValid()) return false;
  CXPointer<CXStorepathStoreItem> path;
  CXAESKeyStore *store = item->GetStore();
  if (store != nullptr && store->GetOwner() != nullptr) path = store->GetOwner()->GetStorepathStore()->AddStore(item);
  if (!path || !path->IsKeyhashAndGuidValid()) IS_ASSERT();
  SetKey(item->GetAccountGuid(), item->GetGroupGuid(), CXStorepathStoreItem::GetStorepathGuid(path.get()),
         EKeyStoreType(item->GetType()), key, item->GetKeyHash(), item->GetKeyInfo());
  return true;
}

CXKeyHash CXAESKeyTransport::GetKey(CISGuidBase &account, CISGuidBase &group, CISGuidBase &path, EKeyStoreType &type,
                                    CXAESKey &key, EKeyInfo &info) const {
  const uint64_t stored = IS_LoadLE64(m_aData + kSum);
  // A zeroed record would pass the comparison below, since the XOR of zero words is 0, so a zero
  // checksum gets its own assertion.
  if (stored == 0) IS_ASSERT();
  CXAESKey t;
  TransportKey(m_aData, t);
  CXAES aes;
  unsigned char copy[mc_nSize];
  std::memcpy(copy, m_aData, sizeof copy);
  if (!aes.__Decrypt(copy + kKey, 32, t)) IS_ASSERT();
  key.SetKey_RawDirect(copy + kKey, 32);
  if (!aes.__Decrypt(copy + kFields, 64, t)) IS_ASSERT();
  // The outputs are filled before the checksum is compared, so a caller has to look at the
  // returned hash before using them.
  std::memcpy(account.GetBytes(), copy + kFields, 16);
  std::memcpy(group.GetBytes(), copy + kFields + 16, 16);
  std::memcpy(path.GetBytes(), copy + kFields + 32, 16);
  const CXKeyHash hash(__int64(IS_LoadLE64(copy + kHash)));
  type = EKeyStoreType(IS_LoadLE32(copy + kType));
  info = EKeyInfo(IS_LoadLE32(copy + kInfo));
  const bool carriesKey = (type & EKeyStoreType_Bit_Transport) != 0;
  // Catches both mismatches: the transport bit with a zero key (true == true) and no bit with a
  // nonzero key (false == false).
  if (carriesKey == AllZero(copy + kKey, 32)) IS_ASSERT();
  OPENSSL_cleanse(copy, sizeof copy);
  t.Clear();
  if (__CalcCksum() != stored) {
    IS_ASSERT();
    return CXKeyHash(CXKeyHash::eBroken);
  }
  return hash;
}
