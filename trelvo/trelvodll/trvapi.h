// Public vocabulary of the sharing library's exported interface: opaque
// handles, result and notification codes, share types, callbacks and records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {

typedef struct TrelvoServerData TrelvoServer;
typedef struct TrelvoAccountData TrelvoAccount;
typedef struct TrelvoShareData TrelvoShare;
typedef struct TrelvoGUIDData TrelvoGUID;

enum TrelvoError : int32_t {
  TVE_OK = 0,
  TVE_INVALID_ARGUMENT = 1,
  TVE_ACCESS_DENIED = 2,
  TVE_EXISTS = 3,
  TVE_NOT_FOUND = 4,
  TVE_OTHER_ERROR = 5,
  TVE_NOT_INITIALIZED = 6,
  TVE_ACCOUNT_ALREADY_OPEN = 7,
  TVE_NOT_IMPLEMENTED = 8,
  TVE_ACCOUNT_NOT_OPENED = 9,
  TVE_COMMUNICATION_TIMEOUT = 10,
  TVE_COMMUNICATION_LOST = 11,
  TVE_BAD_MASTER_SLAVE = 12,
};

enum TrelvoAccountNotificationCode : int32_t {
  TVA_DELETED = 257,
  TVA_EMAIL_CHANGED = 258,
  TVA_STATE_CHANGED = 259,
  TVA_SHARE_DISCOVERED = 260,
  TVA_SHARE_ADDED = 261,
  TVA_SHARE_DELETED = 262,
  TVA_SHARENODE_CREATED = 263,
  TVA_SHARENODE_DELETED = 264,
  TVA_ACCOUNT_OPENED = 265,
};

enum TrelvoShareNotificationCode : int32_t {
  TVS_DESCRIPTION_CHANGED = 513,
  TVS_STATE_CHANGED = 514,
  TVS_TYPE_CHANGED = 515,
  TVS_SYNC_BEGIN = 516,
  TVS_SYNC_PROGRESS = 517,
  TVS_SYNC_END = 518,
  TVS_FILE_SYNC_BEGIN = 519,
  TVS_FILE_SYNC_PROGRESS = 520,
  TVS_FILE_SYNC_END = 521,
  TVS_SHARE_OPENED = 522,
  TVS_SHARE_STARTED = 523,
  TVS_NOTIFICATION_LOST__NOT_USED = 524,
  TVS_NAME_CHANGED = 525,
  TVS_OWNER_CHANGED = 526,
  TVS_KEYINFO_CHANGED = 527,
  TVS_FILE_SYNC_ERROR = 528,
};

enum TrelvoShareType : int32_t {
  TVT_SYNCFULL = 769,
  TVT_SYNCNEW = 770,
  TVT_BROADCAST = 771,
  TVT_BACKUP = 772,
  TVT_INVALID = 773,
};

// The kind of a handle as the handle tests report it.
enum TrelvoHandle : int32_t {
  TVH_NONE = 0,
  TVH_GUID = 1,
  TVH_SERVER = 2,
  TVH_ACCOUNT = 3,
  TVH_SHARE = 4,
  TVH_TEXT = 5,
};

typedef void (*TrelvoAccountNotification)(void* context, TrelvoAccount* account, TrelvoAccountNotificationCode code,
                                          const void* data);
typedef void (*TrelvoShareNotification)(void* context, TrelvoShare* share, TrelvoShareNotificationCode code,
                                        const void* data);

// The raw 256-bit key of a share.
typedef struct TrelvoShareKey {
  unsigned char key[32];
} TrelvoShareKey;

#pragma pack(push, 4)
// Running totals of one direction (TVS_SYNC_PROGRESS).
typedef struct TrelvoShareNotificationProgress {
  int32_t direction;  // 0 download, 1 upload
  int64_t done;
  int64_t total;
} TrelvoShareNotificationProgress;

// One file (TVS_FILE_SYNC_BEGIN, _PROGRESS, _END).
typedef struct TrelvoShareNotificationFileInfo {
  const char* name;
  int32_t direction;  // 0 download, 1 upload, 2 deleted
  int64_t size;
  int64_t position;
} TrelvoShareNotificationFileInfo;

// A file this computer could not write (TVS_FILE_SYNC_ERROR): told once when it first fails, tried again until
// it can be written.
typedef struct TrelvoShareNotificationFileError {
  const char* name;    // the file's path relative to the share's folder
  int32_t direction;   // 0 download
  int32_t error;       // the system's error number
  const char* reason;  // the system's text for it
} TrelvoShareNotificationFileError;
#pragma pack(pop)

// The state record of TVS_STATE_CHANGED.
typedef struct TrelvoShareNotificationState {
  int32_t state;  // 1 active, 0 not active
  time_t expiry;  // -1: never
} TrelvoShareNotificationState;
}

static_assert(sizeof(TrelvoShareNotificationProgress) == 20);
static_assert(sizeof(TrelvoShareNotificationFileInfo) == sizeof(void*) + 20);
static_assert(offsetof(TrelvoShareNotificationFileInfo, position) == sizeof(void*) + 12);
static_assert(sizeof(TrelvoShareNotificationFileError) == 2 * sizeof(void*) + 8);
