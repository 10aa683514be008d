/*
 * Implements the shared text blocks and the CLBText members that hold, copy and convert them. A
 * block comes from New_Object_, carries char or UTF-8 bytes in its narrow area and wide units in
 * its wide area, and is freed through Release when its count falls to 0. Const accessors make a
 * missing form on demand: they move to a larger or private item where the conversion needs one,
 * then convert under the lock that ItemLock picks. The length setters call __GetItemCopyIfNeeded
 * before writing, so that other holders keep their text, and drop the form they did not set.
 */
#include "lbtext.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "defines.h"
#include "lbconvert.h"
#include "lbupper.h"
#include "tracer.h"

typedef CLBText::CTextItem Item;

// Narrow() starts right behind the header and New_Object_ splits the rest in two. With 32 bytes
// here and block sizes in multiples of 128, the wide half starts at a multiple of 16: in a
// 128-byte block at 32 + 48 = 80.
static_assert(sizeof(Item) == 32, "text item header");

std::atomic<int32_t> Item::ms_lCurrCount{0};
std::atomic<int64_t> Item::ms_i64Allocations{0};
std::atomic<int32_t> Item::ms_nMaxAllocSize{0};
std::atomic<int32_t> Item::ms_nPeakCount{0};
std::atomic<int32_t> Item::ms_alCurrCount[30];
std::atomic<int32_t> Item::ms_anPeakCount[30];
Item* Item::ms_pEmptyItem = nullptr;
char Item::ms_chDummy = 0;
WCHAR Item::ms_wchDummy = 0;
void (*Item::ms_pfnBeforeFree)(const void*, int) = nullptr;

namespace {

// Form making on an item shared between threads is serialised per item.
std::mutex& ItemLock(const Item* p) {
  // Blocks come in multiples of 128 bytes, so the low 7 address bits are shifted out: address
  // 0x1080 gives 4224 / 128 = 33, lock 33. Two items can share a lock and std::mutex is not
  // recursive, so code holding one item lock must not ask for another.
  static std::mutex locks[64];
  return locks[(uintptr_t(p) >> 7) % 64];
}

void RaiseTo(std::atomic<int32_t>& v, int32_t x) {
  if (x > v.load(std::memory_order_relaxed)) v.store(x, std::memory_order_relaxed);
}

// Class k counts blocks of k * 128 bytes. Class 29 takes 3712 (3712 / 128 = 29) and everything
// larger, which keeps the index inside the 30-entry arrays.
int SizeClass(int size) { return size < 3840 ? size / 128 : 29; }

alignas(16) unsigned char g_abEmptyItem[sizeof(Item) + 32];

// Lays out the empty item by hand in static storage, shaped like a heap block: 32 bytes behind the
// header give h = 16 and c = 8, so the narrow sentinel is at byte 9 and the wide one at unit 3.
// Its three form bits are set, so asking it for a form converts nothing.
Item* BuildEmptyItem() {
  Item* p = new (g_abEmptyItem) Item;
  // One reference stays with the static item and the other goes to the first caller of
  // GetEmptyObject. A text holding it thus sees a count of at least 2, and __GetItemCopyIfNeeded
  // copies before a write.
  p->m_lRefCount = 2;  // never reaches 0
  p->m_nNarrowLength = 0;
  p->m_nWideLength = 0;
  p->m_nAllocSize = sizeof(g_abEmptyItem);
  const int h = 16, c = 8;
  p->m_pWide = reinterpret_cast<WCHAR*>(p->Narrow() + h);
  p->Narrow()[0] = 0;
  p->Narrow()[c + 1] = ':';
  p->Wide()[0] = 0;
  p->Wide()[c / 4 + 1] = 0x3A;
  p->m_uCapacityAndFlags = uint32_t(c) | Item::eForms;
  Item::ms_pEmptyItem = p;
  return p;
}

// Private copy of p with at least capacity n (never below p's own).
Item* CopyItem(Item* src, int n) {
  const int c = src->Capacity();
  Item* dst = Item::New_Object_(n > c ? n : c);
  // Another thread may be making a form in src; under the lock the bytes, lengths and flags belong
  // together.
  std::lock_guard<std::mutex> lock(ItemLock(src));
  // The sensitive mark goes along, so that the copy is wiped on release like its source.
  const uint32_t flags = src->Flags() & (Item::eForms | Item::eSensitive);
  dst->m_nNarrowLength = src->m_nNarrowLength;
  dst->m_nWideLength = src->m_nWideLength;
  memcpy(dst->Narrow(), src->Narrow(), size_t(src->m_nNarrowLength) + 1);
  memcpy(dst->Wide(), src->Wide(), (size_t(src->m_nWideLength) + 1) * sizeof(WCHAR));
  // OR instead of a store, because New_Object_ has already put dst's own capacity in the low bits.
  dst->m_uCapacityAndFlags.fetch_or(flags);
  return dst;
}

}  // namespace

