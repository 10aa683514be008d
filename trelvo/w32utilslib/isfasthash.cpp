/*
 * Computes 12-byte keyed hashes of memory blocks and files, and turns them into 20-character text
 * or backslash-separated paths and back. CISFastHashWorker does the hashing and needs HashInit,
 * then HashUpdate, then HashFinal. Input up to 2048 bytes goes straight to m_xHmac; longer input
 * is folded 20 bytes at a time into a table made from the first 2048 bytes, and m_xHmac then runs
 * over that table. CISFullHashShort drives the worker and holds the result. File hashing also
 * feeds static counters from which a rate is computed.
 */
#include "isfasthash.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "misclib/byteorder.h"
#include "defines.h"
#include "iscryptoconfig.h"
#include "isfastfile.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "misclib/tracer.h"
#include "os_implementation.h"
#include "win32utilities/lbaes.h"
#include "win32utilities/lbconvert.h"
#include "win32utilities/lbtext.h"
#include "xpack.h"

const char CISHashBase::ms_szLetterArray[37] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char CISHashBase::ms_szLetterArrayUser[32] = "1234567890abcdefghkmnpqstuvwxyz";
const unsigned char CISHashBase::ms_acLength[8] = {2, 4, 5, 7, 8, 10, 11, 13};
std::atomic<__int64> CISHashBase::ms_i64TotalHashed{0};
std::atomic<DWORD> CISHashBase::ms_dwTotalTics{0};

namespace {

// One alphabet with its digit counts for a 64-bit and a 32-bit group.
struct Alphabet {
  const char *letters;
  unsigned base;
  int digits64;
  int digits32;
  bool foldCapitals;
};

// long double is used because 2^64 does not fit in a uint64_t. 36^12 is about 4.7e18, below 2^64
// at about 1.8e19, so 64 bits take 13 digits, and 32 bits take 7. Base 31 gives the same counts,
// so both alphabets write 20 characters.
int Digits(unsigned base, int bits) {
  // Fewest digits whose range holds 2^bits values.
  long double range = 1, need = 1;
  for (int i = 0; i < bits; ++i) need *= 2;
  int d = 0;
  while (range < need) {
    range *= base;
    ++d;
  }
  return d;
}

const Alphabet &FileNameAlphabet() {
  static const Alphabet a{CISHashBase::ms_szLetterArray, 36, Digits(36, 64), Digits(36, 32), false};
  return a;
}

const Alphabet &UserAlphabet() {
  static const Alphabet a{CISHashBase::ms_szLetterArrayUser, 31, Digits(31, 64), Digits(31, 32), true};
  return a;
}

// Writes the low digit first. In the file name alphabet a 64-bit group of 37 becomes "11" followed
// by eleven '0' characters. A full text needs 21 bytes with its terminator; a shorter buffer gets
// a cut but terminated text, with no assert.
void Unpack(const Alphabet &a, UTF8 *out, int outLength, const void *hash, int count) {
  if (count != 12 || outLength < 1 || out == nullptr || hash == nullptr) {
    IS_ASSERT();
    if (out != nullptr && outLength >= 1) out[0] = 0;
    return;
  }
  const unsigned char *h = static_cast<const unsigned char *>(hash);
  int o = 0;
  uint64_t v = IS_LoadLE(h, 8);
  for (int i = 0; i < a.digits64 && o < outLength - 1; ++i, v /= a.base)
    out[o++] = static_cast<UTF8>(a.letters[v % a.base]);
  v = IS_LoadLE(h + 8, 4);
  for (int i = 0; i < a.digits32 && o < outLength - 1; ++i, v /= a.base)
    out[o++] = static_cast<UTF8>(a.letters[v % a.base]);
  out[o] = 0;
}

// Reverses Unpack. The hash is cleared first and written only after all 20 characters have been
// accepted, so a rejected text leaves zeros. Characters after the twentieth are not looked at.
template <typename Ch>
bool Pack(const Alphabet &a, const Ch *text, void *hash, int count) {
  if (hash == nullptr || count < 0) return false;
  std::memset(hash, 0, static_cast<size_t>(count));
  if (count != 12 || text == nullptr) {
    IS_ASSERT();
    return false;
  }
  uint64_t groups[2] = {0, 0};
  const int digits[2] = {a.digits64, a.digits32};
  const Ch *p = text;
  for (int g = 0; g < 2; ++g) {
    uint64_t mul = 1;
    for (int i = 0; i < digits[g]; ++i, ++p, mul *= a.base) {
      Ch c = *p;
      if (a.foldCapitals && c >= 'A' && c <= 'Z') c = static_cast<Ch>(c - 'A' + 'a');
      // The c > 0 test keeps the terminator out of the search, so text that is too short ends
      // here, before p can move past its end.
      const char *hit = c > 0 ? __strchr(a.letters, static_cast<uint32_t>(c)) : nullptr;
      if (hit == nullptr) return false;
      groups[g] += static_cast<uint64_t>(hit - a.letters) * mul;
    }
  }
  unsigned char *h = static_cast<unsigned char *>(hash);
  IS_StoreLE(h, groups[0], 8);
  IS_StoreLE(h + 8, groups[1], 4);
  return true;
}

inline uint32_t Word(const unsigned char *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}

}  // namespace

