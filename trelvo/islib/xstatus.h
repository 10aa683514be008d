// The status of every directory object.
#pragma once

enum EStatus : int {
  EStatus_DoNotSave = 0,
  EStatus_Zoombie_Idle = 1,
  EStatus_Zoombie_Required = 2,
  EStatus_NotValid = 3,
  EStatus_Expired = 4,
  EStatus_Suspended = 5,
  EStatus_Active = 6,
  EStatus_MaxVal = 7,
};

// Modes of the directory lookups: EAuto_Create creates a missing object, any
// other value only finds; EDirty_Set marks an object dirty when a received
// element changed it.
enum EAuto : int { EAuto_Find = 0, EAuto_Create = 1 };
enum EDirty : int { EDirty_Keep = 0, EDirty_Set = 1 };
