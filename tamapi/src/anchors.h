#pragma once
#include <openssl/types.h>

#include "tamapi/tamapi.h"

namespace tamapi {

// Non-zero when the program at path carries a signature that chains to store and its privilege
// "server" is true; record then receives the path and the "version" privilege, and the anchor that
// verified it is logged.
bool isSignedService(const wchar_t *path, X509_STORE *store, DeviceServiceRecord *record);

}  // namespace tamapi
