// Whole-record operations of CISBlob: encryption, base-36 text form,
// embedded files and splitting.
#include <cstring>

#include "isaes.h"
#include "misclib/byteorder.h"
#include "isblob.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "istime.h"

namespace {
// Base-36 digits used for a group of 0 to 8 bytes. Eight bytes need 13 digits, because 36^12 is
// about 4.7e18 and 2^64 about 1.8e19. Some shorter groups get more digits than the least possible
// (3 bytes would fit in 5, the table has 7), so the table is part of the text format: Decode and
// Encode both index it, and a changed entry makes existing texts unreadable.
const int kDigits[9] = {0, 2, 4, 7, 8, 9, 11, 12, 13};
const int kLargeBlob = 5000000;

// Accepts both letter cases, so a text survives a change of case. Characters outside 0-9 and the
// two alphabets, the terminating zero included, give -1.
int LetterIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}
}  // namespace

// ---------------------------------------------------------------- encryption

void CISBlob::__Trace(const char* op, bool stop) const {
  // Strictly above the limit: a blob of exactly 5000000 bytes is not traced.
  if (m_nWriteLength <= kLargeBlob) return;
  if (op[0] == 'E')
    CISSyncCommon::Tracer(stop ? "ZZZZ: Encrypt    stop,  size %d\n" : "ZZZZ: Encrypt    start, size %d\n",
                          m_nWriteLength);
  else
    CISSyncCommon::Tracer(stop ? "ZZZZ: Decrypt    stop,  size %d\n" : "ZZZZ: Decrypt    start, size %d\n",
                          m_nWriteLength);
}

namespace {
// Carries a byte key through the untyped ctx argument of __Cipher. It borrows the key pointer, so
// the key has to stay alive until the pass is over.
struct KeyBytes {
  const void* key;
  int len;
};
// Uses a fresh cipher object for each call, so no key state carries over between blobs. The result
// is inverted here: CISAes reports success as 0, while __Cipher expects true.
bool RunKey(void* ctx, void* buffer, int length, bool encrypt) {
  const KeyBytes* k = static_cast<const KeyBytes*>(ctx);
  CISAes aes;
  return (encrypt ? aes.Encrypt(buffer, length, k->key, k->len, length)
                  : aes.Decrypt(buffer, length, k->key, k->len, length)) == 0;
}
// These four adapters give both kinds of cipher the one signature that __Cipher calls. The cast of
// ctx must match what the caller passed: KeyBytes for the first pair, CXAES for the second.
bool EncryptKey(void* ctx, void* buffer, int length) { return RunKey(ctx, buffer, length, true); }
bool DecryptKey(void* ctx, void* buffer, int length) { return RunKey(ctx, buffer, length, false); }
bool EncryptAes(void* ctx, void* buffer, int length) { return static_cast<CXAES*>(ctx)->Encrypt_(buffer, length); }
bool DecryptAes(void* ctx, void* buffer, int length) { return static_cast<CXAES*>(ctx)->Decrypt_(buffer, length); }

// Key rules of the byte-key operations: 32 bytes, or 0 for a zero-terminated
// text; any other length is reported and used.
int KeyLength(const void* key, int len) {
  // A null key yields 0 whatever length was given, and the callers treat 0 as having no key.
  if (len == 0) return key ? int(strlen(static_cast<const char*>(key))) : 0;
  if (len != 32) IS_ASSERT();
  return key ? len : 0;
}
}  // namespace

