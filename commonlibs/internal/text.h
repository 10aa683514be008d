#pragma once
// Conversions between wide texts and the system's UTF-8 for the libraries
// that stand on Data (header only, not installed).
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>

#include "data/utf8.h"

namespace commonlibs {

inline std::optional<std::string> toUtf8(const wchar_t *text) {
  if (!text) return std::nullopt;
  size_t length = utf8LengthOf(text);
  if (length == static_cast<size_t>(-1)) return std::nullopt;
  std::string out(length + 1, '\0');
  if (!wcharToUTF8(out.data(), out.size(), text)) return std::nullopt;
  out.resize(length);
  return out;
}

inline std::optional<std::wstring> toWide(const std::string &text) {
  std::wstring out(text.size() + 1, L'\0');
  size_t n = utf8ToWchar(out.data(), out.size(), text.c_str());
  if (!n || text.find('\0') != std::string::npos) return std::nullopt;
  out.resize(n - 1);
  return out;
}

// A copy allocated with malloc (freed with pathFree or free).
inline wchar_t *duplicate(const std::wstring &text) {
  auto *copy = static_cast<wchar_t *>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace commonlibs