// --- CISHashBase ---------------------------------------------------------------

CISHashBase::CISHashBase() {
  FileNameAlphabet();
  UserAlphabet();
}

void CISHashBase::__UnpackHashToString_FN(UTF8 *out, int outLength, const void *hash, int count) {
  Unpack(FileNameAlphabet(), out, outLength, hash, count);
}

void CISHashBase::__UnpackHashToString_USER(UTF8 *out, int outLength, const void *hash, int count) {
  Unpack(UserAlphabet(), out, outLength, hash, count);
}

bool CISHashBase::__PackStringToHash_FN(const char *text, void *hash, int count) {
  return Pack(FileNameAlphabet(), text, hash, count);
}
bool CISHashBase::__PackStringToHash_FN(const WCHAR *text, void *hash, int count) {
  return Pack(FileNameAlphabet(), text, hash, count);
}
bool CISHashBase::__PackStringToHash_USER(const char *text, void *hash, int count) {
  return Pack(UserAlphabet(), text, hash, count);
}
bool CISHashBase::__PackStringToHash_USER(const WCHAR *text, void *hash, int count) {
  return Pack(UserAlphabet(), text, hash, count);
}

// Keeps the measuring window recent. It restarts when the tick count has wrapped, after 30
// minutes, or when nothing has been counted. Past two minutes it scales bytes and time down by the
// same factor, so the rate stays about the same while new data weighs more: 600 MB over 10 minutes
// becomes 60 MB over 1 minute.
void CISHashBase::InitHashSpeedCalculation() {
  const DWORD now = GetTickCount();
  const DWORD start = ms_dwTotalTics.load();
  if (start > now || now - start > 1800000u) {
    ms_i64TotalHashed = 0;
    ms_dwTotalTics = now;
    return;
  }
  const __int64 total = ms_i64TotalHashed.load();
  if (total == 0) {
    ms_dwTotalTics = now;
    return;
  }
  const DWORD elapsed = now - start;
  if (elapsed > 120000u) {
    const DWORD minutes = elapsed / 60000u;
    ms_i64TotalHashed = total / minutes;
    ms_dwTotalTics = now - elapsed / minutes;
  }
}

__int64 CISHashBase::BytesPerMinute() {
  const DWORD now = GetTickCount();
  const DWORD start = ms_dwTotalTics.load();
  if (start > now) {
    ms_i64TotalHashed = 0;
    ms_dwTotalTics = now;
    return 0;
  }
  const __int64 total = ms_i64TotalHashed.load();
  if (total == 0) {
    ms_dwTotalTics = now;
    return 0;
  }
  if (now == start) return 0;  // no time has passed: no rate yet
  // 3,000,000 bytes in 90,000 ms give 2,000,000 bytes per minute. Multiplying first keeps
  // precision that an earlier integer division would drop.
  return total * 60000 / static_cast<__int64>(now - start);
}

// --- CISFullHashShort -------------------------------------------------------------

bool CISFullHashShort::operator==(const CISFullHashShort &o) const { return std::memcmp(m_aData, o.m_aData, 12) == 0; }

void CISFullHashShort::SetAll(unsigned char value) { std::memset(m_aData, value, 12); }

uint32_t CISFullHashShort::GetWord(int i) const { return Word(m_aData + 4 * i); }

