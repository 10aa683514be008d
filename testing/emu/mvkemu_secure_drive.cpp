// Writes a state file with one mode-21 drive (secure unit /dev/sg0, CD-ROM unit /dev/sg1):
//   mvkemu_secure_drive <file> [--serial S] [--digest HEX32] [--logged-in] [--attempts N]
//                              [--max-attempts N] [--vid HEX] [--pid HEX]
#include "testing/emu/SecureDrive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The length check comes first so that reading hex[2 * i + 1] stays inside the string. Each pair
// of digits gives one byte: "0a1f..." sets out[0] to 0x0A and out[1] to 0x1F. On false, out may
// already be partly filled, so the caller must drop it.
bool parseDigest(const char* hex, std::array<uint8_t, 16>& out) {
  if (std::strlen(hex) != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    // The pair is copied with its own terminator so that strtoul stops after one byte. If it stops
    // earlier, as at the "g" of "1g", end points at a character that is not zero and the digest is
    // refused.
    char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end = nullptr;
    out[i] = uint8_t(std::strtoul(byte, &end, 16));
    if (*end) return false;
  }
  return true;
}

const char kUsage[] =
    "usage: mvkemu_secure_drive <file> [--serial S] [--digest HEX32] [--logged-in] [--attempts N]\n"
    "                           [--max-attempts N] [--vid HEX] [--pid HEX]\n"
    "Writes a state file with one emulated drive: its secure unit on /dev/sg0, its CD-ROM unit on\n"
    "/dev/sg1; --digest sets the protected area's password digest (32 hex digits).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The first argument names the file; an option in its place is a mistake.
  if (argc < 2 || argv[1][0] == '-') return usage();
  mvkemu::SecureDriveSpec spec;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // False for the last argument, so a trailing "--serial" matches no branch below and ends in
    // the usage text. Branches that take a value step i past it with ++i.
    bool hasValue = i + 1 < argc;
    if (a == "--logged-in") {
      spec.loggedIn = true;
    } else if (a == "--serial" && hasValue) {
      spec.serial = argv[++i];
    } else if (a == "--digest" && hasValue) {
      std::array<uint8_t, 16> d{};
      if (!parseDigest(argv[++i], d)) return usage();
      spec.passwordDigest = d;
    } else if (a == "--attempts" && hasValue) {
      spec.attempts = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--max-attempts" && hasValue) {
      spec.maxAttempts = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--vid" && hasValue) {
      spec.info.vid = uint16_t(std::strtoul(argv[++i], nullptr, 16));
    } else if (a == "--pid" && hasValue) {
      spec.info.pid = uint16_t(std::strtoul(argv[++i], nullptr, 16));
    } else {
      return usage();
    }
  }
  mvkemu::Emulator emu;
  mvkemu::addSecureDrive(emu, spec);
  // Exit code 2 sets a failed write apart from the 1 that usage returns.
  if (!emu.save(argv[1])) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}