// One pass of the cipher over the whole content, with the statistics and
// the trace lines of large blobs. Encryption lengthens short content to 16
// zero-padded bytes and locks; a successful decryption unlocks. Either way
// the blob is treated as holding a secret.
bool CISBlob::__Cipher(bool encrypt, bool (*run)(void*, void*, int), void* ctx) {
  // Content of 5 bytes gets 11 zero bytes and becomes 16 long. The former length is not recorded
  // here, so after decryption the blob is 16 bytes long, zeros included.
  if (encrypt && m_nWriteLength < 16) {
    if (!__Ensure(16)) return false;
    memset(m_pBuffer + m_nWriteLength, 0, 16 - m_nWriteLength);
    m_nWriteLength = 16;
  } else if (!encrypt && m_nWriteLength < 16) {
    IS_ASSERT();
  }
  // The cipher works in place, so a blob that does not own its buffer has to move its content to
  // another one first.
  if (m_nWriteLength > 0 && !m_bOwnsBuffer && !__Reallocate(m_nWriteLength)) return false;
  const char* op = encrypt ? "E" : "D";
  // Raised after the early returns above and lowered before the result is looked at, so the
  // running count balances on failure too.
  ms_lEncRunning++;
  ms_nEncryptions++;
  ms_nCurrentSize = m_nWriteLength;
  __Trace(op, false);
  // Set before the cipher runs: if the run fails halfway, the methods that test m_bLocked already
  // refuse the half-changed content.
  if (encrypt) m_bLocked = true;
  m_bHoldsSecret = true;
  // A blob without a buffer counts as a failed pass, and the cipher is not called.
  const bool ok = m_pBuffer && run(ctx, m_pBuffer, m_nWriteLength);
  __Trace(op, true);
  ms_lEncRunning--;
  if (!ok) {
    // Failed: reported; an encrypted or undecrypted blob stays locked.
    IS_ASSERT();
    return false;
  }
  if (!encrypt) {
    // The lock has to go first, because Decompress looks at the tags of unlocked content only.
    m_bLocked = false;
    Decompress();
  }
  return true;
}

bool CISBlob::Encrypt(const void* key, int len) {
  len = KeyLength(key, len);
  if (len <= 0) {
    // No key: refuse rather than leave the content in the clear.
    IS_ASSERT();
    return false;
  }
  // Short keys are traced but still used. Here the limit is below 6 bytes, in Decrypt it is 9 or
  // less.
  if (len < 6) CISSyncCommon::Tracer("XXX: Short Key = %d bytes\n", len);
  KeyBytes k{key, len};
  return __Cipher(true, EncryptKey, &k);
}

bool CISBlob::Decrypt(const void* key, int len) {
  len = KeyLength(key, len);
  if (len <= 0) {
    IS_ASSERT();
    // Even without a key the read state is reset, so later reading does not go on from an old
    // position. The lock stays as it was.
    Decompress();
    return false;
  }
  if (len <= 9) CISSyncCommon::Tracer("Short Password/Key used, size %d\n", len);
  KeyBytes k{key, len};
  return __Cipher(false, DecryptKey, &k);
}

// A password with content is passed with its UTF-8 byte count, not its character count, so
// non-ASCII letters count more than once. KeyLength then sees that count and asserts unless it is
// 32, but the key is used.
bool CISBlob::Encrypt_(const CLBText& pwd) {
  const int n = pwd.lengthUTF8();
  const UTF8* p = pwd.BufferUTF8Const();
  return n > 0 && p ? Encrypt(p, n) : Encrypt(p ? p : reinterpret_cast<const UTF8*>(""), 0);
}

bool CISBlob::Decrypt_(const CLBText& pwd) {
  const int n = pwd.lengthUTF8();
  const UTF8* p = pwd.BufferUTF8Const();
  return n > 0 && p ? Decrypt(p, n) : Decrypt(p ? p : reinterpret_cast<const UTF8*>(""), 0);
}

bool CISBlob::Encrypt(CXAES& aes) { return __Cipher(true, EncryptAes, &aes); }

bool CISBlob::Decrypt(CXAES& aes) { return __Cipher(false, DecryptAes, &aes); }

bool CISBlob::Decompress() {
  __ResetReadState();
  ms_lDecRunning++;
  ms_nDecompressions++;
  // Locked content is cipher output, in which a tag would be meaningless, so it is not parsed.
  if (!m_bLocked && m_nWriteLength > 0) {
    if (PeekNextTag() == EBlobTag_Compressed) {
      GetNextTag();
      IS_ASSERT();
    }
    if (!IsEndOfBlob() && PeekNextTag() == EBlobTag(114)) {
      GetNextTag();
      IS_ASSERT();
    }
  }
  ms_lDecRunning--;
  return true;
}

// ---------------------------------------------------------------- text form

