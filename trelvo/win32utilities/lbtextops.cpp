/*
 * Implements appending, comparing, searching, field and line parsing, inserting, replacing,
 * trimming and copying out for CLBText. An operation picks one form to work in, mostly one the
 * text already has, and converts its arguments to match on temporary CLBText objects. These
 * temporaries also hold a reference, which keeps argument buffers alive while the target moves to
 * a new item. Changing operations make the item private with enough room, edit one area, zero the
 * length of the other and set the form bits to match. Indexes count units of the form in use:
 * bytes for char and UTF-8, wide units for wide.
 */
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <cwchar>

#include "lbtext.h"
#include "lbupper.h"
#include "tracer.h"

typedef CLBText::CTextItem Item;

namespace {
// Takes in NUL and the control characters as well as space, so tab, CR and LF count as white.
inline bool IsWhite(uint32_t c) { return c <= 32; }
}  // namespace

// ---- append ---------------------------------------------------------------

void CLBText::AppendUnits(uint32_t form, const void* units, int n) {
  // The units must stay valid across __GetItemCopyIfNeeded, which may free the old block;
  // append(const CLBText&) sees to that by holding src. The request of four bytes per unit covers
  // wide units and, for narrow text, leaves room for a later wide form: 10 + 5 bytes ask for 60,
  // which is 15 wide units.
  if (n <= 0) return;
  if (form == Item::eWide) {
    const int old = lengthWide();
    __GetItemCopyIfNeeded((old + n) * 4);
    Item* p = m_pItem;
    wmemcpy(p->Wide() + old, static_cast<const WCHAR*>(units), size_t(n));
    p->Wide()[old + n] = 0;
    p->m_nWideLength = old + n;
    p->Narrow()[0] = 0;
    p->m_nNarrowLength = 0;
    p->SetForms(Item::eWide);
    return;
  }
  // The stored length is used as it is, so the narrow area has to hold text of this very form
  // already.
  const int old = m_pItem->m_nNarrowLength;
  __GetItemCopyIfNeeded((old + n) * 4);
  Item* p = m_pItem;
  memcpy(p->Narrow() + old, units, size_t(n));
  p->Narrow()[old + n] = 0;
  p->m_nNarrowLength = old + n;
  // The wide form lacks the new units, so it is emptied and its bit dropped; a later request makes
  // it again.
  p->Wide()[0] = 0;
  p->m_nWideLength = 0;
  p->SetForms(form);
}

void CLBText::append(const CLBText& t) {
  if (t.isEmpty()) return;
  // Sharing t's item here saves both the copy and a conversion.
  if (isEmpty()) {
    copy(t);
    return;
  }
  CLBText src(t);  // forms are made on a temporary, never on t's holders' behalf
  // UTF-8 is preferred when the text has both UTF-8 and wide, and the wide form is then dropped.
  if (HasUTF8()) {
    AppendUnits(Item::eUTF8, src.BufferUTF8Const(), src.lengthUTF8());
  } else if (HasWide()) {
    AppendUnits(Item::eWide, src.BufferWideConst(), src.lengthWide());
  } else if (HasChar()) {
    if (src.HasChar()) {
      AppendUnits(Item::eChar, src.BufferCharConst(), src.lengthChar());
    } else {
      // Char text joined with another form goes to wide and not to char, as characters above 0xFF
      // would lose their high bits there.
      __CreateCompatibleWide();
      AppendUnits(Item::eWide, src.BufferWideConst(), src.lengthWide());
    }
  } else {
    IS_ASSERT();
  }
}