// Swaps the form bits in one step and keeps the capacity and the sensitive mark. A failed exchange
// reloads v, so a sensitive mark set in between survives.
void Item::SetForms(uint32_t forms) {
  uint32_t v = m_uCapacityAndFlags.load(std::memory_order_relaxed);
  while (!m_uCapacityAndFlags.compare_exchange_weak(v, (v & ~eForms) | (forms & eForms), std::memory_order_acq_rel)) {
  }
}

// A full text has its terminator at index c and the sentinel sits at c + 1, so a changed sentinel
// means that a write ran past the capacity.
bool Item::isDBOk() const {
  const int c = Capacity();
  return Narrow()[c + 1] == ':' && Wide()[c / 4 + 1] == 0x3A;
}

bool Item::isOk() const {
  const int c = Capacity();
  if (!isDBOk() || c < 1) return false;
  if (m_nNarrowLength && (m_nNarrowLength > c || Narrow()[m_nNarrowLength] != 0)) return false;
  if (m_nWideLength && (m_nWideLength > c / 4 || Wide()[m_nWideLength] != 0)) return false;
  return true;
}

// Sizes the block so that the narrow area holds n bytes plus terminator and sentinel, gives the
// wide area as much, and rounds up to 128. For n = 100, 288 becomes 384, h = (384 - 32) / 2 = 176
// and c = 168, which is 168 / 4 = 42 wide units. The item starts with one reference, owned by the
// caller, and no form bit.
Item* Item::New_Object_(int n) {
  if (n < 0) n = 0;
  int size = (2 * n + 88) & ~7;
  size = (size + 127) & ~127;
  char* block = new char[size_t(size)];
  memset(block, 0x11, size_t(size));
  Item* p = new (block) Item;
  p->m_lRefCount.store(1, std::memory_order_relaxed);
  p->m_nNarrowLength = 0;
  p->m_nWideLength = 0;
  p->m_nAllocSize = uint32_t(size);
  const int h = (size - int(sizeof(Item))) / 2;
  const int c = h - 8;
  p->m_pWide = reinterpret_cast<WCHAR*>(p->Narrow() + h);
  p->m_uCapacityAndFlags.store(uint32_t(c), std::memory_order_relaxed);
  p->Narrow()[0] = 0;
  p->Narrow()[c + 1] = ':';
  p->Wide()[0] = 0;
  p->Wide()[c / 4 + 1] = 0x3A;

  const int32_t now = ms_lCurrCount.fetch_add(1) + 1;
  ms_i64Allocations.fetch_add(1, std::memory_order_relaxed);
  RaiseTo(ms_nMaxAllocSize, size);
  RaiseTo(ms_nPeakCount, now);
  const int k = SizeClass(size);
  const int32_t inClass = ms_alCurrCount[k].fetch_add(1) + 1;
  RaiseTo(ms_anPeakCount[k], inClass);
  return p;
}

