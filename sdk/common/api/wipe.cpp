#include "sdk/common/api/wipe.h"

#include <mbedtls/platform_util.h>

namespace mvk {
namespace {
WipeObserver g_observer = nullptr;
}

void wipe(void* data, size_t length) {
    if (!data || length == 0) return;
    if (g_observer) g_observer(data, length);
    mbedtls_platform_zeroize(data, length);
}

WipeObserver setWipeObserver(WipeObserver observer) {
    WipeObserver previous = g_observer;
    g_observer = observer;
    return previous;
}

}  // namespace mvk
