// Typed values, vectors and multi-value records of CISBlob.
#include <cstring>

#include "isblob.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "xparams.h"

// ---------------------------------------------------------------- typed values

bool CISBlob::AddTag(EBlobTag tag, CISGuidBase g) { return AddTag(tag, g.GetBytes(), 16); }

// A secret value marks the blob as holding one.
bool CISBlob::__AddSecret(EBlobTag tag, const void* bytes, int len) {
  // Refused before the flag is set, so a locked blob is not marked for a value it did not take.
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  m_bHoldsSecret = true;
  return AddTag(tag, bytes, len);
}

bool CISBlob::AddTag(EBlobTag tag, const CISPwd& p) { return __AddSecret(tag, p.GetBytes(), 16); }

bool CISBlob::AddTag(EBlobTag tag, const CISKey& k) { return __AddSecret(tag, k.GetBytes(), 32); }

bool CISBlob::AddTag(EBlobTag tag, const CISFullHashShort& h) { return AddTag(tag, h.GetBytes(), 12); }

bool CISBlob::AddTag(EBlobTag tag, const CISHashAndSize& h) { return AddTag(tag, h.GetBytes(), 16); }

// Writes the UTF-8 bytes without a terminating zero; the element length tells where the text ends.
// An empty text becomes an element of length 0.
bool CISBlob::AddTag(EBlobTag tag, const CLBText& t) {
  const int n = t.lengthUTF8();
  const UTF8* p = n > 0 ? t.BufferUTF8Const() : nullptr;
  return AddTag(tag, p, p ? n : 0);
}

// Stores the bytes up to the write position, not the whole buffer behind them.
bool CISBlob::AddTag(EBlobTag tag, const CXParams& p) { return AddTag(tag, p.GetWriteBuffer(), p.GetWritePos()); }

// Nests the content of b as plain bytes, whether encrypted or not. GetData(CISBlob&) takes them
// out again with the lock off, so a nested encrypted blob needs other knowledge of its state.
bool CISBlob::AddTagBlob(EBlobTag tag, const CISBlob& b) { return AddTag(tag, b.m_pBuffer, b.m_nWriteLength); }

// The parameter is a non-const reference on purpose of overload choice: it binds to bool variables
// only, so integers and pointers do not slip into this overload by conversion.
bool CISBlob::AddTag(EBlobTag tag, bool& b) { return AddTag(tag, (long long)(b ? 1 : 0)); }

// Decides how a negative value travels: -1 goes out as -1 with signExtend and as 4294967295
// without it.
bool CISBlob::__AddUnsigned(EBlobTag tag, int32_t v, bool signExtend) {
  return AddTag(tag, signExtend ? (long long)v : (long long)uint32_t(v));
}

// A fixed-size value: the element must hold exactly size bytes, else out
// is zeroed.
bool CISBlob::__GetFixed(void* out, int size) const {
  // The length has to match exactly, since a shorter element would leave part of out undefined.
  // Zeroing keeps a caller that ignores the result from using old content.
  if (m_bLocked || m_nDataLength != size) {
    IS_ASSERT();
    memset(out, 0, size);
    return false;
  }
  memcpy(out, m_pBuffer + m_nDataOffset, size);
  return true;
}

bool CISBlob::GetData(CISGuidBase& g) const { return __GetFixed(g.GetBytes(), 16); }

// Not const like the neighbouring readers: a secret that was read marks the blob as holding one,
// as __AddSecret does on writing.
bool CISBlob::GetData(CISPwd& p) {
  const bool ok = __GetFixed(p.GetBytes(), 16);
  if (ok) m_bHoldsSecret = true;
  return ok;
}

bool CISBlob::GetData(CISKey& k) {
  const bool ok = __GetFixed(k.GetBytes(), 32);
  if (ok) m_bHoldsSecret = true;
  return ok;
}

bool CISBlob::GetData(CISFullHashShort& h) const { return __GetFixed(h.GetBytes(), 12); }

bool CISBlob::GetData(CISHashAndSize& h) const { return __GetFixed(const_cast<unsigned char*>(h.GetBytes()), 16); }

// The text ends at the first zero byte or at the end of the element, whichever comes first, so it
// reads both terminated and unterminated data. An element of 4 bytes with a zero in third place
// gives 2 bytes of text.
bool CISBlob::GetData(CLBText& t) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  const UTF8* p = m_pBuffer + m_nDataOffset;
  int n = 0;
  while (n < m_nDataLength && p[n]) n++;
  if (n == 0) {
    t = "";
    return true;
  }
  t.__copy(p, n);
  return true;
}

bool CISBlob::GetData(bool& b) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // A value such as 7 sets b to true but returns false, so a caller can tell a malformed flag from
  // a real one.
  b = m_llValue != 0;
  return m_llValue == 0 || m_llValue == 1;
}

bool CISBlob::GetData(ESyncType& s) const {
  int v = 0;
  if (!__GetLow32(v)) return false;
  // An out-of-range value is reported but still stored, and the method returns true. The cast to
  // unsigned makes negative values fail the same test.
  if (uint32_t(v) >= 5) IS_ASSERT();
  s = ESyncType(v);
  return true;
}

bool CISBlob::GetData(EBlobTag& t) const {
  int v = 0;
  if (!__GetLow32(v)) return false;
  // As for ESyncType, an unknown tag number is reported and passed on, so the caller must be ready
  // for one.
  if (uint32_t(v) >= 357) IS_ASSERT();
  t = EBlobTag(v);
  return true;
}

