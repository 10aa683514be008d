/*
 * Joins, splits and normalises paths held in a CLBText, working on whichever of its UTF-8, wide or
 * plain char forms is at hand, and matches text against wildcard patterns. The joins accept either
 * slash at a seam but insert only '\'. The CLBText and chain joins hand over to the UTF-8 or wide
 * one, and the wildcard overloads trim the text range before one shared matcher runs.
 */
#include <cstring>
#include <cwchar>

#include "lbtext.h"
#include "lbupper.h"
#include "tracer.h"

typedef CLBText::CTextItem Item;

namespace {
inline bool IsSep(uint32_t c) { return c == '\\' || c == '/'; }
}  // namespace

int CLBText::AppendPath(const UTF8* component, bool trailingSeparator) {
  if (!component) {
    IS_ASSERT();
    component = U8("");
  }
  if (isEmpty()) IS_ASSERT();
  __CreateCompatibleUTF8();
  int len = lengthUTF8();
  if (len > 0 && !IsSep(BufferUTF8Const()[len - 1])) append(U8("\\"));
  // Only one leading separator is dropped, even when this text is empty. "a/" plus "\b" gives
  // "a/b".
  if (IsSep(component[0])) ++component;
  append(component);
  len = lengthUTF8();
  const bool endsSep = len > 0 && IsSep(BufferUTF8Const()[len - 1]);
  if (trailingSeparator && !endsSep) append(U8("\\"));
  // This can shorten a root: "C:\" with an empty component and no trailing separator becomes "C:".
  if (!trailingSeparator && endsSep) setlengthUTF8(len - 1);
  return lengthUTF8();
}

int CLBText::AppendPath(const WCHAR* component, bool trailingSeparator) {
  if (!component) {
    IS_ASSERT();
    component = L"";
  }
  if (isEmpty()) IS_ASSERT();
  __CreateCompatibleWide();
  if (!isEmpty() && !HasWide()) __CreateCompatibleWide();
  int len = lengthWide();
  if (len > 0 && !IsSep(uint32_t(BufferWideConst()[len - 1]))) AppendUnits(Item::eWide, L"\\", 1);
  if (IsSep(uint32_t(component[0]))) ++component;
  if (isEmpty())
    copy(component);
  else
    AppendUnits(Item::eWide, component, int(wcslen(component)));
  len = lengthWide();
  const bool endsSep = len > 0 && IsSep(uint32_t(BufferWideConst()[len - 1]));
  if (trailingSeparator && !endsSep) {
    if (isEmpty())
      copy(L"\\");
    else
      AppendUnits(Item::eWide, L"\\", 1);
  }
  if (!trailingSeparator && endsSep) setlengthWide(len - 1);
  return lengthWide();
}

int CLBText::AppendPath(const CLBText& component, bool trailingSeparator) {
  CLBText c(component);
  // UTF-8 is used only when both sides already hold it; otherwise the wide buffer comes from the
  // local copy.
  if (HasUTF8() && c.HasUTF8()) return AppendPath(c.BufferUTF8Const(), trailingSeparator);
  const WCHAR* w = c.BufferWideConst();
  return AppendPath(w ? w : L"", trailingSeparator);
}

int CLBText::AppendPathChain(const char* pathName, int depth) {
  char chain[16] = {0};
  int n = 0;
  // Eight characters, seven separators and the NUL fill the 16 bytes exactly. "abc" with depth 2
  // gives "a\b".
  if (depth > 8) depth = 8;
  for (int i = 0; i < depth && pathName && pathName[i]; ++i) {
    if (i) chain[n++] = '\\';
    chain[n++] = pathName[i];
  }
  chain[n] = 0;
  return AppendPath(reinterpret_cast<const UTF8*>(chain), false);
}

