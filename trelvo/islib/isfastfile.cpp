#include "isfastfile.h"

#include <vector>

#include "tracer.h"

void CISFastFile::ReplaceSlashesForFileIO(CLBText& name) {
  const WCHAR* src = name.BufferWideConst();
  if (!src) return;
  const int len = name.lengthWide();
  std::vector<WCHAR> out(size_t(len) + 1);
  auto isSep = [](WCHAR c) { return c == L'\\' || c == L'/'; };
  bool changed = false;
  int w = 0;
  for (int r = 0; r < len;) {
    const WCHAR c = src[r];
    if (!isSep(c)) {
      out[size_t(w++)] = c;
      ++r;
      continue;
    }
    if (c == L'\\') changed = true;
    if (r + 2 < len && src[r + 1] == L'.' && isSep(src[r + 2])) {
      r += 2;  // "/./": the next separator stays
      changed = true;
      continue;
    }
    if (r + 3 < len && src[r + 1] == L'.' && src[r + 2] == L'.' && isSep(src[r + 3])) {
      int k = w - 1;
      while (k >= 0 && out[size_t(k)] != L'/' && out[size_t(k)] != L':') --k;
      if (k >= 0 && out[size_t(k)] == L'/') {
        w = k;  // drop the segment and the ".."; the next separator follows
        r += 3;
        changed = true;
        continue;
      }
      TracerG(eTracerAlways, "Bad filename = %ls\n", src);
      IS_ASSERT();
      out[size_t(w++)] = L'/';
      out[size_t(w++)] = L'.';
      out[size_t(w++)] = L'.';
      r += 3;
      continue;
    }
    out[size_t(w++)] = L'/';
    ++r;
  }
  if (!changed) return;
  out[size_t(w)] = 0;
  WCHAR* dst = name.BufferWide();
  if (!dst) return;
  // The result is never longer than the name, so it fits the wide area.
  for (int i = 0; i <= w; ++i) dst[i] = out[size_t(i)];
  name.setlengthWide(w);
}
