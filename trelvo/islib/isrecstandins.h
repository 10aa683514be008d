// Enumerations of other library layers that the records, the parameter
// stream and the network block carry; each keeps only what these users call.
#pragma once

#include <cstdint>
#include <cstring>

#include "misclib/tracer.h"
#include "wintypes.h"
#include "iskey.h"
#include "ispwd.h"
#include "issynccommon.h"
#include "xaes.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xpointer.h"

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
// Command numbers of directory and pipe commands; their values belong to the
// command layers.
enum EAGPCommand : int { EAGPCommand_None = 0 };
enum EPipeCommand : int { EPipeCommand_None = 0 };

// One item code of a connection's opening handshake.
enum ECommunication : uint32_t { ECommunication_None = 0 };
// Share-node file flags.
enum EnFl : uint32_t { EnFl_None = 0 };