// Takes the first 12 bytes of a digest and pads a shorter one with zeros. A first word of zero is
// stored as 1, so the result never equals the all-zero value that failed file hashing leaves
// behind.
CISFullHashShort &CISFullHashShort::operator=(const CISHash &hash) {
  std::memset(m_aData, 0, 12);
  const int n = hash.GetDigestLength() < 12 ? hash.GetDigestLength() : 12;
  if (n > 0) std::memcpy(m_aData, hash.GetResult(), static_cast<size_t>(n));
  if (GetWord(0) == 0) IS_StoreLE(m_aData, 1, 4);
  return *this;
}

bool CISFullHashShort::CalculateHash_(const void *data, int length) {
  // Empty data has the fixed value of twelve 0xFF bytes and counts as success. A negative length
  // gives the same bytes but returns false, so callers must check the return value.
  if (length <= 0) {
    if (length < 0) IS_ASSERT();
    SetAll(0xFF);
    return length == 0;
  }
  CISFastHashWorker worker;
  worker.HashInit(IS_GetContentHashKey(), IS_CONTENT_HASH_KEY_LENGTH, length);
  worker.HashUpdate(data, length);
  *this = worker.HashFinal();
  return true;
}

bool CISFullHashShort::CalculateHash_(const UTF8 *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker,
                                      void *argument) {
  WCHAR wide[2048];
  if (path == nullptr || utf8ToWchar(wide, 2048, reinterpret_cast<const char *>(path)) == 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    IS_ASSERT();
    SetAll(0);
    return false;
  }
  return CalculateHash_(wide, file, context, breaker, argument);
}

bool CISFullHashShort::CalculateHash_(const WCHAR *path, CISFastFile &file, void *context, TP_CallbackBreaker breaker,
                                      void *argument) {
  IS_ASSERT();  // not used by the library
  InitHashSpeedCalculation();
  const CLBText name(path != nullptr ? path : L"");
  // A size that cannot be read (a missing file) fails at the open below,
  // rather than passing for the hash of empty data.
  const __int64 size = __FileSize_Name_OS(name);
  if (size == 0) {
    SetAll(0xFF);
    return true;
  }
  CISFastHashWorker worker;
  // The size is handed to the worker before any data is read, so the bytes read later must add up
  // to exactly this size; a file that shrinks meanwhile fails too.
  worker.HashInit(IS_GetContentHashKey(), IS_CONTENT_HASH_KEY_LENGTH, size);
  std::vector<unsigned char> buffer(32768);
  // Errors of the open and of the first read that are worth a report.
  auto report = [&](int result) {
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != DWORD(-1)) {
      TracerG(eTracerAlways, "Read Error #3 : %d %d %S", result, static_cast<int>(error), name.BufferWideConst());
      IS_ASSERT();
    }
  };
  bool ok = false;
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!__IsHandleValid(h)) {
    report(0);
  } else {
    __int64 total = 0;
    bool broken = false, first = true;
    for (;;) {
      DWORD got = 0;
      const BOOL r = ReadFile(h, buffer.data(), static_cast<int>(buffer.size()), &got, nullptr);
      if (!r) {
        const DWORD error = GetLastError();
        TracerG(eTracerAlways, "Read Error #4 : %d %d %S", static_cast<int>(r), static_cast<int>(error),
                name.BufferWideConst());
        if (first) {
          // TracerG may have changed the last error, and report reads it again, so it is put back
          // first.
          SetLastError(error);
          report(static_cast<int>(r));
        }
        broken = true;
        break;
      }
      first = false;
      if (got == 0) break;
      ms_i64TotalHashed += got;
      total += got;
      if (total > size) {
        // The file grew while read: it no longer matches its size, and a
        // file that keeps growing would never end the loop.
        broken = true;
        break;
      }
      if (breaker != nullptr && !breaker(context, argument)) {
        broken = true;
        break;
      }
      worker.HashUpdate(buffer.data(), static_cast<int>(got));
    }
    CloseHandle(h);
    ok = !broken && total == size;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!ok) {
    SetAll(0);
    return false;
  }
  *this = worker.HashFinal();
  return true;
}

bool CISFullHashShort::CalculateHash_(const WCHAR *path, CLBFile &, void *context, TP_CallbackBreaker breaker,
                                      void *argument) {
  IS_ASSERT();  // hashes with a CISFastFile of its own
  CISFastFile file;
  return CalculateHash_(path, file, context, breaker, argument);
}

