// Claims on drives: an advisory lock per drive (by serial number) on a lock file of this layer,
// held by one process at a time. Within the process every open of a token counts until its close.
#pragma once

#include <cstdint>

namespace zuz {

// False while another process holds the drive's claim or when the lock file cannot be opened.
bool claimDrive(uint8_t token, const char *serial);
// Gives back the token's claim (the lock goes with the drive's last one); true when the token held
// none. False when the lock could not be released.
bool releaseClaim(uint8_t token);
void releaseAllClaims();

}  // namespace zuz
