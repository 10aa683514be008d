// Hint index of the device records.
#pragma once
#include "isguid.h"
#include "xhintfilebase.h"

#pragma pack(push, 1)
struct CXPCHintItem {
  uint32_t m_dwPC;
};
#pragma pack(pop)
static_assert(sizeof(CXPCHintItem) == 4);

class CXPCHint : public CXHintFile<CXPCHintItem> {
 public:
  enum : int { mc_nId = 0xA8A83D };
  using CXHintFile::CXHintFile;

  int FindNextIndex(int start, const CISGuidBase &pc) const {
    return __FindNext(start, [&](const CXPCHintItem &i) { return i.m_dwPC == pc.GetWord(0); });
  }
  // Items never change once written: only the next index is expected.
  bool Update(int recno, const CISGuidBase &pc) { return __Update(recno, CXPCHintItem{pc.GetWord(0)}, true); }
};
