// 16-byte value naming stored data: content hash and the low 32 bits of the size.
#pragma once

#include <cstdint>
#include <memory>

#include "wintypes.h"

class CISFastHashWorker;
class CISFastFile;
class CLBText;
class CXEncFile;
#include "xkeyhash.h"

// Asked before every block a file hash reads; false stops the hash.
typedef bool (*TP_CallbackBreaker)(void *context, void *argument);

// The first character of a UTF-8 text whose code point is c (a plain byte
// search below 128), or null; 0 finds the terminating zero.
const char *__strchr(const char *text, uint32_t c);

class CISEncBodyHash;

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
  // Takes a finished worker's result as bytes 0-11; the size word stays as the start set it.
  CISHashAndSize &operator=(const CISFastHashWorker &worker);

  // The hash of a plain file; an empty or missing file gives ms_xZeroSizedHash.
  // On failure the value is all zero and error holds the OS error code.
  bool CalculateHashRawFile(const CLBText &path);
  bool CalculateHashRawFile(const WCHAR *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker,
                            void *argument, DWORD *error);
  bool CalculateHashRawFile(const UTF8 *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker,
                            void *argument, DWORD *error);
  // The hash of the upper-cased wide path text.
  void ConvertFilepathToHash(const CLBText &path);
  // The plain-content hash stored in an encrypted file's header.
  bool CalculateHashEncFile(const CLBText &path);

  // The size word matches the file (checked before it is read) and its hash equals this value.
  bool VerifyHashRawFile(const CLBText &path, DWORD *error);
  bool VerifyHashRawFile(const WCHAR *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker,
                         void *argument, DWORD *error);
  // The encrypted file's header loads and its plain-content hash equals this value.
  bool VerifyHashEncFile(const CLBText &path);
  bool VerifyHashEncFile(const CLBText &path, CXEncFile &file, void *context, TP_CallbackBreaker breaker,
                         void *argument);
  // As VerifyHashEncFile, and the encrypted body matches the body hash of the
  // header, which needs no key: a stored file whose header is intact over a
  // damaged body fails. A running hash that took the file's every byte as it
  // was written stands for reading the body back.
  bool VerifyHashEncFileAndBody(const CLBText &path, CISEncBodyHash *taken = nullptr);

  // Parses a full archive file name (26 packed characters, optionally "_"
  // and the 13-character key hash) followed by the end, "-" or "_".
  static bool GetHashForFullFileName(const char *name, CISHashAndSize &value, CXKeyHash *keyHash);

  uint32_t GetSizeWord() const;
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

// The body hash of an encrypted file taken as the file's bytes are written, in order from its first byte: the
// header's bytes are kept, and the body's are hashed under the plain size that header gives.
class CISEncBodyHash {
 public:
  enum : int { mc_nHeaderSize = 136 };  // the encrypted file's header

  CISEncBodyHash();
  ~CISEncBodyHash();
  CISEncBodyHash(const CISEncBodyHash &) = delete;
  CISEncBodyHash &operator=(const CISEncBodyHash &) = delete;

  // Takes the bytes written at offset; bytes that do not follow the ones taken end the hash for good.
  void Add(__int64 offset, const void *data, int length);
  // The bytes taken, while they still follow each other from the file's start; -1 once they do not.
  __int64 Taken() const { return m_bBroken ? -1 : m_i64Taken; }
  // Whether the bytes taken are exactly those of a file of `size` bytes that starts with `header` (its
  // mc_nHeaderSize bytes): then `matches` tells whether the body hashes to the header's body hash.
  bool Covers(const unsigned char *header, __int64 size, bool &matches);

 private:
  std::unique_ptr<CISFastHashWorker> m_pWorker;
  // The body's hash, its size word set from the header.
  CISHashAndSize m_xBody;
  unsigned char m_aHeader[mc_nHeaderSize];
  __int64 m_i64Taken = 0;
  bool m_bBroken = false;
  // Set once the hash is finished: a finished hash takes no more bytes.
  bool m_bFinished = false;
  bool m_bMatches = false;
};
