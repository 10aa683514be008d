// CLBText: the library's reference-counted, copy-on-write text with char
// (ISO 8859-1), UTF-8 and wide forms side by side, each made on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "wintypes.h"

// Keeps a text as a pointer to a counted CTextItem, so copying a CLBText just adds a reference.
// Reads ask for a form, and a missing one is made from a form that is there, on the shared item or
// on a copy with more room. Changes first make the item private, then write one form and clear the
// bits of those that no longer match. As const calls can convert and swap the item, a buffer
// pointer should be fetched again after other calls on the same text.
class CLBText {
 public:
  // One block: this header, then the narrow area, then the wide area. Char and UTF-8 use the same
  // narrow area, so making one from other text ends the other; an empty text, where the two agree,
  // can carry both bits.
  class CTextItem {
   public:
    // The form bits share one word with the capacity. Its low 24 bits limit a capacity to
    // 16,777,215 bytes; a larger one would run into the form bits.
    enum : uint32_t {
      eCapacityMask = 0x00FFFFFFu,
      eChar = 1u << 24,
      eUTF8 = 1u << 25,
      eWide = 1u << 26,
      eSensitive = 1u << 27,
      eForms = eChar | eUTF8 | eWide,
    };

    // A count of 1 is the state in which __GetItemCopyIfNeeded lets a text write in place.
    std::atomic<int32_t> m_lRefCount;
    // Bytes of the char or UTF-8 text without the terminator; 0 in an item made from wide text
    // until a narrow form exists.
    int32_t m_nNarrowLength;
    // Wide units without the terminator, at most a quarter of the capacity.
    int32_t m_nWideLength;
    // Bytes of the whole block, header included. Delete_Object wipes this range and derives the
    // size class from it.
    uint32_t m_nAllocSize;
    std::atomic<uint32_t> m_uCapacityAndFlags;
    // Points into this same block, so it is not freed separately, and CopyItem has to leave the
    // copy's own pointer alone.
    WCHAR* m_pWide;

    char* Narrow() { return reinterpret_cast<char*>(this + 1); }
    const char* Narrow() const { return reinterpret_cast<const char*>(this + 1); }
    WCHAR* Wide() { return m_pWide; }
    const WCHAR* Wide() const { return m_pWide; }
    // Relaxed order is enough, because the capacity bits stay as they were set when the item was
    // built.
    int Capacity() const { return int(m_uCapacityAndFlags.load(std::memory_order_relaxed) & eCapacityMask); }
    uint32_t Flags() const { return m_uCapacityAndFlags.load(std::memory_order_acquire) & ~eCapacityMask; }
    // True if at least one of the bits in form is set. The acquire load pairs with the release in
    // AddForm and SetForms: a thread that sees the bit also sees the text written before it.
    bool Has(uint32_t form) const { return (m_uCapacityAndFlags.load(std::memory_order_acquire) & form) != 0; }
    void SetForms(uint32_t forms);  // the valid-form bits become exactly forms
    // To be called after text and length are in place, since readers test the bit without a lock.
    void AddForm(uint32_t form) { m_uCapacityAndFlags.fetch_or(form, std::memory_order_acq_rel); }

    bool isDBOk() const;
    bool isOk() const;

    static CTextItem* New_Object_(int n);
    static CTextItem* New_Object(const char* s);
    static CTextItem* New_Object(const UTF8* s);
    static CTextItem* New_Object(const WCHAR* s);
    static CTextItem* New_Object(const char* s, int n);
    static CTextItem* New_Object(const UTF8* s, int n);
    static CTextItem* New_Object(const WCHAR* s, int n);
    static CTextItem* New_Object(const CLBText& t, int n);
    static CTextItem* GetEmptyObject();
    void Delete_Object();

    // Relaxed order will do, as the caller's access already rests on a reference that keeps the
    // item alive.
    void AddRef() { m_lRefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // In-place conversions on this item (callers serialise them).
    bool __ConvertToWide();
    bool __ConvertToChar();

    // Heap blocks now in use; the static empty item is not counted.
    static std::atomic<int32_t> ms_lCurrCount;
    // Statistics only: the peaks may miss a count under concurrent use.
    static std::atomic<int64_t> ms_i64Allocations;
    static std::atomic<int32_t> ms_nMaxAllocSize;
    static std::atomic<int32_t> ms_nPeakCount;
    // Indexed by block size / 128, with the largest blocks together in entry 29.
    static std::atomic<int32_t> ms_alCurrCount[30];
    static std::atomic<int32_t> ms_anPeakCount[30];
    // Null until the empty item is first built. Delete_Object compares with it to keep the static
    // block from being freed.
    static CTextItem* ms_pEmptyItem;
    // Target for element access outside a text. Being static, it may hold what an earlier caller
    // wrote there.
    static char ms_chDummy;
    static WCHAR ms_wchDummy;
    // Seen with every block right before it is freed (tests).
    static void (*ms_pfnBeforeFree)(const void* block, int size);
  };