bool CLBText::SplitPath(CLBText& folder, CLBText& name) const {
  int sep = -1, len = 0;
  const Item* p = m_pItem;
  if (p->Has(Item::eWide)) {
    len = p->m_nWideLength;
    for (int i = len - 1; i >= 0 && sep < 0; --i)
      if (IsSep(uint32_t(p->Wide()[i]))) sep = i;
  } else {
    len = p->m_nNarrowLength;
    for (int i = len - 1; i >= 0 && sep < 0; --i)
      if (IsSep(UTF8(p->Narrow()[i]))) sep = i;
  }
  // A separator before index 3 or at the very end counts as no split, and both outputs are
  // cleared. "C:\a.txt" (index 2) fails; "C:\d\a.txt" (index 4) gives "C:\d" and "a.txt".
  if (sep < 3 || sep == len - 1) {
    folder.FreeBuffer();
    name.FreeBuffer();
    return false;
  }
  // sep counts units of the scanned form, so UTF-8 byte offsets must go to the UTF-8 substring.
  // folder must not be this object, since name is cut afterwards.
  if (!p->Has(Item::eWide) && p->Has(Item::eUTF8)) {
    folder = substringUTF8(0, sep);
    name = substringUTF8(sep + 1, len - sep - 1);
  } else {
    folder = substringWide(0, sep);
    name = substringWide(sep + 1, len - sep - 1);
  }
  return true;
}

CLBText CLBText::GetFileNameOnly() const {
  CLBText t(*this);
  const UTF8* s = t.BufferUTF8Const();
  if (!s) return CLBText();
  const char* c = reinterpret_cast<const char*>(s);
  const char* last = strrchr(c, '\\');
  // '/' counts only if there is no '\', so "a\b/c" yields "b/c".
  if (!last) last = strrchr(c, '/');
  if (!last) return t;
  return CLBText(reinterpret_cast<const UTF8*>(last + 1));
}

CLBText CLBText::GetDrive() const {
  const int a = pos('\\', 2), b = pos('/', 2);
  // The nearer hit wins, a negative one meaning none; end + 1 keeps the separator.
  int end = a < 0 ? b : (b < 0 ? a : (a < b ? a : b));
  if (end < 0) {
    IS_ASSERT();
    return CLBText();
  }
  if (HasWide()) return substringWide(0, end + 1);
  if (HasUTF8()) return substringUTF8(0, end + 1);
  return CLBText(Item::New_Object(BufferCharConst(), end + 1));
}

const UTF8* CLBText::BufferFileNameConst() const {
  if (!__CreateCompatibleUTF8()) return nullptr;
  // A byte search is enough because '\' never occurs inside a multibyte UTF-8 sequence. Text
  // without one skips the copy.
  if (memchr(m_pItem->Narrow(), '\\', size_t(m_pItem->m_nNarrowLength))) {
    // Rewritten in a private item: other holders keep their text.
    __GetItemCopyIfNeeded(0);
    if (!__CreateCompatibleUTF8()) return nullptr;
    // Fetched only now, as the calls above may have replaced the item.
    char* s = m_pItem->Narrow();
    for (int i = 0; i < m_pItem->m_nNarrowLength; ++i)
      if (s[i] == '\\') s[i] = '/';
  }
  return reinterpret_cast<const UTF8*>(m_pItem->Narrow());
}

bool CLBText::MatchWildcard_Notimecheck(const UTF8* text, const UTF8* textEnd, const UTF8* pattern,
                                        const UTF8* patternEnd) {
  if (!text || !textEnd || !pattern || !patternEnd) {
    IS_ASSERT();
    return false;
  }
  // The final true enables '|', which stops at a '\' unless it ends the pattern: "d\|.txt" matches
  // "d\a.txt" but not "d\e\a.txt".
  return __WildcardMatchRange(text, textEnd, pattern, patternEnd, true);
}

bool CLBText::MatchWildcard(const UTF8* text, const UTF8* textEnd, const UTF8* pattern, const UTF8* patternEnd) {
  return MatchWildcard_Notimecheck(text, textEnd, pattern, patternEnd);
}

bool CLBText::MatchWildcard(int mode, const UTF8* text, const UTF8* textEnd, const UTF8* pattern,
                            const UTF8* patternEnd) {
  // For "d\a.txt", mode 0 matches against "a.txt", mode 2 against everything, other modes against
  // "d". Without a '\' the whole text is used.
  if (mode != 2 && text && textEnd) {
    const UTF8* sep = nullptr;
    for (const UTF8* q = text; q < textEnd; ++q)
      if (*q == '\\') sep = q;
    if (sep) {
      if (mode == 0)
        text = sep + 1;
      else
        textEnd = sep;
    }
  }
  return MatchWildcard_Notimecheck(text, textEnd, pattern, patternEnd);
}