namespace {
// Asks for four bytes of capacity per input byte, because the wide area holds c / 4 units: 11
// bytes ask for 44, so that __ConvertToWide can later work in place.
Item* NarrowItem(const char* s, size_t n, uint32_t form) {
  Item* p = Item::New_Object_(int(4 * n));
  memcpy(p->Narrow(), s, n);
  p->Narrow()[n] = 0;
  p->m_nNarrowLength = int32_t(n);
  p->AddForm(form);
  return p;
}
Item* WideItem(const WCHAR* s, size_t n) {
  Item* p = Item::New_Object_(int(4 * n));
  wmemcpy(p->Wide(), s, n);
  p->Wide()[n] = 0;
  p->m_nWideLength = int32_t(n);
  p->AddForm(Item::eWide);
  return p;
}
}  // namespace

Item* Item::New_Object(const char* s) {
  if (!s) {
    IS_ASSERT();
    s = "";
  }
  return NarrowItem(s, strlen(s), eChar);
}

Item* Item::New_Object(const UTF8* s) {
  if (!s) {
    IS_ASSERT();
    s = U8("");
  }
  const char* c = reinterpret_cast<const char*>(s);
  return NarrowItem(c, strlen(c), eUTF8);
}

Item* Item::New_Object(const WCHAR* s) {
  if (!s) {
    IS_ASSERT();
    s = L"";
  }
  return WideItem(s, wcslen(s));
}

// n is an upper limit. Copying stops at a NUL before it, so the stored length agrees with the
// place of the terminator.
Item* Item::New_Object(const char* s, int n) {
  if (!s) {
    IS_ASSERT();
    s = "";
    n = 0;
  }
  if (n < 0) n = 0;
  const void* z = memchr(s, 0, size_t(n));
  return NarrowItem(s, z ? size_t(static_cast<const char*>(z) - s) : size_t(n), eChar);
}

Item* Item::New_Object(const UTF8* s, int n) {
  if (!s) {
    IS_ASSERT();
    s = U8("");
    n = 0;
  }
  if (n < 0) n = 0;
  const UTF8* z = __memchr(s, 0, n);
  const size_t len = z ? size_t(z - s) : size_t(n);
  return NarrowItem(reinterpret_cast<const char*>(s), len, eUTF8);
}

Item* Item::New_Object(const WCHAR* s, int n) {
  if (!s) {
    IS_ASSERT();
    s = L"";
    n = 0;
  }
  if (n < 0) n = 0;
  const WCHAR* z = wmemchr(s, 0, size_t(n));
  return WideItem(s, z ? size_t(z - s) : size_t(n));
}

Item* Item::New_Object(const CLBText& t, int n) {
  Item* src = t.GetItem();
  int want = n < 1 ? 4 : 4 * n;
  if (want < src->Capacity()) {
    IS_ASSERT();
    want = src->Capacity();
  }
  return CopyItem(src, want);
}

Item* Item::GetEmptyObject() {
  // A function-local static is built once even if several threads get here first together.
  static Item* const p = BuildEmptyItem();
  static std::atomic<bool> handedOut{false};
  if (handedOut.exchange(true)) p->AddRef();  // the first caller takes one of the two built-in references
  return p;
}

void Item::Delete_Object() {
  const int32_t count = m_lRefCount.load();
  if (count != 0) IS_ASSERT();
  if (this == ms_pEmptyItem) {
    IS_ASSERT();
    return;
  }
  if (count != 0) return;  // still held: freeing it would leave its holders dangling
  ms_lCurrCount.fetch_sub(1);
  ms_alCurrCount[SizeClass(int(m_nAllocSize))].fetch_sub(1);
  // Read before the wipe, which clears the header too.
  const int size = int(m_nAllocSize);
  char* block = reinterpret_cast<char*>(this);
  if (Has(eSensitive)) {
    // volatile keeps the compiler from dropping these writes as dead stores ahead of the delete.
    volatile char* v = block;
    for (int i = 0; i < size; ++i) v[i] = 0;
  }
  // Runs after the wipe, so for a sensitive item the hook sees zeros.
  if (ms_pfnBeforeFree) ms_pfnBeforeFree(block, size);
  delete[] block;
}

