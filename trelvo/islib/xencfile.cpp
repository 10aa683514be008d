/*
 * Converts whole files between plain content and a format made of a 136-byte header and an
 * encrypted body, and also reads such a body as a stream. Encryption writes a provisional header,
 * then the chunks while hashing both the plain and the encrypted bytes, and finally the completed
 * header over the first one. Decryption checks header, size and key before it writes, and accepts
 * the result only when both hashes agree. The header image, the state and the last error are
 * members shared by these paths, so one object handles one file at a time. A key must be set
 * before any conversion or read, and streaming needs AttachHandle, then IsFileEncrypted to load
 * the header, then ReadFile.
 */
#include "xencfile.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "misclib/byteorder.h"
#include "defines.h"
#include "isfastfileitem.h"
#include "isfasthash.h"
#include "issynccommon.h"
#include "os_implementation.h"
#include "tracer.h"
#include "xaes.h"
#include "xaeskeystoreitem.h"
#include "xfilebuffer.h"

namespace {

// Seven letters and a zero byte fill bytes 0 to 7 of the header, and all eight are compared.
const unsigned char kMagic[8] = {'C', 'o', 'r', 'v', 'a', 'n', 'e', 0};

// The folder of a file name: the text before its last '\' or '/'; a '\'
// after a drive's ':' stays, so that a drive root remains a root.
CLBText FolderOf(const CLBText& name) {
  const WCHAR* text = name.BufferWideConst();
  const int length = name.lengthWide();
  int sep = -1;
  for (int i = length - 1; i >= 0 && sep < 0; --i)
    if (text[i] == L'\\' || text[i] == L'/') sep = i;
  // A bare file name lies in the current directory, hence ".".
  if (sep < 0) return CLBText(".");
  // For "/x" the separator is itself the root and has to stay, since cutting before it would leave
  // an empty name.
  if (sep == 0) return name.substringWide(0, 1);
  // "C:\x" has its separator at index 2 and gives "C:\", because "C:" alone would mean the current
  // directory of that drive. "C:\a\b" gives "C:\a".
  if (text[sep - 1] == L':') return name.substringWide(0, sep + 1);
  return name.substringWide(0, sep);
}

bool IsFolder(const CLBText& name) {
  const uint32_t attributes = CISFastFileItem::GetAttributes_ST(name);
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
  // test a missing name would pass as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & __FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies.
bool SameBytes(const unsigned char* a, const unsigned char* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

}  // namespace

// ---- header -----------------------------------------------------------------------

CXEncFileHeader::~CXEncFileHeader() { Clear(); }

uint64_t CXEncFileHeader::Load(int offset, int size) const { return IS_LoadLE(m_aBytes + offset, size); }

void CXEncFileHeader::Store(int offset, uint64_t value, int size) { IS_StoreLE(m_aBytes + offset, value, size); }

// OPENSSL_cleanse is used because a plain memset on memory about to die may be removed by the
// optimiser.
void CXEncFileHeader::Clear() { OPENSSL_cleanse(m_aBytes, sizeof m_aBytes); }

void CXEncFileHeader::Init() {
  std::memset(m_aBytes, 0, sizeof m_aBytes);
  std::memcpy(m_aBytes, kMagic, sizeof kMagic);
  // The length field occupies bytes 10 and 11. Bytes 8, 9 and 12 to 15 stay zero, and
  // GetHeaderState rejects a header where they are not.
  Store(10, mc_nSize, 2);
}

// Tells only whether the image looks like a header; damage further on is left to GetHeaderState.
// Callers use this to tell a cut or damaged encrypted file from a foreign one.
bool CXEncFileHeader::IsHeader() const {
  return Load(10, 2) == mc_nSize && std::memcmp(m_aBytes, kMagic, 4) == 0 &&
         std::memcmp(m_aBytes + 4, kMagic + 4, 4) == 0;
}

void CXEncFileHeader::__CalcHeaderCksum1(CISHashAndSize& hash) const {
  hash.CalculateHash(m_aBytes + mc_nCheckedOffset, mc_nSize - mc_nCheckedOffset);
}

uint64_t CXEncFileHeader::__CalcHeaderCksum2() const {
  uint64_t sum = 0;
  // The 96 covered bytes give twelve words, and overflow simply wraps because the sum is unsigned.
  for (int offset = mc_nCheckedOffset; offset < mc_nSize; offset += 8) sum += Load(offset, 8);
  return sum;
}

// The flags sit at bytes 132 to 135, inside the covered range, so the checked flag is set before
// anything is computed. The sum (bytes 16 to 23) and the hash (24 to 39) lie outside it and do not
// affect each other. Any setter called afterwards makes both stale.
void CXEncFileHeader::UpdateHeaderChecksum() {
  SetFlags(GetFlags() | mc_dwFlagChecked);
  CISHashAndSize hash;
  __CalcHeaderCksum1(hash);
  std::memcpy(m_aBytes + 24, hash.GetBytes(), 16);
  Store(16, __CalcHeaderCksum2(), 8);
}

EEncFileStat CXEncFileHeader::GetHeaderState(CXAES*) const {
  if (!IsHeader()) return EncFileBadMagic;
  // The cheap comparisons come first, so the hash is computed only for a header that passes them.
  if (Load(16, 8) != __CalcHeaderCksum2() || Load(8, 2) != 0 || Load(12, 4) != 0 ||
      (GetFlags() & mc_dwFlagChecked) == 0)
    return EncFileBadChecksum;
  CISHashAndSize hash;
  __CalcHeaderCksum1(hash);
  if (!SameBytes(hash.GetBytes(), m_aBytes + 24, 16)) return EncFileBadChecksum;
  return EncFileOk;
}

// ---- file -------------------------------------------------------------------------

CXEncFile::CXEncFile() = default;

CXEncFile::~CXEncFile() {
  // The buffered chunk holds decrypted bytes, so it is wiped here and not merely released.
  __FreeReadBuffer();
  m_xFile->AttachHandle(NULL_HANDLE);
  ClearKey_();
}

void CXEncFile::SetKey_(CXAESKeyStoreItem* item) {
  // The old key goes before the new item is checked. An invalid item therefore leaves the object
  // without a key, and later conversions end with EncFileNoKey instead of silently using the
  // previous one.
  ClearKey_();
  if (!CXAESKeyStoreItem::IsKeyValid(item)) {
    IS_ASSERT();
    return;
  }
  m_pAes = new CXAES(item);
}

void CXEncFile::ClearKey_() {
  delete m_pAes;
  m_pAes = nullptr;
}

// Unlike __Refuse it also raises an assertion. Both return false so that callers can record the
// state and leave in one statement.
bool CXEncFile::__Fail(EEncFileStat stat) {
  m_eStat = stat;
  IS_ASSERT();
  return false;
}

bool CXEncFile::__Refuse(EEncFileStat stat) {
  m_eStat = stat;
  return false;
}

// Takes the hash from the image in memory, so it means something only after a header has been
// loaded; in a fresh object those bytes are zero.
CISHashAndSize CXEncFile::GetOrigFileHash() const {
  CISHashAndSize hash;
  hash.SetBytes(m_xHeader.Bytes() + CXEncFileHeader::mc_nPlainHashOffset);
  return hash;
}

bool CXEncFile::__ReadHeader() {
  const int n = m_xFile->Read(m_xHeader.Bytes(), CXEncFileHeader::mc_nSize);
  if (n == CXEncFileHeader::mc_nSize) return true;
  // A short read must not leave bytes of an earlier header behind. With 50 bytes read, the other
  // 86 are cleared; a negative result clears all 136. The bytes that did arrive are kept, so
  // IsHeader can still recognise a truncated encrypted file.
  std::memset(m_xHeader.Bytes() + std::max(n, 0), 0, size_t(CXEncFileHeader::mc_nSize - std::max(n, 0)));
  return false;
}

EEncFileStat CXEncFile::__GetHeaderState(__int64 fileLength) {
  if (!m_xHeader.IsHeader()) {
    IS_ASSERT();
    return EncFileNoHeader;
  }
  const EEncFileStat stat = m_xHeader.GetHeaderState(m_pAes);
  if (stat != EncFileOk) {
    IS_ASSERT();
    return stat;
  }
  if (m_xHeader.GetPlainSize() == 0) {
    IS_ASSERT();
    return EncFileEmpty;
  }
  const uint64_t body = m_xHeader.GetBodySize();
  // The length is tested first because a file shorter than the header would give a negative
  // difference, which turns into a huge number as uint64_t. A body of 262144 bytes requires a file
  // of exactly 262280.
  if (fileLength < CXEncFileHeader::mc_nSize || body != uint64_t(fileLength - CXEncFileHeader::mc_nSize)) {
    IS_ASSERT();
    return EncFileSizeMismatch;
  }
  // The reserved flag only raises an assertion; the header is still accepted.
  if (m_xHeader.GetFlags() & CXEncFileHeader::mc_dwFlagReserved) IS_ASSERT();
  return EncFileOk;
}

bool CXEncFile::LoadHeader(const CLBText& name) {
  if (!m_xFile->Open(name, "rb", false)) {
    m_dwLastError = m_xFile->GetLastError();
    m_eStat = EncFileFailed;
    return false;
  }
  if (__ReadHeader())
    m_eStat = __GetHeaderState(m_xFile->FileSize());
  else  // shorter than a header: cut when it starts like one
    m_eStat = m_xHeader.IsHeader() ? EncFileSizeMismatch : EncFileNoHeader;
  m_xFile->Close(false);
  return m_eStat == EncFileOk;
}

__int64 CXEncFile::FileSizeOrigFile(const CLBText& name) {
  CXEncFile file;
  // Zero is unambiguous here, because __GetHeaderState refuses a header whose plain size is 0.
  if (!file.LoadHeader(name)) return 0;
  return __int64(file.m_xHeader.GetPlainSize());
}

__int64 CXEncFile::FileSizeOrigPartial(const CLBText& name) {
  CXEncFile file;
  if (!file.m_xFile->Open(name, "rb", false)) return 0;
  // The length is taken before the header is read. If the file grows in between, the older,
  // smaller length is compared with the body size and the answer stays 0 until a later call.
  const __int64 length = file.m_xFile->FileSize();
  const bool read = file.__ReadHeader();
  file.m_xFile->Close(false);
  // The checks are spelled out instead of going through LoadHeader, whose size check asserts on a
  // mismatch that is normal while a file is still arriving.
  if (!read || !file.m_xHeader.IsHeader() || file.m_xHeader.GetHeaderState(file.m_pAes) != EncFileOk) return 0;
  if (uint64_t(length - CXEncFileHeader::mc_nSize) != file.m_xHeader.GetBodySize()) return 0;
  return __int64(file.m_xHeader.GetPlainSize());
}

// Replaces the header image of this object with what the open file starts with. ReadFile and
// GetFileSize_ rely on that image, and __OpenPlainSource has to initialise it again afterwards.
bool CXEncFile::IsFileEncrypted() {
  const __int64 position = m_xFile->Tell();
  m_xFile->Seek(0, 0);
  const bool read = __ReadHeader();
  m_xFile->Seek(position, 0);
  if (!read) return false;
  const EEncFileStat stat = m_xHeader.GetHeaderState(m_pAes);
  if (stat == EncFileOk) return true;
  if (stat != EncFileBadMagic) IS_ASSERT();
  return false;
}

bool CXEncFile::__Discard(CISFastFileItem& in, CISFastFileItem& out, unsigned char* block) {
  // The error is picked up before the files are closed, since closing may change what they report.
  // An error recorded earlier wins, then the source's, then the target's.
  if (!m_dwLastError) m_dwLastError = in.GetLastError() ? in.GetLastError() : out.GetLastError();
  OPENSSL_cleanse(block, CXFileBuffer::mc_nBlockSize);
  in.Close(false);
  out.Close(true);
  m_eStat = EncFileFailed;
  return false;
}

bool CXEncFile::__Commit(CISFastFileItem& in, CISFastFileItem& out, const CLBText& target, __int64* times) {
  in.Close(false);
  // The target gets its name only when this close succeeds, so the times can be set by name only
  // after it. On failure the state remains EncFileFailed, as set when the conversion began.
  if (!out.Close(false)) {
    m_dwLastError = out.GetLastError();
    return false;
  }
  // Times that cannot be set raise an assertion but do not undo a finished conversion.
  if (!CISFastFile::SetFileTime(target, &times[0], &times[1], &times[2])) IS_ASSERT();
  m_dwLastError = 0;
  m_eStat = EncFileOk;
  return true;
}

bool CXEncFile::__OpenPlainSource(const CLBText& source, __int64* times, __int64& plainSize) {
  if (!CISFastFile::GetFileTime(source, &times[0], &times[1], &times[2])) {
    CISSyncCommon::LoggerStatic(0, "File disappeared or is locked: %S\n", source.BufferWideConst());
    return __Refuse(EncFileFailed);
  }
  CISFastFileItem& in = m_xFile.Item();
  if (!in.Open(source, "rbs", false)) {
    // The state needs no change, as EncryptFile has already set it to EncFileFailed.
    m_dwLastError = in.GetLastError();
    return false;
  }
  // Prevents a file from being encrypted twice. The call leaves foreign bytes in the header image,
  // which is why Init follows it.
  if (IsFileEncrypted()) {
    in.Close(false);
    return __Fail(EncFileAlreadyEncrypted);
  }
  m_xHeader.Init();
  plainSize = in.FileSize();
  m_xHeader.SetPlainSize(uint64_t(plainSize));
  // Only files recorded with bytes are encrypted: an empty one is being written over right now.
  if (plainSize <= 0) {
    in.Close(false);
    return __Refuse(EncFileEmpty);
  }
  return true;
}

bool CXEncFile::__EncryptBody(CISFastFileItem& in, CISFastFileItem& out, unsigned char* block, __int64 plainSize) {
  CXAESKey check;
  m_pAes->GetEncryptedKeyAndHash(&check);
  // These 32 bytes let __OpenEncryptedSource recognise the key before it decrypts anything.
  std::memcpy(m_xHeader.Bytes() + CXEncFileHeader::mc_nKeyCheckOffset, check.GetKeyBuf(), 32);
  CISFastHashWorker plainWorker, bodyWorker;
  CISHashAndSize plainHash, bodyHash;
  plainHash.CalculateHash_Init(plainWorker, plainSize);
  // The body hash is started with the plain size too, not with the body's own length.
  // __BodyMatches and __DecryptBody do the same, and all three must stay in step.
  bodyHash.CalculateHash_Init(bodyWorker, plainSize);

  // This first header only reserves the 136 bytes. It lacks the checked flag and the sums, so a
  // file left in this condition would not pass GetHeaderState.
  if (in.Seek(0, 0) != 0 || out.Write(m_xHeader.Bytes(), CXEncFileHeader::mc_nSize) != CXEncFileHeader::mc_nSize) {
    IS_ASSERT();
    return false;
  }
  m_xHeader.SetFlags(m_xHeader.GetFlags() & ~CXEncFileHeader::mc_dwFlagReserved);
  m_xHeader.SetChunkSize(CXEncFileHeader::mc_nChunkSize);
  m_xHeader.SetBodySize(0);

  for (__int64 left = plainSize; left > 0;) {
    const int chunk = int(std::min<__int64>(CXEncFileHeader::mc_nChunkSize, left));
    if (in.Read(block, chunk) != chunk) return false;
    plainHash.CalculateHash_Update(plainWorker, block, chunk);
    // Only a chunk under 16 bytes is padded. A plain size of 262154 gives chunks of 262144 and 10;
    // the second is written as 16, so the body has 262160 bytes. A last chunk of 100 stays 100.
    // The plain hash covers the 10 real bytes, the body hash all 16.
    const int length = std::max(chunk, 16);
    // The padding of a short last chunk is zeros, never what the scratch block held.
    if (length > chunk) std::memset(block + chunk, 0, size_t(length - chunk));
    if (!m_pAes->Encrypt_(block, length)) {
      IS_ASSERT();
      return false;
    }
    bodyHash.CalculateHash_Update(bodyWorker, block, length);
    if (out.Write(block, length) != length) return false;
    m_xHeader.SetBodySize(m_xHeader.GetBodySize() + uint64_t(length));
    left -= chunk;
  }
  OPENSSL_cleanse(block, CXFileBuffer::mc_nBlockSize);
  plainHash.CalculateHash_Finish(plainWorker);
  bodyHash.CalculateHash_Finish(bodyWorker);
  std::memcpy(m_xHeader.Bytes() + CXEncFileHeader::mc_nPlainHashOffset, plainHash.GetBytes(), 16);
  std::memcpy(m_xHeader.Bytes() + CXEncFileHeader::mc_nBodyHashOffset, bodyHash.GetBytes(), 16);
  if (uint64_t(out.FileSize()) != CXEncFileHeader::mc_nSize + m_xHeader.GetBodySize()) IS_ASSERT();

  // Must follow the last change to sizes, hashes and flags, since the sums cover all of them. The
  // finished header then overwrites the provisional one at offset 0.
  m_xHeader.UpdateHeaderChecksum();
  if (out.Seek(0, 0) != 0 || out.Write(m_xHeader.Bytes(), CXEncFileHeader::mc_nSize) != CXEncFileHeader::mc_nSize) {
    IS_ASSERT();
    return false;
  }
  return true;
}

bool CXEncFile::EncryptFile(const CLBText& target, const CLBText& source) {
  if (!m_pAes) return __Fail(EncFileNoKey);
  m_eStat = EncFileFailed;
  m_dwLastError = 0;
  __int64 times[3] = {0, 0, 0};
  __int64 plainSize = 0;
  if (!__OpenPlainSource(source, times, plainSize)) return false;
  CISFastFileItem& in = m_xFile.Item();

  unsigned char* block = nullptr;
  CXFileBuffer scratch(block);
  const __int64 space = CISFastFile::GetAvailableSpace(FolderOf(target).BufferWideConst());
  // A negative result skips the check. Otherwise the free space must exceed header and content:
  // 1000 plain bytes need at least 1137 free.
  if (space >= 0 && space <= CXEncFileHeader::mc_nSize + plainSize) {
    in.Close(false);
    CISSyncCommon::LoggerStatic(0, "No space on disk\n");
    m_dwLastError = ERROR_DISK_FULL;
    return __Refuse(EncFileFailed);
  }
  CISFastFile targetFile;
  CISFastFileItem& out = targetFile.Item();
  if (!out.Open(target, "wb", true)) {
    m_dwLastError = out.GetLastError();
    in.Close(false);
    return __Refuse(EncFileFailed);
  }
  // Every failure from here on discards the temporary target.
  if (!__EncryptBody(in, out, block, plainSize)) return __Discard(in, out, block);
  return __Commit(in, out, target, times);
}

// The callers have already made sure that m_pAes is set. On success the source stays open in
// m_xFile and its header stays loaded for the steps that follow.
bool CXEncFile::__OpenEncryptedSource(const CLBText& source) {
  CISFastFileItem& in = m_xFile.Item();
  if (!in.Open(source, "rb", false)) {
    m_dwLastError = in.GetLastError();
    return __Refuse(EncFileFailed);
  }
  const EEncFileStat stat =
      __ReadHeader() ? __GetHeaderState(in.FileSize()) : (m_xHeader.IsHeader() ? EncFileSizeMismatch : EncFileNoHeader);
  if (stat != EncFileOk) {
    in.Close(false);
    return __Fail(stat);
  }
  // A file of another key would only give garbage: refused before anything is written.
  CXAESKey check;
  check.SetKey_RawDirect(m_xHeader.Bytes() + CXEncFileHeader::mc_nKeyCheckOffset, 32);
  if (!m_pAes->VerifyEncryptedKey(check)) {
    in.Close(false);
    return __Fail(EncFileNoKey);
  }
  return true;
}

bool CXEncFile::DecryptInPlace(const CLBText& file, bool& touched) {
  touched = false;
  if (!m_pAes) return __Fail(EncFileNoKey);
  m_eStat = EncFileFailed;
  m_dwLastError = 0;
  if (!__OpenEncryptedSource(file)) return false;
  // Only the loaded header is needed from here on; the file is opened again, first to verify the
  // body and then for writing.
  m_xFile.Item().Close(false);
  unsigned char* block = nullptr;
  CXFileBuffer scratch(block);
  // A damaged copy is refused before its bytes are overwritten.
  if (!__BodyMatches(file, block)) {
    IS_ASSERT();
    return __Refuse(EncFileFailed);
  }
  CISFastFile both;
  CISFastFileItem& io = both.Item();
  if (!io.Open(file, "r+b", false)) {
    m_dwLastError = io.GetLastError();
    return __Refuse(EncFileFailed);
  }
  // Set before the first write, so false reliably means that the file has not been modified.
  touched = true;
  // Each piece is written before its own place, which has been read already.
  const bool decrypted = __DecryptBody(io, io, block);
  OPENSSL_cleanse(block, CXFileBuffer::mc_nBlockSize);
  if (!decrypted) {
    if (!m_dwLastError) m_dwLastError = io.GetLastError();
    // There is no temporary target to discard here, since the source itself has been partly
    // overwritten. The caller learns this from touched.
    io.Close(false);
    m_eStat = EncFileFailed;
    return false;
  }
  if (!io.Close(false)) {
    m_dwLastError = io.GetLastError();
    return false;
  }
  m_dwLastError = 0;
  m_eStat = EncFileOk;
  return true;
}

// Hashes the encrypted bytes as stored, so nothing needs to be decrypted to detect damage.
bool CXEncFile::__BodyMatches(const CLBText& file, unsigned char* block) {
  CISFastFile reader;
  CISFastFileItem& in = reader.Item();
  if (!in.Open(file, "rb", false)) {
    m_dwLastError = in.GetLastError();
    return false;
  }
  CISFastHashWorker worker;
  CISHashAndSize hash;
  hash.CalculateHash_Init(worker, __int64(m_xHeader.GetPlainSize()));
  uint64_t left = m_xHeader.GetBodySize();
  // A failed seek or short read clears the flag, which ends the loop and makes the result false
  // whatever the hash says.
  bool read = in.Seek(CXEncFileHeader::mc_nSize, 0) == CXEncFileHeader::mc_nSize;
  while (read && left > 0) {
    const int chunk = int(std::min<uint64_t>(CXEncFileHeader::mc_nChunkSize, left));
    read = in.Read(block, chunk) == chunk;
    if (read) hash.CalculateHash_Update(worker, block, chunk);
    left -= uint64_t(chunk);
  }
  in.Close(false);
  hash.CalculateHash_Finish(worker);
  return read && SameBytes(hash.GetBytes(), m_xHeader.Bytes() + CXEncFileHeader::mc_nBodyHashOffset, 16);
}

bool CXEncFile::__DecryptBody(CISFastFileItem& in, CISFastFileItem& out, unsigned char* block) {
  const uint64_t plainSize = m_xHeader.GetPlainSize();
  CISFastHashWorker plainWorker, bodyWorker;
  CISHashAndSize plainHash, bodyHash;
  plainHash.CalculateHash_Init(plainWorker, __int64(plainSize));
  bodyHash.CalculateHash_Init(bodyWorker, __int64(plainSize));
  if (in.Seek(CXEncFileHeader::mc_nSize, 0) != CXEncFileHeader::mc_nSize) {
    IS_ASSERT();
    return false;
  }
  // The same object passed for both sides selects the in-place mode, where reads and writes share
  // one file position.
  const bool inPlace = &in == &out;
  uint64_t bodyLeft = m_xHeader.GetBodySize(), plainLeft = plainSize;
  __int64 readAt = CXEncFileHeader::mc_nSize, writeAt = 0;
  while (bodyLeft > 0) {
    const int chunk = int(std::min<uint64_t>(CXEncFileHeader::mc_nChunkSize, bodyLeft));
    // The previous write moved the shared position, so each read seeks back to its own place. The
    // first chunk comes from offset 136 and is written at 0, ending at 262144 at most, while the
    // next read starts at 262280. Writing therefore stays 136 bytes behind and never reaches
    // unread data.
    if (inPlace && in.Seek(readAt, 0) != readAt) return false;
    if (in.Read(block, chunk) != chunk) return false;
    readAt += chunk;
    bodyHash.CalculateHash_Update(bodyWorker, block, chunk);
    if (chunk < 16) IS_ASSERT();
    if (!m_pAes->Decrypt_(block, chunk)) {
      IS_ASSERT();
      return false;
    }
    // Drops the padding: a plain size of 10 has a body of 16, and only 10 bytes are hashed and
    // written. Once the plain size is used up n is 0 and nothing more is written.
    const int n = int(std::min<uint64_t>(uint64_t(chunk), plainLeft));
    if (n > 0) {
      plainHash.CalculateHash_Update(plainWorker, block, n);
      if (inPlace && out.Seek(writeAt, 0) != writeAt) return false;
      if (out.Write(block, n) != n) return false;
      writeAt += n;
    }
    bodyLeft -= uint64_t(chunk);
    plainLeft -= uint64_t(n);
  }
  OPENSSL_cleanse(block, CXFileBuffer::mc_nBlockSize);
  // The file is still longer than its plain content by the header and any padding. With 10 plain
  // bytes it shrinks from 152 to 10, and the size comparison below depends on that cut.
  if (inPlace && (out.Seek(writeAt, 0) != writeAt || !out.SetEOF())) return false;
  plainHash.CalculateHash_Finish(plainWorker);
  bodyHash.CalculateHash_Finish(bodyWorker);
  // Whatever does not match the header is not committed under the target name.
  const bool matches = plainLeft == 0 && uint64_t(out.FileSize()) == plainSize &&
                       SameBytes(plainHash.GetBytes(), m_xHeader.Bytes() + CXEncFileHeader::mc_nPlainHashOffset, 16) &&
                       SameBytes(bodyHash.GetBytes(), m_xHeader.Bytes() + CXEncFileHeader::mc_nBodyHashOffset, 16);
  if (!matches) {
    IS_ASSERT();
    return false;
  }
  return true;
}

bool CXEncFile::DecryptFile(const CLBText& target, const CLBText& source) {
  if (!m_pAes) return __Fail(EncFileNoKey);
  m_eStat = EncFileFailed;
  m_dwLastError = 0;
  __int64 times[3] = {0, 0, 0};
  if (!CISFastFile::GetFileTime(source, &times[0], &times[1], &times[2])) return __Refuse(EncFileFailed);
  if (!__OpenEncryptedSource(source)) return false;
  CISFastFileItem& in = m_xFile.Item();

  const CLBText folder = FolderOf(target);
  if (!IsFolder(folder)) {
    // Success is judged by looking for the folder again, so one that somebody else created in the
    // meantime is accepted as well.
    CISFastFileItem::MKDir_ST(folder, true);
    // A folder that cannot be made (read-only, no right, full) is the caller's to report, by the system's error.
    if (!IsFolder(folder)) {
      in.Close(false);
      m_dwLastError = DWORD(__LastFileFailure_OS());
      return __Refuse(EncFileFailed);
    }
  }
  const uint64_t plainSize = m_xHeader.GetPlainSize();
  const __int64 space = CISFastFile::GetAvailableSpace(folder.BufferWideConst());
  // Uses the plain size from the checked header, as the header and padding are not written out.
  // The space must be strictly larger, and a negative result skips the check.
  if (space >= 0 && uint64_t(space) <= plainSize) {
    in.Close(false);
    m_dwLastError = ERROR_DISK_FULL;
    return __Refuse(EncFileFailed);
  }

  unsigned char* block = nullptr;
  CXFileBuffer scratch(block);
  CISFastFile targetFile;
  CISFastFileItem& out = targetFile.Item();
  if (!out.Open(target, "wb", true)) {
    m_dwLastError = out.GetLastError();
    in.Close(false);
    return __Refuse(EncFileFailed);
  }
  if (!__DecryptBody(in, out, block)) return __Discard(in, out, block);
  return __Commit(in, out, target, times);
}

bool CXEncFile::SetFileTime(const CLBText& name, __int64* creation, __int64* access, __int64* write) {
  return CISFastFile::SetFileTime(name, creation, access, write);
}

bool CXEncFile::SetAttributes(const CLBText& name, int attributes) {
  return CISFastFileItem::SetAttributes_ST(name, attributes);
}

// ---- streaming read -----------------------------------------------------------------

bool CXEncFile::AttachHandle(HANDLE h) {
  // The buffered chunk and its counters belong to the previous handle. With m_pChunk null, the
  // next ReadFile starts at the beginning of the body. The header image is not reloaded here.
  __FreeReadBuffer();
  return m_xFile->AttachHandle(h);
}

void CXEncFile::__FreeReadBuffer() {
  if (m_pChunk) {
    // The length repeats the allocation in ReadFile, so m_nChunkSize may be reset only after the
    // wipe. The two remaining-byte counters are set anew when a chunk is next allocated.
    OPENSSL_cleanse(m_pChunk, size_t(m_nChunkSize) + 4);
    delete[] m_pChunk;
  }
  m_pChunk = nullptr;
  m_nChunkPos = m_nChunkLeft = m_nChunkSize = 0;
}

bool CXEncFile::ReadFile(void* buffer, DWORD count, DWORD* read, void*) {
  if (read) *read = 0;
  if (!m_pAes || !buffer) {
    IS_ASSERT();
    return false;
  }
  // Everything has been delivered: the plain bytes are wiped, and success with a count of 0 marks
  // the end.
  if (m_pChunk && m_u64PlainLeft == 0) {
    __FreeReadBuffer();
    return true;
  }
  if (!m_pChunk) {
    // The chunk size comes from the file: it must be one the format can hold.
    const uint32_t chunkSize = m_xHeader.GetChunkSize();
    // The upper limit also bounds the allocation below and keeps the conversion to int in range.
    if (chunkSize < 16 || chunkSize > CXEncFileHeader::mc_nChunkSize) {
      IS_ASSERT();
      return false;
    }
    m_nChunkSize = int(chunkSize);
    m_pChunk = new unsigned char[chunkSize + 4];
    m_u64BodyLeft = m_xHeader.GetBodySize();
    m_u64PlainLeft = m_xHeader.GetPlainSize();
    if (m_xFile->Seek(CXEncFileHeader::mc_nSize, 0) != CXEncFileHeader::mc_nSize) return false;
  }
  DWORD delivered = 0;
  bool failed = false;
  while (delivered < count) {
    // A chunk is decrypted whole and handed out across calls. If 300000 bytes are asked for and
    // two full chunks exist, the first gives 262144 and the second 37856, leaving 224288 buffered
    // for the next call.
    if (m_nChunkLeft == 0) {
      if (m_u64BodyLeft == 0) break;
      const int chunk = int(std::min<uint64_t>(uint64_t(m_nChunkSize), m_u64BodyLeft));
      if (m_xFile->Read(m_pChunk, chunk) != chunk) {
        failed = true;
        break;
      }
      if (chunk < 16) IS_ASSERT();
      if (!m_pAes->Decrypt_(m_pChunk, chunk)) {
        IS_ASSERT();
        failed = true;
        break;
      }
      m_nChunkPos = 0;
      m_nChunkLeft = chunk;
      m_u64BodyLeft -= uint64_t(chunk);
    }
    // The smallest of three limits: what the chunk holds, the room left in the caller's buffer,
    // and the plain bytes still due. The last one hides padding: of a 16-byte chunk with 10 plain
    // bytes, 10 are copied, and the next pass gets 0 and stops.
    const DWORD n = DWORD(std::min<uint64_t>({uint64_t(m_nChunkLeft), uint64_t(count - delivered), m_u64PlainLeft}));
    if (n == 0) break;
    std::memcpy(static_cast<unsigned char*>(buffer) + delivered, m_pChunk + m_nChunkPos, n);
    delivered += n;
    m_nChunkPos += int(n);
    m_nChunkLeft -= int(n);
    m_u64PlainLeft -= n;
  }
  if (read) *read = delivered;
  // A failure after some bytes were copied still returns true, with the short count in *read;
  // false means that nothing was delivered.
  return !failed || delivered > 0;
}

bool CXEncFile::WriteFile(const void*, DWORD, DWORD* written, void*) {
  // The stream is read-only and moves only forward, so writing, seeking and truncating assert and
  // report failure or 0.
  if (written) *written = 0;
  IS_ASSERT();
  return false;
}

DWORD CXEncFile::SetFilePointer(LONG, LONG*, DWORD) {
  IS_ASSERT();
  return 0;
}

bool CXEncFile::SetEndOfFile() {
  IS_ASSERT();
  return false;
}

DWORD CXEncFile::GetFileSize_(DWORD* high) const {
  const uint64_t size = m_xHeader.GetPlainSize();
  // Splits the size in the Win32 manner: 5 GiB is 0x140000000, giving 1 in the high part and
  // 0x40000000 in the returned low part.
  if (high) *high = DWORD(size >> 32);
  return DWORD(size);
}

__int64 CXEncFile::GetFileSize_() const { return __int64(m_xHeader.GetPlainSize()); }

// ---- listings -----------------------------------------------------------------------

void CXEncFile::FindTranslator(const char* path, __WIN32_FIND_DATAW* entry) {
  if (!path || !entry) return;
  const CLBText name(entry->cFileName);
  CISFullHashShort hash;
  // Names that are not content hashes leave at once, so their files are not opened during a
  // listing.
  if (!hash.GetHashForFullFileName_(name.BufferUTF8Const())) return;
  CLBText file(path);
  const char* text = file.BufferCharConst();
  int sep = -1;
  for (int i = file.lengthChar() - 1; i >= 0 && sep < 0; --i)
    if (text[i] == '\\' || text[i] == '/') sep = i;
  file = sep < 0 ? CLBText() : file.substringUTF8(0, sep + 1);
  file.append(name);
  CXEncFile encrypted;
  // An unreadable or damaged file keeps the size that the listing already had.
  if (!encrypted.LoadHeader(file)) {
    IS_ASSERT();
    return;
  }
  const uint64_t size = encrypted.m_xHeader.GetPlainSize();
  entry->nFileSizeHigh = DWORD(size >> 32);
  entry->nFileSizeLow = DWORD(size);
}
