// Writes a state file for the SG shim: mvkemu_state create <file> [serial]
// One drive with a CD-ROM unit on /dev/sg2 (LUN 0) and a disk unit on /dev/sg3 (LUN 1).
#include "testing/emu/Emulator.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::strcmp(argv[1], "create") != 0) {
    std::fprintf(stderr, "usage: mvkemu_state create <file> [serial]\n");
    return 1;
  }
  mvkemu::Emulator emu;
  int d = emu.addDrive(argc == 4 ? argv[3] : "SN-EMU-0001", 2);
  mvkemu::Lun& cd = emu.state().drives[size_t(d)].luns[0];
  cd.peripheralType = 0x05;
  cd.blockSize = 2048;
  mvkemu::buildInfoPages(emu.state().drives[size_t(d)]);
  emu.mapNode(2, d, 0);
  emu.mapNode(3, d, 1);
  if (!emu.save(argv[2])) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 2;
  }
  return 0;
}