// An empty text takes on the form of the string, and a text that has this form gets the units
// directly. Otherwise the string is wrapped in a temporary and append(const CLBText&) converts it
// to a form of this text. Wide units added to a text with both UTF-8 and wide thus leave just
// wide.
void CLBText::AppendAsText(uint32_t form, const void* units, int n) {
  if (isEmpty()) {
    if (form == Item::eChar) SetItem(Item::New_Object(static_cast<const char*>(units), n));
    if (form == Item::eUTF8) SetItem(Item::New_Object(static_cast<const UTF8*>(units), n));
    if (form == Item::eWide) SetItem(Item::New_Object(static_cast<const WCHAR*>(units), n));
    return;
  }
  if (m_pItem->Has(form)) {
    AppendUnits(form, units, n);
    return;
  }
  if (form == Item::eChar) append(CLBText(Item::New_Object(static_cast<const char*>(units), n)));
  if (form == Item::eUTF8) append(CLBText(Item::New_Object(static_cast<const UTF8*>(units), n)));
  if (form == Item::eWide) append(CLBText(Item::New_Object(static_cast<const WCHAR*>(units), n)));
}

void CLBText::append(const char* s) {
  if (s && *s) AppendAsText(Item::eChar, s, int(strlen(s)));
}
void CLBText::append(const UTF8* s) {
  if (s && *s) AppendAsText(Item::eUTF8, s, int(strlen(reinterpret_cast<const char*>(s))));
}
void CLBText::append(const WCHAR* s) {
  if (s && *s) AppendAsText(Item::eWide, s, int(wcslen(s)));
}

CLBText operator+(const CLBText& a, const CLBText& b) {
  CLBText r(a);
  r.append(b);
  return r;
}

// ---- comparison -----------------------------------------------------------

int CLBText::compare(const CLBText& t) const {
  // One shared item means equal text; no form needs to be looked at.
  if (t.m_pItem == m_pItem) return 0;
  // Conversions that need a larger or private item replace the item of these copies, not that of
  // the operands.
  CLBText a(*this), b(t);
  // The first round compares in a form both sides have, or else makes one, which the second round
  // then finds: a UTF-8 side pulls the other to UTF-8, a wide side to wide, and a char left side
  // sends both to wide.
  for (int round = 0; round < 2; ++round) {
    if (a.HasChar() && b.HasChar()) {
      // The + 1 takes the terminator in, which settles prefixes: "ab" against "abc" compares 3
      // bytes, and 0 against 'c' puts the shorter text first.
      const int n = std::min(a.m_pItem->m_nNarrowLength, b.m_pItem->m_nNarrowLength) + 1;
      return memcmp(a.m_pItem->Narrow(), b.m_pItem->Narrow(), size_t(n));
    }
    if (a.HasUTF8() && b.HasUTF8()) {
      const int n = std::min(a.m_pItem->m_nNarrowLength, b.m_pItem->m_nNarrowLength) + 1;
      return memcmp(a.m_pItem->Narrow(), b.m_pItem->Narrow(), size_t(n));
    }
    if (a.HasWide() && b.HasWide()) {
      const int n = std::min(a.m_pItem->m_nWideLength, b.m_pItem->m_nWideLength) + 1;
      return memcmp(a.m_pItem->Wide(), b.m_pItem->Wide(), size_t(n) * sizeof(WCHAR));
    }
    if (a.HasUTF8()) {
      b.__CreateCompatibleUTF8();
    } else if (a.HasWide()) {
      b.__CreateCompatibleWide();
    } else {
      a.__CreateCompatibleWide();
      b.__CreateCompatibleWide();
    }
  }
  return 0;
}

