// The ZUZ_ interfaces' device information record from the SDK's own.
#pragma once

#include "sdk/common/include/mvk_api.h"
#include "sdk/common/include/zuz_device_info.h"

namespace mvk::api {

// Copies every field the SDK's record has; the texts are cut to the record's sizes and stay
// terminated. The other fields are left as they are.
void toZuzDeviceInfo(const MvkDeviceInfo& from, ZUZDeviceInfo& info);

}  // namespace mvk::api
