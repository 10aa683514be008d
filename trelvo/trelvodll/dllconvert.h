// Conversions between the engine's values and the exported interface's, and
// the texts of every exported code.
#pragma once

#include "issynccommon.h"
#include "trvapi.h"
#include "wintypes.h"
#include "xparams.h"
#include "xstatus.h"

class CDllConvert {
 public:
  CDllConvert() = default;
  ~CDllConvert() = default;

  // 100-ns engine time since 1601 to seconds since 1970; 0 (no date) gives -1.
  static time_t Date_TV2Dll(__int64 time);
  static __int64 Date_Dll2TV(time_t time);
  static TrelvoShareType SyncType_TV2Dll(ESyncType type);
  static ESyncType SyncType_Dll2TV(TrelvoShareType type);
  static int SyncState_TV2Dll(EStatus status);
  static EStatus SyncState_Dll2TV(int state);
  static TrelvoError ConvertError(EParamStat status);
};

// Text tables of the four code ranges, each closed by a null entry.
extern const WCHAR* const sErrorTexts[14];
extern const WCHAR* const sNotificationTexts_TVA[10];
extern const WCHAR* const sNotificationTexts_TVS[17];
extern const WCHAR* const sNotificationTexts_TVT[6];

// The text of an exported code; null for a number outside the four ranges.
const WCHAR* CDllConvert_CodeText(int32_t code);
