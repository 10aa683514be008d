/* The device information record of the ZUZ_ interfaces (299 bytes, packed). C-compatible. */
#ifndef ZUZ_DEVICE_INFO_H
#define ZUZ_DEVICE_INFO_H

#include <stdint.h>

#pragma pack(push, 1)

/* Filled by ZUZ_GetDeviceInfo; the caller sets the size field to 299. */
typedef struct ZUZDeviceInfo {
  uint32_t dwDeviceInfoStructSize;
  char a_byVID[5];
  char a_byPID[5];
  char a_bySerialNumber[129];
  char a_byVendorName[25];
  char a_byProductName[25];
  char a_byInfoText8[9];
  char a_byProductInfo[17];
  char a_byInfoText4[5];
  char a_byFirmwareVersion[9];
  uint32_t dwPublicSize;
  uint32_t dwCDROMSize;
  uint32_t dwSecureSize;
  uint32_t dwNormalHiddenSize;
  uint32_t dwProtectedHiddenSize;
  uint32_t iMode;
  uint32_t iController_ID;
  uint32_t bIsExistedPasswordPrivateArea;
  uint32_t bIsLoginPrivateArea;
  uint32_t dwMaxNOA_PrivateArea;
  uint32_t dwNOA_PrivateArea;
  uint32_t bIsCDLocked;
  uint32_t bIsExistedPasswordNormalHidden;
  uint32_t bIsLoginNormalHiddenArea;
  uint32_t dwMaxNOA_NormalHiddenArea;
  uint32_t dwNOA_NormalHiddenArea;
  uint16_t wFWType;
} ZUZDeviceInfo;

#pragma pack(pop)

#define ZUZ_DEVICE_INFO_SIZE 299u

#endif