bool CISFullHashShort::CalculateHash_(const UTF8 *path, CLBFile &, void *context, TP_CallbackBreaker breaker,
                                      void *argument) {
  IS_ASSERT();  // hashes with a CISFastFile of its own
  CISFastFile file;
  return CalculateHash_(path, file, context, breaker, argument);
}

void CISFullHashShort::GetAsGuid(CISGuidBase &guid) const {
  guid.Clear();
  std::memcpy(guid.GetBytes(), m_aData, 12);
}

void CISFullHashShort::UnpackHashToString_(UTF8 *buffer, int length) const {
  __UnpackHashToString_FN(buffer, length, m_aData, 12);
}
bool CISFullHashShort::PackStringToHash_(const char *text) { return __PackStringToHash_FN(text, m_aData, 12); }
bool CISFullHashShort::PackStringToHash_(const WCHAR *text) { return __PackStringToHash_FN(text, m_aData, 12); }
void CISFullHashShort::UnpackHashToString_USER(UTF8 *buffer, int length) const {
  __UnpackHashToString_USER(buffer, length, m_aData, 12);
}
bool CISFullHashShort::PackStringToHash_USER(const char *text) { return __PackStringToHash_USER(text, m_aData, 12); }
bool CISFullHashShort::PackStringToHash_USER(const WCHAR *text) { return __PackStringToHash_USER(text, m_aData, 12); }

const char *CISFullHashShort::GetHex(int count) const {
  // One buffer per thread: the text stays good until this thread's next call.
  thread_local char ms_szHexString[40] = {};
  if (count < 0 || count > 12) count = 12;
  int o = 0;
  for (int i = 0; i < count; ++i) {
    static const char *digits = "0123456789ABCDEF";
    ms_szHexString[o] = digits[m_aData[i] >> 4];
    ms_szHexString[o + 1] = digits[m_aData[i] & 15];
    ms_szHexString[o + 2] = ' ';
    ms_szHexString[o + 3] = 0;
    o += 2;
    // Steps over the space written after the eighth byte, which the next pair would otherwise
    // overwrite. All 12 bytes give 16 digits, a space, 8 digits and a trailing space, 26
    // characters in the 40-byte buffer.
    if ((i + 1) % 8 == 0) ++o;
  }
  return ms_szHexString;
}

// Each directory level is one leading character of the name, and the full name follows: with two
// levels, a name starting with ABC gives A\B\ABC and so on. The buffer needs 2 * levels + 21
// bytes; with less, the path is cut but terminated.
const UTF8 *CISFullHashShort::GetFullFileName_(UTF8 *buffer, int levels, int length) const {
  if (buffer == nullptr || length < 1) {
    IS_ASSERT();
    return buffer;
  }
  if (length < 21) IS_ASSERT();
  if (levels < 0 || levels > 20) {
    IS_ASSERT();
    levels = levels < 0 ? 0 : 20;
  }
  UTF8 name[21];
  __UnpackHashToString_FN(name, 21, m_aData, 12);
  int o = 0;
  bool cut = false;
  auto put = [&](UTF8 c) {
    if (o < length - 1)
      buffer[o++] = c;
    else
      cut = true;
  };
  for (int i = 0; i < levels; ++i) {
    put(name[i]);
    put('\\');
  }
  for (int i = 0; i < 20; ++i) put(name[i]);
  buffer[o] = 0;
  if (cut) IS_ASSERT();
  return buffer;
}

void CISFullHashShort::GetFullFileName_(CLBText &name, int levels) const {
  // The most levels allowed, 20, need 61 bytes, so no path is cut here.
  UTF8 work[100];
  GetFullFileName_(work, levels, 100);
  name = work;
}

