/*
 * Builds two shared permission sets: one gives Everyone read, write, wait and release rights, the
 * other gives them to the owner, SYSTEM and administrators.
 */
#include "winsecurity.h"

namespace {
CXSecurityAttributes* Build(std::vector<CXSecurityEntry> entries) {
  auto* d = new CXSecurityDescriptor{std::move(entries)};
  return new CXSecurityAttributes{DWORD(sizeof(CXSecurityAttributes)), d, TRUE};
}
}  // namespace

CXSecurityAttributes* GetOpenSecurityAttributes() {
  // Built on the first call and shared by later ones, so callers must not free it.
  static CXSecurityAttributes* a = Build({{"Everyone", eRightRead | eRightWrite | eRightWait | eRightRelease}});
  return a;
}

CXSecurityAttributes* GetFileSecurityAttributes() {
  const DWORD all = eRightRead | eRightWrite | eRightWait | eRightRelease;
  static CXSecurityAttributes* a = Build({{"Owner", all}, {"SYSTEM", all}, {"Administrators", all}});
  return a;
}