  CLBText();
  CLBText(const char* s);
  CLBText(const UTF8* s);
  CLBText(const WCHAR* s);
  CLBText(const CLBText& o);
  CLBText(CLBText&& o) noexcept;
  explicit CLBText(CTextItem* adopted);  // takes the reference p carries
  ~CLBText();

  CLBText& operator=(const CLBText& o) {
    copy(o);
    return *this;
  }
  CLBText& operator=(CLBText&& o) noexcept;
  CLBText& operator=(const char* s) {
    copy(s);
    return *this;
  }
  CLBText& operator=(const UTF8* s) {
    copy(s);
    return *this;
  }
  CLBText& operator=(const WCHAR* s) {
    copy(s);
    return *this;
  }

  // A content hash and size: its full file name, with no key hash and no folders.
  template <class Hash,
            class = decltype(std::declval<const Hash&>().GetFullFileName(0LL, static_cast<char*>(nullptr), 0, 0))>
  CLBText& operator=(const Hash& hash) {
    hash.GetFullFileName(0LL, *this, 0);
    return *this;
  }

  // const, because making a form for a const text may mean moving it to another item. The
  // reference that p carries passes to this text.
  void SetItem(CTextItem* p) const;
  CTextItem* GetReferencedItem() const;
  // Borrowed: no reference is added, so the pointer holds good while some text keeps the item.
  CTextItem* GetItem() const { return m_pItem; }
  static const CLBText& GetEmptyString();

  void copy(const CLBText& o);
  void copy(const char* s);
  void copy(const UTF8* s);
  void copy(const WCHAR* s);
  // n is the largest number of units to take. A NUL before that ends the text, and n below 1 gives
  // the empty text.
  void __copy(const char* s, int n);
  void __copy(const UTF8* s, int n);
  void __copy(const WCHAR* s, int n);
  void FreeBuffer();
  void ValidateUTF8AndWide();

  const char* BufferCharConst() const;
  const UTF8* BufferUTF8Const() const;
  const WCHAR* BufferWideConst() const;
  char* BufferChar();
  UTF8* BufferUTF8();
  WCHAR* BufferWide();
  char* BufferKey() { return BufferChar(); }
  const char* BufferKeyConst() const { return BufferCharConst(); }

  bool __CreateCompatibleChar() const;
  bool __CreateCompatibleUTF8() const;
  bool __CreateCompatibleWide() const;
  bool __ValidateChar() const;
  bool __ValidateUTF8() const;
  bool __ValidateWide() const;
  bool __ValidateCreateCompatibleChar() const;

  // The length calls make their form first. Asking UTF-8 text for lengthChar therefore ends its
  // UTF-8 form, and a UTF-8 pointer fetched before no longer shows UTF-8 for certain.
  int lengthChar() const { return __CreateCompatibleChar() ? m_pItem->m_nNarrowLength : 0; }
  int lengthUTF8() const { return __CreateCompatibleUTF8() ? m_pItem->m_nNarrowLength : 0; }
  int lengthWide() const { return __CreateCompatibleWide() ? m_pItem->m_nWideLength : 0; }
  int lengthKey() const { return lengthChar(); }
  // Tests both lengths, since a text with one valid form has 0 for the other, and converts
  // nothing.
  bool isEmpty() const { return m_pItem->m_nNarrowLength == 0 && m_pItem->m_nWideLength == 0; }
  bool HasChar() const { return m_pItem->Has(CTextItem::eChar); }
  bool HasUTF8() const { return m_pItem->Has(CTextItem::eUTF8); }
  bool HasWide() const { return m_pItem->Has(CTextItem::eWide); }

  char& CharAt(int i) const;
  UTF8& Utf8At(int i) const;
  WCHAR& WideAt(int i) const;
  WCHAR LastWideChar() const;
  void setlengthUTF8(int n);
  void setlengthWide(int n);
  void SetCryptographicSensitiveData();
  static void Statistics();
  void __GetItemCopyIfNeeded(int n) const;

