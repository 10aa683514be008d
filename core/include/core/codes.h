/* Result codes, device states, events and wake-up reasons of the device core, with their text forms. */
#ifndef CORE_CODES_H
#define CORE_CODES_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define CORE_API __declspec(dllexport)
#else
#define CORE_API __attribute__((visibility("default")))
#endif

typedef int32_t DeviceError;
enum {
  DE_OK = 0,
  DE_ERROR = 1,
  DE_INVALID_ARGUMENT = 2,
  DE_BUFFER_TOO_SMALL = 3,
  DE_ACCESS_DENIED = 4,
  DE_INTERRUPTED = 5,
  DE_CAP_UNAVAILABLE = 6,
  DE_NOT_FOUND = 7,
  DE_NOT_MODIFIED = 8,
  DE_RESOURCE_BUSY = 9,
  DE_READ_ERROR = 10,
  DE_WRITE_ERROR = 11,
  DE_INVALID_PASSWORD = 12,
  DE_CONFIGURATION_LOST = 13,
  DE_INITIALIZE_FAILED = 14,
  DE_FINALIZE_FAILED = 15,
  DE_DISCONNECTED = 16,
  DE_UNSUPPORTED_VERSION = 17,
  DE_UNTRUSTED_PEER = 18
};

typedef int32_t DeviceStatus;
enum {
  DS_ABSENT = 0,
  DS_INITIALIZING = 1,
  DS_LOCKED = 2,
  DS_OPEN = 3,
  DS_NO_PASSWORD = 4,
  DS_RESETTING = 5,
  DS_DISABLED = 6,
  DS_INVALID = 7
};

typedef int32_t DeviceEvent;
enum {
  DEV_CONNECTED = 0,
  DEV_READY = 1,
  DEV_DISCONNECTED = 2,
  DEV_UNLOCKED = 3,
  DEV_LOCKED = 4,
  DEV_PASSWORD_CHANGED = 5,
  DEV_RESETTING = 6,
  DEV_ERROR = 7,
  DEV_QUIT = 8
};

typedef int32_t WakeUpReason;
enum { WR_NONE = 0, WR_QUIT = 1, WR_CONNECT = 2, WR_DISCONNECT = 3, WR_RESET = 4, WR_REINSERT = 5 };

typedef int32_t DeviceCapability;
enum { DC_WRITE_PROTECTION = 0, DC_PUBLIC_AREA = 1, DC_DISABLE = 2 };

/* Log-in flag: use the hash unchanged, without the session salt. */
#define DEVICE_LOGIN_UNSALTED 0x100u

typedef struct UnlockedEventData {
  uint32_t hashLength;
  uint8_t hash[32];
  uint32_t flags;
} UnlockedEventData;

typedef struct PasswordChangedEventData {
  uint32_t oldHashLength;
  uint8_t oldHash[32];
  uint32_t newHashLength;
  uint8_t newHash[32];
} PasswordChangedEventData;

/* Names are compared exactly; unknown names give DE_ERROR (errors) or -1 (events, states).
   Unknown values give an empty string, never null. */
CORE_API DeviceEvent wtoev(const wchar_t *name);
CORE_API const wchar_t *evtow(DeviceEvent value);
CORE_API DeviceError wtoer(const wchar_t *name);
CORE_API const wchar_t *ertow(DeviceError value);
CORE_API DeviceStatus wtost(const wchar_t *name);
CORE_API const wchar_t *sttow(DeviceStatus value);

/* 1 when the four-character pattern ("?" = any hex digit, case-insensitive) matches the id. */
CORE_API int vidpidMatches(const wchar_t *pattern, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
