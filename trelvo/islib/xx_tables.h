// The pattern that every directory table of the root context follows: a
// vector of counted pointers sorted by the kind's key, binary search, ordered
// insertion with a fixed growth step, the two-pass flush, the synchronisation
// of one object with its record and the dump header.
//
// A kind T used with the record operations provides:
//   int GetRecordNumber() const;  void SetRecordNumber_(int);
//   bool IsDirty() const;  void __ClearDirty();  EStatus GetStatus() const;
//   bool IsFlushMarked() const;  void SetFlushMark(bool);
//   bool __MergeBothWays(FileItem &, bool &memoryChanged, bool &recordChanged);
//   void __FullImage(FileItem &);
#pragma once

#include <cstdio>
#include <vector>

#include <cstring>

#include "isblob.h"
#include "iscrit.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xpointer.h"
#include "xrandomfile.h"
#include "xstatus.h"

// Record helpers shared by the directory kinds.
namespace xtable {

// Raw bytes, unsigned, the first byte most significant.
inline int CompareGuid(const CISGuidBase &a, const CISGuidBase &b) {
  return std::memcmp(a.GetBytes(), b.GetBytes(), 16);
}

// Reads the number of an optional tag: false when the tag is absent or, with ok
// cleared, when its value cannot be read.
inline bool ReadNumber(CISBlob &blob, EBlobTag tag, long long &v, bool &ok) {
  if (!blob.GetNextConditionalTag(tag)) return false;
  if (!blob.GetData(v)) {
    ok = false;
    return false;
  }
  return true;
}

// The length of a zero-terminated text in a field of size bytes.
inline int TextLength(const UTF8 *text, int size) {
  int n = 0;
  while (n < size - 1 && text[n] != 0) n++;
  return n;
}

// The text's UTF-8 bytes, an empty text for none.
inline const UTF8 *Utf8Of(const CLBText &text) {
  const UTF8 *p = text.BufferUTF8Const();
  return p != nullptr ? p : reinterpret_cast<const UTF8 *>("");
}

// Stores length bytes of text in a field of size bytes, cut to leave room for
// the terminator, the rest of the field cleared.
inline void StoreText(UTF8 *field, int size, const UTF8 *text, int length) {
  std::memset(field, 0, size_t(size));
  if (length > size - 1) length = size - 1;
  if (text != nullptr && length > 0) std::memcpy(field, text, size_t(length));
}

// Reads the value of an optional tag into field: false when the tag is absent
// or, with ok cleared and field kept, when its value cannot be read.
template <class V>
bool ReadValue(CISBlob &blob, EBlobTag tag, V &field, bool &ok) {
  if (!blob.GetNextConditionalTag(tag)) return false;
  V v;
  if (!blob.GetData(v)) {
    ok = false;
    return false;
  }
  field = v;
  return true;
}

// Hands the bytes of an optional text tag to store(bytes, count) (none: a null
// pointer and 0); false when the tag is absent.
template <class Store>
bool ReadText(CISBlob &blob, EBlobTag tag, Store store) {
  if (!blob.GetNextConditionalTag(tag)) return false;
  int count = 0;
  const unsigned char *p = blob.GetDataPointer(count);
  store(p, p != nullptr ? count : 0);
  return true;
}

// The change stamp of a received element and whether it is newer than the one held.
struct CXChange {
  int32_t counter = 0;
  __int64 time = 0;
  bool newer = false;
};

// Reads the change counter and time of a received element and compares them
// with the held ones. A time that does not follow the counter is reported; at
// an equal counter any other time (sameTimeExact) or else an older time.
inline CXChange ReadChange(CISBlob &blob, EBlobTag counterTag, EBlobTag timeTag, int32_t counter, __int64 time,
                           bool sameTimeExact, bool &ok) {
  CXChange c;
  long long v = 0;
  if (ReadNumber(blob, counterTag, v, ok)) c.counter = int32_t(v);
  if (ReadNumber(blob, timeTag, v, ok)) c.time = v;
  if (c.counter == counter) {
    if (sameTimeExact ? c.time != time : c.time < time) IS_ASSERT();
    c.newer = c.time > time;
  } else {
    c.newer = c.counter > counter;
    if ((c.time > time) != c.newer) IS_ASSERT();
  }
  return c;
}

// Reads the rest of a received element up to its end tag. The field tags on the
// way are skipped, reported when the element was newer. The end of the blob or
// a tag that is no field is reported and ends the read as failed; with
// putBack that tag is left for the caller.
inline bool SkipToEnd(CISBlob &blob, EBlobTag endTag, bool newer, bool putBack) {
  for (;;) {
    if (blob.IsEndOfBlob()) {
      IS_ASSERT();
      return false;
    }
    const EBlobTag t = blob.GetNextTag();
    if (t == endTag) return true;
    if (t < EBlobTag_DataBaseNO || t > EBlobTag_Field13) {
      if (putBack) blob.SetPendingTag(t);
      IS_ASSERT();
      return false;
    }
    if (newer) Tracer_AssertZZZZ(__LINE__, IS_SOURCE_NAME, __PRETTY_FUNCTION__);
  }
}

}  // namespace xtable

