// The library's wide text (WCHAR) and the UTF-16 text of Windows records.
#pragma once

#include <string>

#include "wintypes.h"

std::u16string WideToUtf16(const WCHAR* text);
// Ill-formed surrogates become U+FFFD.
std::wstring Utf16ToWide(const char16_t* text, size_t length);
