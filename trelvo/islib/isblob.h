// Tagged binary record: a growable buffer of elements and a read cursor.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "isfasthash.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "isqueue.h"
#include "isrecstandins.h"
#include "isstring.h"
#include "lbtext.h"
#include "wintypes.h"

// Expands the same list as GetTagText, so an entry added there gets its value and its text
// together. The fixed int type lets any number be cast to EBlobTag, named or not.
enum EBlobTag : int {
#define IS_BLOBTAG(name, value) name = value,
#include "isblobtags.inc"
#undef IS_BLOBTAG
};

// A declaration is enough here, as the class is only passed by reference.
class CXParams;

// Writing and reading share one buffer but not one position: appends go to m_nWriteLength, reads
// follow the cursor. Elements can therefore be added while earlier ones are being read. Nothing
// here locks, so use from several threads needs outside care.
class CISBlob {
 public:
  CISBlob();
  CISBlob(const CISBlob& o);
  CISBlob& operator=(const CISBlob& o) {
    // The test is needed because __copy frees the target's buffer before it reads the source.
    if (&o != this) __copy(o);
    return *this;
  }
  ~CISBlob();

  // Gives this blob its own buffer even when the source borrows one. The pending tag and the split
  // state are not taken over.
  void __copy(const CISBlob& o);
  void __FreeBuff();
  // The size n is a total capacity and not an increase; the content is kept and new room is
  // zeroed. Pointers from GetBuffer or GetDataPointer may be invalid afterwards.
  bool __Reallocate(int n);
  bool ExtendAllocateBuffer(int n) { return __Reallocate(n); }
  // Borrows the bytes, which must stay alive until the blob gets another buffer or ends. An Add
  // method moves the content to an owned copy first. Null or a negative length gives an empty
  // blob.
  void SetBuffer(const void* bytes, int len);
  // Empties the blob and unlocks it; use Restart to read the same elements again.
  void Clear();
  void Restart();

  // Elements.
  bool AddTagOnly(EBlobTag tag);
  // Also the target for values that other overloads cast to long long. The payload is a number, to
  // be read with a numeric GetData and not with GetDataPointer, which finds no bytes there.
  bool AddTag(EBlobTag tag, long long value);
  bool AddTag(EBlobTag tag, const void* bytes, int len);
  // Tag header of kind 0..3 at offset; returns bytes written (0 on failure).
  int __PutValue(int kind, int offset, __int64 value);
  // Length-coded number at offset; returns bytes written.
  int __PutNumber(int offset, __int64 value);
  // Does not move the write length, so whatever is put here counts as content only once the caller
  // has raised it.
  int __PutData(int offset, const void* bytes, int len);
  // Writes two elements, the direction and then the request number. A number below 1 asks for the
  // next free one.
  bool SetCommandNumber(EBlobTag direction, int number);
  // Stores the number in the object without writing an element.
  void SetCommandNumberOnly(int number);

  // Must come before GetData, which reads the payload this call has recorded. EBlobTag_EOF stands
  // for a locked blob, the end or a malformed element.
  EBlobTag GetNextTag();
  EBlobTag PeekNextTag();
  // A false for another tag leaves the cursor in place, so a reader can try several optional tags
  // in turn.
  bool GetNextConditionalTag(EBlobTag tag);
  bool IsEndOfBlob() const;
  bool GetData(long long& v) const;
  bool GetData(int& v) const;
  bool GetData(unsigned long& v) const;
  // Points into the blob's buffer, so it is valid only until that buffer is replaced or freed.
  const unsigned char* GetDataPointer(int& count) const;
  int GetDataBlock(void* dest, int max) const;
  const unsigned char* GetDataForTag(EBlobTag tag, int& count);
  // The two references are always filled; each pointer may be null when its figure is not wanted.
  static void GetStatistics(int& encryptions, int& decompressions, int* encRunning = nullptr, int* decRunning = nullptr,
                            int* currentSize = nullptr);
  static const char* GetTagText(EBlobTag tag);

