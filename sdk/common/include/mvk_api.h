/* Public interface of the vendor SDK (Linux build). C-compatible. */
#ifndef MVK_API_H
#define MVK_API_H

#include <stdbool.h>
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
  MVK_ERR_HIDDEN_START = 25, /* first page or sector beyond the hidden area */
  MVK_ERR_HIDDEN_COUNT = 26, /* count exceeds the hidden area */
  MVK_ERR_HIDDEN_RANGE = 27, /* range runs past the end of the hidden area */
  MVK_ERR_HIDDEN_READ = 28,
  MVK_ERR_HIDDEN_WRITE = 32,
  MVK_ERR_NOT_SUPPORTED = 34,
  MVK_ERR_CD_LOCKED = 35,
  MVK_ERR_CD_LOCK = 36,
  MVK_ERR_CD_KEY_SELF_TEST = 37, /* a key pair does not decrypt what it encrypts */
  MVK_ERR_CD_KEY_REFUSED = 38,
  MVK_ERR_CD_UNLOCK = 39,
  MVK_ERR_CD_SESSION = 40, /* a secure-session command failed during a CD-ROM operation */
  MVK_ERR_CD_NOT_LOCKED = 41,
  MVK_ERR_CD_RANGE = 43,
  MVK_ERR_CD_WRITE = 44,
  MVK_ERR_CD_READ = 45,
  MVK_ERR_COPY_IN = 46,
  MVK_ERR_COPY_OUT = 47,
  MVK_ERR_PASSWORD_SET = 49,
  MVK_ERR_BUSY = 50,
  MVK_ERR_CLOSE_AREA = 51,
  MVK_ERR_CONFIGURE = 52,
  MVK_ERR_NO_PASSWORD = 53,
  MVK_ERR_ALREADY_LOGGED_IN = 54,
  MVK_ERR_NOT_LOGGED_IN = 55,
  MVK_ERR_WRONG_PASSWORD = 56,
  MVK_ERR_LOCKED_OUT = 57,
  MVK_ERR_LOGIN_FAILED = 58,
  MVK_ERR_CHANGE_PASSWORD = 59,
  MVK_ERR_REMOVE_PASSWORD = 60,
  MVK_ERR_CIPHER = 61, /* the cipher refused the key or a block */
  MVK_ERR_MARK_OPEN = 70,
  MVK_ERR_MARK_MISSING = 72,
  MVK_ERR_MARK_REFUSED = 73,
  MVK_ERR_NOT_INITIALISED = 75,
  MVK_ERR_ALREADY_INITIALISED = 76,
  MVK_ERR_CLOSE_NOT_INITIALISED = 77,
  MVK_ERR_RESIZE_TABLE = 78,      /* sending the new domain table of a resize failed */
  MVK_ERR_CD_UNLOCK_REFUSED = 80, /* secure access for a CD-ROM unlock refused with the device's error 8 */
  MVK_ERR_FORMAT = 81,
  MVK_ERR_WRITE_PROTECT = 83, /* setting the write protection failed */
  MVK_ERR_WRITE_PROTECTED = 84,
  MVK_ERR_HIDDEN_REFUSED = 85, /* the drive refused access to a protected page or sector */
  MVK_ERR_UNITS_MISMATCH = 93,
  MVK_ERR_SESSION_FIRST = 128, /* 128..139: secure-session step that failed */
  MVK_ERR_SESSION_CIPHER_SUITE = 128,
  MVK_ERR_SESSION_DEVICE_KEY = 129, /* reading the device public key, or bringing a number below its modulus */
  MVK_ERR_SESSION_HOST_KEY = 130,
  MVK_ERR_SESSION_HOST_CHALLENGE = 131,
  MVK_ERR_SESSION_DEVICE_ANSWER = 132, /* reading the device's answer, or it does not verify */
  MVK_ERR_SESSION_DEVICE_CHALLENGE = 133,
  MVK_ERR_SESSION_HOST_ANSWER = 134,
  MVK_ERR_SESSION_HOST_SECRET = 135,
  MVK_ERR_SESSION_DEVICE_SECRET = 136,
  MVK_ERR_SESSION_TYPE = 138,   /* reading the session type, or it is not the one asked for */
  MVK_ERR_SESSION_ACCESS = 139, /* starting the secure access */
  MVK_ERR_SESSION_LAST = 139,
  MVK_ERR_SERVER_STEP_FIRST = 0xF080, /* 0xF080..0xF088: server-driven step that failed, by command */
  MVK_ERR_SERVER_STEP_CIPHER_SUITE = 0xF080,
  MVK_ERR_SERVER_STEP_DEVICE_KEY = 0xF081, /* reading the device key, or the challenge is not below its modulus */
  MVK_ERR_SERVER_STEP_SERVER_KEY = 0xF082,
  MVK_ERR_SERVER_STEP_CHALLENGE = 0xF083,
  MVK_ERR_SERVER_STEP_DEVICE_ANSWER = 0xF084, /* the device's answer to the challenge, or it does not verify */
  MVK_ERR_SERVER_STEP_DEVICE_CHALLENGE = 0xF085,
  MVK_ERR_SERVER_STEP_SERVER_ANSWER = 0xF086,
  MVK_ERR_SERVER_STEP_HOST_SECRET = 0xF087,
  MVK_ERR_SERVER_STEP_DEVICE_SECRET = 0xF088,
  MVK_ERR_SERVER_STEP_LAST = 0xF088,
  MVK_ERR_WRONG_STEP = 0xF08F /* the call does not fit the step of the exchange */
};

