// Plain 32-byte key value, zero when made and when released.
#pragma once

class CISKey {
 public:
  CISKey() : m_aKey{} {}
  ~CISKey() { Clear(); }
  CISKey(const CISKey &) = default;
  CISKey &operator=(const CISKey &) = default;

  void Clear();
  bool IsEmpty() const;
  const char *ToHex(char *buffer, int length) const;
  unsigned char *GetBytes() { return m_aKey; }
  const unsigned char *GetBytes() const { return m_aKey; }

 private:
  unsigned char m_aKey[32];
};
