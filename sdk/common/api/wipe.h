// Wiping of key and password material.
#pragma once

#include <cstddef>

namespace mvk {

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(void* data, size_t length);

// Wipes a fixed-size buffer when the scope ends.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& buffer) : m_buffer(buffer) {}
  ~WipeOnExit() { wipe(&m_buffer, sizeof m_buffer); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& m_buffer;
};

}  // namespace mvk
