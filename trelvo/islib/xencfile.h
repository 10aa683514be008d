// Whole files encrypted with the key of one key-store item: a 136-byte
// self-checking header that starts with the magic "Corvane", then the body,
// the plain bytes encrypted in chunks of 256 KiB.
#pragma once
#include <cstdint>

#include "isfastfile.h"
#include "ishashandsize.h"
#include "lbtext.h"
#include "wintypes.h"

class CXAES;
class CXAESKeyStoreItem;

enum EEncFileStat : int {
  EncFileOk = 0,
  EncFileFailed = 2,
  EncFileAlreadyEncrypted = 3,
  EncFileNoHeader = 4,
  EncFileNoKey = 5,
  EncFileEmpty = 6,
  EncFileSizeMismatch = 7,
  EncFileBadMagic = 8,
  EncFileBadChecksum = 9,
  EncFileUnchecked = 10,
};

// The header image, byte for byte as in the file (numbers little-endian).
class CXEncFileHeader {
 public:
  enum : int {
    mc_nSize = 136,
    mc_nChunkSize = 0x40000,
    mc_nCheckedOffset = 40,  // the sum and the hash cover bytes 40..135
    mc_nKeyCheckOffset = 40,
    mc_nPlainHashOffset = 72,
    mc_nBodyHashOffset = 88,
  };
  enum : uint32_t { mc_dwFlagReserved = 1, mc_dwFlagChecked = 2 };

  CXEncFileHeader() : m_aBytes{} {}
  ~CXEncFileHeader();

  // Magic, length 136, every other byte 0.
  void Init();
  void Clear();
  // Length field 136 and the magic.
  bool IsHeader() const;
  // Sets the checked flag, then the header hash and the header sum.
  void UpdateHeaderChecksum();
  // 8 (length or magic), 9 (sum, reserved fields, checked flag, hash) or 0.
  EEncFileStat GetHeaderState(CXAES* unused) const;
  // The hash-and-size of bytes 40..135.
  void __CalcHeaderCksum1(CISHashAndSize& hash) const;
  // The sum modulo 2^64 of the twelve 64-bit words at bytes 40..135.
  uint64_t __CalcHeaderCksum2() const;

  unsigned char* Bytes() { return m_aBytes; }
  const unsigned char* Bytes() const { return m_aBytes; }
  uint64_t GetPlainSize() const { return Load(112, 8); }
  void SetPlainSize(uint64_t n) { Store(112, n, 8); }
  uint64_t GetBodySize() const { return Load(120, 8); }
  void SetBodySize(uint64_t n) { Store(120, n, 8); }
  uint32_t GetChunkSize() const { return uint32_t(Load(128, 4)); }
  void SetChunkSize(uint32_t n) { Store(128, n, 4); }
  uint32_t GetFlags() const { return uint32_t(Load(132, 4)); }
  void SetFlags(uint32_t n) { Store(132, n, 4); }

 private:
  uint64_t Load(int offset, int size) const;
  void Store(int offset, uint64_t value, int size);
  unsigned char m_aBytes[mc_nSize];
};

class CXEncFile {
 public:
  CXEncFile();
  ~CXEncFile();
  CXEncFile(const CXEncFile&) = delete;
  CXEncFile& operator=(const CXEncFile&) = delete;

  // The item must be valid (key-valid bit, non-zero key); otherwise an
  // assertion and no key.
  void SetKey_(CXAESKeyStoreItem* item);
  void ClearKey_();

