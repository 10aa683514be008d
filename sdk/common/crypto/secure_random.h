#pragma once

#include <cstddef>

namespace mvk {
// Fills the buffer from the operating system's secure generator; aborts when none is available.
void secureRandom(void* buffer, size_t length);
}
