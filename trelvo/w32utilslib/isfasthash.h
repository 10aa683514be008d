// The library's content hash: 12 bytes, HMAC-SHA-512 for short data, an AES
// table with cheap folding beyond 2048 bytes.
#pragma once
#include <atomic>
#include <cstdint>

#include "ishash.h"
#include "wintypes.h"

class CISGuidBase;
class CISFastHashWorker;
class CISFastFile;
class CLBFile;
class CLBText;

// Called before each piece of a file is hashed; false stops the hash.
typedef bool (*TP_CallbackBreaker)(void *context, void *argument);

// Base-36 and user-alphabet text of hashes, and the hashing-speed statistic.
class CISHashBase {
 public:
  CISHashBase();

  // A 12-byte hash becomes 20 characters: bytes 0 to 7, read as one little-endian number, give 13
  // base-36 digits and bytes 8 to 11 give 7 more, with the least significant digit first in both
  // runs.
  static void __UnpackHashToString_FN(UTF8 *out, int outLength, const void *hash, int count);
  static void __UnpackHashToString_USER(UTF8 *out, int outLength, const void *hash, int count);
  static bool __PackStringToHash_FN(const char *text, void *hash, int count);
  static bool __PackStringToHash_FN(const WCHAR *text, void *hash, int count);
  static bool __PackStringToHash_USER(const char *text, void *hash, int count);
  static bool __PackStringToHash_USER(const WCHAR *text, void *hash, int count);

  // Rescales the counted bytes to a one-minute window: 6,000,000 bytes over 180 seconds become
  // 2,000,000, and the start moves to 60 seconds before now.
  static void InitHashSpeedCalculation();
  static __int64 BytesPerMinute();

  static const char ms_szLetterArray[37];
  static const char ms_szLetterArrayUser[32];
  static const unsigned char ms_acLength[8];
  static std::atomic<__int64> ms_i64TotalHashed;
  // Despite its name this holds the tick at which the counting window starts, so the elapsed time
  // is the current tick minus this value.
  static std::atomic<DWORD> ms_dwTotalTics;
};

class CISFullHashShort : public CISHashBase {
 public:
  CISFullHashShort() : m_aData{} {}

  bool CalculateHash_(const void *data, int length);
  bool CalculateHash_(const WCHAR *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker, void *argument);
  bool CalculateHash_(const UTF8 *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker, void *argument);
  bool CalculateHash_(const WCHAR *path, CLBFile &file, void *context, TP_CallbackBreaker breaker, void *argument);
  bool CalculateHash_(const UTF8 *path, CLBFile &file, void *context, TP_CallbackBreaker breaker, void *argument);
  CISFullHashShort &operator=(const CISHash &hash);
  // The hash fills the first 12 bytes of the GUID; the last four come out zero.
  void GetAsGuid(CISGuidBase &guid) const;

  void UnpackHashToString_(UTF8 *buffer, int length) const;
  bool PackStringToHash_(const char *text);
  bool PackStringToHash_(const WCHAR *text);
  void UnpackHashToString_USER(UTF8 *buffer, int length) const;
  bool PackStringToHash_USER(const char *text);
  bool PackStringToHash_USER(const WCHAR *text);

  // The text lives in a per-thread buffer that a later call on the same thread overwrites, so copy
  // it to keep it. A count of -1 prints all 12 bytes.
  const char *GetHex(int count) const;
  const UTF8 *GetFullFileName_(UTF8 *buffer, int levels, int length) const;
  void GetFullFileName_(CLBText &name, int levels) const;
  // A name that does not parse leaves the hash all zero instead of keeping its former value.
  // Lower-case names are accepted.
  bool GetHashForFullFileName_(const UTF8 *name);
  const UTF8 *GetFileName_(UTF8 *buffer, int levels, int nameLength) const;

  bool operator==(const CISFullHashShort &o) const;
  bool operator!=(const CISFullHashShort &o) const { return !(*this == o); }
  unsigned char *GetBytes() { return m_aData; }
  const unsigned char *GetBytes() const { return m_aData; }
  void SetAll(unsigned char value);
  uint32_t GetWord(int i) const;

 private:
  unsigned char m_aData[12];
};

// The 12-byte result alone, and its 32-bit short form.
struct CISFastHash {
  unsigned char m_aData[12] = {};
  CISFastHash &operator=(const CISFastHashWorker &worker);
};
struct CISFastHashShort {
  // The sum of the hash's three 32-bit words, wrapping at 32 bits.
  uint32_t m_dwValue = 0;
  CISFastHashShort &operator=(const CISFastHashWorker &worker);
};

class CISFastHashWorker {
 public:
  CISFastHashWorker();
  ~CISFastHashWorker();
  CISFastHashWorker(const CISFastHashWorker &) = delete;
  CISFastHashWorker &operator=(const CISFastHashWorker &) = delete;

  // lengthValue affects the result once the data passes 2048 bytes; up to that size any value
  // gives the same hash.
  void HashInit(const void *key, int keyLength, __int64 lengthValue);
  void HashUpdate(const void *data, int length);
  // A second call returns the same hash. This hands out a reference, while GetHash finishes the
  // hash too but returns a copy that can outlive the worker.
  const CISFullHashShort &HashFinal();
  CISFullHashShort GetHash() { return HashFinal(); }
  DWORD GetFastHashShort() const;
  const CISFullHashShort &GetResult() const { return m_xResult; }

 private:
  void __BuildTable();
  void __FoldRun(const unsigned char *data, size_t steps);

  __int64 m_i64Length;
  CISFullHashShort m_xResult;
  int m_nState;
  int m_nStart;
  int m_nTablePos;
  int m_nCarry;
  // Input beyond the start buffer is folded in 20-byte steps; an incomplete step waits here for
  // the next update, so the way a caller cuts the data does not change the hash.
  unsigned char m_aCarry[20];
  uint32_t m_aTable[512];  // start buffer, then the table (host order = little-endian)
  unsigned char *__Bytes() { return reinterpret_cast<unsigned char *>(m_aTable); }
  CISHash m_xHmac;
};