bool CISBlob::Decode(char* out, int size) const {
  if (!out || size < 1) {
    IS_ASSERT();
    return false;
  }
  // The text starts with two length letters, high one first. Then each group of up to 8 bytes
  // follows as one little-endian number with its lowest digit first. A blob of 10 bytes gives 2
  // letters, 13 digits for the first 8 bytes and 4 for the last 2, 19 characters and a zero in
  // all.
  const int L = m_nWriteLength;
  bool ok = true;
  // A rough estimate that only asserts. The real limit is enforced by put below.
  if (__int64(L) + L / 2 + L / 4 > size) IS_ASSERT();
  if (L >= 1296) {
    // The two length letters cannot hold it.
    IS_ASSERT();
    // The text is still written, but its length letters wrap at 1296: a blob of 1300 bytes would
    // announce itself as 4 bytes. The caller has to heed the false result.
    ok = false;
  }
  int pos = 0;
  // Stops one short of size, which keeps a place for the terminating zero that is stored after the
  // loop whether or not everything fitted.
  auto put = [&](char c) {
    if (pos >= size - 1) return false;
    out[pos++] = c;
    return true;
  };
  bool fits = put(ms_szLetters[(L / 36) % 36]) && put(ms_szLetters[L % 36]);
  for (int i = 0; fits && i < L; i += 8) {
    const int n = L - i < 8 ? L - i : 8;
    uint64_t v = IS_LoadLE(m_pBuffer + i, n);
    for (int d = 0; d < kDigits[n] && fits; d++) {
      fits = put(ms_szLetters[v % 36]);
      v /= 36;
    }
  }
  out[pos] = 0;
  if (!fits) {
    IS_ASSERT();
    ok = false;
  }
  return ok;
}

// Reads back the text made by Decode and replaces the content. Characters behind the last group
// are ignored. The length letters allow at most 35 * 36 + 35 = 1295 bytes, which also bounds the
// allocation.
bool CISBlob::Encode(const char* text) {
  Clear();
  if (!text || !text[0] || !text[1]) return false;
  const int a = LetterIndex(text[0]), b = LetterIndex(text[1]);
  if (a < 0 || b < 0) return false;
  const int L = a * 36 + b;
  if (!__Ensure(L + 10)) return false;
  const char* t = text + 2;
  for (int i = 0; i < L; i += 8) {
    const int n = L - i < 8 ? L - i : 8;
    const int d = kDigits[n];
    // Looks for the end of the text before any digit of the group is used, so a truncated text is
    // refused without reading past its zero.
    for (int k = 0; k < d; k++)
      if (!t[k]) {
        Clear();
        return false;
      }
    uint64_t v = 0;
    // Runs from the last digit to the first, since Decode put the lowest digit first. The digits
    // 28 and 2 give 2 * 36 + 28 = 100. Thirteen digits can exceed 64 bits, in which case the value
    // wraps.
    for (int k = d - 1; k >= 0; k--) {
      const int x = LetterIndex(t[k]);
      if (x < 0) {
        Clear();
        return false;
      }
      v = v * 36 + uint64_t(x);
    }
    IS_StoreLE(m_pBuffer + i, v, n);
    t += d;
  }
  // The length is set only after all groups were decoded; the failures in the loop clear the blob
  // instead.
  m_nWriteLength = L;
  return true;
}

// ---------------------------------------------------------------- files

bool CISBlob::AddFile(const CLBText& path, bool withName) {
  const UTF8* p = path.BufferUTF8Const();
  return p && AddFile(p, withName);
}