bool CISFullHashShort::GetHashForFullFileName_(const UTF8 *name) {
  std::memset(m_aData, 0, 12);
  if (name == nullptr) return false;
  const UTF8 *p = name;
  for (const UTF8 *q = name; *q != 0; ++q)
    if (*q == '\\') p = q + 1;
  uint64_t groups[2] = {0, 0};
  const int sizes[2] = {13, 7};
  for (int g = 0; g < 2; ++g) {
    // Checks the whole group before any arithmetic. Going left to right, it stops at a terminator,
    // so a short name is not read past its end and the hash stays zero.
    for (int i = 0; i < sizes[g]; ++i)
      if (p[i] == 0 || CXPack::__DigitIndex(p[i]) < 0) return false;
    // The low digit comes first in the name, so the sum runs from the last digit back. Digits 1, 1
    // and then zeros end as 1 * 36 + 1 = 37.
    for (int i = sizes[g] - 1; i >= 0; --i)
      groups[g] = groups[g] * 36 + static_cast<uint64_t>(CXPack::__DigitIndex(p[i]));
    p += sizes[g];
  }
  IS_StoreLE(m_aData, groups[0], 8);
  IS_StoreLE(m_aData + 8, groups[1], 4);
  return true;
}

// No buffer length is passed: the caller must provide 2 * levels + nameLength + 1 bytes, at most
// 37 after the clamping below.
const UTF8 *CISFullHashShort::GetFileName_(UTF8 *buffer, int levels, int nameLength) const {
  IS_ASSERT();  // not used by the library
  if (buffer == nullptr) return buffer;
  if (nameLength < 0) nameLength = 0;
  if (nameLength > 12) nameLength = 12;
  if (levels < 0) levels = 0;
  if (levels > nameLength) levels = nameLength;
  char digits[14];
  uint64_t v = IS_LoadLE(m_aData, 8);
  for (int i = 0; i < 13; ++i, v /= 36) digits[i] = ms_szLetterArray[v % 36];
  int o = 0;
  for (int i = 0; i < levels; ++i) {
    buffer[o++] = static_cast<UTF8>(digits[i]);
    buffer[o++] = '\\';
  }
  for (int i = 0; i < nameLength; ++i) buffer[o++] = static_cast<UTF8>(digits[i]);
  buffer[o] = 0;
  return buffer;
}

// --- CISFastHash / CISFastHashShort -------------------------------------------------

CISFastHash &CISFastHash::operator=(const CISFastHashWorker &worker) {
  // Copies the stored result without finishing the hash, so HashFinal must have run before.
  std::memcpy(m_aData, worker.GetResult().GetBytes(), 12);
  return *this;
}

CISFastHashShort &CISFastHashShort::operator=(const CISFastHashWorker &worker) {
  m_dwValue = worker.GetFastHashShort();
  return *this;
}

// --- CISFastHashWorker -----------------------------------------------------------

CISFastHashWorker::CISFastHashWorker()
    : m_i64Length(-1), m_nState(0), m_nStart(0), m_nTablePos(0), m_nCarry(0), m_aCarry{}, m_aTable{} {}

CISFastHashWorker::~CISFastHashWorker() {
  // The start buffer may have held a password.
  OPENSSL_cleanse(m_aTable, sizeof m_aTable);
  OPENSSL_cleanse(m_aCarry, sizeof m_aCarry);
}

// Also restarts a used worker. Old table bytes may stay, because new input overwrites them before
// they are used, and short input hashes just the bytes it filled.
void CISFastHashWorker::HashInit(const void *key, int keyLength, __int64 lengthValue) {
  m_nState = 0;
  m_nStart = 0;
  m_nTablePos = 0;
  m_nCarry = 0;
  m_i64Length = lengthValue;
  m_xResult = CISFullHashShort();
  m_xHmac.HashInit(key, keyLength);
}

// The key is the last 32 bytes of the table itself, so it is copied out before the table is
// encrypted. The second pass takes its key from the output of the first.
void CISFastHashWorker::__BuildTable() {
  CLBAes aes;
  for (int pass = 0; pass < 2; ++pass) {
    unsigned char key[32];
    std::memcpy(key, __Bytes() + 2016, 32);
    aes.Encrypt(m_aTable, 2048u, key, 32u, m_i64Length);
    OPENSSL_cleanse(key, sizeof key);
  }
}

