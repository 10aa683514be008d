/*
 * Converts the SDK's device record into the ZUZ_ one, cutting texts to fit and copying numbers
 * field by field.
 */
#include "sdk/common/api/zuz_record.h"

#include <cstring>

namespace {

// Copies up to the first zero byte or the end of the source, and at most toSize - 1 bytes: a
// 7-character text for a 5-byte field gives 4. No terminator is written, so the destination must
// arrive zeroed. toSize must not be 0, as the subtraction would wrap.
void copyText(char* to, size_t toSize, const uint8_t* from, size_t fromSize) {
  size_t n = strnlen(reinterpret_cast<const char*>(from), fromSize);
  if (n > toSize - 1) n = toSize - 1;
  std::memcpy(to, from, n);
}

}  // namespace

namespace mvk::api {

// The sizes come from sizeof on the members, so the text fields must remain arrays; a pointer
// member would yield the pointer's size instead.
void toZuzDeviceInfo(const MvkDeviceInfo& mvk, ZUZDeviceInfo& info) {
  copyText(info.a_byVID, sizeof info.a_byVID, mvk.a_byVID, sizeof mvk.a_byVID);
  copyText(info.a_byPID, sizeof info.a_byPID, mvk.a_byPID, sizeof mvk.a_byPID);
  copyText(info.a_bySerialNumber, sizeof info.a_bySerialNumber, mvk.a_bySerialNumber, sizeof mvk.a_bySerialNumber);
  copyText(info.a_byVendorName, sizeof info.a_byVendorName, mvk.a_byVendorName, sizeof mvk.a_byVendorName);
  copyText(info.a_byProductName, sizeof info.a_byProductName, mvk.a_byProductName, sizeof mvk.a_byProductName);
  copyText(info.a_byProductInfo, sizeof info.a_byProductInfo, mvk.a_byProductInfo, sizeof mvk.a_byProductInfo);
  copyText(info.a_byFirmwareVersion, sizeof info.a_byFirmwareVersion, mvk.a_byFirmwareVersion,
           sizeof mvk.a_byFirmwareVersion);
  info.dwPublicSize = mvk.dwPublicSize;
  info.dwCDROMSize = mvk.dwCDROMSize;
  info.dwSecureSize = mvk.dwSecureSize;
  info.dwNormalHiddenSize = mvk.dwNormalHiddenSize;
  info.dwProtectedHiddenSize = mvk.dwProtectedHiddenSize;
  info.iMode = uint32_t(mvk.iMode);
  info.iController_ID = uint32_t(mvk.iController_ID);
  info.bIsExistedPasswordPrivateArea = mvk.bIsExistedPasswordPrivateArea;
  info.bIsLoginPrivateArea = mvk.bIsLoginPrivateArea;
  info.dwMaxNOA_PrivateArea = mvk.dwMaxNOA_PrivateArea;
  info.dwNOA_PrivateArea = mvk.dwNOA_PrivateArea;
  info.bIsCDLocked = mvk.bIsCDLocked;
  info.bIsExistedPasswordNormalHidden = mvk.bIsExistedPasswordNormalHidden;
  info.bIsLoginNormalHiddenArea = mvk.bIsLoginNormalHiddenArea;
  info.dwMaxNOA_NormalHiddenArea = mvk.dwMaxNOA_NormalHiddenArea;
  info.dwNOA_NormalHiddenArea = mvk.dwNOA_NormalHiddenArea;
}

}  // namespace mvk::api
