/* Public interface of the vendor SDK (Linux build). C-compatible. */
#ifndef MVK_API_H
#define MVK_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One logical unit: the number N of "/dev/sg%d"; 255 (-1 as a character) is none. */
typedef char TokenDriveIdentifier;

#define MVK_NO_DRIVE ((TokenDriveIdentifier)-1)

#pragma pack(push, 1)

/* One entry per drive found by Mvk_ListTokens; the caller sets the size field to 19. */
typedef struct MvkTokenListInfo {
    uint32_t dwTokenListInfoStructSize;
    TokenDriveIdentifier a_cDriveIdentifier[8];
    uint32_t dwCountDriveIdentifier;
    TokenDriveIdentifier cPublicAreaDriveIdentifier;
    TokenDriveIdentifier cCDROMDriveIdentifier;
    TokenDriveIdentifier cSecureAreaDriveIdentifier;
} MvkTokenListInfo;

/* Filled by Mvk_GetDeviceInfo; the caller zeroes it and sets the size field to 268. */
typedef struct MvkDeviceInfo {
    uint32_t dwDeviceInfoStructSize;
    uint8_t a_byVID[5];
    uint8_t a_byPID[5];
    uint8_t a_bySerialNumber[129];
    uint8_t a_byVendorName[25];
    uint8_t a_byProductName[25];
    uint8_t a_byProductInfo[17];
    uint8_t a_byFirmwareVersion[9];
    uint32_t dwPublicSize;
    uint32_t dwCDROMSize;
    uint32_t dwSecureSize;
    uint32_t dwNormalHiddenSize;
    uint32_t dwProtectedHiddenSize;
    int32_t iMode;
    int32_t iController_ID;
    uint8_t bIsExistedPasswordPrivateArea;
    uint8_t bIsLoginPrivateArea;
    uint32_t dwMaxNOA_PrivateArea;
    uint32_t dwNOA_PrivateArea;
    uint8_t bIsCDLocked;
    uint8_t bIsExistedPasswordNormalHidden;
    uint8_t bIsLoginNormalHiddenArea;
    uint32_t dwMaxNOA_NormalHiddenArea;
    uint32_t dwNOA_NormalHiddenArea;
} MvkDeviceInfo;

#pragma pack(pop)

#define MVK_TOKEN_LIST_INFO_SIZE 19u
#define MVK_DEVICE_INFO_SIZE 268u
#define MVK_SDK_VERSION 0x20110218u

/* Area numbers of Mvk_Login / Mvk_Logout. */
#define MVK_AREA_PROTECTED 1
#define MVK_AREA_HIDDEN 2

/* Status codes (0 success). */
enum {
    MVK_OK = 0,
    MVK_ERR_NO_DEVICE = 19,
    MVK_ERR_BAD_ARGUMENT = 20,
    MVK_ERR_DEVICE = 21,
    MVK_ERR_DEVICE_STRINGS = 22,
    MVK_ERR_DEVICE_RECORD = 23,
    MVK_ERR_NO_HIDDEN_AREA = 24,
    MVK_ERR_NOT_SUPPORTED = 34,
    MVK_ERR_BUSY = 50,
    MVK_ERR_CLOSE_AREA = 51,
    MVK_ERR_NO_PASSWORD = 53,
    MVK_ERR_ALREADY_LOGGED_IN = 54,
    MVK_ERR_NOT_LOGGED_IN = 55,
    MVK_ERR_WRONG_PASSWORD = 56,
    MVK_ERR_LOCKED_OUT = 57,
    MVK_ERR_LOGIN_FAILED = 58,
    MVK_ERR_MARK_OPEN = 70,
    MVK_ERR_MARK_MISSING = 72,
    MVK_ERR_MARK_REFUSED = 73,
    MVK_ERR_NOT_INITIALISED = 75,
    MVK_ERR_ALREADY_INITIALISED = 76,
    MVK_ERR_CLOSE_NOT_INITIALISED = 77,
    MVK_ERR_UNITS_MISMATCH = 93,
    MVK_ERR_SESSION_FIRST = 128, /* 128..139: secure-session step that failed */
    MVK_ERR_SESSION_LAST = 139
};

int GetDllInfo(void* buffer);
int Mvk_isHID(void);
int Mvk_isReady_HIDmode(void);
int Mvk_InitAPI(uint32_t* version);
int Mvk_CloseAPI(void);
/* count: capacity on entry, number of drives on return; vid/pid: pairCount entries each. */
int Mvk_ListTokens(MvkTokenListInfo* entries, uint32_t* count, const uint32_t* vidList,
                   const uint32_t* pidList, uint32_t pairCount);
int Mvk_GetDeviceInfo(TokenDriveIdentifier id, MvkDeviceInfo* info);
/* area 1 protected, 2 hidden; digest 1 to 16 bytes. */
int Mvk_Login(TokenDriveIdentifier id, int area, const unsigned char* digest, uint32_t digestLength);
/* flag 0 or 1. */
int Mvk_Logout(TokenDriveIdentifier id, int area, unsigned char flag);
/* mode must be 2. */
int Mvk_TestSecureSession(TokenDriveIdentifier id, int mode);

#ifdef __cplusplus
}
#endif

#endif