  // Typed values.
  bool AddTag(EBlobTag tag, CISGuidBase g);
  bool AddTag(EBlobTag tag, const CISPwd& p);
  bool AddTag(EBlobTag tag, const CISKey& k);
  bool AddTag(EBlobTag tag, const CISFullHashShort& h);
  bool AddTag(EBlobTag tag, const CISHashAndSize& h);
  bool AddTag(EBlobTag tag, const CLBText& t);
  bool AddTagCString(EBlobTag tag, const CStringW& s) { return AddTag(tag, s.GetText()); }
  bool AddTag(EBlobTag tag, const CXParams& p);
  bool AddTagBlob(EBlobTag tag, const CISBlob& b);
  // Takes a bool variable by reference. A literal or a computed bool cannot bind here and goes to
  // the long long overload instead.
  bool AddTag(EBlobTag tag, bool& b);
  // The key-info enums pass true as the last argument, while EStatus and ESyncType pass false. On
  // reading, __GetEnum looks at the low 32 bits only, so the upper half of the number does not
  // matter to it.
  bool AddTag(EBlobTag tag, EKeyInfo& i) { return __AddUnsigned(tag, int32_t(i), true); }
  bool AddTag(EBlobTag tag, EAKeyInfo& i) { return __AddUnsigned(tag, int32_t(i), true); }
  bool AddTag(EBlobTag tag, EGKeyInfo& i) { return __AddUnsigned(tag, int32_t(i), true); }
  bool AddTag(EBlobTag tag, EStatus& s) { return __AddUnsigned(tag, int32_t(s), false); }
  bool AddTag(EBlobTag tag, ESyncType& s) { return __AddUnsigned(tag, int32_t(s), false); }
  // The cast selects the overload for numbers.
  bool AddTag(EBlobTag tag, const CXKeyHash& k) { return AddTag(tag, (long long)k.GetValue()); }
  bool AddTag(EBlobTag tag, const std::vector<__int64>& v);
  bool AddVector(const std::vector<int>& v);
  bool AddVector(const std::vector<CISGuidBase>& v);

  bool GetData(CISGuidBase& g) const;
  bool GetData(CISPwd& p);
  bool GetData(CISKey& k);
  bool GetData(CISFullHashShort& h) const;
  bool GetData(CISHashAndSize& h) const;
  bool GetData(CLBText& t) const;
  bool GetData(CStringW& s) const {
    CLBText t;
    const bool ok = GetData(t);
    // On failure s keeps its earlier value.
    if (ok) s = CStringW(t);
    return ok;
  }
  bool GetData(bool& b) const;
  bool GetData(EKeyInfo& i) const { return __GetEnum(i); }
  bool GetData(EAKeyInfo& i) const { return __GetEnum(i); }
  bool GetData(EGKeyInfo& i) const { return __GetEnum(i); }
  bool GetData(EStatus& s) const { return __GetEnum(s); }
  bool GetData(ESyncType& s) const;
  bool GetData(EBlobTag& t) const;
  bool GetData(CXKeyHash& k) const;
  bool GetData(CXParams& p) const;
  bool GetData_UseBlobBuff(CXParams& p) const;
  bool GetData(CISBlob& b) const;
  bool GetData(std::vector<__int64>& v);
  bool GetVector(std::vector<int>& v);
  bool GetVector(std::vector<CISGuidBase>& v);

