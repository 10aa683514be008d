/*
 * Computes, checks and names a 16-byte content value: 12 bytes of a keyed hash, then the low 32
 * bits of the content size. Buffers and raw files go through CalculateHash_Init, _Update and
 * _Finish in that order. For encrypted files the value comes from the header, and CISEncBodyHash
 * checks the body against the hash stored there. GetFileName_ turns a value into a file name and
 * GetHashForFullFileName reads one back.
 */
#include "ishashandsize.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "misclib/byteorder.h"
#include "defines.h"
#include "iscryptoconfig.h"
#include "isfastfileitem.h"
#include "os_implementation.h"
#include "win32utilities/lbupper.h"
#include "xencfile.h"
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
      // Read as a little-endian number the first half is now -2, one of the three markers IsValid
      // refuses.
      m_aData[0] = 0xFE;
      break;
    default: IS_ASSERT(); break;
  }
}

namespace {
long long Half(const unsigned char *p) { return static_cast<long long>(IS_LoadLE64(p)); }

// Length of the UTF-8 sequence led by b, with the lead's value bits; 1 for a
// byte that cannot lead one.
int SequenceLength(unsigned char b, uint32_t &bits) {
  int n = 1;
  // 0xC0 and 0xC1 could only lead overlong forms, and leads above 0xF4 would pass U+10FFFF, so
  // they fall to the single-byte case.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    bits = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    bits = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    bits = b & 0x07u;
  } else {
    bits = b;
  }
  return n;
}
}  // namespace

const char *__strchr(const char *text, uint32_t c) {
  if (text == nullptr) return nullptr;
  // An ASCII byte never occurs inside a longer UTF-8 sequence, so a byte search is enough. A c of
  // 0 finds the terminator, which GetHashForFullFileName uses to accept the end of the text.
  if (c < 0x80) return std::strchr(text, int(c));
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    uint32_t cp = 0;
    // For the bytes C3 A9 the lead gives 3, and (3 << 6) | 0x29 makes 0xE9.
    const int n = SequenceLength(*p, cp);
    int i = 1;
    // A sequence cut short (by the end or a byte that does not continue it)
    // stands for nothing; the search goes on at the byte that broke it, so
    // it never passes the terminating zero.
    for (; i < n && (p[i] & 0xC0u) == 0x80u; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    // Only a whole sequence in its shortest form stands for its code point.
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 82 A9 also adds up to 0xA9, but three bytes must give at least 0x800, so it is no match.
    if (n > 1 && i == n && cp >= kLeast[n] && cp == c) return reinterpret_cast<const char *>(p);
    p += i;
  }
  return nullptr;
}

bool CISHashAndSize::IsValid() const {
  const long long first = Half(m_aData);
  const uint32_t size = IS_LoadLE32(m_aData + 12);
  return first != 0 && first != -1 && first != -2 && size != 0;
}

// Builds one single-character folder per depth level, then the name, then "_" and the key hash if
// there is one. The folders repeat the leading characters of the name: packed text starting ABCD
// at depth 2 gives A\B\ABCD and so on.
bool CISHashAndSize::GetFileName_(const CXKeyHash &keyHash, char *out, int depth, int nameLength, int size) const {
  if (!out || size <= 0) {
    IS_ASSERT();
    return false;
  }
  out[0] = 0;
  if (!IsValid()) IS_ASSERT();
  // The loop below stops at the 26 packed characters, so 49 simply means the whole text.
  if (nameLength == -1) nameLength = 49;
  if (nameLength < 0 || depth < 0) {
    IS_ASSERT();
    return false;
  }
  // For 26 characters at depth 2 the limit is 26 + 4 + 1 = 31, so size must be at least 32. The
  // key part is not counted here; it has its own check below.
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
  // Compared as unsigned, so a negative value counts as a large one. Zero means no key part; 1 to
  // 3 are reported and not written.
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

// The special key values are mapped to 0, which leaves out the key part; eComputeFromKey is
// accepted silently, the other two are reported.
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
  // Depths up to 42 fit: 42 + 84 + 1 = 127 is below 128, while 43 gives 130. On failure out
  // becomes empty.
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
  // A size of 4294967301 is stored as 5, while the worker gets the full number.
  const uint32_t low = static_cast<uint32_t>(expectedSize);
  IS_StoreLE32(m_aData + 12, low);
  worker.HashInit(IS_GetContentHashKey(), IS_CONTENT_HASH_KEY_LENGTH, expectedSize);
}

