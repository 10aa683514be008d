// Records of the private-area commands.
#pragma once

#include <cstdint>

// Area parameters: four little-endian words.
struct TPrivateArea {
    uint32_t dwAreaSize;
    uint32_t dwPasswordSize;  // non-zero when a password is set
    uint32_t dwIsOpened;
    uint32_t dwNOA;           // failed password attempts
};
