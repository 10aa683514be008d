/*
 * Wraps the library's two converters with functions that count each call, fail the planned number
 * of them and pass the rest on. The installed functions carry no object, so plans and counts are
 * file-wide atomics, cleared when a fake is built. Its destructor puts the earlier pair back.
 */
#include "fakeconverter.h"

#include "defines.h"

namespace {
std::atomic<int> g_nFailW2U{0}, g_nFailU2W{0}, g_nCallsW2U{0}, g_nCallsU2W{0};
std::atomic<DWORD> g_dwErrW2U{0}, g_dwErrU2W{0};

int FakeWcharToUTF8(char* dst, int cap, const WCHAR* src) {
  ++g_nCallsW2U;
  if (g_nFailW2U > 0) {
    --g_nFailW2U;
    SetLastError(g_dwErrW2U);
    return 0;
  }
  return wcharToUTF8(dst, cap, src);
}

int FakeUtf8ToWchar(WCHAR* dst, int cap, const char* src) {
  ++g_nCallsU2W;
  if (g_nFailU2W > 0) {
    --g_nFailU2W;
    SetLastError(g_dwErrU2W);
    return 0;
  }
  return utf8ToWchar(dst, cap, src);
}
}  // namespace

CFakeConverter::CFakeConverter() {
  g_nFailW2U = g_nFailU2W = g_nCallsW2U = g_nCallsU2W = 0;
  m_xPrevious = LBSetConverters({&FakeUtf8ToWchar, &FakeWcharToUTF8});
}
CFakeConverter::~CFakeConverter() { LBSetConverters(m_xPrevious); }

void CFakeConverter::FailWcharToUTF8(int n, DWORD err) {
  // The error is stored before the count, so a converter call that sees the plan also sees its
  // error code.
  g_dwErrW2U = err;
  g_nFailW2U = n;
}
void CFakeConverter::FailUtf8ToWchar(int n, DWORD err) {
  g_dwErrU2W = err;
  g_nFailU2W = n;
}
int CFakeConverter::WcharToUTF8Calls() const { return g_nCallsW2U; }
int CFakeConverter::Utf8ToWcharCalls() const { return g_nCallsU2W; }
