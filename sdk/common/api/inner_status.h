// Results of the SDK's inner steps that are not public statuses: the callers pass them on, and the
// end of an API call folds the last three kinds (fold()).
#pragma once

namespace mvk {

constexpr int kCipherFailed = 227;          // the session key was not taken or a block not encrypted
constexpr int kCommandRefused = 228;        // the device refused the session-encrypted command
constexpr int kTwoBlockCipherFailed = 230;  // the same as kCipherFailed for a two-block payload
constexpr int kFoldsToBusyFirst = 240;      // 240 to 242 become MVK_ERR_BUSY
constexpr int kFoldsToBusyLast = 242;
constexpr int kFoldsToSuccess = 243;  // becomes 0

}  // namespace mvk