int CLBText::compareIcase(const CLBText& t) const {
  if (t.m_pItem == m_pItem) return 0;
  // Both having char is left to the loop, which tests char before UTF-8, so the shortcut compares
  // the same form as the loop would.
  if (!(HasChar() && t.HasChar()) && HasUTF8() && t.HasUTF8()) {
    // The form the loop below would compare first is there already: no copies to make forms in.
    const int n = std::min(m_pItem->m_nNarrowLength, t.m_pItem->m_nNarrowLength) + 1;
    return __memicmp(reinterpret_cast<const UTF8*>(m_pItem->Narrow()),
                     reinterpret_cast<const UTF8*>(t.m_pItem->Narrow()), n);
  }
  CLBText a(*this), b(t);
  for (int round = 0; round < 3; ++round) {
    if (a.HasChar() && b.HasChar()) {
      const int n = std::min(a.m_pItem->m_nNarrowLength, b.m_pItem->m_nNarrowLength) + 1;
      return __memicmp(a.m_pItem->Narrow(), b.m_pItem->Narrow(), n);
    }
    if (a.HasUTF8() && b.HasUTF8()) {
      const int n = std::min(a.m_pItem->m_nNarrowLength, b.m_pItem->m_nNarrowLength) + 1;
      return __memicmp(reinterpret_cast<const UTF8*>(a.m_pItem->Narrow()),
                       reinterpret_cast<const UTF8*>(b.m_pItem->Narrow()), n);
    }
    if (a.HasWide() && b.HasWide()) {
      const int n = std::min(a.m_pItem->m_nWideLength, b.m_pItem->m_nWideLength) + 1;
      const WCHAR* x = a.m_pItem->Wide();
      const WCHAR* y = b.m_pItem->Wide();
      // n includes the terminator of the shorter text, so a prefix differs there and sorts first.
      // Reaching the end of the loop means equal lengths and units equal in upper case.
      for (int i = 0; i < n; ++i) {
        const wint_t ux = __toupper(wint_t(x[i])), uy = __toupper(wint_t(y[i]));
        if (ux != uy) return ux > uy ? 1 : -1;
      }
      return 0;
    }
    if (a.HasUTF8()) {
      b.__CreateCompatibleUTF8();
    } else if (a.HasWide()) {
      b.__CreateCompatibleWide();
    } else if (b.HasWide()) {
      a.__CreateCompatibleWide();
    } else if (b.HasUTF8()) {
      a.__CreateCompatibleUTF8();
    } else {
      IS_ASSERT();
      a.__CreateCompatibleWide();
      b.__CreateCompatibleWide();
    }
  }
  return 0;
}

// ---- substrings and search -------------------------------------------------

CLBText CLBText::substringUTF8(int start, int count) const {
  // start and count are bytes. lengthUTF8 makes the form if needed, so the pointer is fetched
  // after it.
  const int len = lengthUTF8();
  if (start < 0 || start > len || count < 0) {
    IS_ASSERT();
    return CLBText();
  }
  const UTF8* s = BufferUTF8Const();
  // Continuation bytes have the form 10xxxxxx. In the bytes 61 C3 A9 a start of 2 steps back to 1,
  // and count is then measured from there.
  if (start < len && (s[start] & 0xC0) == 0x80) {
    IS_ASSERT();  // start inside a code point: back to its lead byte
    while (start > 0 && (s[start] & 0xC0) == 0x80) --start;
  }
  if (start == len) {
    Utf8At(start);  // reports the index
    return CLBText();
  }
  // Written as a subtraction, so that a huge count cannot overflow as start + count could.
  if (count > len - start) count = len - start;
  if (count == 0) return CLBText();
  return CLBText(Item::New_Object(s + start, count));
}

CLBText CLBText::substringWide(int start, int count) const {
  const int len = lengthWide();
  if (start < 0 || start > len || count < 0) {
    IS_ASSERT();
    return CLBText();
  }
  // A start equal to the length is accepted and gives count 0 and an empty text.
  if (count > len - start) count = len - start;
  if (count == 0) return CLBText();
  return CLBText(Item::New_Object(BufferWideConst() + start, count));
}

// Searches the forms the text has, without converting, and returns an index in units of the form
// that matched: in "é," the comma is at 1 in wide and at 2 in UTF-8. If wide has no match, a UTF-8
// form is searched as well.
int CLBText::pos(char c, int start) const {
  if (start < 0) start = 0;
  // Sign extension makes a char above 0x7F negative: 0xE9 becomes -23 and so does not match code
  // point 233 in wide or UTF-8 text. The char form compares the raw char.
  const int ch = int(static_cast<signed char>(c));
  const Item* p = m_pItem;
  if (p->Has(Item::eWide)) {
    for (int i = start; i < p->m_nWideLength; ++i)
      if (int(p->Wide()[i]) == ch) return i;
  }
  if (p->Has(Item::eUTF8)) {
    const UTF8* s = reinterpret_cast<const UTF8*>(p->Narrow());
    const UTF8* end = s + p->m_nNarrowLength;
    const UTF8* q = s + (start < p->m_nNarrowLength ? start : p->m_nNarrowLength);
    // Steps by whole code points, so indexes returned are those of code point starts, and start
    // has to be one too.
    while (q < end) {
      int cp = 0;
      const int n = UTF8_GETCHAR(q, end, cp);
      if (cp == ch) return int(q - s);
      q += n;
    }
    return -1;
  }
  if (p->Has(Item::eChar)) {
    for (int i = start; i < p->m_nNarrowLength; ++i)
      if (p->Narrow()[i] == c) return i;
  }
  return -1;
}

