// Stand-ins that report "not supported" until the SDK has these functions.
#include "sdk/linux/zuz/pending_sdk.h"

extern "C" {
int Mvk_SetPassword(TokenDriveIdentifier, int, const unsigned char*, uint32_t, uint8_t) { return 34; }
int Mvk_ChangePassword(TokenDriveIdentifier, int, const unsigned char*, uint32_t, const unsigned char*, uint32_t) {
  return 34;
}
int Mvk_ResetPassword(TokenDriveIdentifier, int, const unsigned char*, uint32_t) { return 34; }
}
