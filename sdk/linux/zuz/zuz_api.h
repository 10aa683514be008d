/* The SDK's function interface under its ZUZ_ names, with the records and status codes the driver
   plug-in expects, over the Linux SDK (Mvk_*). C-compatible.

   Tokens name one unit of one drive: 16 x the drive's position (1 to 15, given by the listing that
   first had the drive and kept while it stays listed) plus the unit's index. Only tokens handed out
   by the last ZUZ_ListTokens are accepted (19 otherwise).
   Every call runs under one process-wide lock, so threads may call them at any time. */
#ifndef ZUZ_API_H
#define ZUZ_API_H

#include <stdint.h>

#include "sdk/common/include/zuz_device_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One drive of a token list. */
typedef struct ZUZTokenListEntry {
  uint32_t dwLunCount;
  uint8_t a_byLunTokens[8];
  uint8_t byPublicToken;
  uint8_t byCDROMToken;
  uint8_t bySecureToken;
} ZUZTokenListEntry;

/* Filled by ZUZ_ListTokens; the caller sets the size field to 230. */
typedef struct ZUZTokenListInfos {
  uint32_t dwTokenListInfosStructSize;
  uint8_t byCount;
  ZUZTokenListEntry entries[15];
} ZUZTokenListInfos;

#pragma pack(pop)

#define ZUZ_TOKEN_LIST_INFOS_SIZE 230u
#define ZUZ_SDK_VERSION 292
#define ZUZ_MAX_DRIVES 15

/* Area numbers. */
#define ZUZ_AREA_PRIVATE 1
#define ZUZ_AREA_HIDDEN 2

/* Status codes (0 success) that this interface adds to or names apart from the Linux SDK's. */
enum {
  ZUZ_OK = 0,
  ZUZ_ERR_NO_DEVICE = 19,
  ZUZ_ERR_BAD_ARGUMENT = 20,
  ZUZ_ERR_DEVICE = 21,
  ZUZ_ERR_WRONG_PAGE_PASSWORD = 30,
  ZUZ_ERR_HIDDEN_WRITE = 32,
  ZUZ_ERR_NOT_SUPPORTED = 34,
  ZUZ_ERR_NO_PASSWORD = 53,
  ZUZ_ERR_ALREADY_LOGGED_IN = 54,
  ZUZ_ERR_NOT_LOGGED_IN = 55,
  ZUZ_ERR_WRONG_PASSWORD = 56,
  ZUZ_ERR_LOCKED_OUT = 57,
  ZUZ_ERR_LOGIN_FAILED = 58,
  ZUZ_ERR_NOT_INITIALISED = 75,
  ZUZ_ERR_ALREADY_INITIALISED = 76,
  ZUZ_ERR_CLOSE_NOT_INITIALISED = 77,
  ZUZ_ERR_WRITE_PROTECTED = 84,
  ZUZ_ERR_ACTIVATE = 259,
  ZUZ_ERR_DEACTIVATE = 260,
  ZUZ_ERR_VOLUME = 274,
  ZUZ_ERR_AREA_NOT_OFFERED = 276,
  ZUZ_ERR_VOLUME_LATE = 282
};

/* Life cycle and devices. */
int ZUZ_InitAPI(int *version);
int ZUZ_CloseAPI(void);
int ZUZ_ListTokens(ZUZTokenListInfos *list);
/* Claims the drive for this process (an advisory lock of this interface, see the README) and
   reads its information: 259 while another process holds the claim, 21 when the drive does not
   answer. ZUZ_MacCloseDevice gives the claim back (260 when that fails). */
int ZUZ_MacOpenDevice(uint8_t token);
int ZUZ_MacCloseDevice(uint8_t token);
int ZUZ_GetDeviceInfo(uint8_t token, ZUZDeviceInfo *info);

/* Secure mark 0 kept open across calls; type must be 2. */
int ZUZ_OpenContinuousAccess(uint8_t token, int type);
int ZUZ_CloseContinuousAccess(uint8_t token, int type);

/* Normal hidden area in 512-byte sectors. */
int ZUZ_ReadHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char *buffer);
int ZUZ_WriteHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char *buffer);

/* Protected hidden pages of 512 bytes with page passwords of 1 to 7 bytes; mode 1 read, 2 write,
   3 both. */
int ZUZ_ReadProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char *buffer,
                          const unsigned char *password, uint32_t length);
int ZUZ_WriteProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *buffer,
                           const unsigned char *password, uint32_t length);
int ZUZ_SetPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *password,
                             uint32_t length, int mode);
int ZUZ_DisablePWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *password,
                                 uint32_t length, int mode);
int ZUZ_ClearPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count);
/* Failed read and write attempts of one page since its last good password, and the drive's maximum
   (the same for both); a page at the maximum refuses every password. */
int ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(uint8_t token, uint32_t page, uint8_t *readAttempts,
                                                     uint8_t *writeAttempts, uint8_t *readMaximum,
                                                     uint8_t *writeMaximum);

/* CD-ROM area: RSA-512 numbers of 64 bytes, least significant byte first; bits must be 512. */
int ZUZ_LockCDROM(uint8_t token, int bits, const unsigned char *modulus, const unsigned char *publicExponent,
                  const unsigned char *privateExponent);
int ZUZ_OpenLockedCDROMContinuousAccess(uint8_t token, int bits, const unsigned char *modulus,
                                        const unsigned char *publicExponent, const unsigned char *privateExponent,
                                        unsigned char *sessionKey, uint32_t keySize);
/* mode 0 or 1. */
int ZUZ_CloseLockedCDROMContinuousAccess(uint8_t token, int mode);
/* 2048-byte blocks; the data is encrypted with the key when one is given. */
int ZUZ_WriteBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, const unsigned char *data,
                        const unsigned char *key, uint32_t keyLength);

/* Write protection of the private area; the volume eject that follows a change is not needed on
   Linux. */
int ZUZ_SetWriteProtect(uint8_t token, uint8_t protect);
int ZUZ_GetWriteProtect(uint8_t token, uint8_t *protect);
int ZUZ_GetStatus(uint8_t token, int area, uint8_t *flag, int *attempts, uint32_t *maximum);

/* Private-area passwords: digests of 1 to 16 bytes. The hint texts are not kept by the Linux SDK. */
int ZUZ_SetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, int formatFlag,
                    const char *hint, int hintFlag);
int ZUZ_Login(uint8_t token, int area, const unsigned char *digest, uint32_t length, int autoLogout);
int ZUZ_Logout(uint8_t token, int area, int flag);
int ZUZ_ChangePassword(uint8_t token, int area, const unsigned char *oldDigest, uint32_t oldLength,
                       const unsigned char *newDigest, uint32_t newLength);
int ZUZ_ResetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, const char *hint);

#ifdef __cplusplus
}
#endif

#endif