  // Multi-value records.
  bool AddMulti(EBlobTag tag, __int64 a, __int64 b);
  // One writer for two numbers stands beside three readers, which differ only in the width of the
  // results. The argument types choose the overload, so the variables a caller declares decide
  // which reader runs.
  bool GetMulti(EBlobTag tag, __int64& a, __int64& b);
  bool GetMulti(EBlobTag tag, int& a, int& b);
  bool GetMulti(EBlobTag tag, __int64& a, int& b);
  bool AddMulti(EBlobTag tag, __int64 a, __int64 b, __int64 c);
  bool GetMulti(EBlobTag tag, __int64& a, int& b, int& c);
  // These writers and readers are matched by the order of their argument types. A change to one
  // side has to be made on the other as well.
  bool AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CISFullHashShort& h, __int64 n);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISFullHashShort& h, __int64& n);
  // Differs from the overload above by the final bool alone, so leaving that argument out still
  // compiles and selects the other pair.
  bool AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CISFullHashShort& h, __int64 n, bool f);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISFullHashShort& h, __int64& n, bool& f);
  bool AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CISHashAndSize& h, __int64 n);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISHashAndSize& h, __int64& n);
  bool AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, __int64 n);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, __int64& n);
  bool AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, CISGuidBase c, int n);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISGuidBase& c, int& n);
  bool AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CXKeyHash& k, const CISHashAndSize& h, __int64 x,
                __int64 y);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CXKeyHash& k, CISHashAndSize& h, __int64& x, __int64& y);
  bool AddMulti(EBlobTag tag, const CLBText& t1, const CLBText& t2, const CLBText& t3, CISGuidBase g, int n);
  bool GetMulti(EBlobTag tag, CLBText& t1, CLBText& t2, CLBText& t3, CISGuidBase& g, int& n);
  bool AddMulti(EBlobTag tag, EAGPCommand c, const CLBText& t1, const CLBText& t2, const CLBText& t3, const CLBText& t4,
                CISGuidBase g1, CISGuidBase g2, int n, __int64 x);
  bool GetMulti(EBlobTag tag, EAGPCommand& c, CLBText& t1, CLBText& t2, CLBText& t3, CLBText& t4, CISGuidBase& g1,
                CISGuidBase& g2, int& n, __int64& x);
  bool AddMulti(EBlobTag tag, EAGPCommand c, const CLBText& t1, const CLBText& t2, const CLBText& t3, const CLBText& t4,
                CISGuidBase g1, CISGuidBase g2, int n, __int64 x, const CXKeyHash& k, EKeyInfo i);
  bool GetMulti(EBlobTag tag, EAGPCommand& c, CLBText& t1, CLBText& t2, CLBText& t3, CLBText& t4, CISGuidBase& g1,
                CISGuidBase& g2, int& n, __int64& x, CXKeyHash& k, EKeyInfo& i);
  bool AddMulti(EBlobTag tag, const CLBText& t1, const CLBText& t2, const CLBText& t3, const CLBText& t4, CISGuidBase g,
                int n);
  bool GetMulti(EBlobTag tag, CLBText& t1, CLBText& t2, CLBText& t3, CLBText& t4, CISGuidBase& g, int& n);
  bool AddMulti(EBlobTag tag, CISGuidBase a, const CISPwd& p, const CLBText& t1, CISGuidBase b, const CLBText& t2,
                int n);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISPwd& p, CLBText& t1, CISGuidBase& b, CLBText& t2, int& n);
  bool AddMulti(EBlobTag tag, CISGuidBase a, const CISPwd& p, const CLBText& t1, CISGuidBase b, const CLBText& t2,
                int n, ESyncType s, CISGuidBase c);
  bool GetMulti(EBlobTag tag, CISGuidBase& a, CISPwd& p, CLBText& t1, CISGuidBase& b, CLBText& t2, int& n, ESyncType& s,
                CISGuidBase& c);
  bool AddMulti(EBlobTag tag, CISGuidBase g, int n, const CISHashAndSize& h);
  bool GetMulti(EBlobTag tag, CISGuidBase& g, int& n, CISHashAndSize& h);
  bool AddMulti(EBlobTag tag, CISGuidBase g, const CXKeyHash& k, const CISHashAndSize& h);
  bool GetMulti(EBlobTag tag, CISGuidBase& g, CXKeyHash& k, CISHashAndSize& h);
  bool AddMulti(EBlobTag tag, __int64 n, const void* bytes, int len);
  // dest/size: where field 14's bytes go; count: bytes copied (0 when they do not fit).
  bool GetMulti(EBlobTag tag, __int64& n, void* dest, int size, int& count);
  bool AddMulti(EBlobTag tag, const CISHashAndSize& h, const CLBText& a, const CLBText& b, __int64 x, int n, bool f);
  bool GetMulti(EBlobTag tag, CISHashAndSize& h, CLBText& a, CLBText& b, __int64& x, int& n, bool& f);
  bool AddMulti(EBlobTag tag, const CISHashAndSize& h, const CLBText& a, const CLBText& b, __int64 x, int n);
  bool GetMulti(EBlobTag tag, CISHashAndSize& h, CLBText& a, CLBText& b, __int64& x, int& n);

  // Pipe-command records.
  bool AddMulti(EPipeCommand c, int* value);
  bool AddMulti(EPipeCommand c, const wchar_t* t1, const wchar_t* t2, const wchar_t* t3, const wchar_t* t4);
  int GetMulti(int& value, const wchar_t*& t1, const wchar_t*& t2, const wchar_t*& t3, const wchar_t*& t4);

  static bool FindTag_(const CLBText& path, EBlobTag tag, __int64& value);
  static bool FindTag_(const wchar_t* path, EBlobTag tag, __int64& value);
  static int FindGetTagSyncIdentifier_(const CLBText& path);

  // Encryption; compression hooks (switched off).
  bool Encrypt(const void* key, int len);
  bool Decrypt(const void* key, int len);
  bool Encrypt_(const CLBText& pwd);
  bool Decrypt_(const CLBText& pwd);
  bool Encrypt(CXAES& aes);
  bool Decrypt(CXAES& aes);
  // Both report false and leave the blob as it is, so callers must be ready to go on with
  // uncompressed content.
  bool Compress() { return false; }
  bool CompressGood() { return false; }
  bool Decompress();

  // Base-36 text form.
  bool Decode(char* out, int size) const;
  // The signatures show the direction: Decode is const and fills a text buffer, while Encode takes
  // text and may change the blob.
  bool Encode(const char* text);

  // Embedded files.
  bool AddFile(const UTF8* path, bool withName);
  bool AddFile(const CLBText& path, bool withName);
  bool GetFileFromBlob(const CLBText& target);
  bool SkipFileFromBlob();

  // Splitting.
  int SplitStart(CISBlob* source, int capacity);
  int SplitNext();
  bool AddSplittedBlob(CISBlob& part, bool* complete = nullptr);
  bool IsSplittedBlob();

  // State.
  int GetWriteLength() const { return m_nWriteLength; }
  // Null while the blob has no buffer. Growing may replace the buffer, so fetch the pointer again
  // after adding.
  const unsigned char* GetBuffer() const { return m_pBuffer; }
  // May exceed the write length; bytes beyond that length are not content.
  int GetAllocatedSize() const { return m_nAllocated; }
  bool IsLocked() const { return m_bLocked; }
  bool OwnsBuffer() const { return m_bOwnsBuffer; }
  bool HoldsSecret() const { return m_bHoldsSecret; }
  // Set this before the secret goes in: growing releases the old buffer, and that one is wiped
  // only if the flag is already set.
  void SetHoldsSecret() { m_bHoldsSecret = true; }
  int GetCommandNumber() const { return m_nCommandNumber; }
  EBlobTag GetPendingTag() const { return m_ePendingTag; }
  // Puts a tag back so that the next GetNextTag returns it while the payload stays readable.
  // Passing EBlobTag_MaxVal withdraws it. The blob is not at its end while a tag is pending.
  void SetPendingTag(EBlobTag t) { m_ePendingTag = t; }
  // Offset of the next element.
  int GetReadPosition() const { return m_nDataOffset + m_nDataLength; }

  // Process-wide limit on the size of a reassembled split blob.
  static const int mc_nMaxSplitFullSize = (1 << 28) + 0x10000;
  // A letter's index is its digit value, so A stands for 10 and Z for 35.
  static const char ms_szLetters[];

 private:
  struct Field;
  bool __AddUnsigned(EBlobTag tag, int32_t v, bool signExtend);
  bool __GetLow32(int& v) const;
  template <class E>
  bool __GetEnum(E& e) const {
    int v = 0;
    const bool ok = __GetLow32(v);
    // The enum is assigned only after a successful read, and without a check that the number has a
    // name.
    if (ok) e = E(v);
    return ok;
  }
  bool __GetFixed(void* out, int size) const;
  bool __AddSecret(EBlobTag tag, const void* bytes, int len);
  bool __HasDataBytes() const;
  template <class T, class Take>
  bool __GetVectorOf(std::vector<T>& v, EBlobTag itemTag, Take take);
  bool __Cipher(bool encrypt, bool (*run)(void*, void*, int), void* ctx);
  // Reads at pos and moves it behind the number. A number cut off by the end gives false and
  // leaves pos where it was.
  bool __Decode64(int& pos, __int64& v) const;
  // Accepts at most four bytes after the first, while __Decode64 takes eight.
  bool __Decode32(int& pos, int32_t& v) const;
  void __ResetReadState() { m_nElementStart = m_nDataOffset = m_nDataLength = m_nSmallValue = 0, m_llValue = 0; }
  void __ClearSplitState();
  // Leaves lengths and cursor alone, so __Reallocate can swap buffers in the middle of writing or
  // reading.
  void __Release();
  bool __Ensure(int n);
  bool __AddRecord(EBlobTag tag, const Field& first, const Field* fields, int count);
  bool __GetRecord(EBlobTag tag, Field& first, Field* fields, int count, bool clearPending, bool optional);
  bool __AddField(EBlobTag tag, const Field& f);
  bool __GetField(Field& f);
  bool __IsFieldEmpty(const Field& f) const;
  void __SetFallback(Field& f);
  bool __SkipRaw(int n);
  void __Trace(const char* op, bool stop) const;

  // Not owned: destroying this blob does not free the source. Clear resets this pointer and the
  // four split numbers together.
  CISBlob* m_pSplitSource = nullptr;
  uint32_t m_dwSplitId = 0;
  int32_t m_nSplitSeq = 0;
  int32_t m_nSplitOffset = 0;
  int32_t m_nSplitSize = 0;
  // EBlobTag_MaxVal means that no tag is pending.
  EBlobTag m_ePendingTag = EBlobTag_MaxVal;
  // Offset of the current element's first byte, while m_nDataOffset is where its payload starts.
  int32_t m_nElementStart = 0;
  int32_t m_nDataOffset = 0;
  // Zero for elements without bytes. Together with m_nDataOffset it gives the start of the next
  // element, so the two must change as a pair.
  int32_t m_nDataLength = 0;
  // The extra number that kind 2 carries before its length; 0 for the other kinds.
  int32_t m_nSmallValue = 0;
  __int64 m_llValue = 0;
  // While set, adding and reading are refused. Clear, SetBuffer and __FreeBuff lift it, and a copy
  // takes it over.
  bool m_bLocked = false;
  // False for a borrowed buffer, which is then neither freed nor written to by the Add methods.
  bool m_bOwnsBuffer = false;
  unsigned char* m_pBuffer = nullptr;
  // For a borrowed buffer this equals the length given to SetBuffer.
  int32_t m_nAllocated = 0;
  // Serves as the place for the next append and as the limit for reading, and never exceeds
  // m_nAllocated.
  int32_t m_nWriteLength = 0;
  int32_t m_nCommandNumber = 0;
  bool m_bHoldsSecret = false;

  // These counters are shared by all blobs of the process, hence atomic.
  static std::atomic<int32_t> ms_lNextCommandNumber;
  static std::atomic<int32_t> ms_lEncRunning;
  static std::atomic<int32_t> ms_lDecRunning;
  static std::atomic<int> ms_nEncryptions;
  static std::atomic<int> ms_nDecompressions;
  static std::atomic<int> ms_nCurrentSize;
};

// A blob that carries its own queue link. CISBlob has no virtual destructor, so an item made with
// new must be deleted through a pointer to this type.
class CISBlobQItem : public CISBlob {
 public:
  CISBlobQItem() = default;
  // Copies the blob only; the new item's link starts in its default state.
  explicit CISBlobQItem(const CISBlob& b) : CISBlob(b) {}
  CISQueueLink m_xLink;
};