// Appends the file as a tag, the optional name, the size, a data tag, the raw bytes and an end
// mark. The raw bytes have no length of their own, so a reader relies on the size element in front
// of them.
bool CISBlob::AddFile(const UTF8* path, bool withName) {
  if (m_bLocked || !path) {
    IS_ASSERT();
    return false;
  }
  CISFastFile file;
  CISFastFileItem& in = file.Item();
  if (!in.Open(CLBText(path), "rb", false)) return false;
  const __int64 size = in.FileSize();
  // Keeps the size below 268435456 bytes, so the cast to int and the sums with the write length
  // start from a bounded value.
  if (size < 0 || size >= (__int64(1) << 28)) return false;
  const int S = int(size);
  if (!__Ensure(m_nWriteLength + S + 1000)) return false;
  bool ok = AddTagOnly(EBlobTag_File);
  if (ok && withName) ok = AddTag(EBlobTag__FileName, path, int(strlen(reinterpret_cast<const char*>(path))));
  ok = ok && AddTag(EBlobTag__FileSize, (long long)S) && AddTagOnly(EBlobTag__FileData);
  // Ensured again after the tags, whose length depends on the name. The data pointer is taken
  // after this call because growing may move the buffer. A failure here leaves the tags already
  // added in the blob.
  if (!ok || !__Ensure(m_nWriteLength + S + 20)) return false;
  unsigned char* data = m_pBuffer + m_nWriteLength;
  const int got = S ? in.Read(data, S) : 0;
  in.Close(false);
  // The size has already been written, so the full number of bytes must follow or the reader would
  // not find the end mark.
  if (got < S) {
    // Bytes that could not be read go out as zeros.
    memset(data + got, 0, size_t(S - got));
    ok = false;
  }
  m_nWriteLength += S;
  // The mark is 1 for a completely read file and 0 otherwise. GetFileFromBlob commits the target
  // only on 1, so a short read reaches the receiver as an incomplete file.
  return AddTag(EBlobTag__FileEnd, (long long)(ok ? 1 : 0)) && ok;
}

// Extends the current element over n raw bytes, so that the next read starts behind them. It
// belongs directly after a data tag has been read.
bool CISBlob::__SkipRaw(int n) {
  const int pos = GetReadPosition();
  if (n < 0 || n > m_nWriteLength - pos) {
    IS_ASSERT();
    return false;
  }
  m_nDataLength += n;
  return true;
}

// The received name is never used as a path: the file goes to target.
bool CISBlob::GetFileFromBlob(const CLBText& target) {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // Both results are ignored: the caller may have consumed the file tag already, and the name is
  // optional.
  if (!IsEndOfBlob()) GetNextConditionalTag(EBlobTag_File);
  if (!IsEndOfBlob()) GetNextConditionalTag(EBlobTag__FileName);
  if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag__FileSize)) return false;
  // Taken now, because reading the next tag replaces m_llValue.
  const __int64 S = m_llValue;
  if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag__FileData)) return false;
  const int pos = GetReadPosition();
  // Also makes the later casts of S to int lossless, since the bytes left are an int.
  if (S < 0 || S > m_nWriteLength - pos) {
    IS_ASSERT();
    return false;
  }
  // Written under a temporary name that replaces the target only when the
  // whole file was written and the sender marked it complete.
  CISFastFile file;
  CISFastFileItem& out = file.Item();
  // A target that cannot be opened does not end the method: the bytes and the end mark are still
  // consumed, which leaves the reader at the next element.
  bool written = !target.isEmpty() && out.Open(target, "wb", true);
  if (written && S > 0) written = out.Write(m_pBuffer + pos, int(S)) == int(S);
  __SkipRaw(int(S));
  const bool complete = !IsEndOfBlob() && GetNextConditionalTag(EBlobTag__FileEnd) && m_llValue == 1;
  if (!out.IsOpened()) return false;
  const bool commit = written && complete;
  return out.Close(!commit) && commit;
}

// Starts at the size element, so the caller has to have read the file tag and any name before.
// Unlike GetFileFromBlob it accepts an end mark of either value.
bool CISBlob::SkipFileFromBlob() {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag__FileSize)) return false;
  const __int64 S = m_llValue;
  if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag__FileData)) return false;
  if (S < 0 || S > m_nWriteLength - GetReadPosition()) {
    IS_ASSERT();
    return false;
  }
  __SkipRaw(int(S));
  return !IsEndOfBlob() && GetNextConditionalTag(EBlobTag__FileEnd);
}

// ---------------------------------------------------------------- splitting

