#include "sdk/common/CSCSIFunction.h"

uint32_t CSCSIFunction::GetSmallValue(const unsigned char* m, unsigned char* v, uint32_t n) {
    if (n == 0) return 0;
    for (uint32_t i = n; i-- > 0;) {
        if (m[i] == 0) {
            v[i] = 0;
            continue;
        }
        v[i] = uint8_t(m[i] - 1);
        return 0;
    }
    return 1;
}

int CSCSIFunction::getPVCSecureMarkStatus(unsigned char mark, int* type) {
    if (!type || mark > 3) return -1;
    unsigned char page[528] = {};
    mvk::Cdb cdb{0xC6, 0x05, 'R', 'D'};
    uint32_t status = forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, page, sizeof page); });
    if (status != 0) return -1;
    *type = page[511] == 23 ? 1 : page[511] > 23 ? 2 : 0;
    unsigned bits = (page[74] >> (2 * mark)) & 0x03;
    static const int kStates[4] = {1, 2, 3, 0};
    return kStates[bits];
}