  // Text operations.
  void append(const CLBText& t);
  void append(const char* s);
  void append(const UTF8* s);
  void append(const WCHAR* s);
  CLBText& operator+=(const CLBText& t) {
    append(t);
    return *this;
  }
  int compare(const CLBText& t) const;
  int compareIcase(const CLBText& t) const;
  bool isEqual(const CLBText& t) const { return compare(t) == 0; }
  bool isEqualIcase(const CLBText& t) const { return compareIcase(t) == 0; }
  CLBText substringUTF8(int start, int count) const;
  CLBText substringWide(int start, int count) const;
  int pos(char c) const { return pos(c, 0); }
  int pos(char c, int start) const;
  int posReverse(char c) const { return posReverse(c, -1); }
  int posReverse(char c, int start) const;
  CLBText DecodeParameter(char separator, int& index) const;
  CLBText DecodeParameter(const char* separators, int& index) const;
  CLBText DecodeLine(int& index) const;
  CLBText& Insert(int index, const CLBText& t);
  CLBText& replace(const CLBText& find, const CLBText& with, int count);
  CLBText& replaceUTF8(const UTF8* find, const UTF8* with, int count, int findLength, int withLength);
  CLBText& replaceWide(const WCHAR* find, const WCHAR* with, int count, int findLength, int withLength);
  CLBText& replaceChar(const char* find, const char* with, int count, int findLength, int withLength);
  void TruncateLeadingEndingWhiteChars();
  static CLBText ToString(int value);
  void GetStringCleared(UTF8* buffer, int size) const;
  void GetStringCleared(WCHAR* buffer, int sizeInBytes) const;
  bool isValidEmailAddr() const;

  // GUIDs (any type with the GUID text interface): the braced string form.
  template <class Guid, class = decltype(std::declval<const Guid&>().GuidToPathname(nullptr, 0))>
  void append(const Guid& guid) {
    // A braced GUID has 32 digits, 4 hyphens and 2 braces, 38 characters, so 40 units hold it with
    // its terminator.
    WCHAR text[40] = {0};
    guid.GuidToString(text, 40, 0);
    append(static_cast<const WCHAR*>(text));
  }
  template <class Guid, class = decltype(std::declval<const Guid&>().GuidToPathname(nullptr, 0))>
  CLBText& operator+=(const Guid& guid) {
    append(guid);
    return *this;
  }

  // Paths and wildcards.
  int AppendPath(const UTF8* component, bool trailingSeparator);
  int AppendPath(const WCHAR* component, bool trailingSeparator);
  int AppendPath(const CLBText& component, bool trailingSeparator);
  template <class Guid, class = decltype(std::declval<const Guid&>().GuidToPathname(nullptr, 0))>
  int AppendPath(const Guid& guid, bool trailingSeparator) {
    // GUID text is plain ASCII, so the same bytes can be passed on as UTF-8.
    char text[40] = {0};
    guid.GuidToString(text, 40, 0);
    return AppendPath(reinterpret_cast<const UTF8*>(text), trailingSeparator);
  }
  // One folder per character of the GUID's path name, for the first
  // min(depth, 8) characters.
  template <class Guid, class = decltype(std::declval<const Guid&>().GuidToPathname(nullptr, 0))>
  int AppendPathTree(const Guid& guid, int depth) {
    // Zero-filled, so the name is an empty string if GuidToPathname writes nothing.
    char name[40] = {0};
    guid.GuidToPathname(name, 40);
    return AppendPathChain(name, depth);
  }
  int AppendPathChain(const char* pathName, int depth);
  bool SplitPath(CLBText& folder, CLBText& name) const;
  CLBText GetFileNameOnly() const;
  CLBText GetDrive() const;
  const UTF8* BufferFileNameConst() const;
  static bool MatchWildcard(const UTF8* text, const UTF8* textEnd, const UTF8* pattern, const UTF8* patternEnd);
  static bool MatchWildcard(int mode, const UTF8* text, const UTF8* textEnd, const UTF8* pattern,
                            const UTF8* patternEnd);
  static bool MatchWildcard_Notimecheck(const UTF8* text, const UTF8* textEnd, const UTF8* pattern,
                                        const UTF8* patternEnd);

 private:
  // AppendUnits needs a text that already has the given form. AppendAsText takes a raw string in a
  // form the text may lack and chooses the way.
  void AppendUnits(uint32_t form, const void* units, int n);
  void AppendAsText(uint32_t form, const void* units, int n);

  // Constructors, copies and moves leave an item here and not null, so members use it unchecked.
  // mutable lets const accessors replace it.
  mutable CTextItem* m_pItem;
};

CLBText operator+(const CLBText& a, const CLBText& b);
inline bool operator==(const CLBText& a, const CLBText& b) { return a.compare(b) == 0; }
inline bool operator!=(const CLBText& a, const CLBText& b) { return a.compare(b) != 0; }
inline bool operator<(const CLBText& a, const CLBText& b) { return a.compare(b) < 0; }
inline bool operator<=(const CLBText& a, const CLBText& b) { return a.compare(b) <= 0; }
inline bool operator>(const CLBText& a, const CLBText& b) { return a.compare(b) > 0; }
inline bool operator>=(const CLBText& a, const CLBText& b) { return a.compare(b) >= 0; }
// A three-way comparison with the sign of compare, not a removal of text.
inline int operator-(const CLBText& a, const CLBText& b) { return a.compare(b); }
