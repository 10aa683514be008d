// Runs the unlock path of the SDK API against /dev/sg* and prints each status:
//   sdk_unlock_probe <digest as 32 hex digits>
#include "sdk/common/include/mvk_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the hex digest into 16 bytes, lists the tokens, reads the first one's information and logs
// in twice before logging out. The second login shows the answer for an area that is already open.
// Later calls run even if an earlier one failed, so the output line keeps its nine fields.
int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) != 32) return 1;
  unsigned char digest[16];
  for (int i = 0; i < 16; ++i) {
    char byte[3] = {argv[1][2 * i], argv[1][2 * i + 1], 0};
    digest[i] = static_cast<unsigned char>(std::strtoul(byte, nullptr, 16));
  }
  uint32_t version = 0;
  int init = Mvk_InitAPI(&version);
  MvkTokenListInfo entries[4];
  // The structures carry their own size, set by the caller before the call.
  for (auto& e : entries) e.dwTokenListInfoStructSize = MVK_TOKEN_LIST_INFO_SIZE;
  uint32_t count = 4;
  int list = Mvk_ListTokens(entries, &count, nullptr, nullptr, 0);
  MvkDeviceInfo info;
  std::memset(&info, 0, sizeof info);
  info.dwDeviceInfoStructSize = MVK_DEVICE_INFO_SIZE;
  // Without a listing there is no drive to ask, so -1 is printed.
  int read = list == 0 ? Mvk_GetDeviceInfo(entries[0].cCDROMDriveIdentifier, &info) : -1;
  TokenDriveIdentifier secure = list == 0 ? entries[0].cSecureAreaDriveIdentifier : 0;
  int login = Mvk_Login(secure, MVK_AREA_PROTECTED, digest, 16);
  int again = Mvk_Login(secure, MVK_AREA_PROTECTED, digest, 16);
  int logout = Mvk_Logout(secure, MVK_AREA_PROTECTED, 0);
  int close = Mvk_CloseAPI();
  std::printf("%d %d %u %d %s %d %d %d %d\n", init, list, count, read,
              reinterpret_cast<const char*>(info.a_bySerialNumber), login, again, logout, close);
  return 0;
}
