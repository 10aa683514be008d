// The name forms that the name-keyed administration accepts.
#include <cwchar>

#include "lbupper.h"
#include "xsync.h"

namespace {
// Shared by both forms: no double quote or comma, no blank or control
// character at either end.
bool PlainName(const WCHAR *n, size_t len, size_t minimum) {
  if (len < minimum) return false;
  if (wcschr(n, L'"') != nullptr || wcschr(n, L',') != nullptr) return false;
  return uint32_t(n[0]) > 32 && uint32_t(n[len - 1]) > 32;
}
}  // namespace

bool CXSync::IsValidAccountFormat(const CLBText &name, bool) {
  const WCHAR *n = name.BufferWideConst();
  const size_t len = wcslen(n);
  if (!PlainName(n, len, 6)) return false;
  const WCHAR first = CLBUpper::UpperWChar(n[0]);
  if (first < L'A' || first > L'Z') return false;
  const WCHAR *at = wcschr(n, L'@');
  if (at == nullptr || at == n) return false;
  const size_t from = size_t(at - n) + 2;
  if (from >= len) return false;
  const WCHAR *dot = wcschr(n + from, L'.');
  return dot != nullptr && len - size_t(dot - n) - 1 >= 2;
}

bool CXSync::IsValidGroupFormat(const CLBText &name) {
  const WCHAR *n = name.BufferWideConst();
  return PlainName(n, wcslen(n), 3);
}
