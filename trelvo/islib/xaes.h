// The library's 32-byte AES key value and the cipher object over a key-store item.
#pragma once
#include <cstdint>

#include "isaes.h"
#include "xkeyhash.h"
#include "xpointer.h"

class CISGuidBase;
class CXAESKeyStoreItem;

// A default-built key is 32 zero bytes, so the buffer never holds leftover memory. The store
// refuses a key that fails IsValid, so fill it before adding it.
class CXAESKey {
 public:
  CXAESKey() : m_aKey{} {}
  CXAESKey(const CXAESKey &o);
  CXAESKey &operator=(const CXAESKey &o);
  ~CXAESKey();

  void Clear();
  bool IsValid() const;
  // Points into the object and carries no length: exactly 32 bytes may be touched, and the pointer
  // dies with the key. For the temporary that CXAESKeyStoreItem::GetKey() returns, that is the end
  // of the full expression.
  unsigned char *GetKeyBuf() { return m_aKey; }
  const unsigned char *GetKeyBuf() const { return m_aKey; }
  bool operator==(const CXAESKey &o) const;
  bool operator!=(const CXAESKey &o) const { return !(*this == o); }

  void CreateRandomKey();
  void SetKey_(const char *text);
  void SetKey_Raw(const void *data, int length, bool repeat);
  void SetKey_(const CISGuidBase guid);
  bool SetKey_RawDirect(const void *source, int length);
  bool GetKey_RawDirect(void *target, int length);

  CXKeyHash GetEncryptedKeyAndHash(CXAESKey *check = nullptr) const;
  void ScrambleKey(__int64 n);
  void GetListKeyForKey(CXAESKey &out) const;
  void EncryptBlock(void *buffer, int length);
  void DecryptBlock(void *buffer, int length);
  int __xor(const CXAESKey &other);
  void __add(const CXAESKey &other);

  static const CXAESKey ms_xEmptyKey;

 private:
  void __Derive(const unsigned char *data, int length, bool repeat);
  unsigned char m_aKey[32];
};

class CXAES {
 public:
  CXAES();
  explicit CXAES(CXAESKeyStoreItem *item);
  ~CXAES();
  CXAES(const CXAES &) = delete;
  CXAES &operator=(const CXAES &) = delete;

  bool Encrypt_(void *buffer, int length);
  bool Decrypt_(void *buffer, int length);
  bool __Encrypt(void *buffer, int length, const CXAESKey &key);
  bool __Decrypt(void *buffer, int length, const CXAESKey &key);
  CXKeyHash GetEncryptedKeyAndHash(CXAESKey *check = nullptr);
  bool VerifyEncryptedKey(const CXAESKey &check);

 private:
  // A counted reference: while it is set, the entry stays alive even after the store drops it from
  // its lists, though its key may be cleared meanwhile.
  CXPointer<CXAESKeyStoreItem> m_pItem;
  CISAes m_xAes;
};
