// Hint index of the account records.
#pragma once
#include "isguid.h"
#include "xhintfilebase.h"

#pragma pack(push, 1)
// Holds shortened keys instead of the full GUID and name, so a match marks a candidate record that
// has to be checked against the real data.
struct CXAccountHintItem {
  uint32_t m_dwAccount;  // w0 of the account GUID
  int32_t m_nNameHash;   // w1 of the GUID hashed from the name
  uint32_t m_dwName;     // packed name
};
#pragma pack(pop)
static_assert(sizeof(CXAccountHintItem) == 12);

class CXAccountHint : public CXHintFile<CXAccountHintItem> {
 public:
  enum : int { mc_nId = 0xA8A83A };
  using CXHintFile::CXHintFile;

  // A null argument leaves that criterion out, and the others must all match. The table code
  // passes -1 as start to search from the beginning.
  int FindNextIndex(int start, const CISGuidBase *account, const CISGuidBase *hashedName, const CLBText *name) const {
    const uint32_t packed = name != nullptr ? PackNameToInt(*name) : 0;
    return __FindNext(start, [&](const CXAccountHintItem &i) {
      return (account == nullptr || i.m_dwAccount == account->GetWord(0)) &&
             (hashedName == nullptr || uint32_t(i.m_nNameHash) == hashedName->GetWord(1)) &&
             (name == nullptr || IsWCNameMatch(int(i.m_dwName), int(packed)));
    });
  }
  // Must store the same words that FindNextIndex compares.
  bool Update(int recno, const CISGuidBase &account, int nameHash, const CLBText &name) {
    const CXAccountHintItem item{account.GetWord(0), nameHash, PackNameToInt(name)};
    return __Update(recno, item, false);
  }
};