int CLBText::posReverse(char c, int start) const {
  const int ch = int(static_cast<signed char>(c));
  const Item* p = m_pItem;
  if (p->Has(Item::eWide)) {
    const int len = p->m_nWideLength;
    // A negative start or one past the end means the last unit. An empty text gives from = -1, and
    // the loop does not run.
    const int from = (start < 0 || start > len - 1) ? len - 1 : start;
    for (int i = from; i >= 0; --i)
      if (int(p->Wide()[i]) == ch) return i;
  }
  if (p->Has(Item::eUTF8)) {
    const int len = p->m_nNarrowLength;
    const int from = (start < 0 || start > len - 1) ? len - 1 : start;
    const UTF8* s = reinterpret_cast<const UTF8*>(p->Narrow());
    int found = -1;
    // UTF-8 is decoded forwards, so the scan runs from the beginning up to from and remembers the
    // latest match.
    for (const UTF8* q = s; q < s + len && q - s <= from;) {
      int cp = 0;
      const int n = UTF8_GETCHAR(q, s + len, cp);
      if (cp == ch) found = int(q - s);
      q += n;
    }
    return found;
  }
  if (p->Has(Item::eChar)) {
    const int len = p->m_nNarrowLength;
    const int from = (start < 0 || start > len - 1) ? len - 1 : start;
    for (int i = from; i >= 0; --i)
      if (p->Narrow()[i] == c) return i;
  }
  return -1;
}

// ---- parsing -------------------------------------------------------------