// Each step folds five words. h is the half of the table that holds slot p, and p ^ 256 is the
// matching slot in the other half. With p = 300, h starts at 256 and d0 is added to T[44]; if x is
// 0x04030201, d1 to d4 go to h[1] to h[4].
void CISFastHashWorker::__FoldRun(const unsigned char *d, size_t steps) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the table is kept in host order");
  uint32_t *T = m_aTable;
  unsigned p = static_cast<unsigned>(m_nTablePos);
  for (size_t s = 0; s < steps; ++s, d += 20) {
    const uint32_t d0 = Word(d), d1 = Word(d + 4), d2 = Word(d + 8), d3 = Word(d + 12), d4 = Word(d + 16);
    uint32_t *h = T + (p & 256u);
    T[p ^ 256u] += d0;
    // T[p] must be read before the four additions, since one of them may land on that same slot.
    const uint32_t x = d0 ^ T[p];
    h[x & 255u] += d1;
    h[(x >> 8) & 255u] += d2;
    h[(x >> 16) & 255u] += d3;
    h[x >> 24] += d4;
    p = (p + 1) & 511u;
  }
  // Kept across calls, so the result does not depend on how the data was split between updates.
  m_nTablePos = static_cast<int>(p);
}

// Fills the start buffer, then folds whole 20-byte steps and keeps the rest in m_aCarry. A first
// update of 2098 bytes stores 2048, folds 40 and carries 10.
void CISFastHashWorker::HashUpdate(const void *data, int length) {
  if (length < 0) {
    IS_ASSERT();
    return;
  }
  if (length == 0) return;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  size_t left = static_cast<size_t>(length);
  if (m_nStart < 2048) {
    if (m_nState != 0) IS_ASSERT();
    const size_t n = left < static_cast<size_t>(2048 - m_nStart) ? left : static_cast<size_t>(2048 - m_nStart);
    std::memcpy(__Bytes() + m_nStart, p, n);
    m_nStart += static_cast<int>(n);
    p += n;
    left -= n;
    if (left == 0) return;
  }
  // Reached when more data follows a full start buffer, so input of exactly 2048 bytes never
  // builds the table. The value 2049 marks it as built and keeps this from running twice.
  if (m_nStart == 2048) {
    m_nStart = 2049;
    if (m_i64Length < 0) IS_ASSERT();
    __BuildTable();
  }
  if (m_nState == 2) IS_ASSERT();
  m_nState = 1;
  if (m_nCarry > 0) {
    const size_t n = left < static_cast<size_t>(20 - m_nCarry) ? left : static_cast<size_t>(20 - m_nCarry);
    std::memcpy(m_aCarry + m_nCarry, p, n);
    m_nCarry += static_cast<int>(n);
    p += n;
    left -= n;
    if (m_nCarry < 20) return;
    __FoldRun(m_aCarry, 1);
    m_nCarry = 0;
  }
  const size_t steps = left / 20;
  __FoldRun(p, steps);
  p += steps * 20;
  left -= steps * 20;
  std::memcpy(m_aCarry, p, left);
  m_nCarry = static_cast<int>(left);
}

// State 0 means the table was not built, so the start bytes are hashed as they are; state 1 means
// data was folded. State 2 returns the stored result, so repeated calls agree.
const CISFullHashShort &CISFastHashWorker::HashFinal() {
  switch (m_nState) {
    case 0:
      if (m_nStart == 0) {
        IS_ASSERT();
        m_xResult.SetAll(0xFF);
      } else {
        m_xHmac.HashUpdate(m_aTable, m_nStart);
        m_xHmac.HashFinal();
        m_xResult = m_xHmac;
      }
      m_nState = 2;
      break;
    case 1:
      if (m_nCarry > 0) {
        // A partial last step is filled up with 'Z': 10 carried bytes get 10 more. Data that
        // really ends in 'Z' can make the same step, and then the length given to HashInit is what
        // differs.
        std::memset(m_aCarry + m_nCarry, 'Z', static_cast<size_t>(20 - m_nCarry));
        __FoldRun(m_aCarry, 1);
        m_nCarry = 0;
      }
      m_xHmac.HashUpdate(m_aTable, 2048);
      m_xHmac.HashFinal();
      m_xResult = m_xHmac;
      m_nState = 2;
      break;
    case 2: break;
    default: IS_ASSERT(); break;
  }
  return m_xResult;
}

// Adds the three words of the result, wrapping at 32 bits. Bytes still in the carry show that
// HashFinal has not run since the last update, and the answer is then 0.
DWORD CISFastHashWorker::GetFastHashShort() const {
  if (m_nCarry > 0) {
    IS_ASSERT();
    return 0;
  }
  return m_xResult.GetWord(0) + m_xResult.GetWord(1) + m_xResult.GetWord(2);
}
