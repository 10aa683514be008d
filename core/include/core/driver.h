/* The driver plug-in contract: exports, the 29-slot driver table and the hidden-area object. */
#ifndef CORE_DRIVER_H
#define CORE_DRIVER_H

#include "core/codes.h"
#include "core/deps.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The struct is only declared here, so code that sees just this header can pass a session pointer
   along but cannot read its fields. */
typedef struct DeviceSession *DeviceSessionHandle;
typedef struct DeviceSession DeviceSession;

/* A C-style object: each function takes the area itself as its first argument, so different
   implementations can stand behind the same pointers. */
typedef struct HiddenArea HiddenArea;
struct HiddenArea {
  int isProtected;
  uint32_t reserved;
  uint32_t (*PageCount)(HiddenArea *area);
  uint32_t (*PageSize)(HiddenArea *area);
  uint32_t (*PageLimit)(HiddenArea *area);
  /* The range counts pages, not bytes: 3 pages of 512 bytes need a buffer of 1536. */
  DeviceError (*Read)(HiddenArea *area, void *buffer, uint32_t firstPage, uint32_t pageCount);
  DeviceError (*Write)(HiddenArea *area, const void *buffer, uint32_t firstPage, uint32_t pageCount);
  DeviceError (*Reset)(HiddenArea *area);
  /* Lets functions that receive only the area reach the session it belongs to. */
  DeviceSession *device;
};

/* Slot order is part of the contract; a slot a driver lacks holds null. */
typedef struct DeviceVTable {
  /* Inserting or moving a slot shifts every later one for plug-ins already built: with 8-byte
     pointers the 29th, HiddenAreaGet, sits at offset 224. Test a slot for null before calling it. */
  DeviceError (*DeviceInitialize)(DeviceSession *device, uint32_t timeoutMs);
  DeviceError (*DeviceFinalize)(DeviceSession *device, uint32_t timeoutMs);
  int (*DeviceHasCapability)(DeviceSession *device, DeviceCapability capability);
  const wchar_t *(*DeviceProductName)(DeviceSession *device);
  const wchar_t *(*DeviceHardwareName)(DeviceSession *device);
  DeviceError (*DevicePresent)(DeviceSession *device);
  DeviceStatus (*DeviceVirtualStatus)(DeviceSession *device);
  DeviceError (*PublicAreaOpen)(DeviceSession *device, const uint8_t *key, uint32_t keyLength);
  DeviceError (*PublicAreaClose)(DeviceSession *device);
  /* The data size follows from the block size: 4 blocks of 2048 bytes make 8192. */
  DeviceError (*PublicAreaWrite)(DeviceSession *device, uint32_t firstBlock, const void *data, uint32_t blockCount);
  uint32_t (*PublicAreaBlockCount)(DeviceSession *device);
  uint32_t (*PublicAreaBlockSize)(DeviceSession *device);
  /* The login and password-change slots below take hashes rather than text, so a password goes
     through this step first. The event records in codes.h have room for 32 hash bytes. */
  DeviceError (*ProtectedAreaPasswordHash)(DeviceSession *device, const wchar_t *password, uint8_t *hash,
                                           uint32_t *hashLength);
  DeviceError (*ProtectedAreaLogin)(DeviceSession *device, const uint8_t *hash, uint32_t length);
  DeviceError (*ProtectedAreaAfterLogin)(DeviceSession *device, const uint8_t *hash, uint32_t length);
  DeviceError (*ProtectedAreaLogout)(DeviceSession *device);
  DeviceError (*ProtectedAreaSetWriteProtection)(DeviceSession *device, int on);
  DeviceError (*ProtectedAreaChangePassword)(DeviceSession *device, const uint8_t *oldHash, uint32_t oldLength,
                                             const uint8_t *newHash, uint32_t newLength);
  DeviceError (*ProtectedAreaBeforeReset)(DeviceSession *device);
  DeviceError (*ProtectedAreaReset)(DeviceSession *device);
  DeviceError (*ProtectedAreaAfterReset)(DeviceSession *device);
  DeviceError (*ProtectedAreaDisable)(DeviceSession *device);
  uint32_t (*ProtectedAreaInvalidAttemptsCurrent)(DeviceSession *device);
  uint32_t (*ProtectedAreaInvalidAttemptsMax)(DeviceSession *device);
  /* Returns a DeviceError, where DE_OK is 0, so a plain truth test would read success as false.
     ProtectedAreaResettable shares this form, while ProtectedAreaWriteProtected between them
     returns an int. */
  DeviceError (*ProtectedAreaInitialized)(DeviceSession *device);
  int (*ProtectedAreaWriteProtected)(DeviceSession *device);
  DeviceError (*ProtectedAreaResettable)(DeviceSession *device);
  uint32_t (*HiddenAreaCount)(DeviceSession *device);
  HiddenArea *(*HiddenAreaGet)(DeviceSession *device, uint32_t index);
} DeviceVTable;

/* Value of a Load result that reports a cancelled load. */
#define DEVICE_VTABLE_CANCELLED ((DeviceVTable *)(intptr_t)-1)

/* Types of the plug-in's exports "Prepare", "Manages" and "Load". */
typedef void (*DriverPrepareFn)(ListNode **devices);
typedef int (*DriverManagesFn)(const DeviceInfo *device, JSONValue *database);
/* A cancelled load returns DEVICE_VTABLE_CANCELLED, which is not null: compare with it before
   using the result as a table, as a null check alone lets it through. */
typedef DeviceVTable *(*DriverLoadFn)(DeviceSession *device, JSONValue *database, Event *cancelEvent);

/* The core's record of one loaded plug-in. */
typedef struct DriverRecord {
  /* The three function pointers below lead into this library's code, so they must not be called
     once it is unloaded. */
  void *library;
  int mayUnload;
  wchar_t *path;
  const wchar_t *name;
  DriverPrepareFn Prepare;
  DriverManagesFn Manages;
  DriverLoadFn Load;
} DriverRecord;

#ifdef __cplusplus
}
#endif

#endif