namespace {

// Field parse over units of one fixed width (wide or char forms).
template <typename T>
CLBText DecodeFixed(const T* s, int len, uint32_t sep, int& index, bool line) {
  // Parses one field, or one line if line is set, and moves index behind it. In the text a, "b,c"
  // with a comma the first call gives a and index 2; the next skips the space, passes the quoted
  // comma and gives b,c with index 9. Index len + 1 marks the end and differs from len, which
  // follows a closing separator and still stands for one empty field.
  int i = index < 0 ? 0 : index;
  if (i > len) i = len;
  while (i < len && IsWhite(uint32_t(std::make_unsigned_t<T>(s[i])))) ++i;
  const int begin = i;
  bool quoted = false;
  int end = -1;
  for (; i < len; ++i) {
    const uint32_t u = uint32_t(std::make_unsigned_t<T>(s[i]));
    if (line) {
      // CR and LF each end a line. In "one\r\ntwo" the first call stops at 3 and returns index 4;
      // the next skips the LF as leading white. Blank lines are passed over in the same way.
      if (u == 13 || u == 10) {
        end = i;
        break;
      }
      continue;
    }
    // A quote anywhere in the field toggles the state, and an unclosed one makes the field run to
    // the end of the text.
    if (u == '"') quoted = !quoted;
    if (!quoted && u == sep) {
      end = i;
      break;
    }
  }
  if (end < 0) {
    end = len;
    index = len + 1;
  } else {
    index = end + 1;
  }
  int last = end;
  while (last > begin && IsWhite(uint32_t(std::make_unsigned_t<T>(s[last - 1])))) --last;
  int first = begin;
  // Quotes go after trimming and just as a pair, so white space inside them stays; a lone quote is
  // kept as text.
  if (!line && last - first >= 2 && s[first] == T('"') && s[last - 1] == T('"')) ++first, --last;
  if (last - first <= 0) return CLBText();
  if (line && last - first == 1 && IsWhite(uint32_t(std::make_unsigned_t<T>(s[first])))) return CLBText();
  if constexpr (sizeof(T) == 1)
    return CLBText(Item::New_Object(reinterpret_cast<const char*>(s) + first, last - first));
  else
    return CLBText(Item::New_Object(s + first, last - first));
}

// The UTF-8 counterpart walks code points and counts index in bytes. Two results differ from
// DecodeFixed: at the end of the text index becomes len and not len + 1, and trailing white space
// stays in the field.
CLBText DecodeUTF8(const UTF8* s, int len, uint32_t sep, int& index, bool line) {
  const UTF8* end = s + len;
  const UTF8* q = s + (index < 0 ? 0 : (index > len ? len : index));
  int cp = 0;
  while (q < end) {
    const int n = UTF8_GETCHAR(q, end, cp);
    if (!IsWhite(uint32_t(cp))) break;
    q += n;
  }
  const UTF8* begin = q;
  const UTF8* lastCp = nullptr;
  bool quoted = false, found = false;
  while (q < end) {
    const int n = UTF8_GETCHAR(q, end, cp);
    if (line) {
      if (cp == 13 || cp == 10) {
        found = true;
        break;
      }
    } else {
      if (cp == '"') quoted = !quoted;
      if (!quoted && uint32_t(cp) == sep) {
        found = true;
        break;
      }
    }
    // Remembers where the last code point of the field starts, so the closing quote can be tested
    // and cut without decoding backwards.
    lastCp = q;
    q += n;
  }
  index = found ? int(q - s) + 1 : len;
  const UTF8* fieldEnd = q;
  const UTF8* fieldBegin = begin;
  // lastCp > fieldBegin makes sure that opening and closing quote are two different characters.
  if (!line && fieldEnd > fieldBegin && *fieldBegin == '"' && lastCp && lastCp > fieldBegin && *lastCp == '"') {
    ++fieldBegin;
    fieldEnd = lastCp;
  }
  const int n = int(fieldEnd - fieldBegin);
  if (n <= 0) return CLBText();
  if (line && n == 1 && IsWhite(*fieldBegin)) return CLBText();
  return CLBText(Item::New_Object(fieldBegin, n));
}

}  // namespace

// Start with index 0 and pass the returned value back in. It counts units of the form parsed, wide
// before UTF-8 before char, so making the wide form of UTF-8 text between two calls would change
// what index means.
CLBText CLBText::DecodeParameter(char separator, int& index) const {
  const uint32_t sep = uint32_t(UTF8(separator));
  const Item* p = m_pItem;
  if (p->Has(Item::eWide)) return DecodeFixed(p->Wide(), p->m_nWideLength, sep, index, false);
  if (p->Has(Item::eUTF8))
    return DecodeUTF8(reinterpret_cast<const UTF8*>(p->Narrow()), p->m_nNarrowLength, sep, index, false);
  if (p->Has(Item::eChar)) return DecodeFixed(p->Narrow(), p->m_nNarrowLength, sep, index, false);
  IS_ASSERT();
  return CLBText();
}

CLBText CLBText::DecodeParameter(const char* separators, int& index) const {
  if (!separators) separators = "";
  int bestEnd = -1;
  CLBText best;
  const size_t n = strlen(separators);
  // Parses the field once per separator and keeps the one that ends first: "a;b,c" with ",;" gives
  // index 4 for the comma and 2 for the semicolon, so the field is a. The terminator at k = n
  // takes part as a separator, so an empty list still yields a field. On equal ends the earlier
  // separator wins.
  for (size_t k = 0; k <= n; ++k) {
    int i = index;
    CLBText f = DecodeParameter(separators[k], i);
    if (bestEnd < 0 || i < bestEnd) {
      bestEnd = i;
      best = f;
    }
  }
  index = bestEnd;
  return best;
}

