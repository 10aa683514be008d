/*
 * Maps engine dates, sync types, states and status codes to the values of the exported interface
 * and back, and finds the name of an exported code. The conversions keep no state and can be
 * called in any order. They are not exact inverses: several engine statuses share one exported
 * error, and a sync state shrinks to 0 or 1 on the way out. A sync type or status that no case
 * covers raises IS_ASSERT and still yields a defined fallback value.
 */
#include "dllconvert.h"

#include "istime.h"
#include "tracer.h"

// The index is the code's number, so the order of the entries matters. A new text goes before the
// closing null, and the count of 13 in CDllConvert_CodeText must grow with it.
const WCHAR* const sErrorTexts[14] = {L"TVE_OK",
                                      L"TVE_INVALID_ARGUMENT",
                                      L"TVE_ACCESS_DENIED",
                                      L"TVE_EXISTS",
                                      L"TVE_NOT_FOUND",
                                      L"TVE_OTHER_ERROR",
                                      L"TVE_NOT_INITIALIZED",
                                      L"TVE_ACCOUNT_ALREADY_OPEN",
                                      L"TVE_NOT_IMPLEMENTED",
                                      L"TVE_ACCOUNT_NOT_OPENED",
                                      L"TVE_COMMUNICATION_TIMEOUT",
                                      L"TVE_COMMUNICATION_LOST",
                                      L"TVE_BAD_MASTER_SLAVE",
                                      nullptr};

const WCHAR* const sNotificationTexts_TVA[10] = {L"TVA_DELETED",           L"TVA_EMAIL_CHANGED",
                                                 L"TVA_STATE_CHANGED",     L"TVA_SHARE_DISCOVERED",
                                                 L"TVA_SHARE_ADDED",       L"TVA_SHARE_DELETED",
                                                 L"TVA_SHARENODE_CREATED", L"TVA_SHARENODE_DELETED",
                                                 L"TVA_ACCOUNT_OPENED",    nullptr};

const WCHAR* const sNotificationTexts_TVS[17] = {L"TVS_DESCRIPTION_CHANGED",
                                                 L"TVS_STATE_CHANGED",
                                                 L"TVS_TYPE_CHANGED",
                                                 L"TVS_SYNC_BEGIN",
                                                 L"TVS_SYNC_PROGRESS",
                                                 L"TVS_SYNC_END",
                                                 L"TVS_FILE_SYNC_BEGIN",
                                                 L"TVS_FILE_SYNC_PROGRESS",
                                                 L"TVS_FILE_SYNC_END",
                                                 L"TVS_SHARE_OPENED",
                                                 L"TVS_SHARE_STARTED",
                                                 L"TVS_NOTIFICATION_LOST__NOT_USED",
                                                 L"TVS_NAME_CHANGED",
                                                 L"TVS_OWNER_CHANGED",
                                                 L"TVS_KEYINFO_CHANGED",
                                                 L"TVS_FILE_SYNC_ERROR",
                                                 nullptr};

const WCHAR* const sNotificationTexts_TVT[6] = {L"TVT_SYNCFULL", L"TVT_SYNCNEW", L"TVT_BROADCAST",
                                                L"TVT_BACKUP",   L"TVT_INVALID", nullptr};

const WCHAR* CDllConvert_CodeText(int32_t code) {
  struct Range {
    int32_t first;
    int32_t count;
    const WCHAR* const* texts;
  };
  // Each count leaves out the closing null of its table. Code 515 falls in the third range, and
  // 515 - 513 = 2 picks TVS_TYPE_CHANGED; 529 is one past that range's last code, 528, and matches
  // nothing.
  static const Range ranges[] = {{0, 13, sErrorTexts},
                                 {257, 9, sNotificationTexts_TVA},
                                 {513, 16, sNotificationTexts_TVS},
                                 {769, 5, sNotificationTexts_TVT}};
  for (const Range& r : ranges)
    if (code >= r.first && code < r.first + r.count) return r.texts[code - r.first];
  return nullptr;
}

time_t CDllConvert::Date_TV2Dll(__int64 time) {
  if (time == 0) return -1;
  return __FileTimeToTime(time);
}

__int64 CDllConvert::Date_Dll2TV(time_t time) {
  // Takes back the -1 that Date_TV2Dll gives for no date, so that value survives a round trip. The
  // real moment one second before 1970 therefore cannot be expressed.
  if (time == -1) return 0;
  return __TimeToFileTime(time);
}

// The cases here and in SyncType_Dll2TV mirror each other; a new type has to be added to both.
TrelvoShareType CDllConvert::SyncType_TV2Dll(ESyncType type) {
  switch (type) {
    case ESyncType_NewChanged: return TVT_SYNCNEW;
    case ESyncType_Full: return TVT_SYNCFULL;
    case ESyncType_Broadcast: return TVT_BROADCAST;
    case ESyncType_Backup: return TVT_BACKUP;
    default: IS_ASSERT(); return TVT_INVALID;
  }
}

ESyncType CDllConvert::SyncType_Dll2TV(TrelvoShareType type) {
  switch (type) {
    case TVT_SYNCFULL: return ESyncType_Full;
    case TVT_SYNCNEW: return ESyncType_NewChanged;
    case TVT_BROADCAST: return ESyncType_Broadcast;
    case TVT_BACKUP: return ESyncType_Backup;
    default: IS_ASSERT(); return ESyncType_MaxVal;
  }
}

// Compares by the order of EStatus: every value above EStatus_Suspended counts as 1, not just
// EStatus_Active. Passed back through SyncState_Dll2TV, such a value becomes plain EStatus_Active.
int CDllConvert::SyncState_TV2Dll(EStatus status) { return status > EStatus_Suspended ? 1 : 0; }

EStatus CDllConvert::SyncState_Dll2TV(int state) { return state == 0 ? EStatus_Suspended : EStatus_Active; }

TrelvoError CDllConvert::ConvertError(EParamStat status) {
  // The unsigned cast turns a negative status into a large number, which lands in the default
  // case.
  switch (uint32_t(status)) {
    case 0: return TVE_OK;
    // Gives the same error as status 2, but is asserted because it is not expected here.
    case 1: IS_ASSERT(); return TVE_OTHER_ERROR;
    case 2: return TVE_OTHER_ERROR;
    case 3: return TVE_EXISTS;
    case 4: return TVE_ACCESS_DENIED;
    // Four engine statuses merge into one exported error, so the caller cannot tell them apart.
    case 5:
    case 6:
    case 7:
    case 8: return TVE_NOT_FOUND;
    case 9: return TVE_INVALID_ARGUMENT;
    case 10: return TVE_EXISTS;
    case 11: return TVE_COMMUNICATION_TIMEOUT;
    case 12: return TVE_COMMUNICATION_LOST;
    case 13: return TVE_OTHER_ERROR;
    case 14: return TVE_NOT_IMPLEMENTED;
    case 15: return TVE_BAD_MASTER_SLAVE;
    default: IS_ASSERT(); return TVE_OTHER_ERROR;
  }
}
