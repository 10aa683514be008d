// Hint index of the share records.
#pragma once
#include "isguid.h"
#include "xhintfilebase.h"

#pragma pack(push, 1)
// Holds just one word of each GUID, and different GUIDs can share it, so a matching item is a
// candidate to confirm against the full record.
struct CXGroupHintItem {
  uint32_t m_dwAccount;  // w0 of the owning account's GUID
  uint32_t m_dwGroup;    // w0 of the share GUID
  int32_t m_nNameHash;
  uint32_t m_dwName;
};
#pragma pack(pop)
static_assert(sizeof(CXGroupHintItem) == 16);

class CXGroupHint : public CXHintFile<CXGroupHintItem> {
 public:
  enum : int { mc_nId = 0xA8A83B };
  using CXHintFile::CXHintFile;

  // A null argument drops that condition; the others must all hold.
  int FindNextIndex(int start, const CISGuidBase *account, const CISGuidBase *group, const CISGuidBase *hashedName,
                    const CLBText *name) const {
    const uint32_t packed = name != nullptr ? PackNameToInt(*name) : 0;
    return __FindNext(start, [&](const CXGroupHintItem &i) {
      return (account == nullptr || i.m_dwAccount == account->GetWord(0)) &&
             (group == nullptr || i.m_dwGroup == group->GetWord(0)) &&
             (hashedName == nullptr || uint32_t(i.m_nNameHash) == hashedName->GetWord(1)) &&
             (name == nullptr || IsWCNameMatch(int(i.m_dwName), int(packed)));
    });
  }
  bool Update(int recno, const CISGuidBase &account, const CISGuidBase &group, int nameHash, const CLBText &name) {
    const CXGroupHintItem item{account.GetWord(0), group.GetWord(0), nameHash, PackNameToInt(name)};
    return __Update(recno, item, false);
  }
};