// The separator argument 0 has no effect, as line mode looks for CR and LF alone.
CLBText CLBText::DecodeLine(int& index) const {
  const Item* p = m_pItem;
  if (p->Has(Item::eWide)) return DecodeFixed(p->Wide(), p->m_nWideLength, 0, index, true);
  if (p->Has(Item::eUTF8))
    return DecodeUTF8(reinterpret_cast<const UTF8*>(p->Narrow()), p->m_nNarrowLength, 0, index, true);
  if (p->Has(Item::eChar)) return DecodeFixed(p->Narrow(), p->m_nNarrowLength, 0, index, true);
  IS_ASSERT();
  return CLBText();
}

// ---- insert and replace -----------------------------------------------------

CLBText& CLBText::Insert(int index, const CLBText& t) {
  if (!HasWide()) {
    if (HasChar()) IS_ASSERT();  // char text is not inserted into
    __CreateCompatibleWide();
  }
  // Holding a reference lets t be this same text: the item then has two holders, and
  // __GetItemCopyIfNeeded moves this text to its own copy while src keeps the old units.
  CLBText src(t);
  if (!src.__CreateCompatibleWide()) {
    IS_ASSERT();
    return *this;
  }
  // index counts wide units and may equal the length, which appends. Other values outside the text
  // leave it unchanged.
  const int len = lengthWide();
  if (index < 0 || index > len) {
    IS_ASSERT();
    return *this;
  }
  const int n = src.lengthWide();
  if (n == 0) return *this;
  __GetItemCopyIfNeeded(4 * (len + n));
  Item* p = m_pItem;
  // The + 1 moves the terminator along, and wmemmove is needed because the ranges can overlap. For
  // cd into abef at 2, the units e, f and NUL go from 2 to 4 before cd fills the gap.
  wmemmove(p->Wide() + index + n, p->Wide() + index, size_t(len - index) + 1);
  wmemcpy(p->Wide() + index, src.BufferWideConst(), size_t(n));
  p->m_nWideLength = len + n;
  p->Narrow()[0] = 0;
  p->m_nNarrowLength = 0;
  p->SetForms(Item::eWide);
  return *this;
}

CLBText& CLBText::replace(const CLBText& find, const CLBText& with, int count) {
  // The copies keep find and with alive, even where one of them is this same text, while the loop
  // replaces this text's item.
  CLBText f(find), w(with);
  // Works in UTF-8 if the text has it, then in wide, then in char, and brings both arguments to
  // that form. count is the largest number of matches replaced, from the start of the text.
  if (HasUTF8() && f.__CreateCompatibleUTF8() && w.__CreateCompatibleUTF8())
    return replaceUTF8(f.BufferUTF8Const(), w.BufferUTF8Const(), count, f.lengthUTF8(), w.lengthUTF8());
  if (HasUTF8() || HasWide()) {
    if (!HasWide()) __CreateCompatibleWide();
    if (f.__CreateCompatibleWide() && w.__CreateCompatibleWide())
      return replaceWide(f.BufferWideConst(), w.BufferWideConst(), count, f.lengthWide(), w.lengthWide());
    return *this;
  }
  if (HasChar()) {
    f.__ValidateCreateCompatibleChar();
    w.__ValidateCreateCompatibleChar();
    return replaceChar(f.BufferCharConst(), w.BufferCharConst(), count, f.lengthChar(), w.lengthChar());
  }
  IS_ASSERT();
  return *this;
}

