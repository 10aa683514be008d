/* The Mac build's ZUZ_ function interface: the records, status codes and functions shared with the
   other builds (sdk/linux/zuz/zuz_api.h), and the functions only this build has. A program links
   one ZUZ_ layer only. C-compatible. */
#ifndef ZUZ_MAC_API_H
#define ZUZ_MAC_API_H

#include "sdk/linux/zuz/zuz_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUZ_AREA_CDROM 3

/* The status codes only this build's functions give, beside those of zuz_api.h. */
enum {
  ZUZ_ERR_DEVICE_STRINGS = 22,
  ZUZ_ERR_DEVICE_RECORD = 23, /* device configuration or area parameters unreadable */
  ZUZ_ERR_NO_HIDDEN_AREA = 24,
  ZUZ_ERR_HIDDEN_START = 25, /* first page or sector beyond the area */
  ZUZ_ERR_HIDDEN_COUNT = 26, /* count exceeds the area */
  ZUZ_ERR_HIDDEN_RANGE = 27, /* range runs past the end of the area */
  ZUZ_ERR_HIDDEN_READ = 28,
  ZUZ_ERR_CD_LOCKED = 35,
  ZUZ_ERR_CD_LOCK = 36,
  ZUZ_ERR_CD_KEY_SELF_TEST = 37, /* a key pair does not decrypt what it encrypts */
  ZUZ_ERR_CD_KEY_REFUSED = 38,
  ZUZ_ERR_CD_UNLOCK = 39,
  ZUZ_ERR_SESSION = 40,        /* a secure session failed, or the PVC0 key could not be installed */
  ZUZ_ERR_ACCESS_REFUSED = 41, /* secure access refused; the CD-ROM area not locked */
  ZUZ_ERR_SESSION_END = 42,    /* a secure session could not be ended */
  ZUZ_ERR_CD_RANGE = 43,
  ZUZ_ERR_CD_WRITE = 44,
  ZUZ_ERR_CD_READ = 45,
  ZUZ_ERR_COPY_IN = 46,
  ZUZ_ERR_COPY_OUT = 47,
  ZUZ_ERR_PASSWORD_SET = 49,
  ZUZ_ERR_CLOSE_AREA = 51,
  ZUZ_ERR_CONFIGURE = 52, /* setting the password or preparing the area failed */
  ZUZ_ERR_CHANGE_PASSWORD = 59,
  ZUZ_ERR_REMOVE_PASSWORD = 60,
  ZUZ_ERR_MARK_OPEN = 70,
  ZUZ_ERR_MARK_MISSING = 72,
  ZUZ_ERR_MARK_REFUSED = 73,     /* also: a secure-mark record rejected */
  ZUZ_ERR_ACCESS_REFUSED_8 = 80, /* secure access refused with the device's error 8 */
  ZUZ_ERR_FORMAT = 81,           /* formatting or clearing page passwords failed */
  ZUZ_ERR_WRITE_PROTECT = 83,    /* write protection or unit size not set or read */
  ZUZ_ERR_HIDDEN_REFUSED = 85,   /* page access refused by the drive */
  ZUZ_ERR_CD_CHANNEL_OPEN = 256,
  ZUZ_ERR_CD_CHANNEL_CLOSE = 257,
  ZUZ_ERR_CD_CHANNEL_IN_USE = 258, /* calls on the drive's other units while its CD-ROM channel is open */
  ZUZ_ERR_NO_AREA = 272,           /* the unit has no area */
  ZUZ_ERR_NOT_LISTED = 273,        /* no drive listed yet */
  ZUZ_ERR_NOT_DISK_UNIT = 278,
  ZUZ_ERR_NOT_CDROM_UNIT = 279,
  ZUZ_ERR_AUTO_LOGOUT = 284,    /* renewing the auto log-out time failed */
  ZUZ_ERR_APPLICATION_KEY = 772 /* the application's PVC0 key unreadable */
};

typedef struct SDKInfo {
  uint32_t version;
  uint32_t buildDate; /* binary-coded decimal yyyymmdd */
  uint32_t value1;
  uint32_t value2;
  uint32_t value3;
} SDKInfo;

typedef enum ZUZ_DeviceNotificationMessage {
  ZUZ_DeviceArrival = 0,
  ZUZ_DeviceDeparture = 1
} ZUZ_DeviceNotificationMessage;
typedef void (*ZUZDeviceNotificationProc)(ZUZ_DeviceNotificationMessage message, const char *serialNumber,
                                          void *refcon);

int ZUZ_RegisterDeviceNotification(ZUZDeviceNotificationProc proc, void *refcon);
int ZUZ_RemoveDeviceNotification(ZUZDeviceNotificationProc proc);
int ZUZ_GetFlashUnitSectors(uint8_t token, uint8_t *sectors);
int ZUZ_Get_HIDVID_HIDPID(uint8_t token, char *vid, uint32_t vidLength, char *pid, uint32_t pidLength);
int ZUZ_GetSDkInfo(SDKInfo *info, int check, uint32_t accessValue);
int ZUZ_isHID(void);
int ZUZ_isReady_HIDmode(void);
int ZUZ_SetDevice_MediaChanged(void);
/* record: 128 bytes; key: the 32-byte record key; pvc0Out: 64 bytes. */
int ZUZ_SetExternalPVC0(uint8_t token, const unsigned char *record, uint32_t recordLength, const unsigned char *key,
                        uint32_t keyLength, unsigned char *pvc0Out);

/* RSA-512 key pair for the CD-ROM area: 64-byte buffers, 32-bit words least significant first. */
int ZUZ_Make_CDKey(int bits, unsigned char *modulus, unsigned char *publicExponent, unsigned char *privateExponent);

/* The normal hidden area through the CD-ROM channel, and protected pages without passwords. */
int ZUZ_ReadHiddenArea_MS(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char *buffer);
int ZUZ_WriteHiddenArea_MS(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char *buffer);
int ZUZ_ReadProtectHidden_Type1(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char *buffer);
int ZUZ_WriteProtectHidden_Type1(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *buffer);

int ZUZ_UnlockCDROM(uint8_t token, int bits, const unsigned char *modulus, const unsigned char *publicExponent,
                    const unsigned char *privateExponent);
int ZUZ_ReadBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, unsigned char *buffer);
int ZUZ_MacInitCD(uint8_t token);
int ZUZ_MacDoneCD(uint8_t token);
int ZUZ_SetWriteProtect_Temporarily(uint8_t token, uint8_t protect);
int ZUZ_GetWriteProtect_Temporarily(uint8_t token, uint8_t *protect);
int ZUZ_FormatPartition(uint8_t token, const char *label, uint32_t labelLength);
/* area 1 private, 2 hidden, 3 CD-ROM. */
int ZUZ_GetUnitSize(uint8_t token, int area, int *size);

int ZUZ_Login_AutoLogout(uint8_t token, int area, const unsigned char *digest, uint32_t length, uint8_t autoLogout,
                         uint8_t timeInterval);
int ZUZ_GetLogin_AutoLogout_Status(uint8_t token, int area, uint8_t *flag, uint8_t *startTime, uint8_t *timeTick);
int ZUZ_ReStart_AutoLogout_Time(uint8_t token, int area);

#ifdef __cplusplus
}
#endif

#endif
