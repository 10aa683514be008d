// Enumerations of other library layers that the records, the parameter
// stream and the network block carry; each keeps only what these users call.
#pragma once

#include <cstdint>
#include <cstring>

#include "iskey.h"
#include "ispwd.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "wintypes.h"
#include "xaes.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xpointer.h"
#include "xstatus.h"

// Command numbers of directory and pipe commands; their values belong to the
// command layers.
enum EAGPCommand : int { EAGPCommand_None = 0 };
enum EPipeCommand : int { EPipeCommand_None = 0 };

// One item code of a connection's opening handshake.
enum ECommunication : uint32_t {
  ECommunication_None = 0,
  ECommunication_KeyAccepted = 3,
  ECommunication_TransferKey = 4,
  ECommunication_Version = 5,
  ECommunication_PCGuid = 7,
  ECommunication_UserName = 8,
  ECommunication_Settings = 9,
};
// Share-node file flags.
enum EnFl : uint32_t { EnFl_None = 0 };