namespace {

// One form's replace loop over the units of area(item), whose length is item.*length.
template <typename T, typename Find>
void ReplaceLoop(CLBText& self, T* (*area)(Item*), int32_t Item::*length, int unitBytes, const T* find, const T* with,
                 int count, int findLen, int withLen, Find search, bool& changed) {
  // offset moves past each inserted piece, so a replacement that contains find is not matched
  // again: replacing a with aa ends after one pass over the text.
  int offset = 0;
  for (int k = 0; k < count; ++k) {
    Item* p = self.GetItem();
    T* base = area(p);
    const T* hit = search(base + offset, find);
    // Without a match the item is not copied and changed stays false, so a shared item and its
    // other forms remain as they are.
    if (!hit) break;
    // Kept as an index, because the copy below may move the text and leave hit dangling.
    const int at = int(hit - base);
    const int d = withLen - findLen;
    const int len = p->*length;
    if (findLen < 0 || at + findLen > len) break;  // a stated length beyond the text
    // The capacity is in bytes; unitBytes 4 stands for the wide area, which holds a quarter as
    // many units.
    const int capUnits = p->Capacity() / (unitBytes == 1 ? 1 : 4);
    if (p->m_lRefCount.load() != 1 || (d > 0 && d > capUnits - len)) {
      // Asks for eleven times the growth, so that later matches seldom need another copy: capacity
      // 40 with d = 3 asks for 73 and gets 104. For wide text 11 * d bytes still cover the 4 * d
      // that one match needs. If d is negative, the next line keeps the old capacity.
      int want = p->Capacity() + 11 * d;
      if (want < p->Capacity()) want = p->Capacity();
      self.__GetItemCopyIfNeeded(want);
      p = self.GetItem();
      base = area(p);
    }
    // The tail goes first, with its terminator, since the new piece may cover its old place and
    // search relies on the NUL. In a,b with the comma replaced by two characters, b and NUL move
    // from 2 to 3.
    memmove(base + at + withLen, base + at + findLen, (size_t(len - at - findLen) + 1) * sizeof(T));
    memcpy(base + at, with, size_t(withLen) * sizeof(T));
    p->*length = len + d;
    offset = at + withLen;
    changed = true;
  }
}

UTF8* NarrowArea(Item* p) { return reinterpret_cast<UTF8*>(p->Narrow()); }
char* CharArea(Item* p) { return p->Narrow(); }
WCHAR* WideArea(Item* p) { return p->Wide(); }

}  // namespace

CLBText& CLBText::replaceUTF8(const UTF8* find, const UTF8* with, int count, int findLength, int withLength) {
  if (!find || !with || !__CreateCompatibleUTF8()) {
    IS_ASSERT();
    return *this;
  }
  // A negative length means a terminated string to be measured here. Lengths are in units of this
  // form.
  if (findLength < 0) findLength = int(strlen(reinterpret_cast<const char*>(find)));
  if (withLength < 0) withLength = int(strlen(reinterpret_cast<const char*>(with)));
  bool changed = false;
  ReplaceLoop<UTF8>(
      *this, &NarrowArea, &Item::m_nNarrowLength, 1, find, with, count, findLength, withLength,
      [](UTF8* s, const UTF8* f) { return const_cast<UTF8*>(__strstr(s, f)); }, changed);
  // The wide form still shows the text before the replacement, so it is dropped; without a
  // replacement both forms stay valid.
  if (changed) {
    m_pItem->Wide()[0] = 0;
    m_pItem->m_nWideLength = 0;
    m_pItem->SetForms(Item::eUTF8);
  }
  return *this;
}

CLBText& CLBText::replaceWide(const WCHAR* find, const WCHAR* with, int count, int findLength, int withLength) {
  if (!find || !with || !__CreateCompatibleWide()) {
    IS_ASSERT();
    return *this;
  }
  if (findLength < 0) findLength = int(wcslen(find));
  if (withLength < 0) withLength = int(wcslen(with));
  bool changed = false;
  // wcsstr finds an empty string at the place where it starts, so with an empty find it is count
  // that ends the loop, and with is put in that many times.
  ReplaceLoop<WCHAR>(
      *this, &WideArea, &Item::m_nWideLength, 4, find, with, count, findLength, withLength,
      [](WCHAR* s, const WCHAR* f) { return wcsstr(s, f); }, changed);
  if (changed) {
    m_pItem->Narrow()[0] = 0;
    m_pItem->m_nNarrowLength = 0;
    m_pItem->SetForms(Item::eWide);
  }
  return *this;
}

