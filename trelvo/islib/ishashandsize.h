// 16-byte value naming stored data: content hash and the low 32 bits of the size.
#pragma once
#include <cstdint>

#include "wintypes.h"

class CISFastHashWorker;
class CLBText;
#include "xkeyhash.h"

class CISHashAndSize {
 public:
  CISHashAndSize() : m_aData{} {}
  // 0: no hash, -1: the hash of an empty file, -2: the invalid marker; any
  // other value is reported and leaves the value unset.
  explicit CISHashAndSize(int special);
  ~CISHashAndSize();

  void CalculateHash(const void *buffer, int length);
  void CalculateHash_Init(CISFastHashWorker &worker, __int64 expectedSize);
  void CalculateHash_Update(CISFastHashWorker &worker, const void *buffer, int length);
  void CalculateHash_Finish(CISFastHashWorker &worker);

  const unsigned char *GetBytes() const { return m_aData; }
  // Takes the 16 bytes of a stored value.
  void SetBytes(const unsigned char *data);
  bool operator==(const CISHashAndSize &o) const;
  // The first 64-bit half is none of 0, -1 and -2 and the size word is not 0.
  bool IsValid() const;

  // Folder part (depth characters, each followed by a backslash), the first
  // nameLength packed characters (-1: 49) and, for a key hash of 4 or more,
  // "_" and its 13-character packed text.
  bool GetFileName_(const CXKeyHash &keyHash, char *out, int depth, int nameLength, int size) const;
  // The archive file name: 26 characters, 40 with a key-hash suffix.
  bool GetFullFileName(const CXKeyHash &keyHash, char *out, int depth, int size) const;
  bool GetFullFileName(const CXKeyHash &keyHash, CLBText &out, int depth) const;

  static const CISHashAndSize ms_xEmptyHash;
  static const CISHashAndSize ms_xZeroSizedHash;
  static const CISHashAndSize ms_xInvalidHash;

 private:
  unsigned char m_aData[16];
};