void Item::Release() {
  // fetch_sub gives the count before the subtraction, so 1 means that the last reference has gone.
  // The ordering makes the other holders' writes visible before the block is freed.
  if (m_lRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Delete_Object();
}

// Fills the wide area from the narrow one, which stays valid. A narrow length of at most c / 4 is
// enough room, as UTF-8 yields no more wide units than it has bytes. UTF-8 that the converter
// refuses leaves an empty wide form with eWide set, so later requests do not convert again; the
// last error tells of it.
bool Item::__ConvertToWide() {
  const int c = Capacity();
  if (m_nNarrowLength > c / 4) {
    IS_ASSERT();
    return false;
  }
  if (Has(eUTF8)) {
    if (m_nNarrowLength == 0) {
      Wide()[0] = 0;
      m_nWideLength = 0;
    } else if (!LBUtf8ToWchar(Wide(), c / 4 + 1, Narrow())) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      Wide()[0] = 0;
      m_nWideLength = 0;
      IS_ASSERT();
    } else {
      m_nWideLength = int32_t(wcslen(Wide()));
      if (m_nWideLength == 0) IS_ASSERT();  // converter gave nothing for a non-empty text
    }
  } else if (Has(eChar)) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(Narrow());
    // ISO 8859-1 bytes equal their code points. The unsigned read turns 0xE9 into 233 and not into
    // a negative value.
    for (int i = 0; i < m_nNarrowLength; ++i) Wide()[i] = WCHAR(s[i]);
    Wide()[m_nNarrowLength] = 0;
    m_nWideLength = m_nNarrowLength;
  } else {
    IS_ASSERT();
    return false;
  }
  AddForm(eWide);
  return true;
}

// Char and UTF-8 share the narrow area, so making char ends the UTF-8 form. From wide, a unit
// keeps its low byte: 0x20AC becomes 0xAC and is reported. From UTF-8 alone the bytes stay and
// just the label changes.
bool Item::__ConvertToChar() {
  if (Has(eWide)) {
    bool lost = false;
    for (int i = 0; i < m_nWideLength; ++i) {
      const uint32_t w = uint32_t(Wide()[i]);
      if (w > 0xFF) lost = true;
      Narrow()[i] = char(w & 0xFF);
    }
    Narrow()[m_nWideLength] = 0;
    m_nNarrowLength = m_nWideLength;
    SetForms(eWide | eChar);
    if (lost) IS_ASSERT();
    return true;
  }
  if (Has(eUTF8)) {
    bool high = false;
    for (int i = 0; i < m_nNarrowLength; ++i)
      if (UTF8(Narrow()[i]) >= 0x80) high = true;
    SetForms(eChar);
    if (high) IS_ASSERT();  // such bytes are not ISO 8859-1
    return true;
  }
  IS_ASSERT();
  return false;
}

// ---------------------------------------------------------------------------

CLBText::CLBText() : m_pItem(CTextItem::GetEmptyObject()) {}
CLBText::CLBText(const char* s) : m_pItem(CTextItem::New_Object(s)) {}
CLBText::CLBText(const UTF8* s) : m_pItem(CTextItem::New_Object(s)) {}
CLBText::CLBText(const WCHAR* s) : m_pItem(CTextItem::New_Object(s)) {}
CLBText::CLBText(const CLBText& o) : m_pItem(o.GetReferencedItem()) {}
// The source gets the empty item and not null, since members use m_pItem without a check.
CLBText::CLBText(CLBText&& o) noexcept : m_pItem(o.m_pItem) { o.m_pItem = CTextItem::GetEmptyObject(); }
CLBText::CLBText(CTextItem* adopted) : m_pItem(adopted ? adopted : CTextItem::GetEmptyObject()) {}
CLBText::~CLBText() { SetItem(nullptr); }

