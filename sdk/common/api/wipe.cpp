/*
 * Zeroes memory through mbedtls, whose call the compiler may not optimise away.
 */
#include "sdk/common/api/wipe.h"

#include <mbedtls/platform_util.h>

namespace mvk {

void wipe(void* data, size_t length) {
  if (!data || length == 0) return;
  mbedtls_platform_zeroize(data, length);
}

}  // namespace mvk