// One line of a table dump: through the engine logger at level 4.
void __TableDumpLine(const char *line);

// Where a binary search ended: the entry found (-1 when none) and, for a miss,
// the position at which the key belongs.
struct CXTableSearch {
  int found;
  int insertAt;
  bool equalAtInsert;
};

// cmp(entry) < 0: the entry's key is less than the wanted key; 0: equal; > 0: greater.
template <class T, class Cmp>
CXTableSearch __TableFind(const std::vector<CXPointerX<T>> &v, Cmp cmp) {
  int lo = 0, hi = int(v.size()) - 1, mid = 0, last = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    last = cmp(*v[size_t(mid)].get());
    if (last == 0) return {mid, mid, true};
    if (last < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  if (v.empty()) return {-1, 0, false};
  return {-1, last > 0 ? mid : mid + 1, false};
}

// The entry at index, or empty when the index is outside the table.
template <class T>
CXPointer<T> __TableAt(const std::vector<CXPointerX<T>> &v, int index) {
  if (index < 0 || size_t(index) >= v.size()) return CXPointer<T>();
  return CXPointer<T>(v[size_t(index)].get());
}

// The entry at index, read under the table lock.
template <class T>
CXPointer<T> __TableAt(CISCritObject &crit, const std::vector<CXPointerX<T>> &v, int index) {
  CISCrit lock(crit);
  return __TableAt(v, index);
}

// The number of entries, read under the table lock.
template <class T>
int __TableCount(CISCritObject &crit, const std::vector<CXPointerX<T>> &v) {
  CISCrit lock(crit);
  return int(v.size());
}

// Re-sorts (with an assertion) a table found out of order.
template <class T, class Less>
bool __TableVerifySorted(std::vector<CXPointerX<T>> &v, Less less) {
  if (v.size() < 2) return true;
  auto byPointer = [&](const CXPointerX<T> &a, const CXPointerX<T> &b) { return less(a.get(), b.get()); };
  if (___is_sorted(v, byPointer)) return true;
  IS_ASSERT();
  ___sort(v, byPointer);
  return false;
}

// Inserts the object at pos; a full vector grows by the growth step.
template <class T, class Less>
void __TableInsert(std::vector<CXPointerX<T>> &v, int pos, T *object, int growth, Less less) {
  if (pos < 0 || size_t(pos) > v.size()) {
    IS_ASSERT();
    pos = int(v.size());
  }
  if (v.empty())
    v.push_back(CXPointerX<T>(object));
  else
    v.insert(v.begin() + pos, CXPointerX<T>(object));
  if (v.size() == v.capacity()) v.reserve(v.size() + size_t(growth));
  __TableVerifySorted(v, less);
}

// The lookup by key of every kind: found objects are synchronised with their
// record when syncing; a miss loads what the hint file lists (load()) and, when
// that changed something, looks again without syncing; else make() creates the
// object with mode EAuto_Create.
template <class T, class Cmp, class Sync, class Load, class Make, class Less>
CXPointer<T> __TableLookup(std::vector<CXPointerX<T>> &v, Cmp cmp, bool syncing, Sync sync, Load load, EAuto mode,
                           Make make, int growth, Less less) {
  const CXTableSearch s = __TableFind(v, cmp);
  if (s.found >= 0) {
    CXPointer<T> found(v[size_t(s.found)].get());
    if (syncing) sync(found.get());
    return found;
  }
  if (syncing && load()) return __TableLookup(v, cmp, false, sync, load, mode, make, growth, less);
  if (mode != EAuto_Create) return CXPointer<T>();
  if (s.equalAtInsert) IS_ASSERT();
  T *object = make();
  CXPointer<T> held(object);
  __TableInsert(v, s.insertAt, object, growth, less);
  return held;
}

// The GUID of a name's hash, made in hashed, for a search of the hint by name; null without a name.
inline const CISGuidBase *__TableHashedName(const CLBText *name, CISGuidBase &hashed) {
  if (name == nullptr) return nullptr;
  hashed.CreateGuidFromHashedString(*name);
  return &hashed;
}

// Merges every record that next() lists (next(-1) first); true when any merge
// changed an object in memory.
template <class Next, class Merge>
bool __TableLoadListed(Next next, Merge merge) {
  bool changed = false;
  for (int i = next(-1); i >= 0; i = next(i)) changed = merge(i) || changed;
  return changed;
}

// Merges record recno into the table: lookup(item) finds or creates its object;
// a record that changed is written back with its hint entry.
template <class FileItem, class Lookup, class Hint>
bool __TableMergeRecord(CXRandomFile &file, int recno, Lookup lookup, Hint hint) {
  const LARGE_INTEGER offset = file.__RawOffset(recno);
  file.__RawLock_(offset);
  FileItem item;
  int counter = 0;
  bool memoryChanged = false, recordChanged = false;
  if (file.Read_(recno, &item, int(sizeof item), counter, true, false)) {
    auto object = lookup(item);
    if (object) {
      object->SetRecordNumber_(recno);
      object->__MergeBothWays(item, memoryChanged, recordChanged);
      if (recordChanged) {
        hint(recno, item);
        if (!file.Write_(recno, &item, int(sizeof item))) IS_ASSERT();
      }
    }
  }
  if (!file.__RawUnlock_(offset)) IS_ASSERT();
  return memoryChanged;
}

// The dump of a table: the header line, then each object's block, numbered from 1.
template <class T>
void __TableDump(const std::vector<CXPointerX<T>> &v, const char *header) {
  char line[96];
  snprintf(line, sizeof line, "%s%d", header, int(v.size()));
  __TableDumpLine(line);
  for (size_t i = 0; i < v.size(); i++)
    if (v[i]) v[i]->Dump(int(i) + 1);
}

// Setters of the directory objects: true (and dirty) only when a value changed.
template <class V>
bool __TableSet(V &field, V value, bool &dirty) {
  if (field == value) return false;
  field = value;
  dirty = true;
  return true;
}
inline bool __TableAddBits(uint8_t &field, uint8_t bits, bool &dirty) {
  return __TableSet(field, uint8_t(field | bits), dirty);
}
inline bool __TableDelBits(uint8_t &field, uint8_t bits, bool &dirty) {
  return __TableSet(field, uint8_t(field & ~bits), dirty);
}

// Takes all entries out of the table, each turned into a creator reference:
// dropping them releases each object as by its creator.
template <class T>
std::vector<CXPointerX<T>> __TableTakeAll(std::vector<CXPointerX<T>> &v) {
  for (CXPointerX<T> &p : v) p.SetCreator(true);
  std::vector<CXPointerX<T>> taken;
  taken.swap(v);
  return taken;
}

// The clear-dirty step of every kind: a new change counter and a change time
// that never repeats and never goes backwards.
void __TableNextChange(int32_t &counter, __int64 &time);

// Two passes over the objects of status 2 and up: mark (mark(obj) clears the
// dirty state and returns whether the object is to be written), then write.
template <class T, class Mark, class Sync>
bool __TableFlushTwoPass(std::vector<CXPointerX<T>> &v, Mark mark, Sync sync) {
  bool any = false;
  for (CXPointerX<T> &p : v) {
    T *o = p.get();
    if (o == nullptr || o->GetStatus() < EStatus_Zoombie_Required) continue;
    if (mark(o)) {
      o->SetFlushMark(true);
      any = true;
    }
  }
  if (!any) return false;
  for (CXPointerX<T> &p : v) {
    T *o = p.get();
    if (o == nullptr || !o->IsFlushMarked()) continue;
    sync(o);
    o->SetFlushMark(false);
  }
  return true;
}

// Synchronises one object with its record (server store, table lock held).
// A new record receives the object's full image; a record that exists but
// cannot be read is left alone, so another process's data is never
// overwritten by an image that was not merged with it. hint(recno, item)
// updates the hint entry of the record. Result: the object in memory changed.
template <class T, class FileItem, class Hint>
bool __TableSyncWithFile(bool serverStore, CISCritObject &tableCrit, CXRandomFile &file, T *object, Hint hint) {
  if (!serverStore) IS_ASSERT();
  if (tableCrit.GetLockCount() == 0) IS_ASSERT();
  if (!serverStore || object == nullptr) return false;
  LARGE_INTEGER header;
  header.QuadPart = 0;
  bool headerLocked = false, newRecord = false, failed = false;
  if (object->GetRecordNumber() < 0) {
    headerLocked = file.__RawLock_(header);
    if (!headerLocked) failed = true;
    object->SetRecordNumber_(file.GetNextAvailRecNo());
    newRecord = true;
  }
  const int recno = object->GetRecordNumber();
  const LARGE_INTEGER offset = file.__RawOffset(recno);
  const bool locked = file.__RawLock_(offset);
  FileItem item;
  int counter = 0;
  bool memoryChanged = false, recordChanged = false, write = false;
  if (file.Read_(recno, &item, int(sizeof(FileItem)), counter, !newRecord, newRecord)) {
    object->__MergeBothWays(item, memoryChanged, recordChanged);
    write = recordChanged;
  } else if (newRecord) {
    object->__FullImage(item);
    write = true;
  } else {
    IS_ASSERT();
  }
  if (write) {
    hint(recno, item);
    if (!file.Write_(recno, &item, int(sizeof(FileItem)))) failed = true;
  }
  if (locked && !file.__RawUnlock_(offset)) failed = true;
  if (headerLocked && !file.__RawUnlock_(header)) failed = true;
  if (failed) IS_ASSERT();
  return memoryChanged;
}