int CISBlob::SplitStart(CISBlob* source, int capacity) {
  // The source is kept as a plain pointer and read again by each SplitNext, so it must outlive the
  // splitting and stay unchanged until 0 is returned.
  if (m_pSplitSource) IS_ASSERT();
  __ClearSplitState();
  m_pSplitSource = source;
  // The low 32 bits of the system time tie the parts of one blob together; AddSplittedBlob
  // compares them.
  m_dwSplitId = uint32_t(uint64_t(ISTime::ISGetSystemTime()));
  // While splitting, m_nSplitSize is the capacity of one part. While reassembling it is the full
  // size of the result.
  m_nSplitSize = capacity;
  if (capacity > 0) __Ensure(capacity);
  return SplitNext();
}

// Overwrites this blob with the next part and returns its length, so each part must be sent or
// copied before the next call. 0 means that the source is used up or that the part could not be
// built.
int CISBlob::SplitNext() {
  m_nWriteLength = 0;
  __ResetReadState();
  m_ePendingTag = EBlobTag_MaxVal;
  CISBlob* src = m_pSplitSource;
  if (!src) {
    IS_ASSERT();
    return 0;
  }
  if (m_nSplitOffset >= src->m_nWriteLength) {
    Clear();
    return 0;
  }
  bool ok = AddTag(EBlobTag_SplittedBlobID, (long long)m_dwSplitId) &&
            AddTag(EBlobTag__SplittedBlobSeq, (long long)m_nSplitSeq);
  // Only the first part carries the full size, so it has a little less room for data than its
  // capacity would otherwise give.
  if (ok && m_nSplitSeq == 0) ok = AddTag(EBlobTag__SplittedBlobFullSize, (long long)src->m_nWriteLength);
  ok = ok && AddTag(EBlobTag__SplittedBlobOfs, (long long)m_nSplitOffset);
  const int left = src->m_nWriteLength - m_nSplitOffset;
  // Room left after the elements so far, with 15 bytes held back because the size, data and EOF
  // elements are still to come. With a capacity of 1000 and 20 bytes written, 965 bytes of data go
  // out.
  int size = m_nSplitSize - m_nWriteLength - 15;
  if (size > left) size = left;
  if (size <= 0) {
    // The capacity leaves no room for data.
    IS_ASSERT();
    Clear();
    return 0;
  }
  ok = ok && AddTag(EBlobTag__SplittedBlobSize, (long long)size) &&
       AddTag(EBlobTag__SplittedBlobData, (long long)m_dwSplitId);
  if (ok) {
    ok = __PutData(m_nWriteLength, src->m_pBuffer + m_nSplitOffset, size) == size;
    if (ok) m_nWriteLength += size;
  }
  ok = ok && AddTagOnly(EBlobTag__SplittedBlobEOF);
  if (!ok) IS_ASSERT();
  m_nSplitOffset += size;
  m_nSplitSeq++;
  return m_nWriteLength;
}

// Looks at the first element without disturbing a read in progress: the read fields are saved, set
// to the start for one peek and put back.
bool CISBlob::IsSplittedBlob() {
  if (m_bLocked || m_nWriteLength <= 0) return false;
  const int s = m_nElementStart, o = m_nDataOffset, l = m_nDataLength, sv = m_nSmallValue;
  const __int64 v = m_llValue;
  const EBlobTag pending = m_ePendingTag;
  m_ePendingTag = EBlobTag_MaxVal;
  m_nDataOffset = m_nDataLength = 0;
  const bool r = PeekNextTag() == EBlobTag_SplittedBlobID;
  m_nElementStart = s, m_nDataOffset = o, m_nDataLength = l, m_nSmallValue = sv, m_llValue = v;
  m_ePendingTag = pending;
  return r;
}

