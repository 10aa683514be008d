// Sends INQUIRY through the SDK's command object to /dev/sg<N> and prints the product field.
//   sdk_inquiry N             "<status> <product>"
//   sdk_inquiry N read LBA    "<status> <first 16 bytes of the sector in hex>"
#include "sdk/common/CSCSICommander.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[2], "read") == 0) {
    unsigned char sector[512] = {};
    uint32_t status =
        CSCSICommander(std::atoi(argv[1])).Read_Sectors(uint32_t(std::strtoul(argv[3], nullptr, 0)), 1, sector, 0);
    std::printf("%u ", status);
    for (int i = 0; i < 16; ++i) std::printf("%02x", sector[i]);
    std::printf("\n");
    return 0;
  }
  if (argc != 2) return 1;
  unsigned char data[44] = {};
  uint32_t status = CSCSICommander(std::atoi(argv[1])).Get_Inquiry(data);
  std::printf("%u %.16s\n", status, reinterpret_cast<const char*>(data + 16));
  return 0;
}
