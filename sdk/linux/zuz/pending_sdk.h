// Password functions of the Linux SDK that the layer calls ahead of their arrival.
#pragma once

#include "sdk/common/include/mvk_api.h"

extern "C" {
int Mvk_SetPassword(TokenDriveIdentifier id, int area, const unsigned char* password, uint32_t length,
                    uint8_t formatFlag);
int Mvk_ChangePassword(TokenDriveIdentifier id, int area, const unsigned char* oldPassword, uint32_t oldLength,
                       const unsigned char* newPassword, uint32_t newLength);
int Mvk_ResetPassword(TokenDriveIdentifier id, int area, const unsigned char* password, uint32_t length);
int Mvk_LockCDROM(TokenDriveIdentifier id, const unsigned char* modulus, const unsigned char* publicExponent,
                  const unsigned char* privateExponent);
int Mvk_OpenLockedCDROM(TokenDriveIdentifier id, const unsigned char* modulus, const unsigned char* publicExponent,
                        const unsigned char* privateExponent, unsigned char* sessionKey);
int Mvk_CloseLockedCDROM(TokenDriveIdentifier id);
int Mvk_WriteBlockCDROM(TokenDriveIdentifier id, uint32_t start, uint32_t count, const unsigned char* data,
                        const unsigned char* key, uint32_t keyLength);
int Mvk_OpenContinuousAccess(TokenDriveIdentifier id, int areaType);
int Mvk_CloseContinuousAccess(TokenDriveIdentifier id, int areaType);
}
