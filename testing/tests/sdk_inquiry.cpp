// Sends INQUIRY through the SDK's command object to /dev/sg<N> and prints the product field.
#include "sdk/common/CSCSICommander.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    unsigned char data[44] = {};
    uint32_t status = CSCSICommander(std::atoi(argv[1])).Get_Inquiry(data);
    std::printf("%u %.16s\n", status, reinterpret_cast<const char*>(data + 16));
    return 0;
}