// Appends the part P to the reassembly in this blob. Parts have to arrive in order; a part with
// number 0, or one lacking its id or number, drops what was gathered so far.
bool CISBlob::AddSplittedBlob(CISBlob& P, bool* complete) {
  if (m_bLocked || P.m_bLocked) {
    IS_ASSERT();
    return false;
  }
  P.__ResetReadState();
  P.m_ePendingTag = EBlobTag_MaxVal;
  bool haveId = !P.IsEndOfBlob() && P.GetNextConditionalTag(EBlobTag_SplittedBlobID);
  // Cut to 32 bits like m_dwSplitId of the sender, so that the two compare equal.
  const uint32_t id = haveId ? uint32_t(uint64_t(P.m_llValue)) : 0;
  bool haveSeq = haveId && !P.IsEndOfBlob() && P.GetNextConditionalTag(EBlobTag__SplittedBlobSeq);
  const __int64 q = haveSeq ? P.m_llValue : 0;
  bool ok = true;
  if (haveId && haveSeq && q != 0) {
    if (id != m_dwSplitId || q != m_nSplitSeq) {
      CISSyncCommon::LoggerStatic(3, "Splitted Blob Error ID: %d / %d   Seq: %d / %d\n", int(id), int(m_dwSplitId),
                                  int(q), int(m_nSplitSeq));
      IS_ASSERT();
      return false;
    }
  } else {
    if (m_nSplitOffset != m_nSplitSize) IS_ASSERT();
    m_nWriteLength = 0;
    m_bLocked = false;
    m_pSplitSource = nullptr;
    m_nSplitOffset = m_nSplitSize = 0;
    m_nCommandNumber = 0;
    __ResetReadState();
    m_dwSplitId = id;
    m_nSplitSeq = 1;
    ok = haveId && haveSeq;
    __int64 full = -1;
    if (ok && !P.IsEndOfBlob() && P.GetNextConditionalTag(EBlobTag__SplittedBlobFullSize)) full = P.m_llValue;
    // full is still -1 if the id, the number or the size element was missing, so those cases end
    // here as well.
    if (full < 0 || full > mc_nMaxSplitFullSize) {
      // No usable full size: nothing can be reassembled.
      IS_ASSERT();
      m_nSplitSeq = 0;
      return false;
    }
    m_nSplitSize = int(full);
    // The peer's full size reserves at most 1 MiB ahead; the rest grows
    // with the parts that really arrive.
    if (!__Ensure(m_nWriteLength + (m_nSplitSize < (1 << 20) ? m_nSplitSize : (1 << 20)) + 100)) return false;
  }
  // Checks before anything is appended; a refused part leaves the
  // reassembly unusable, and the receiver starts over.
  auto refuse = [&]() {
    IS_ASSERT();
    // Blocks all later parts: number 0 takes the restart branch, and any other number differs from
    // this 0.
    m_nSplitSeq = 0;
    m_dwSplitId = 0;
    return false;
  };
  if (P.IsEndOfBlob() || !P.GetNextConditionalTag(EBlobTag__SplittedBlobOfs)) return refuse();
  const __int64 o = P.m_llValue;
  if (P.IsEndOfBlob() || !P.GetNextConditionalTag(EBlobTag__SplittedBlobSize)) return refuse();
  const __int64 s = P.m_llValue;
  if (P.IsEndOfBlob() || !P.GetNextConditionalTag(EBlobTag__SplittedBlobData)) return refuse();
  const int at = P.GetReadPosition();
  // Compared in 64 bits before s is cast, so an oversized value cannot turn into a small int.
  if (s < 0 || s > P.m_nWriteLength - at) return refuse();
  // The part must begin exactly where the last one ended and stay within the full size. With 2000
  // announced and 965 gathered, offset 965 with 1035 bytes completes the blob, and 1036 bytes are
  // refused.
  if (o != m_nSplitOffset || __int64(m_nSplitOffset) + s > m_nSplitSize) return refuse();
  if (__PutData(m_nWriteLength, P.m_pBuffer + at, int(s)) != int(s)) return refuse();
  m_nWriteLength += int(s);
  P.__SkipRaw(int(s));
  m_nSplitOffset += int(s);
  if (!haveId || !haveSeq) return refuse();
  if (q != 0) m_nSplitSeq = int(q) + 1;
  if (P.IsEndOfBlob() || !P.GetNextConditionalTag(EBlobTag__SplittedBlobEOF)) return refuse();
  // Written on success only, so callers should initialise complete before the call.
  if (complete) *complete = m_nSplitOffset == m_nSplitSize;
  return ok;
}