  // The encrypted copy of the plain file source under target.
  bool EncryptFile(const CLBText& target, const CLBText& source);
  // The plain file target from the encrypted file source. Nothing reaches
  // target unless the key check, the restored length and both hashes match.
  bool DecryptFile(const CLBText& target, const CLBText& source);
  // The encrypted file becomes its own plain content, needing no room beside it. After a refusal before the
  // first write (no key, a bad header, another key, a file that cannot be opened) the file is as it was; after
  // any later failure it holds no usable content. True only when the restored length and both hashes match.
  bool DecryptInPlace(const CLBText& file, bool& touched);
  // Reads and fully checks the header of a file; true when the state is 0.
  bool LoadHeader(const CLBText& name);
  // Whether the file open in this object starts with a valid header; the
  // header image is read without moving the file position.
  bool IsFileEncrypted();
  // The plain size recorded in a file's header; 0 when it cannot be loaded.
  static __int64 FileSizeOrigFile(const CLBText& name);
  // The same for a file that may still be arriving, without an internal check: 0 unless the whole file is
  // there.
  static __int64 FileSizeOrigPartial(const CLBText& name);

  CISHashAndSize GetOrigFileHash() const;
  EEncFileStat GetFileStat() const { return m_eStat; }
  DWORD GetLastError() const { return m_dwLastError; }
  const CXEncFileHeader& GetHeader() const { return m_xHeader; }

  static bool SetFileTime(const CLBText& name, __int64* creation, __int64* access, __int64* write);
  static bool SetAttributes(const CLBText& name, int attributes);

  // Reading plain bytes from an attached encrypted file (after IsFileEncrypted).
  bool AttachHandle(HANDLE h);
  bool ReadFile(void* buffer, DWORD count, DWORD* read, void* overlapped);
  bool WriteFile(const void* buffer, DWORD count, DWORD* written, void* overlapped);
  DWORD SetFilePointer(LONG distance, LONG* high, DWORD method);
  bool SetEndOfFile();
  DWORD GetFileSize_(DWORD* high) const;
  __int64 GetFileSize_() const;

  // Shows the plain size of a stored encrypted file in a listing entry whose
  // name is a content-hash file name; path names the listed folder up to its
  // last separator. Other entries stay as they are.
  static void FindTranslator(const char* path, __WIN32_FIND_DATAW* entry);

 private:
  // The full check of the header image against a file of fileLength bytes.
  EEncFileStat __GetHeaderState(__int64 fileLength);
  // Reads the header image from the open file at its current position.
  bool __ReadHeader();
  void __FreeReadBuffer();
  bool __Fail(EEncFileStat stat);
  // A refusal the file system gave (a source gone or locked, a target that cannot be written): no fault.
  bool __Refuse(EEncFileStat stat);
  // Closes both files, the temporary target discarded: false, state 2.
  bool __Discard(CISFastFileItem& in, CISFastFileItem& out, unsigned char* block);
  // Closes both files, the target under its name with the source's times.
  bool __Commit(CISFastFileItem& in, CISFastFileItem& out, const CLBText& target, __int64* times);
  // The plain source opened, its times taken and the header begun; false (the state set) when it is
  // missing, empty or already encrypted.
  bool __OpenPlainSource(const CLBText& source, __int64* times, __int64& plainSize);
  // The header and the encrypted chunks written to out, then the header again with its sums.
  bool __EncryptBody(CISFastFileItem& in, CISFastFileItem& out, unsigned char* block, __int64 plainSize);
  // The encrypted source opened with a sound header of this key; false (the state set) otherwise.
  bool __OpenEncryptedSource(const CLBText& source);
  // The plain bytes written to out; false when a chunk fails or the result does not match the header.
  bool __DecryptBody(CISFastFileItem& in, CISFastFileItem& out, unsigned char* block);
  // Whether the encrypted body of the file, whose header is loaded, matches the header's hash of it.
  bool __BodyMatches(const CLBText& file, unsigned char* block);

  CISFastFile m_xFile;
  CXEncFileHeader m_xHeader;
  EEncFileStat m_eStat = EncFileUnchecked;
  DWORD m_dwLastError = 0;
  CXAES* m_pAes = nullptr;

  unsigned char* m_pChunk = nullptr;
  int m_nChunkPos = 0;
  int m_nChunkLeft = 0;
  int m_nChunkSize = 0;
  uint64_t m_u64BodyLeft = 0;
  uint64_t m_u64PlainLeft = 0;
};