bool CISBlob::GetData(CXKeyHash& k) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  k = CXKeyHash(m_llValue);
  return true;
}

// Whether the element has bytes to read; asserts if not.
bool CISBlob::__HasDataBytes() const {
  if (m_bLocked || m_nDataLength < 1) {
    IS_ASSERT();
    return false;
  }
  return true;
}

// Needs at least one byte, so an empty element is refused here, whereas the text and blob readers
// accept one.
bool CISBlob::GetData(CXParams& p) const {
  if (!__HasDataBytes()) return false;
  p.SetBuffGet(m_pBuffer + m_nDataOffset, m_nDataLength);
  return true;
}

// Passes the same bytes through the borrowing call. The pointer leads into this blob's buffer, so
// the blob should neither go away nor be added to while p is reading.
bool CISBlob::GetData_UseBlobBuff(CXParams& p) const {
  if (!__HasDataBytes()) return false;
  p.SetBuffGet_Borrow(m_pBuffer + m_nDataOffset, m_nDataLength);
  return true;
}

bool CISBlob::GetData(CISBlob& b) const {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // The resets below would wipe the very element that is to be copied if source and target were
  // the same.
  if (&b == this) return false;
  // The target loses its old content, lock, split state and command number before the copy, also
  // when the copy then fails for lack of memory. An empty element gives an empty blob and true.
  b.m_nWriteLength = 0;
  b.m_bLocked = false;
  b.__ClearSplitState();
  b.m_nCommandNumber = 0;
  b.__ResetReadState();
  if (m_nDataLength == 0) return true;
  if (!b.__Ensure(m_nDataLength)) return false;
  memcpy(b.m_pBuffer, m_pBuffer + m_nDataOffset, m_nDataLength);
  b.m_nWriteLength = m_nDataLength;
  return true;
}

// ---------------------------------------------------------------- vectors

bool CISBlob::AddTag(EBlobTag tag, const std::vector<__int64>& v) {
  // Layout: the caller's tag, the count, one element per number and an end tag. After a failure
  // the remaining elements are skipped, but what was already added stays in the blob.
  bool ok = AddTagOnly(tag) && AddTag(EBlobTag_Vector, (long long)v.size());
  for (__int64 x : v) ok = ok && AddTag(EBlobTag_DataBaseNO, (long long)x);
  return ok && AddTagOnly(EBlobTag_VectorEnd);
}

// Differs from the AddTag form in having no tag of its own in front, so the reading side starts
// directly at the count.
bool CISBlob::AddVector(const std::vector<int>& v) {
  bool ok = AddTag(EBlobTag_Vector, (long long)v.size());
  for (int x : v) ok = ok && AddTag(EBlobTag_DataBaseNO, (long long)x);
  return ok && AddTagOnly(EBlobTag_VectorEnd);
}

// Items carry another tag than the numbers do, and GetVector checks it, so a list of numbers is
// not taken for one of GUIDs.
bool CISBlob::AddVector(const std::vector<CISGuidBase>& v) {
  bool ok = AddTag(EBlobTag_Vector, (long long)v.size());
  for (const CISGuidBase& g : v) ok = ok && AddTag(EBlobTag_Field2, g);
  return ok && AddTagOnly(EBlobTag_VectorEnd);
}

// Every element takes at least two bytes, which bounds a count from the input.
static size_t BoundedReserve(__int64 count, int bytesLeft) {
  // A claimed count of 1000000 with 100 bytes left reserves room for 50 elements. Without the
  // bound, a few bytes of input could demand a huge allocation.
  if (count <= 0) return 0;
  const __int64 most = bytesLeft / 2;
  return size_t(count < most ? count : most);
}

// Reads what AddTag wrote after the caller has consumed the leading tag. It appends to v without
// clearing it, and elements read before a failure stay in it.
bool CISBlob::GetData(std::vector<__int64>& v) {
  if (GetNextTag() != EBlobTag_Vector) {
    IS_ASSERT();
    return false;
  }
  // Kept in a local, because each GetNextTag in the loop replaces m_llValue.
  const __int64 count = m_llValue;
  v.reserve(v.size() + BoundedReserve(count, m_nWriteLength - GetReadPosition()));
  for (__int64 i = 0; i < count; i++) {
    if (IsEndOfBlob()) {
      IS_ASSERT();
      return false;
    }
    // The item tag itself is not compared here; the count alone decides how many elements are
    // taken. __GetVectorOf is stricter.
    GetNextTag();
    v.push_back(m_llValue);
  }
  if (IsEndOfBlob() || GetNextTag() != EBlobTag_VectorEnd) {
    IS_ASSERT();
    return false;
  }
  return true;
}

// A vector written by AddVector: take(item) reads the current element.
template <class T, class Take>
bool CISBlob::__GetVectorOf(std::vector<T>& v, EBlobTag itemTag, Take take) {
  // Unlike GetData for vectors this starts from an empty list and checks each item tag. The count
  // is an upper limit: if it says 5 and the end tag comes after 3 items, the loop breaks and the
  // end tag is then matched, giving true with 3 items.
  v.clear();
  if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag_Vector)) return false;
  const __int64 count = m_llValue;
  v.reserve(BoundedReserve(count, m_nWriteLength - GetReadPosition()));
  for (__int64 i = 0; i < count && !IsEndOfBlob(); i++) {
    if (!GetNextConditionalTag(itemTag)) break;
    v.push_back(take());
  }
  return !IsEndOfBlob() && GetNextConditionalTag(EBlobTag_VectorEnd);
}

