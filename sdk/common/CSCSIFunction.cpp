/*
 * Turns the command lists into methods: MVK_FORWARD is defined once, and each list included after
 * it expands into bodies that pass their arguments to the command of the same name through
 * forward(). The methods written out by hand need something more around that call, such as a
 * status remapped or an answer checked and trimmed. They hold no state besides the target that
 * forward() reads.
 */
#include "sdk/common/CSCSIFunction.h"

#include <cstring>

CSCSIFunction::~CSCSIFunction() = default;

#define MVK_FORWARD(name, params, args)                             \
  uint32_t CSCSIFunction::name params {                             \
    return forward([&](CSCSICommander& c) { return c.name args; }); \
  }
#include "sdk/common/CSCSIFunction_forwarders.def"
#include "sdk/common/commands_aux.def"
#include "sdk/common/commands_pra.def"
#include "sdk/common/commands_old.def"
#include "sdk/common/commands_storage.def"
#include "sdk/common/commands_chip.def"
#undef MVK_FORWARD

uint32_t CSCSIFunction::ATMEL_Read_TPE_Status(unsigned char form) {
  // forward() would answer 1 here, which this method's callers read as "set".
  if (!target().isServed()) return 2;
  return forward([&](CSCSICommander& c) { return c.ATMEL_Read_TPE_Status(form); });
}

uint32_t CSCSIFunction::Request_Sense(unsigned char* buffer, uint32_t length) {
  if (!buffer || length < 18) return 1;
  unsigned char block[512] = {};
  uint32_t status = forward([&](CSCSICommander& c) { return c.Request_Sense(block, sizeof block); }, mvk::kMaskNoHid);
  if (status == 0) std::memcpy(buffer, block, 18);
  return status;
}

uint32_t CSCSIFunction::FF01__Get_WriteProtect(unsigned char* writeProtected) {
  if (!writeProtected) return 1;
  unsigned char header[8] = {};
  uint32_t status = forward([&](CSCSICommander& c) { return c.FF01__Get_ModeSense(header, sizeof header); });
  // Byte 3 is the device-specific byte of a ten-byte-command mode header.
  if (status == 0) *writeProtected = header[3] != 0 ? 1 : 0;
  return status;
}

uint32_t CSCSIFunction::CompareValue(const unsigned char* left, const unsigned char* right, unsigned char n) {
  if (n == 0 || !left || !right) return 0;
  // Runs from the most significant byte down, so the first difference decides: {0, 1} against
  // {255, 0} is 256 against 255 and gives 1.
  for (int i = n - 1; i >= 0; --i) {
    if (left[i] > right[i]) return 1;
    if (left[i] < right[i]) return 2;
  }
  return 0;
}