CLBText& CLBText::operator=(CLBText&& o) noexcept {
  if (this != &o) {
    CTextItem* p = o.m_pItem;
    o.m_pItem = CTextItem::GetEmptyObject();
    SetItem(p);
  }
  return *this;
}

void CLBText::SetItem(CTextItem* p) const {
  CTextItem* old = m_pItem;
  m_pItem = p;
  if (old) old->Release();
}

CLBText::CTextItem* CLBText::GetReferencedItem() const {
  m_pItem->AddRef();
  return m_pItem;
}

const CLBText& CLBText::GetEmptyString() {
  static const CLBText empty;
  return empty;
}

void CLBText::copy(const CLBText& o) {
  if (o.m_pItem == m_pItem) return;
  SetItem(o.GetReferencedItem());
}

// The new item is built before SetItem releases the old one, so s may point into this text's own
// buffer. Null and empty input give the shared empty item without an allocation.
void CLBText::copy(const char* s) { SetItem(s && *s ? CTextItem::New_Object(s) : CTextItem::GetEmptyObject()); }
void CLBText::copy(const UTF8* s) { SetItem(s && *s ? CTextItem::New_Object(s) : CTextItem::GetEmptyObject()); }
void CLBText::copy(const WCHAR* s) { SetItem(s && *s ? CTextItem::New_Object(s) : CTextItem::GetEmptyObject()); }
void CLBText::__copy(const char* s, int n) {
  SetItem(s && *s && n > 0 ? CTextItem::New_Object(s, n) : CTextItem::GetEmptyObject());
}
void CLBText::__copy(const UTF8* s, int n) {
  SetItem(s && *s && n > 0 ? CTextItem::New_Object(s, n) : CTextItem::GetEmptyObject());
}
void CLBText::__copy(const WCHAR* s, int n) {
  SetItem(s && *s && n > 0 ? CTextItem::New_Object(s, n) : CTextItem::GetEmptyObject());
}
void CLBText::FreeBuffer() { SetItem(CTextItem::GetEmptyObject()); }

void CLBText::ValidateUTF8AndWide() {
  __CreateCompatibleUTF8();
  __CreateCompatibleWide();
}

// The gate before writes: afterwards this text is the sole holder of an item with capacity n or
// more. Buffer pointers taken earlier may be dangling then. Passing 0 just unshares.
void CLBText::__GetItemCopyIfNeeded(int n) const {
  CTextItem* p = m_pItem;
  if (p->m_lRefCount.load(std::memory_order_acquire) == 1 && p->Capacity() >= n) return;
  SetItem(CopyItem(p, n));
}

// With enough room the form is made on the shared item, so the other holders gain it too.
// Otherwise this text moves to a larger copy: 30 bytes in capacity 40 ask for 120 and get 168,
// room for 42 units.
bool CLBText::__CreateCompatibleWide() const {
  if (m_pItem->Has(CTextItem::eWide)) return true;
  if (4 * m_pItem->m_nNarrowLength >= m_pItem->Capacity()) __GetItemCopyIfNeeded(4 * m_pItem->m_nNarrowLength);
  CTextItem* p = m_pItem;
  std::lock_guard<std::mutex> lock(ItemLock(p));
  // The thread that held the lock before may have made the form meanwhile.
  if (p->Has(CTextItem::eWide)) return true;
  return p->__ConvertToWide();
}