/* Writes the 4-byte version word, or the 914-byte information text (913 characters and a NUL)
   when the buffer starts with the configured 12-byte information code: give at least 914 bytes. */
int GetDllInfo(void* buffer);
int Mvk_isHID(void);
int Mvk_isReady_HIDmode(void);
int Mvk_InitAPI(uint32_t* version);
int Mvk_CloseAPI(void);
/* count: capacity on entry, number of drives on return; vid/pid: pairCount entries each. */
int Mvk_ListTokens(MvkTokenListInfo* entries, uint32_t* count, const uint32_t* vidList, const uint32_t* pidList,
                   uint32_t pairCount);
int Mvk_GetDeviceInfo(TokenDriveIdentifier id, MvkDeviceInfo* info);
/* area 1 protected, 2 hidden; digest 1 to 16 bytes. */
int Mvk_Login(TokenDriveIdentifier id, int area, const unsigned char* digest, uint32_t digestLength);
/* flag 0 or 1. */
int Mvk_Logout(TokenDriveIdentifier id, int area, unsigned char flag);
/* mode must be 2. */
int Mvk_TestSecureSession(TokenDriveIdentifier id, int mode);

/* Passwords of area 1 (protected) or 2 (hidden); blocks of 1 to 16 bytes (zero-padded to 16).
   format 1 formats the protected area after setting its first password. */
int Mvk_SetPassword(TokenDriveIdentifier id, int area, const unsigned char* block, uint32_t length,
                    unsigned char format);
int Mvk_ChangePassword(TokenDriveIdentifier id, int area, const unsigned char* oldBlock, uint32_t oldLength,
                       const unsigned char* newBlock, uint32_t newLength);
/* Removes the password: the area becomes public. */
int Mvk_DisablePassword(TokenDriveIdentifier id, int area, const unsigned char* block, uint32_t length);
/* Re-creates the area with a new password, or without one (no block, length 0), and formats area 1:
   its data is lost. */
int Mvk_ResetPassword(TokenDriveIdentifier id, int area, const unsigned char* block, uint32_t length);