bool CISBlob::GetVector(std::vector<int>& v) {
  // AddVector widened the ints with their sign; keeping the low 32 bits turns -1 back into -1.
  return __GetVectorOf(v, EBlobTag_DataBaseNO, [this] { return int(uint32_t(uint64_t(m_llValue))); });
}

bool CISBlob::GetVector(std::vector<CISGuidBase>& v) {
  return __GetVectorOf(v, EBlobTag_Field2, [this] {
    CISGuidBase g;
    // The result is not checked: an item of the wrong length enters the list as an all-zero GUID,
    // since __GetFixed clears it.
    GetData(g);
    return g;
  });
}

// ---------------------------------------------------------------- records

struct CISBlob::Field {
  // Describes one value of a record, so that a layout can be written as a table and handled by two
  // loops. Kind is the sole knowledge of what p points to: a kind that does not match the variable
  // makes the casts below read or write the wrong type.
  enum Kind { Num, Int, UInt, Bool, Guid, Text, Pwd, HashShort, HashSize, KeyHash, SyncType };
  EBlobTag tag;
  Kind kind;
  void* p;
  // An opt field is left out when empty on writing, and may be missing on reading if the record is
  // read as optional.
  bool opt = false;
  bool present = false;
};

// Decides whether an opt field can be left out. What counts as empty here must equal what
// __SetFallback stores, or a value left out by the sender would come back changed.
bool CISBlob::__IsFieldEmpty(const Field& f) const {
  switch (f.kind) {
    case Field::Num: return *static_cast<__int64*>(f.p) == 0;
    case Field::Int:
    case Field::UInt:
    // Enumerations are accessed as int as well, which requires them to have the size of an int.
    case Field::SyncType: return *static_cast<int*>(f.p) == 0;
    case Field::Bool: return !*static_cast<bool*>(f.p);
    case Field::Guid: return static_cast<CISGuidBase*>(f.p)->IsEmpty();
    case Field::Text: return static_cast<CLBText*>(f.p)->lengthUTF8() == 0;
    // The void pointer was made from a CISPwd pointer, so it goes back to that type before the
    // step to the base class.
    case Field::Pwd: return static_cast<const CISGuidBase*>(static_cast<CISPwd*>(f.p))->IsEmpty();
    case Field::KeyHash: return static_cast<CXKeyHash*>(f.p)->GetValue() == 0;
    // The two hash kinds are reported as filled, so a hash is written even if all its bytes are
    // zero.
    default: return false;
  }
}

// Leaves the encoding to the AddTag overloads, so a record field looks the same as a value added
// alone. The password kind thereby also marks the blob as holding a secret.
bool CISBlob::__AddField(EBlobTag tag, const Field& f) {
  switch (f.kind) {
    case Field::Num: return AddTag(tag, (long long)*static_cast<__int64*>(f.p));
    case Field::Int: return AddTag(tag, (long long)*static_cast<int*>(f.p));
    case Field::UInt:
    // Widened without sign, unlike Int: a value of -1 goes out as 4294967295.
    case Field::SyncType: return AddTag(tag, (long long)uint32_t(*static_cast<int*>(f.p)));
    case Field::Bool: return AddTag(tag, *static_cast<bool*>(f.p));
    case Field::Guid: return AddTag(tag, *static_cast<CISGuidBase*>(f.p));
    case Field::Text: return AddTag(tag, *static_cast<CLBText*>(f.p));
    case Field::Pwd: return AddTag(tag, *static_cast<CISPwd*>(f.p));
    case Field::HashShort: return AddTag(tag, *static_cast<CISFullHashShort*>(f.p));
    case Field::HashSize: return AddTag(tag, *static_cast<CISHashAndSize*>(f.p));
    case Field::KeyHash: return AddTag(tag, *static_cast<CXKeyHash*>(f.p));
  }
  return false;
}

bool CISBlob::__GetField(Field& f) {
  switch (f.kind) {
    case Field::Num: {
      // Read into a long long and then copied, so the field is set even when GetData fails; v then
      // holds 0 or whatever GetData stored.
      long long v = 0;
      bool ok = GetData(v);
      *static_cast<__int64*>(f.p) = v;
      return ok;
    }
    case Field::Int:
    case Field::UInt: return GetData(*static_cast<int*>(f.p));
    case Field::SyncType: return GetData(*static_cast<ESyncType*>(f.p));
    case Field::Bool: return GetData(*static_cast<bool*>(f.p));
    case Field::Guid: return GetData(*static_cast<CISGuidBase*>(f.p));
    case Field::Text: return GetData(*static_cast<CLBText*>(f.p));
    case Field::Pwd: return GetData(*static_cast<CISPwd*>(f.p));
    case Field::HashShort: return GetData(*static_cast<CISFullHashShort*>(f.p));
    case Field::HashSize: return GetData(*static_cast<CISHashAndSize*>(f.p));
    case Field::KeyHash: return GetData(*static_cast<CXKeyHash*>(f.p));
  }
  return false;
}