// Converts from wide, which is made first if missing. Char text must leave a shared item before
// that, because UTF-8 overwrites the narrow bytes that other holders read as char. Wide text that
// cannot be encoded ends as an empty UTF-8 form with a true result; a buffer that is too small
// leads to a second attempt.
bool CLBText::__CreateCompatibleUTF8() const {
  if (m_pItem->Has(CTextItem::eUTF8)) return true;
  __CreateCompatibleWide();
  if (m_pItem->Has(CTextItem::eChar)) __GetItemCopyIfNeeded(0);
  if (!m_pItem->Has(CTextItem::eWide)) {
    IS_ASSERT();
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    CTextItem* p = m_pItem;
    {
      std::lock_guard<std::mutex> lock(ItemLock(p));
      if (p->Has(CTextItem::eUTF8)) return true;
      const int r = ConvertToUTF8(reinterpret_cast<UTF8*>(p->Narrow()), p->Capacity() + 1, p->Wide());
      if (r >= 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        const int len = r > 0 ? r : 0;
        p->Narrow()[len] = 0;
        p->m_nNarrowLength = len;
        p->SetForms((p->Flags() & ~CTextItem::eChar) | CTextItem::eUTF8);
        return true;
      }
      p->Narrow()[0] = 0;
    }
    // Has to stay outside the lock's scope: CopyItem locks the same item, and locking it twice in
    // one thread would deadlock.
    __GetItemCopyIfNeeded(2 * p->Capacity());
  }
  IS_ASSERT();
  return false;
}

// Needs no larger copy, as the wide length is at most c / 4 and the narrow area takes c bytes.
bool CLBText::__CreateCompatibleChar() const {
  CTextItem* p = m_pItem;
  if (p->Has(CTextItem::eChar)) return true;
  std::lock_guard<std::mutex> lock(ItemLock(p));
  if (p->Has(CTextItem::eChar)) return true;
  return p->__ConvertToChar();
}

bool CLBText::__ValidateChar() const { return m_pItem->Has(CTextItem::eChar) ? true : (IS_ASSERT(), false); }
bool CLBText::__ValidateUTF8() const { return m_pItem->Has(CTextItem::eUTF8) ? true : (IS_ASSERT(), false); }
bool CLBText::__ValidateWide() const { return m_pItem->Has(CTextItem::eWide) ? true : (IS_ASSERT(), false); }
bool CLBText::__ValidateCreateCompatibleChar() const {
  if (m_pItem->Has(CTextItem::eChar)) return true;
  IS_ASSERT();
  return __CreateCompatibleChar();
}

const char* CLBText::BufferCharConst() const { return __CreateCompatibleChar() ? m_pItem->Narrow() : nullptr; }
const UTF8* CLBText::BufferUTF8Const() const {
  return __CreateCompatibleUTF8() ? reinterpret_cast<const UTF8*>(m_pItem->Narrow()) : nullptr;
}
const WCHAR* CLBText::BufferWideConst() const { return __CreateCompatibleWide() ? m_pItem->Wide() : nullptr; }

// Unshares first, so writes through the pointer stay in this text. They leave the other forms as
// they were; setlengthUTF8 or setlengthWide called after the write drops the form that no longer
// matches.
char* CLBText::BufferChar() {
  __GetItemCopyIfNeeded(0);
  return const_cast<char*>(BufferCharConst());
}
UTF8* CLBText::BufferUTF8() {
  __GetItemCopyIfNeeded(0);
  return const_cast<UTF8*>(BufferUTF8Const());
}
WCHAR* CLBText::BufferWide() {
  __GetItemCopyIfNeeded(0);
  return const_cast<WCHAR*>(BufferWideConst());
}

// A missing form or an index outside the text gives the static dummy, so the caller still has a
// place to write to. No form is made and no private copy taken here.
char& CLBText::CharAt(int i) const {
  if (!__ValidateChar()) return CTextItem::ms_chDummy;
  if (i < 0 || i >= m_pItem->m_nNarrowLength) {
    IS_ASSERT();
    return CTextItem::ms_chDummy;
  }
  return m_pItem->Narrow()[i];
}

