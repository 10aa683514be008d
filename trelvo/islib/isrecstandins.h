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
enum EAGPCommand : int {
  EAGPCommand_None = 0,
  EAGPCommand_AddAccount = 0,
  EAGPCommand_DeleteAccount = 1,
  EAGPCommand_DoesAccountExist = 2,
  EAGPCommand_GetAccount = 3,
  EAGPCommand_ChangeAccountRememberPwdFlag = 4,
  EAGPCommand_ChangeAccountName = 5,
  EAGPCommand_ChangePassword = 6,
  EAGPCommand_SuspendAccount = 7,
  EAGPCommand_ResumeAccount = 8,
  EAGPCommand_AddGroup = 9,
  EAGPCommand_ChangeGroup = 10,
  EAGPCommand_DeleteGroup = 11,
  EAGPCommand_DeleteGroupForced = 12,
  EAGPCommand_ChangeGroupName = 13,
  EAGPCommand_SuspendGroup = 14,
  EAGPCommand_ResumeGroup = 15,
  EAGPCommand_AddGPC = 16,
  EAGPCommand_ChangeGPC = 17,
  EAGPCommand_DeleteGPC = 18,
  EAGPCommand_SuspendGPC = 19,
  EAGPCommand_ResumeGPC = 20,
  EAGPCommand_SetAccState = 21,
  EAGPCommand_SetGrpState = 22,
  EAGPCommand_SetGPCState = 23,
  EAGPCommand_NotUsed = 24,
  EAGPCommand_RequestRestoreOfGroup = 25,
  EAGPCommand_SetGrpExpired = 26,
  EAGPCommand_SetGrpDescription = 27,
  EAGPCommand_CreateGPC = 28,
};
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