// Gives a field the value it has when the record does not contain it. __GetRecord does this for
// all fields before reading, so the caller's variables are defined on failure too.
void CISBlob::__SetFallback(Field& f) {
  switch (f.kind) {
    case Field::Num: *static_cast<__int64*>(f.p) = 0; break;
    case Field::Int:
    case Field::UInt:
    case Field::SyncType: *static_cast<int*>(f.p) = 0; break;
    case Field::Bool: *static_cast<bool*>(f.p) = false; break;
    case Field::Guid: static_cast<CISGuidBase*>(f.p)->Clear(); break;
    case Field::Text: *static_cast<CLBText*>(f.p) = ""; break;
    case Field::Pwd: static_cast<CISPwd*>(f.p)->Clear(); break;
    case Field::HashShort: memset(static_cast<CISFullHashShort*>(f.p)->GetBytes(), 0, 12); break;
    case Field::HashSize: *static_cast<CISHashAndSize*>(f.p) = CISHashAndSize(); break;
    case Field::KeyHash: *static_cast<CXKeyHash*>(f.p) = CXKeyHash(0); break;
  }
}

bool CISBlob::__AddRecord(EBlobTag tag, const Field& first, const Field* fields, int count) {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // The first value travels in the record's own tag element. A record without such a value passes
  // a null pointer and gets a bare tag.
  bool ok = first.p ? __AddField(tag, first) : AddTagOnly(tag);
  for (int i = 0; i < count && ok; i++) {
    // The reader finds out by the next tag number that a field is missing, so no placeholder is
    // needed.
    if (fields[i].opt && __IsFieldEmpty(fields[i])) continue;
    // A failure stops the loop but leaves the fields written before it in the blob.
    ok = __AddField(fields[i].tag, fields[i]);
  }
  return ok;
}

// optional: fields may be absent (their fallback stands); otherwise every
// field must be present.
bool CISBlob::__GetRecord(EBlobTag tag, Field& first, Field* fields, int count, bool clearPending, bool optional) {
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  // Covers the fields only. The first value is untouched if the record tag does not match, which
  // is why the GetMulti methods reset it themselves.
  for (int i = 0; i < count; i++) __SetFallback(fields[i]);
  const bool have = !IsEndOfBlob() && GetNextConditionalTag(tag);
  // Drops a held tag also when the record tag did not match. The layouts with required fields ask
  // for this, while those with optional fields keep the held tag.
  if (clearPending) m_ePendingTag = EBlobTag_MaxVal;
  if (!have) return false;
  bool ok = first.p ? __GetField(first) : true;
  for (int i = 0; i < count; i++) {
    // Fields are looked for in table order, and a tag that does not match is kept for the next
    // comparison. With tags 8 and 12 in the blob, the fields 9, 10 and 11 are passed over and 12
    // is matched.
    const bool there = !IsEndOfBlob() && GetNextConditionalTag(fields[i].tag);
    if (!there) {
      if (!optional || !fields[i].opt) ok = false;
      continue;
    }
    // After a failure the remaining tags are still consumed but their values are not taken, so the
    // later fields keep their fallback.
    if (ok) ok = __GetField(fields[i]);
  }
  return ok;
}

// The cast drops const, which lets one Field type serve both directions; the writing side only
// reads through the pointer. The pointer refers to a parameter of the calling method, so a table
// must not outlive that call.
#define FLD(t, k, v) \
  Field { EBlobTag(t), Field::k, (void*)&(v) }
#define OPT(t, k, v) \
  Field { EBlobTag(t), Field::k, (void*)&(v), true }
// The tag in the table is a filler here: __AddRecord and __GetRecord receive the record tag
// separately.
#define FIRST(k, v) \
  Field { EBlobTag_MaxVal, Field::k, (void*)&(v) }
// Works on a real array only; on a pointer parameter it would give a wrong count, so __AddRecord
// and __GetRecord take the count as an argument.
#define NFIELDS(a) int(sizeof(a) / sizeof(a[0]))

