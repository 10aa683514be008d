// Hint index of the share-membership records.
#pragma once
#include "isguid.h"
#include "xhintfilebase.h"

#pragma pack(push, 1)
// Holds just the first 32-bit word of each key GUID, 12 bytes per record, so two different
// memberships can look alike here. A hit names a candidate record whose full keys still have to be
// read.
struct CXGPCHintItem {
  uint32_t m_dwAccount;
  uint32_t m_dwGroup;
  uint32_t m_dwPC;
};
#pragma pack(pop)
static_assert(sizeof(CXGPCHintItem) == 12);

class CXGPCHint : public CXHintFile<CXGPCHintItem> {
 public:
  enum : int { mc_nId = 0xA8A83C };
  using CXHintFile::CXHintFile;

  // A null key matches anything: with account and group given and pc null, it finds a share's
  // records whatever their device.
  int FindNextIndex(int start, const CISGuidBase *account, const CISGuidBase *group, const CISGuidBase *pc) const {
    return __FindNext(start, [&](const CXGPCHintItem &i) {
      return (account == nullptr || i.m_dwAccount == account->GetWord(0)) &&
             (group == nullptr || i.m_dwGroup == group->GetWord(0)) && (pc == nullptr || i.m_dwPC == pc->GetWord(0));
    });
  }
  // Items never change once written: only the next index is expected.
  bool Update(int recno, const CISGuidBase &account, const CISGuidBase &group, const CISGuidBase &pc) {
    const CXGPCHintItem item{account.GetWord(0), group.GetWord(0), pc.GetWord(0)};
    return __Update(recno, item, true);
  }
};