/* Permanent write protection of the drive's unit: value and flag 0 or 1 (the flag has no effect here). */
int Mvk_GetWriteProtect(TokenDriveIdentifier id, uint8_t* writeProtected);
int Mvk_SetWriteProtect(TokenDriveIdentifier id, uint8_t value, uint8_t flag);
/* Temporary write protection (byte 24 of the unit's area block). */
int Mvk_GetWriteProtect_Temporarily(TokenDriveIdentifier id, bool* writeProtected);
int Mvk_SetWriteProtect_Temporarily(TokenDriveIdentifier id, uint8_t value, uint8_t flag);
/* Every CD-ROM domain reports a media change. */
int Mvk_SetDevice_MediaChanged(TokenDriveIdentifier id);
/* area 1 protected, 2 hidden, 3 CD-ROM: open (or locked) flag, failed attempts and their maximum. */
int Mvk_GetStatus(TokenDriveIdentifier id, int area, uint8_t* state, uint32_t* failedAttempts,
                  uint32_t* maximumAttempts);
/* Allocation unit in sectors: area 1 the protected area (disk domain), 3 the CD-ROM area. */
int Mvk_GetUnitSize(TokenDriveIdentifier id, int area, uint32_t* unitSize);
/* A fresh FAT volume on the drive's disk unit; label of length bytes (0 for none, 11 used). */
int Mvk_FormatPartition(TokenDriveIdentifier id, const unsigned char* label, uint32_t length);
/* New size in sectors (rounded by the drive to its allocation unit) of the protected area or of the
   CD-ROM area; the other areas absorb the difference, the start of the CD-ROM area is overwritten
   with zeros and the resized units lose their data. In mode 8 the protected area's password block
   (1 to 16 bytes) is needed and the area is left open. Not atomic: once the drive has the new layout
   a later failure leaves it so. */
int Mvk_ResizePartition(TokenDriveIdentifier id, uint32_t size, const unsigned char* block, uint32_t length);
int Mvk_ResizeCDPartition(TokenDriveIdentifier id, uint32_t size);

/* Normal hidden area: sectors of 512 bytes; buffer holds count x 512 bytes. */
int Mvk_ReadHiddenArea(TokenDriveIdentifier id, uint32_t firstSector, uint32_t count, unsigned char* buffer);
int Mvk_WriteHiddenArea(TokenDriveIdentifier id, uint32_t firstSector, uint32_t count, const unsigned char* buffer);
/* Protected hidden pages of 512 bytes, 0 to size - 2; page passwords of 1 to 7 bytes; selector 1 the
   read password, 2 the write password, 3 both. */
int Mvk_ReadProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count, unsigned char* buffer,
                          const unsigned char* password, uint32_t length);
int Mvk_WriteProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count, const unsigned char* buffer,
                           const unsigned char* password, uint32_t length);
int Mvk_SetPWS_ProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count, const unsigned char* password,
                             uint32_t length, uint8_t selector);
int Mvk_DisablePWS_ProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count,
                                 const unsigned char* password, uint32_t length, uint8_t selector);
/* Removes both passwords of the pages without presenting them. */
int Mvk_ClearPWS_ProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count);
/* Attempts used on the page's read and write passwords, and the maximum (the same for both). */
int Mvk_Get_Current_Number_of_Attempts_ProtectHidden(TokenDriveIdentifier id, uint32_t page, uint8_t* readAttempts,
                                                     uint8_t* writeAttempts, uint8_t* readMaximum,
                                                     uint8_t* writeMaximum);

/* CD-ROM area. Key numbers are 64-byte buffers, least significant byte first (modulus, public and
   private exponent of an RSA-512 pair). Mvk_Make_CDKey writes only each value's own bytes: zero the
   buffers first. Blocks are 2048 bytes; a write carries at most 32 blocks, encrypted with AES-ECB
   under key (16, 24 or 32 bytes; keyLength 0 writes the data as it is). */
int Mvk_Make_CDKey(unsigned char* modulus, unsigned char* publicExponent, unsigned char* privateExponent);
/* privateExponent may be null (no self-test of the triple). */
int Mvk_LockCDROM(TokenDriveIdentifier id, const unsigned char* modulus, const unsigned char* publicExponent,
                  const unsigned char* privateExponent);