void CISHashAndSize::CalculateHash_Update(CISFastHashWorker &worker, const void *buffer, int length) {
  worker.HashUpdate(buffer, length);
}

void CISHashAndSize::CalculateHash_Finish(CISFastHashWorker &worker) {
  worker.HashFinal();
  *this = worker;
}

CISHashAndSize &CISHashAndSize::operator=(const CISFastHashWorker &worker) {
  // Only 12 bytes are copied, so the size word that CalculateHash_Init wrote survives. Init and
  // Finish must therefore run on the same object.
  std::memcpy(m_aData, worker.GetResult().GetBytes(), 12);
  // A first word of 0 would make the value look empty.
  if (m_aData[0] == 0 && m_aData[1] == 0 && m_aData[2] == 0 && m_aData[3] == 0) m_aData[0] = 1;
  return *this;
}

uint32_t CISHashAndSize::GetSizeWord() const { return IS_LoadLE32(m_aData + 12); }

namespace {
constexpr int kReadBlock = 32768;
constexpr DWORD kNoError = DWORD(-1);

}  // namespace

bool CISHashAndSize::CalculateHashRawFile(const UTF8 *path, CISFastFile &file, void *context,
                                          TP_CallbackBreaker breaker, void *argument, DWORD *error) {
  CLBText name(path != nullptr ? path : reinterpret_cast<const UTF8 *>(""));
  if (name.lengthWide() > 2048) {
    if (error) *error = 1113;
    SetLastError(1113);
    // A failed calculation leaves the all-zero value, equal to ms_xEmptyHash, so an earlier hash
    // cannot be taken for the new one.
    std::memset(m_aData, 0, sizeof m_aData);
    return false;
  }
  return CalculateHashRawFile(name.BufferWideConst(), file, context, breaker, argument, error);
}

bool CISHashAndSize::CalculateHashRawFile(const WCHAR *path, CISFastFile &, void *context, TP_CallbackBreaker breaker,
                                          void *argument, DWORD *error) {
  DWORD localError = 0;
  DWORD &err = error ? *error : localError;
  err = 0;
  CISHashBase::InitHashSpeedCalculation();
  const CLBText name(path != nullptr ? path : L"");
  // Cleared so that the error stored below for a size of zero or less comes from the size lookup
  // and not from an earlier call.
  SetLastError(0);
  const __int64 size = __FileSize_Name_OS(name);
  if (size <= 0) {
    *this = ms_xZeroSizedHash;
    err = GetLastError();
    // This path returns true whatever err holds, so a caller that cares must look at error too.
    return true;
  }
  std::vector<unsigned char> buffer(kReadBlock);
  CISFastHashWorker worker;
  CalculateHash_Init(worker, size);
  // The open's error path, also taken by a failing first read.
  auto openFailed = [&]() {
    err = GetLastError();
    if (err != kNoError && err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)
      TracerG(eTracerAlways, "Read Error #3 : %d %d %S", -1, int(err), name.BufferWideConst());
    if (!IsExpectedOpenRefusal(err)) IS_ASSERT();
  };
  bool ok = false;
  // Others may write to the file while it is read, which is why the bytes read are checked against
  // the size taken beforehand.
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!__IsHandleValid(h)) {
    openFailed();
  } else {
    __int64 total = 0;
    bool broken = false;
    for (bool first = true;; first = false) {
      DWORD got = 0;
      if (!ReadFile(h, buffer.data(), kReadBlock, &got, nullptr)) {
        const DWORD e = GetLastError();
        err = e;
        TracerG(eTracerAlways, "Read Error #4 : %d %d %S", -1, int(e), name.BufferWideConst());
        if (first) {
          // The trace call may have changed the last error, and openFailed reads it again.
          SetLastError(e);
          openFailed();
        }
        broken = true;
        break;
      }
      if (got == 0) {
        // The size was above zero, so an end of file on the very first read counts as a failure.
        broken = first;
        break;
      }
      CISHashBase::ms_i64TotalHashed += got;
      total += got;
      // A file that grows while read no longer matches its size.
      if (total > size) break;
      // A breaker that returns false stops the calculation, and the value ends up empty.
      if (breaker != nullptr && !breaker(context, argument)) {
        broken = true;
        break;
      }
      CalculateHash_Update(worker, buffer.data(), int(got));
    }
    CloseHandle(h);
    // With a size of 40000 the reads give 32768, 7232 and 0, and the totals agree. Had the file
    // been cut to 35000 meanwhile, the result would be refused.
    ok = !broken && total == size;
    if (!ok && !broken && err == 0) err = GetLastError();
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!ok) {
    std::memset(m_aData, 0, sizeof m_aData);
    return false;
  }
  CalculateHash_Finish(worker);
  return true;
}

