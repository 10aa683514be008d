// Decodes arbitrary text as base64 and encodes what decodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Each byte becomes one wide character from 0 to 255; a zero byte ends the text that c_str()
  // shows.
  std::wstring text(data, data + size);
  long needed = base64DecodedSize(text.c_str());
  if (needed < 0) return 0;
  // The extra byte keeps the buffer non-empty when nothing is decoded.
  std::vector<unsigned char> bytes(size_t(needed) + 1);
  long n = base64Decode(text.c_str(), bytes.data(), bytes.size());
  if (n != needed) __builtin_trap();
  std::wstring again(size + 1, L'\0');
  if (base64Encode(bytes.data(), size_t(n), again.data(), again.size()) < 0) __builtin_trap();
  return 0;
}
