// Unencrypted index files beside the record files: a few bytes per record,
// with change counters and page change bytes that tell every process what
// the others changed.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iscrit.h"
#include "lbtext.h"
#include "misclib/tracer.h"
#include "wintypes.h"

class CXX;

class CXHintFileBase {
 public:
  enum : int { mc_nHeaderSize = 8204, mc_nItemsPerPage = 4096, mc_nPages = 8192, mc_nOpenRetries = 100 };

#pragma pack(push, 1)
  struct CXHintHeader {
    uint32_t m_dwId;
    uint16_t m_wHeaderSize;
    uint16_t m_wAppendCounter;
    uint16_t m_wChangeCounter;
    uint16_t m_wItemsPerPage;
    uint8_t m_aucPages[mc_nPages];
  };
#pragma pack(pop)
  static_assert(sizeof(CXHintHeader) == mc_nHeaderSize);

  CXHintFileBase(CXX *root, bool writable);
  ~CXHintFileBase();
  CXHintFileBase(const CXHintFileBase &) = delete;
  CXHintFileBase &operator=(const CXHintFileBase &) = delete;

  bool SetName(const CLBText &name, int itemSize, int id);
  bool Open();
  bool Close();
  bool IsOpen() const;
  int Size() const;

  bool LockHeader();
  bool UnlockHeader();
  bool LockMulti(int first, int count);
  bool UnlockMulti(int first, int count);
  bool UnlockAll();

  bool Read(int index, void *item, int size);
  bool Write(int index, const void *item, int size);
  int ReadMulti(int first, void *items, int size, int count);
  int WriteMulti(int first, const void *items, int size, int count);

  int Refresh(void *items, int known, bool force);
  int ExtendFile(void *items, int count, bool force);
  bool Update(int index, const void *item);

  static uint32_t PackNameToInt(const CLBText &name);
  static bool IsWCNameMatch(int item, int pattern);

  __int64 __RawOffset(int n) const { return m_nItemBase + __int64(n) * m_nItemSize; }
  int __RawRead(__int64 offset, void *buffer, int length);
  int __RawWrite(__int64 offset, const void *buffer, int length);
  bool __ReadHeader(CXHintHeader &header);
  bool __WriteHeader(const CXHintHeader &header);
  void __LogIOError(const char *what);

  const CXHintHeader &GetHeader() const { return m_xHeader; }
  int GetReloadCounter() const { return m_nReloadCounter; }
  int GetKnownCount() const { return m_nKnown; }
  // Calls of ReadMulti and the items they read (tests).
  int GetReadMultiCalls() const { return m_nReadMultiCalls; }
  int GetReadMultiItems() const { return m_nReadMultiItems; }
  CISCritObject &GetCrit() { return m_xCrit; }
  int GetItemSize() const { return m_nItemSize; }
  CXX *GetRoot() const { return m_pRoot; }

 protected:
  void SetKnownCount(int n) { m_nKnown = n; }

 private:
  bool __LockBytes(__int64 offset, __int64 length);
  bool __UnlockBytes(__int64 offset, __int64 length);

  CXX *m_pRoot;
  int32_t m_nHeaderLocks = 0;
  bool m_bWritable;
  CLBText m_sName;
  CISCritObject m_xCrit;
  HANDLE m_hFile = NULL_HANDLE;
  DWORD m_dwLastError = 0;
  CXHintHeader m_xHeader;
  int32_t m_nItemBase = mc_nHeaderSize;
  int32_t m_nItemSize = 0;
  uint32_t m_dwId = 0;
  int32_t m_nKnown = 0;
  int32_t m_nRangeFirst = 0;
  int32_t m_nRangeCount = 0;
  int32_t m_nReloadCounter = 0;
  int32_t m_nReadMultiCalls = 0;
  int32_t m_nReadMultiItems = 0;
};

// The in-memory copy of one hint file: item n belongs to record n.
template <class Item>
class CXHintFile : public CXHintFileBase {
 public:
  CXHintFile(CXX *root, bool writable) : CXHintFileBase(root, writable) {}
  ~CXHintFile() { Close(); }

  bool SetName(const CLBText &name, int id) { return CXHintFileBase::SetName(name, int(sizeof(Item)), id); }
  bool Open() {
    CISCrit lock(GetCrit());
    m_vItems.clear();
    SetKnownCount(0);
    if (!CXHintFileBase::Open()) return false;
    __Refresh(false);
    return true;
  }
  // Opens on first use, else reloads what other processes changed; true when
  // any item was read.
  bool Refresh() {
    CISCrit lock(GetCrit());
    const int before = GetReloadCounter();
    if (!IsOpen()) return Open() && GetReloadCounter() != before;
    __Refresh(false);
    return GetReloadCounter() != before;
  }
  void __Refresh(bool onlyWhenCountDiffers) {
    const int n = Size();
    if (n == 0) return;
    if (onlyWhenCountDiffers && size_t(n) == m_vItems.size()) return;
    CISCrit lock(GetCrit());
    if (m_vItems.capacity() < size_t(n)) m_vItems.reserve(size_t(n) + 100);
    const int known = std::min(GetKnownCount(), int(m_vItems.size()));
    const int r = known > 0 ? CXHintFileBase::Refresh(m_vItems.data(), known, false) : n;
    if (r > 0) {
      const bool empty = m_vItems.empty();
      m_vItems.resize(size_t(known + r), Item{});
      if (ExtendFile(m_vItems.data() + known, r, empty) != 0) IS_ASSERT();
      m_vItems.resize(size_t(GetKnownCount()));
    }
  }
  const std::vector<Item> &Items() const { return m_vItems; }

 protected:
  // Stores item at index; fullReload reloads every change first, appendOnly
  // marks kinds whose items never change once written.
  bool __Update(int index, const Item &item, bool appendOnly) {
    CISCrit lock(GetCrit());
    if (!IsOpen() && !Open()) return false;
    __Refresh(appendOnly);
    if (index >= 0 && size_t(index) < m_vItems.size() && std::memcmp(&m_vItems[size_t(index)], &item, sizeof item) == 0)
      return false;
    if (appendOnly && size_t(index) != m_vItems.size()) IS_ASSERT();
    if (!CXHintFileBase::Update(index, &item)) return false;
    if (size_t(index) < m_vItems.size()) {
      m_vItems[size_t(index)] = item;
    } else if (size_t(index) == m_vItems.size()) {
      if (GetKnownCount() != index) IS_ASSERT();
      m_vItems.push_back(item);
      SetKnownCount(GetKnownCount() + 1);
    } else {
      if (!appendOnly) IS_ASSERT();
      // This process wrote the zero fillers and the item itself, and its own
      // append is not seen as news by a reload: take them as written.
      m_vItems.resize(size_t(index), Item{});
      m_vItems.push_back(item);
      SetKnownCount(index + 1);
    }
    return true;
  }
  // The next index after start (-1: from the beginning) whose item matches.
  template <class Match>
  int __FindNext(int start, Match match) const {
    if (start < -1) IS_ASSERT();
    for (size_t i = size_t(start < -1 ? 0 : start + 1); i < m_vItems.size(); ++i)
      if (match(m_vItems[i])) return int(i);
    return -1;
  }

  std::vector<Item> m_vItems;
};