// Each AddMulti and its GetMulti repeat the same table. Numbers, kinds and order have to be
// changed on both sides together, or the reader misses fields.
bool CISBlob::AddMulti(EBlobTag tag, __int64 a, __int64 b) {
  Field f[] = {FLD(14, Num, b)};
  return __AddRecord(tag, FIRST(Num, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, __int64& a, __int64& b) {
  Field first = FIRST(Num, a), f[] = {FLD(14, Num, b)};
  a = 0;
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}
// Reads the same layout into ints. GetData for an int, not this method, decides what becomes of a
// value that does not fit.
bool CISBlob::GetMulti(EBlobTag tag, int& a, int& b) {
  Field first = FIRST(Int, a), f[] = {FLD(14, Int, b)};
  a = 0;
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}
bool CISBlob::GetMulti(EBlobTag tag, __int64& a, int& b) {
  Field first = FIRST(Num, a), f[] = {FLD(14, Int, b)};
  a = 0;
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// The second field has the lower number 13. Order in the blob follows the table, not the numbers.
bool CISBlob::AddMulti(EBlobTag tag, __int64 a, __int64 b, __int64 c) {
  Field f[] = {FLD(14, Num, b), FLD(13, Num, c)};
  return __AddRecord(tag, FIRST(Num, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, __int64& a, int& b, int& c) {
  Field first = FIRST(Num, a), f[] = {FLD(14, Int, b), FLD(13, Int, c)};
  a = 0;
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// The first GUID rides on the record tag, and the others follow under 12 to 14. All fields are
// required, so a reader gets false if one is missing.
bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CISFullHashShort& h, __int64 n) {
  Field f[] = {FLD(12, Guid, b), FLD(13, HashShort, h), FLD(14, Num, n)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISFullHashShort& h, __int64& n) {
  Field first = FIRST(Guid, a), f[] = {FLD(12, Guid, b), FLD(13, HashShort, h), FLD(14, Num, n)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// With the flag added, the fields move down to 11 to 14. Number 12 now holds the hash instead of a
// GUID, so this record cannot be read with the layout without the flag.
bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CISFullHashShort& h, __int64 n, bool fl) {
  Field f[] = {FLD(11, Guid, b), FLD(12, HashShort, h), FLD(13, Num, n), FLD(14, Bool, fl)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISFullHashShort& h, __int64& n, bool& fl) {
  Field first = FIRST(Guid, a), f[] = {FLD(11, Guid, b), FLD(12, HashShort, h), FLD(13, Num, n), FLD(14, Bool, fl)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// Uses the same numbers as the layout with CISFullHashShort, but the hash has 16 bytes instead of
// 12. Reading one as the other fails at the length check of __GetFixed.
bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CISHashAndSize& h, __int64 n) {
  Field f[] = {FLD(12, Guid, b), FLD(13, HashSize, h), FLD(14, Num, n)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISHashAndSize& h, __int64& n) {
  Field first = FIRST(Guid, a), f[] = {FLD(12, Guid, b), FLD(13, HashSize, h), FLD(14, Num, n)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, __int64 n) {
  Field f[] = {FLD(13, Guid, b), FLD(14, Num, n)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, __int64& n) {
  Field first = FIRST(Guid, a), f[] = {FLD(13, Guid, b), FLD(14, Num, n)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// The number is of kind Int, so it is written with its sign.
bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, CISGuidBase c, int n) {
  Field f[] = {FLD(12, Guid, b), FLD(13, Guid, c), FLD(14, Int, n)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CISGuidBase& c, int& n) {
  Field first = FIRST(Guid, a), f[] = {FLD(12, Guid, b), FLD(13, Guid, c), FLD(14, Int, n)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, CISGuidBase b, const CXKeyHash& k, const CISHashAndSize& h,
                       __int64 x, __int64 y) {
  // The key hash comes last although it has the lowest number, 10. The reader's table has the same
  // order, and sorting just one of them by number would make the record unreadable.
  Field f[] = {FLD(11, Guid, b), FLD(12, HashSize, h), FLD(13, Num, x), FLD(14, Num, y), FLD(10, KeyHash, k)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISGuidBase& b, CXKeyHash& k, CISHashAndSize& h, __int64& x,
                       __int64& y) {
  Field first = FIRST(Guid, a),
        f[] = {FLD(11, Guid, b), FLD(12, HashSize, h), FLD(13, Num, x), FLD(14, Num, y), FLD(10, KeyHash, k)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// The GUID is the first value of the record although it is a late parameter; the three texts
// follow in parameter order. Empty texts are written too, since these fields are required.
bool CISBlob::AddMulti(EBlobTag tag, const CLBText& t1, const CLBText& t2, const CLBText& t3, CISGuidBase g, int n) {
  Field f[] = {FLD(11, Text, t1), FLD(12, Text, t2), FLD(13, Text, t3), FLD(14, Int, n)};
  return __AddRecord(tag, FIRST(Guid, g), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CLBText& t1, CLBText& t2, CLBText& t3, CISGuidBase& g, int& n) {
  Field first = FIRST(Guid, g), f[] = {FLD(11, Text, t1), FLD(12, Text, t2), FLD(13, Text, t3), FLD(14, Int, n)};
  g.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// Texts and GUIDs are left out when empty, which keeps a plain command short.
bool CISBlob::AddMulti(EBlobTag tag, EAGPCommand c, const CLBText& t1, const CLBText& t2, const CLBText& t3,
                       const CLBText& t4, CISGuidBase g1, CISGuidBase g2, int n, __int64 x) {
  Field f[] = {OPT(7, Text, t1),  OPT(8, Text, t2),  OPT(9, Text, t3), OPT(10, Text, t4),
               OPT(11, Guid, g1), OPT(12, Guid, g2), FLD(13, Int, n),  FLD(14, Num, x)};
  // 13 and 14 go out only when n is not 0.
  return __AddRecord(tag, FIRST(UInt, c), f, n != 0 ? NFIELDS(f) : NFIELDS(f) - 2);
}
bool CISBlob::GetMulti(EBlobTag tag, EAGPCommand& c, CLBText& t1, CLBText& t2, CLBText& t3, CLBText& t4,
                       CISGuidBase& g1, CISGuidBase& g2, int& n, __int64& x) {
  // All fields are opt here, including 13 and 14, which the writer may leave out as a pair. A bare
  // command tag is therefore a valid record and gives true.
  Field first = FIRST(UInt, c), f[] = {OPT(7, Text, t1),  OPT(8, Text, t2),  OPT(9, Text, t3), OPT(10, Text, t4),
                                       OPT(11, Guid, g1), OPT(12, Guid, g2), OPT(13, Int, n),  OPT(14, Num, x)};
  c = EAGPCommand(0);
  return __GetRecord(tag, first, f, NFIELDS(f), false, true);
}

bool CISBlob::AddMulti(EBlobTag tag, EAGPCommand c, const CLBText& t1, const CLBText& t2, const CLBText& t3,
                       const CLBText& t4, CISGuidBase g1, CISGuidBase g2, int n, __int64 x, const CXKeyHash& k,
                       EKeyInfo i) {
  // Here each field is left out on its own, so x is sent even when n is 0. The numbers start at 5
  // instead of 7, so this layout and the shorter one are not interchangeable: 7 is the first text
  // there and the third here.
  Field f[] = {OPT(5, Text, t1),  OPT(6, Text, t2), OPT(7, Text, t3), OPT(8, Text, t4),    OPT(9, Guid, g1),
               OPT(10, Guid, g2), OPT(11, Int, n),  OPT(12, Num, x),  OPT(13, KeyHash, k), OPT(14, UInt, i)};
  return __AddRecord(tag, FIRST(UInt, c), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, EAGPCommand& c, CLBText& t1, CLBText& t2, CLBText& t3, CLBText& t4,
                       CISGuidBase& g1, CISGuidBase& g2, int& n, __int64& x, CXKeyHash& k, EKeyInfo& i) {
  Field first = FIRST(UInt, c),
        f[] = {OPT(5, Text, t1),  OPT(6, Text, t2), OPT(7, Text, t3), OPT(8, Text, t4),    OPT(9, Guid, g1),
               OPT(10, Guid, g2), OPT(11, Int, n),  OPT(12, Num, x),  OPT(13, KeyHash, k), OPT(14, UInt, i)};
  c = EAGPCommand(0);
  return __GetRecord(tag, first, f, NFIELDS(f), false, true);
}

bool CISBlob::AddMulti(EBlobTag tag, const CLBText& t1, const CLBText& t2, const CLBText& t3, const CLBText& t4,
                       CISGuidBase g, int n) {
  Field f[] = {OPT(8, Text, t1),  OPT(9, Text, t2), OPT(10, Text, t3),
               OPT(11, Text, t4), OPT(12, Guid, g), OPT(14, Int, n)};
  // No first value: the null pointer makes __AddRecord write a bare tag. The kind Num is not
  // looked at in that case.
  return __AddRecord(tag, Field{EBlobTag_MaxVal, Field::Num, nullptr}, f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CLBText& t1, CLBText& t2, CLBText& t3, CLBText& t4, CISGuidBase& g, int& n) {
  Field first{EBlobTag_MaxVal, Field::Num, nullptr};
  // Number 13 is not used by this layout, and the writing side skips it as well.
  Field f[] = {OPT(8, Text, t1),  OPT(9, Text, t2), OPT(10, Text, t3),
               OPT(11, Text, t4), OPT(12, Guid, g), OPT(14, Int, n)};
  return __GetRecord(tag, first, f, NFIELDS(f), false, true);
}

bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, const CISPwd& p, const CLBText& t1, CISGuidBase b,
                       const CLBText& t2, int n) {
  // The order 11, 12, 13, 14, 10 is that of the blob and differs from the parameter order. The
  // password field marks the blob as holding a secret on writing, and again on reading.
  Field f[] = {FLD(11, Guid, b), FLD(12, Pwd, p), FLD(13, Text, t1), FLD(14, Text, t2), FLD(10, Int, n)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISPwd& p, CLBText& t1, CISGuidBase& b, CLBText& t2, int& n) {
  Field first = FIRST(Guid, a),
        f[] = {FLD(11, Guid, b), FLD(12, Pwd, p), FLD(13, Text, t1), FLD(14, Text, t2), FLD(10, Int, n)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase a, const CISPwd& p, const CLBText& t1, CISGuidBase b,
                       const CLBText& t2, int n, ESyncType s, CISGuidBase c) {
  // Begins with the same five fields as the layout before and appends 9 and 8. The shorter reader
  // can therefore take its part of this record, while this reader returns false for the shorter
  // one.
  Field f[] = {FLD(11, Guid, b), FLD(12, Pwd, p),     FLD(13, Text, t1), FLD(14, Text, t2),
               FLD(10, Int, n),  FLD(9, SyncType, s), FLD(8, Guid, c)};
  return __AddRecord(tag, FIRST(Guid, a), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& a, CISPwd& p, CLBText& t1, CISGuidBase& b, CLBText& t2, int& n,
                       ESyncType& s, CISGuidBase& c) {
  Field first = FIRST(Guid, a), f[] = {FLD(11, Guid, b), FLD(12, Pwd, p),     FLD(13, Text, t1), FLD(14, Text, t2),
                                       FLD(10, Int, n),  FLD(9, SyncType, s), FLD(8, Guid, c)};
  a.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// The hash precedes the number in the blob, contrary to the parameter order.
bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase g, int n, const CISHashAndSize& h) {
  Field f[] = {FLD(12, HashSize, h), FLD(13, Int, n)};
  return __AddRecord(tag, FIRST(Guid, g), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& g, int& n, CISHashAndSize& h) {
  Field first = FIRST(Guid, g), f[] = {FLD(12, HashSize, h), FLD(13, Int, n)};
  g.Clear();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

bool CISBlob::AddMulti(EBlobTag tag, CISGuidBase g, const CXKeyHash& k, const CISHashAndSize& h) {
  // Written by hand, because the values left out here are special ones and not the empty ones of
  // __IsFieldEmpty.
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  bool ok = AddTag(tag, g);
  // The no-value GUID and a key hash of 3 are not sent, since the reader starts with exactly these
  // two. Changing a default on one side alone would silently alter the value.
  if (ok && !g.IsNoValueGuid()) ok = AddTag(EBlobTag_Field10, g);
  if (ok && k.GetValue() != 3) ok = AddTag(EBlobTag_Field11, k);
  return ok && AddTag(EBlobTag_Field12, h);
}
bool CISBlob::GetMulti(EBlobTag tag, CISGuidBase& g, CXKeyHash& k, CISHashAndSize& h) {
  // Sets the defaults for what the writer leaves out, before the checks, so the outputs are
  // defined on failure too. g is filled from Field10; the GUID in the record tag itself is not
  // read back.
  g = CISGuidBase(EObjectType_NoValue);
  k = CXKeyHash(3);
  h = CISHashAndSize();
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  const bool have = !IsEndOfBlob() && GetNextConditionalTag(tag);
  m_ePendingTag = EBlobTag_MaxVal;
  if (!have) return false;
  bool ok = true;
  if (!IsEndOfBlob() && GetNextConditionalTag(EBlobTag_Field10)) ok = GetData(g);
  // GetData comes first in the expression, so the key hash is read even if the GUID failed. The
  // hash below is read only if both succeeded.
  if (!IsEndOfBlob() && GetNextConditionalTag(EBlobTag_Field11)) ok = GetData(k) && ok;
  if (!IsEndOfBlob() && GetNextConditionalTag(EBlobTag_Field12))
    ok = ok && GetData(h);
  else
    ok = false;
  return ok;
}

// The bytes become an element with their own length, so the receiver can compare that length with
// its buffer.
bool CISBlob::AddMulti(EBlobTag tag, __int64 n, const void* bytes, int len) {
  return AddTag(tag, (long long)n) && AddTag(EBlobTag_Field13, bytes, len);
}
bool CISBlob::GetMulti(EBlobTag tag, __int64& n, void* dest, int size, int& count) {
  n = 0;
  count = 0;
  if (m_bLocked) {
    IS_ASSERT();
    return false;
  }
  const bool have = !IsEndOfBlob() && GetNextConditionalTag(tag);
  m_ePendingTag = EBlobTag_MaxVal;
  if (!have) return false;
  long long v = 0;
  GetData(v);
  n = v;
  if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag_Field13)) return false;
  // Data that is empty or larger than dest leaves dest untouched and count at 0, yet the method
  // returns true. Callers have to look at count and not only at the result.
  if (m_nDataLength <= size && m_nDataLength > 0) {
    memcpy(dest, m_pBuffer + m_nDataOffset, m_nDataLength);
    count = m_nDataLength;
  }
  return true;
}

bool CISBlob::AddMulti(EBlobTag tag, const CISHashAndSize& h, const CLBText& a, const CLBText& b, __int64 x, int n,
                       bool fl) {
  // Fields 10 to 13 match the layout without the flag that follows, so that one can read the front
  // part of this record. Reading the other way fails for the missing field 14.
  Field f[] = {FLD(10, Text, a), FLD(11, Text, b), FLD(12, Num, x), FLD(13, Int, n), FLD(14, Bool, fl)};
  return __AddRecord(tag, FIRST(HashSize, h), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISHashAndSize& h, CLBText& a, CLBText& b, __int64& x, int& n, bool& fl) {
  Field first = FIRST(HashSize, h),
        f[] = {FLD(10, Text, a), FLD(11, Text, b), FLD(12, Num, x), FLD(13, Int, n), FLD(14, Bool, fl)};
  h = CISHashAndSize();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

bool CISBlob::AddMulti(EBlobTag tag, const CISHashAndSize& h, const CLBText& a, const CLBText& b, __int64 x, int n) {
  // A text is required even when empty, and an empty one takes an element of length 0.
  Field f[] = {FLD(10, Text, a), FLD(11, Text, b), FLD(12, Num, x), FLD(13, Int, n)};
  return __AddRecord(tag, FIRST(HashSize, h), f, NFIELDS(f));
}
bool CISBlob::GetMulti(EBlobTag tag, CISHashAndSize& h, CLBText& a, CLBText& b, __int64& x, int& n) {
  Field first = FIRST(HashSize, h), f[] = {FLD(10, Text, a), FLD(11, Text, b), FLD(12, Num, x), FLD(13, Int, n)};
  h = CISHashAndSize();
  return __GetRecord(tag, first, f, NFIELDS(f), true, false);
}

// ---------------------------------------------------------------- pipe commands

bool CISBlob::AddMulti(EPipeCommand c, int* value) {
  // The tag of the first element tells the receiver the shape of the command, with or without a
  // value. An EOF tag closes it, which GetMulti looks for at the end.
  bool ok;
  if (value)
    ok = AddTag(EBlobTag_Field2, (long long)uint32_t(c)) && AddTag(EBlobTag_Field13, (long long)*value);
  else
    ok = AddTag(EBlobTag_DataBaseNO, (long long)uint32_t(c));
  return ok && AddTagOnly(EBlobTag_EOF);
}

bool CISBlob::AddMulti(EPipeCommand c, const wchar_t* t1, const wchar_t* t2, const wchar_t* t3, const wchar_t* t4) {
  if (!t1) {
    IS_ASSERT();
    return false;
  }
  // Number of the leading tag: 4 for one text, 5 for three and 6 for four. Exactly two texts have
  // no shape and are refused above. Without t2, the later texts are ignored.
  int shape;
  if (!t2)
    shape = 4;
  else if (!t4) {
    if (!t3) {
      IS_ASSERT();
      return false;
    }
    shape = 5;
  } else
    shape = 6;
  const wchar_t* texts[4] = {t1, t2, t3, t4};
  const int count = shape == 4 ? 1 : shape == 5 ? 3 : 4;
  bool ok = AddTag(EBlobTag(shape), (long long)uint32_t(c));
  for (int i = 0; i < count && ok; i++) {
    // The terminating zero is included, because the receiver gets pointers into the buffer and not
    // copies. A text of 2 characters takes 3 * sizeof(wchar_t) bytes.
    const int bytes = int((wcslen(texts[i]) + 1) * sizeof(wchar_t));
    // Texts are numbered downwards from 14, so four of them carry 14, 13, 12 and 11; the reader
    // counts the same way.
    ok = AddTag(EBlobTag(14 - i), texts[i], bytes);
  }
  return ok && AddTagOnly(EBlobTag_EOF);
}

// Returns the command number, or 0 if the blob cannot be read. The texts point into this blob's
// buffer and are valid only as long as the buffer is neither freed, moved nor overwritten.
int CISBlob::GetMulti(int& value, const wchar_t*& t1, const wchar_t*& t2, const wchar_t*& t3, const wchar_t*& t4) {
  value = 0;
  t1 = t2 = t3 = t4 = nullptr;
  if (m_bLocked || IsEndOfBlob()) {
    IS_ASSERT();
    return 0;
  }
  const EBlobTag shape = GetNextTag();
  // Only the shapes 2 to 6 are accepted: 2 has nothing more, 3 has a value, and 4 to 6 have one,
  // three or four texts.
  if (shape < 2 || shape > 6) {
    IS_ASSERT();
    return 0;
  }
  // Saved before further tags are read, since they replace m_llValue.
  const int command = int(uint32_t(uint64_t(m_llValue)));
  const wchar_t** out[4] = {&t1, &t2, &t3, &t4};
  const int count = shape <= 3 ? 0 : shape == 4 ? 1 : shape == 5 ? 3 : 4;
  if (shape == 3 && !IsEndOfBlob() && GetNextConditionalTag(EBlobTag_Field13)) value = int(m_llValue);
  for (int i = 0; i < count; i++) {
    if (IsEndOfBlob() || !GetNextConditionalTag(EBlobTag(14 - i))) break;
    // A text must be whole wide characters ending with a zero character.
    const int n = m_nDataLength;
    // Starts as nonzero, so a length that fails the test below counts as a text without an end.
    // With a 2-byte wchar_t, an element of 5 bytes is rejected this way.
    wchar_t last = 1;
    if (n >= int(sizeof(wchar_t)) && n % int(sizeof(wchar_t)) == 0)
      memcpy(&last, m_pBuffer + m_nDataOffset + n - sizeof(wchar_t), sizeof(wchar_t));
    if (last != 0) {
      IS_ASSERT();
      // A rejected text stays null but the following ones are still read, so a caller must test
      // each pointer by itself.
      continue;
    }
    *out[i] = reinterpret_cast<const wchar_t*>(m_pBuffer + m_nDataOffset);
  }
  // A missing end tag is reported only; the command is returned all the same.
  if (IsEndOfBlob() || GetNextTag() != EBlobTag_EOF) IS_ASSERT();
  return command;
}

// ---------------------------------------------------------------- FindTag_

bool CISBlob::FindTag_(const CLBText& path, EBlobTag tag, __int64& value) {
  value = 0;
  if (path.isEmpty()) return false;
  CISFastFile file;
  CISFastFileItem& in = file.Item();
  if (!in.Open(path, "rb", false)) return false;
  // Only the first 400 bytes of the file are looked at, so a wanted tag has to stand near its
  // start.
  unsigned char bytes[400];
  const int got = in.Read(bytes, int(sizeof(bytes)));
  in.Close(false);
  if (got < 4) return false;
  CISBlob b;
  // The blob works on the local array, and both end with this method. That is why the value is
  // handed out as a number and not as a pointer.
  b.SetBuffer(bytes, got);
  // The read may have cut the last element in two, so the search ends once the position is past
  // half of the bytes. For 400 bytes read, it goes on up to position 200; for a file of 100 bytes,
  // up to 50.
  while (b.GetReadPosition() <= got / 2 && !b.IsEndOfBlob()) {
    const EBlobTag t = b.GetNextTag();
    // Whatever follows the EOF tag is not searched, even if it lies in the first half.
    if (t == EBlobTag_EOF) break;
    if (t == tag) {
      value = b.m_llValue;
      return true;
    }
  }
  return false;
}

bool CISBlob::FindTag_(const wchar_t* path, EBlobTag tag, __int64& value) {
  CLBText t(path);
  return FindTag_(t, tag, value);
}

// The result of the search is dropped, so 0 stands both for a file without the identifier and for
// an identifier whose low 32 bits are 0.
int CISBlob::FindGetTagSyncIdentifier_(const CLBText& path) {
  __int64 v = 0;
  FindTag_(path, EBlobTag_SyncIdentifier, v);
  return int(uint32_t(uint64_t(v)));
}