// Works like the overload above but reads through CISFastFileItem and cannot be interrupted. A
// total that differs from the size is also reported.
bool CISHashAndSize::CalculateHashRawFile(const CLBText &path) {
  CISHashBase::InitHashSpeedCalculation();
  const __int64 size = CISFastFileItem::FileSize(path);
  if (size <= 0) {
    *this = ms_xZeroSizedHash;
    return true;
  }
  CISFastFileItem file;
  if (!file.Open(path, "rb", false)) {
    const DWORD e = file.GetLastError();
    TracerG(eTracerAlways, "Read Error #3 : %d %S", int(e), path.BufferWideConst());
    if (!IsExpectedOpenRefusal(e)) IS_ASSERT();
    std::memset(m_aData, 0, sizeof m_aData);
    return false;
  }
  std::vector<unsigned char> buffer(kReadBlock);
  CISFastHashWorker worker;
  CalculateHash_Init(worker, size);
  __int64 total = 0;
  bool broken = false;
  for (;;) {
    const int got = file.Read(buffer.data(), kReadBlock);
    if (got < 0) {
      TracerG(eTracerAlways, "Read Error #4 : %d %d %S", got, int(file.GetLastError()), path.BufferWideConst());
      broken = true;
      break;
    }
    if (got == 0) break;
    CISHashBase::ms_i64TotalHashed += got;
    total += got;
    if (total > size) break;
    CalculateHash_Update(worker, buffer.data(), got);
  }
  file.Close(false);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (broken || total != size) {
    if (!broken) IS_ASSERT();
    std::memset(m_aData, 0, sizeof m_aData);
    return false;
  }
  CalculateHash_Finish(worker);
  return true;
}

void CISHashAndSize::ConvertFilepathToHash(const CLBText &path) {
  const WCHAR *wide = path.BufferWideConst();
  std::wstring upper;
  // Upper-casing makes paths that differ only in case give the same value. Only the first 2047
  // characters count.
  for (int i = 0; wide != nullptr && wide[i] != 0 && i < 2047; ++i) {
    WCHAR c = wide[i];
    if (uint32_t(c) < 256) {
      c = WCHAR(CLBUpper::ms_wideUpperTable[uint32_t(c)]);
    } else {
      CLBUpper::__UpperStr(&c, &wide[i], 1);
    }
    upper.push_back(c);
  }
  // The length is in bytes without a terminating zero, so with a 4-byte WCHAR ten characters give
  // a size word of 40.
  CalculateHash(upper.data(), int(upper.size() * sizeof(WCHAR)));
}

