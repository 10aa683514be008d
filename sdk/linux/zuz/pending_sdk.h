// Password functions of the Linux SDK that the layer calls ahead of their arrival.
#pragma once

#include "sdk/common/include/mvk_api.h"

extern "C" {
int Mvk_SetPassword(TokenDriveIdentifier id, int area, const unsigned char* password, uint32_t length,
                    uint8_t formatFlag);
int Mvk_ChangePassword(TokenDriveIdentifier id, int area, const unsigned char* oldPassword, uint32_t oldLength,
                       const unsigned char* newPassword, uint32_t newLength);
int Mvk_ResetPassword(TokenDriveIdentifier id, int area, const unsigned char* password, uint32_t length);
}
