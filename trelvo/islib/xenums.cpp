/*
 * Turns key-info bits into display text and works out the key info of a share. The GetString
 * overloads all hand their bits to Display and differ only in which tags take the wide form, while
 * GetKeyInfo ORs a share's own bits with those of its account.
 */
#include "xenums.h"

#include "misclib/tracer.h"
#include "win32utilities/lbtext.h"
#include "xaccount.h"
#include "xgroup.h"

namespace {

// Tags in display order (bits 4, 2, 1, 8); bracketed[i] selects the wide form.
CLBText Display(uint32_t info, const bool bracketed[4]) {
  static const uint32_t bits[4] = {4, 2, 1, 8};
  static const char *plain[4] = {"AccKey   ", "AutoGuid ", "AutoName ", "GroupKey "};
  static const char *marked[4] = {"[**AccKey**]   ", "[**AutoGuid**] ", "[**AutoName**] ", "[**GroupKey**] "};
  CLBText text;
  // Info 5 is bits 4 and 1, so the AccKey tag comes first and AutoName second; 0 gives no tags.
  for (int i = 0; i < 4; ++i)
    if (info & bits[i]) text.append(bracketed[i] ? marked[i] : plain[i]);
  return text;
}

}  // namespace

CLBText CXEnums::GetString(EAKeyInfo info) {
  static const bool b[4] = {false, false, false, true};
  return Display(info, b);
}

CLBText CXEnums::GetString(EGKeyInfo info) {
  static const bool b[4] = {true, true, true, false};
  return Display(info, b);
}

CLBText CXEnums::GetString(EKeyInfo info) {
  static const bool b[4] = {false, false, false, false};
  return Display(info, b);
}

EKeyInfo CXEnums::GetKeyInfo(const CXGroup *group) {
  if (group == nullptr) {
    IS_ASSERT();
    return EKeyInfo_None;
  }
  uint32_t bits = uint32_t(group->GetKeyInfo());
  CXPointer<CXAccount> account = group->GetAccountPtr();
  if (account) bits |= uint32_t(account->GetKeyInfo());
  // The low byte, zero-extended: a high bit never widens into other bits.
  return EKeyInfo(bits & 0xFFu);
}