// Takes the value stored in the header without reading the body. If the header cannot be loaded
// the present value stays.
bool CISHashAndSize::CalculateHashEncFile(const CLBText &path) {
  CXEncFile file;
  if (!file.LoadHeader(path)) {
    IS_ASSERT();
    return false;
  }
  *this = file.GetOrigFileHash();
  return true;
}

bool CISHashAndSize::VerifyHashRawFile(const WCHAR *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker,
                                       void *argument, DWORD *error) {
  const CLBText name(path != nullptr ? path : L"");
  // The cheap size test spares reading the whole file. It returns before error is written, so the
  // caller should set error beforehand.
  if (GetSizeWord() != uint32_t(uint64_t(__FileSize_Name_OS(name)))) return false;
  CISHashAndSize computed;
  if (!computed.CalculateHashRawFile(path, file, context, breaker, argument, error)) return false;
  return computed == *this;
}

bool CISHashAndSize::VerifyHashRawFile(const CLBText &path, DWORD *error) {
  CISFastFile file;
  return VerifyHashRawFile(path.BufferWideConst(), file, nullptr, nullptr, nullptr, error);
}

// Compares the header's value only. On success file keeps the loaded header, which
// VerifyHashEncFileAndBody goes on to use.
bool CISHashAndSize::VerifyHashEncFile(const CLBText &path, CXEncFile &file, void *, TP_CallbackBreaker, void *) {
  if (!file.LoadHeader(path) || !(file.GetOrigFileHash() == *this)) {
    IS_ASSERT();
    return false;
  }
  return true;
}

bool CISHashAndSize::VerifyHashEncFile(const CLBText &path) {
  CXEncFile file;
  return VerifyHashEncFile(path, file, nullptr, nullptr, nullptr);
}

bool CISHashAndSize::VerifyHashEncFileAndBody(const CLBText &path, CISEncBodyHash *taken) {
  CXEncFile file;
  if (!VerifyHashEncFile(path, file, nullptr, nullptr, nullptr)) return false;
  const CXEncFileHeader &header = file.GetHeader();
  CISFastFileItem in;
  if (!in.Open(path, "rb", false)) return false;
  const __int64 size = in.FileSize();
  bool matches = false;
  if (size != __int64(CXEncFileHeader::mc_nSize + header.GetBodySize())) {
    in.Close(false);
    return false;
  }
  // A false from Covers means that taken does not describe this file, not that the body is wrong,
  // so the file is then read back. When it does apply, its verdict stands without a second read.
  if (taken != nullptr && taken->Covers(header.Bytes(), size, matches)) {
    in.Close(false);
    return matches;
  }
  // Read back: the file's bytes through a hash of their own.
  CISEncBodyHash read;
  std::vector<unsigned char> buffer(kReadBlock);
  bool ok = in.Seek(0, 0) == 0;
  for (__int64 at = 0; at < size && ok;) {
    const int chunk = int(std::min<__int64>(__int64(kReadBlock), size - at));
    // A short read counts as a failure, since chunk never reaches past the size taken above.
    ok = in.Read(buffer.data(), chunk) == chunk;
    if (ok) read.Add(at, buffer.data(), chunk);
    at += chunk;
  }
  in.Close(false);
  // Covers sets matches, so it must stand to the left of it in the condition.
  return ok && read.Covers(header.Bytes(), size, matches) && matches;
}

// Add copies the collected header bytes over a CXEncFileHeader, so the two sizes must agree.
static_assert(int(CISEncBodyHash::mc_nHeaderSize) == int(CXEncFileHeader::mc_nSize));

CISEncBodyHash::CISEncBodyHash() : m_pWorker(new CISFastHashWorker), m_aHeader{} {}