int Mvk_UnlockCDROM(TokenDriveIdentifier id, const unsigned char* modulus, const unsigned char* publicExponent,
                    const unsigned char* privateExponent);
/* Opens write access to the locked area and secure mark 0 until Mvk_CloseLockedCDROM; sessionKey
   receives the 16-byte key for Mvk_WriteBlockCDROM. */
int Mvk_OpenLockedCDROM(TokenDriveIdentifier id, const unsigned char* modulus, const unsigned char* publicExponent,
                        const unsigned char* privateExponent, unsigned char* sessionKey);
int Mvk_CloseLockedCDROM(TokenDriveIdentifier id);
int Mvk_WriteBlockCDROM(TokenDriveIdentifier id, uint32_t start, uint32_t count, const unsigned char* data,
                        const unsigned char* key, uint32_t keyLength);
int Mvk_ReadBlockCDROM(TokenDriveIdentifier id, uint32_t start, uint32_t count, unsigned char* buffer);
/* Secure mark 0 stays open between the two calls (areaType must be 2), so that the functions called
   in between neither open nor close it. */
int Mvk_OpenContinuousAccess(TokenDriveIdentifier id, int areaType);
int Mvk_CloseContinuousAccess(TokenDriveIdentifier id, int areaType);

/* Secure session driven by a remote server that holds its own RSA-512 pair and the configured host
   secret. Numbers are 64-byte buffers, least significant byte first. Steps in order:
   Mvk_RS_Set_Server_PublicKey (any time; restarts the exchange) gives the device's public key,
   Mvk_RS_Get_Device_RandomChallenge the challenge the server answers with its private exponent,
   Mvk_RS_Verify_Server_Public_Key delivers that answer, Mvk_RS_Get_Device_Secret_Number gives the
   device secret encrypted to the server; the session key is its first 16 bytes (once the server has
   decrypted it) XOR the host secret. A failed device step returns to the start; a call that does
   not fit the current step returns 0xF08F. One exchange per process. */
int Mvk_RS_Set_Server_PublicKey(TokenDriveIdentifier id, const unsigned char* serverModulus,
                                const unsigned char* serverExponent, unsigned char* deviceModulus,
                                unsigned char* deviceExponent);
int Mvk_RS_Get_Device_RandomChallenge(TokenDriveIdentifier id, unsigned char* challenge);
int Mvk_RS_Verify_Server_Public_Key(TokenDriveIdentifier id, const unsigned char* serverAnswer,
                                    const unsigned char* deviceModulus, const unsigned char* deviceExponent);
int Mvk_RS_Get_Device_Secret_Number(TokenDriveIdentifier id, unsigned char* secret);
/* Inside the completed exchange: write access to the locked CD-ROM area (the session stays open),
   its unlock (the session ends), or secure mark 0 opened with the session key (16 bytes used;
   length 64 through the marks' secure access, 0 through the CD-ROM unit's). */
int Mvk_RS_Start_Update_lockedCDROM(TokenDriveIdentifier id);
int Mvk_RS_UnlockCDROM(TokenDriveIdentifier id);
int Mvk_RS_openLockedCdrom(TokenDriveIdentifier id, const unsigned char* sessionKey, const unsigned char* unused,
                           uint32_t length);
/* result = base^exponent mod modulus (odd modulus). */
int Mvk_RS_RSA512_Exponent(const unsigned char* modulus, const unsigned char* exponent, const unsigned char* base,
                           unsigned char* result);
/* AES-128-ECB of whole 16-byte blocks; the output holds at least the input. */
int Mvk_RS_EncryptData(const unsigned char* key, uint32_t keyLength, const unsigned char* input, uint32_t inputLength,
                       unsigned char* output, uint32_t outputLength);

#ifdef __cplusplus
}
#endif

#endif