CLBText& CLBText::replaceChar(const char* find, const char* with, int count, int findLength, int withLength) {
  // Making the char form ends a UTF-8 form in the narrow area, even if no match follows.
  if (!find || !with || !__CreateCompatibleChar()) {
    IS_ASSERT();
    return *this;
  }
  if (findLength < 0) findLength = int(strlen(find));
  if (withLength < 0) withLength = int(strlen(with));
  bool changed = false;
  ReplaceLoop<char>(
      *this, &CharArea, &Item::m_nNarrowLength, 1, find, with, count, findLength, withLength,
      [](char* s, const char* f) { return strstr(s, f); }, changed);
  if (changed) {
    m_pItem->Wide()[0] = 0;
    m_pItem->m_nWideLength = 0;
    m_pItem->SetForms(Item::eChar);
  }
  return *this;
}

// ---- trimming, numbers, copy-out ------------------------------------------------

void CLBText::TruncateLeadingEndingWhiteChars() {
  __GetItemCopyIfNeeded(0);
  if (!__CreateCompatibleWide()) return;
  __GetItemCopyIfNeeded(0);
  Item* p = m_pItem;
  p->Narrow()[0] = 0;
  p->m_nNarrowLength = 0;
  // After this just wide is valid, so setlengthWide finds its form present and does not convert.
  p->SetForms(Item::eWide);
  WCHAR* w = p->Wide();
  const int len = p->m_nWideLength;
  int first = 0, last = len;
  while (first < len && IsWhite(uint32_t(w[first]))) ++first;
  while (last > first && IsWhite(uint32_t(w[last - 1]))) --last;
  // Moves the kept units without a terminator; setlengthWide writes it. Two spaces, ab and one
  // space have first 2 and last 4, so two units move to the front and the length becomes 2. Text
  // of white space alone ends empty.
  wmemmove(w, w + first, size_t(last - first));
  setlengthWide(last - first);
}

CLBText CLBText::ToString(int value) {
  // A 32-bit int needs at most 11 characters, sign included, so 30 units are ample. The result has
  // the wide form.
  WCHAR buf[30];
  swprintf(buf, 30, L"%d", value);
  return CLBText(buf);
}

void CLBText::GetStringCleared(UTF8* buffer, int size) const {
  if (!buffer || size < 1) return;
  const UTF8* s = BufferUTF8Const();
  int n = s ? lengthUTF8() : 0;
  // Leaves at least one byte for the terminator; longer text is cut at size - 1 bytes.
  if (n > size - 1) n = size - 1;
  if (n > 0) memcpy(buffer, s, size_t(n));
  // Clears the whole rest of the buffer, not just one terminator, so nothing of its former content
  // remains. With a null s, n is 0 and the entire buffer becomes zero.
  memset(buffer + n, 0, size_t(size - n));
}

void CLBText::GetStringCleared(WCHAR* buffer, int sizeInBytes) const {
  // The size comes in bytes here: 20 bytes with 4-byte units make 5, which is 4 units of text and
  // the terminator. A remainder that does not fill a unit is left untouched.
  const int units = sizeInBytes / int(sizeof(WCHAR));
  if (!buffer || units < 1) return;
  const WCHAR* s = BufferWideConst();
  int n = s ? lengthWide() : 0;
  if (n > units - 1) n = units - 1;
  if (n > 0) wmemcpy(buffer, s, size_t(n));
  for (int i = n; i < units; ++i) buffer[i] = 0;
}

bool CLBText::isValidEmailAddr() const {
  const UTF8* s = BufferUTF8Const();
  const int len = lengthUTF8();
  if (!s || len < 6) return false;
  const UTF8 c0 = s[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || (c0 >= '0' && c0 <= '9'))) return false;
  const UTF8* at = static_cast<const UTF8*>(memchr(s, '@', size_t(len)));
  if (!at || at - s >= len - 2) return false;
  // Starting at at + 2 demands at least one byte between '@' and the dot. Just the first dot found
  // there is tested, so further dots may follow it.
  const UTF8* dot = static_cast<const UTF8*>(memchr(at + 2, '.', size_t(len - (at + 2 - s))));
  return dot && dot - s < len - 2;
}