CISEncBodyHash::~CISEncBodyHash() { OPENSSL_cleanse(m_aHeader, sizeof m_aHeader); }

// Takes the file's bytes strictly in order from offset 0. A gap, a repeated offset or data after
// the hash was finished sets m_bBroken, and later calls are then ignored.
void CISEncBodyHash::Add(__int64 offset, const void *data, int length) {
  if (m_bBroken || length <= 0) return;
  if (offset != m_i64Taken || m_bFinished) {
    m_bBroken = true;
    return;
  }
  const unsigned char *p = static_cast<const unsigned char *>(data);
  int left = length;
  if (m_i64Taken < mc_nHeaderSize) {
    // One chunk may straddle the end of the header: its front completes m_aHeader and the rest
    // goes to the worker.
    const int n = std::min(left, int(mc_nHeaderSize - m_i64Taken));
    std::memcpy(m_aHeader + m_i64Taken, p, size_t(n));
    p += n;
    left -= n;
    m_i64Taken += n;
    if (m_i64Taken == mc_nHeaderSize) {
      CXEncFileHeader header;
      std::memcpy(header.Bytes(), m_aHeader, sizeof m_aHeader);
      // The worker can start only now, because the plain size it needs stands in the header.
      m_xBody.CalculateHash_Init(*m_pWorker, __int64(header.GetPlainSize()));
    }
  }
  if (left > 0) {
    m_pWorker->HashUpdate(p, left);
    m_i64Taken += left;
  }
}

bool CISEncBodyHash::Covers(const unsigned char *header, __int64 size, bool &matches) {
  matches = false;
  if (Taken() != size || size < mc_nHeaderSize || std::memcmp(header, m_aHeader, sizeof m_aHeader) != 0) return false;
  // Finishing ends the worker, so it happens once and later calls reuse m_bMatches. Setting
  // m_bFinished also makes Add refuse more data.
  if (!m_bFinished) {
    m_bFinished = true;
    m_xBody.CalculateHash_Finish(*m_pWorker);
    m_bMatches = std::memcmp(m_xBody.GetBytes(), m_aHeader + CXEncFileHeader::mc_nBodyHashOffset, 16) == 0;
  }
  matches = m_bMatches;
  return true;
}

// Expects the name without its folders. value stays empty unless the packed text parses and a
// permitted character follows.
bool CISHashAndSize::GetHashForFullFileName(const char *name, CISHashAndSize &value, CXKeyHash *keyHash) {
  value = ms_xEmptyHash;
  if (name == nullptr) {
    IS_ASSERT();
    return false;
  }
  long long first = 0, second = 0;
  int pos = 0;
  if (!CXPack::ToInt(first, second, name, pos)) {
    IS_ASSERT();
    return false;
  }
  bool ok = true;
  if (name[pos] == '_') {
    long long k = 0;
    ++pos;
    if (keyHash == nullptr) {
      IS_ASSERT();
      // Parsed although nobody wants the key, to move pos past it for the check below.
      CXPack::ToInt(k, name, pos);
    } else if (!CXPack::ToInt(k, name, pos)) {
      IS_ASSERT();
      *keyHash = CXKeyHash(CXKeyHash::eNoKey);
      // The content value is still delivered when only the key part is bad; the false result and
      // eNoKey tell the caller.
      ok = false;
    } else {
      *keyHash = CXKeyHash(k);
    }
  } else if (keyHash != nullptr) {
    IS_ASSERT();
  }
  // The end of the text, "-" or "_" must follow.
  if (__strchr("-_", static_cast<unsigned char>(name[pos])) == nullptr) {
    IS_ASSERT();
    return false;
  }
  unsigned char bytes[16];
  // Little-endian like Half, so a value written by GetFileName_ comes back with the same bytes.
  IS_StoreLE64(bytes, uint64_t(first));
  IS_StoreLE64(bytes + 8, uint64_t(second));
  value.SetBytes(bytes);
  return ok;
}