UTF8& CLBText::Utf8At(int i) const {
  if (!__ValidateUTF8()) return reinterpret_cast<UTF8&>(CTextItem::ms_chDummy);
  if (i < 0 || i >= m_pItem->m_nNarrowLength) {
    IS_ASSERT();
    return reinterpret_cast<UTF8&>(CTextItem::ms_chDummy);
  }
  return reinterpret_cast<UTF8*>(m_pItem->Narrow())[i];
}

WCHAR& CLBText::WideAt(int i) const {
  if (!__ValidateWide()) return CTextItem::ms_wchDummy;
  if (i < 0 || i >= m_pItem->m_nWideLength) {
    IS_ASSERT();
    return CTextItem::ms_wchDummy;
  }
  return m_pItem->Wide()[i];
}

// lengthWide has to come first, because making the wide form may replace m_pItem.
WCHAR CLBText::LastWideChar() const {
  const int n = lengthWide();
  return n > 0 ? m_pItem->Wide()[n - 1] : 0;
}

// Fixes the length after a direct write through BufferUTF8 and ends the wide form. n may equal the
// capacity, as the terminator then sits at index c, just before the sentinel; larger values are
// cut to c and negative ones to 0. Bytes between the old end and n are not cleared.
void CLBText::setlengthUTF8(int n) {
  __GetItemCopyIfNeeded(0);
  if (!__CreateCompatibleUTF8()) {
    __ValidateUTF8();
    return;
  }
  __GetItemCopyIfNeeded(0);
  CTextItem* p = m_pItem;
  const int c = p->Capacity();
  if (n < 0 || n > c) {
    IS_ASSERT();
    if (n > c) n = c;
  }
  if (n < 0) n = 0;
  p->Narrow()[n] = 0;
  p->m_nNarrowLength = n;
  p->Wide()[0] = 0;
  p->m_nWideLength = 0;
  p->SetForms(CTextItem::eUTF8);
}

void CLBText::setlengthWide(int n) {
  __GetItemCopyIfNeeded(0);
  if (!__CreateCompatibleWide()) {
    __ValidateWide();
    return;
  }
  __GetItemCopyIfNeeded(0);
  CTextItem* p = m_pItem;
  // The wide area takes c / 4 units plus a terminator: capacity 40 allows lengths up to 10.
  const int c = p->Capacity() / 4;
  if (n < 0 || n > c) {
    IS_ASSERT();
    if (n > c) n = c;
  }
  if (n < 0) n = 0;
  p->Wide()[n] = 0;
  p->m_nWideLength = n;
  p->Narrow()[0] = 0;
  p->m_nNarrowLength = 0;
  p->SetForms(CTextItem::eWide);
}

// The mark belongs to the item, not to this object. Texts sharing the item share the mark and
// CopyItem passes it on, but assigning from a raw string installs a new, unmarked item, so mark
// after assigning.
void CLBText::SetCryptographicSensitiveData() { m_pItem->AddForm(CTextItem::eSensitive); }

void CLBText::Statistics() {
  Tracer(eTracerAlways, "!ZZZ: LBText   %lld = allocations", (long long)CTextItem::ms_i64Allocations.load());
  Tracer(eTracerAlways, "!ZZZ: LBText   %d = maxsize", CTextItem::ms_nMaxAllocSize.load());
  Tracer(eTracerAlways, "!ZZZ: LBText   %d = peakused", CTextItem::ms_nPeakCount.load());
  for (int k = 0; k < 29; ++k)
    if (CTextItem::ms_anPeakCount[k])
      Tracer(eTracerAlways, "!ZZZ: LBText       size %4d - peak = %3d", k * 128, CTextItem::ms_anPeakCount[k].load());
  if (CTextItem::ms_anPeakCount[29])
    Tracer(eTracerAlways, "!ZZZ: LBText       maxsize   - peak = %3d", CTextItem::ms_anPeakCount[29].load());
}
