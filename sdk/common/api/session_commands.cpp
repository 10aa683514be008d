/*
 * Builds the commands of the secure session and of the secure marks and passes them to send().
 * Session steps each have their own code, while the mark operations share one code and are told
 * apart by byte 3. Two macros generate the commands that carry data, so their buffer check and
 * transfer size stay in step. Nothing here tracks the session's progress; the order of the steps
 * is up to the caller.
 */
#include "sdk/common/CSCSICommander.h"

namespace {

constexpr uint8_t kCodeMark = 0x8F;

mvk::Cdb sessionCdb(uint8_t code) { return mvk::Cdb::grouped(0x00, code); }

// Bytes 3 and 4 are free in both platform forms of the grouped command. Operation 2 on index 1
// becomes F7 00 8F 02 01 on Linux and FF 8F 00 02 01 on Windows.
mvk::Cdb markCdb(uint8_t operation, uint8_t index) {
  mvk::Cdb cdb = sessionCdb(kCodeMark);
  cdb[3] = operation;
  cdb[4] = index;
  return cdb;
}

}  // namespace

// Defines a command with a fixed transfer size. A null or short buffer returns 1 before anything
// is sent; a longer one is accepted, but only size bytes move.
#define MVK_SESSION_BLOCK(name, code, direction, size)                               \
  uint32_t CSCSICommander::name(unsigned char* buffer, uint16_t length) {            \
    if (!buffer || length < (size)) return 1;                                        \
    return send(sessionCdb(code), direction, buffer, (size), mvk::kTimeoutStandard); \
  }
// The direction is seen from the host: IN fills the caller's buffer and OUT sends it, so a wrong
// one here would break the exchange.
MVK_SESSION_BLOCK(U3SS__RSA_Get_Device_Public_Key, 0x81, MVK_DIR_IN, 128)
MVK_SESSION_BLOCK(U3SS__RSA_Set_Host_Public_Key, 0x82, MVK_DIR_OUT, 128)
MVK_SESSION_BLOCK(U3SS__RSA_Set_Host_Random_Challenge, 0x83, MVK_DIR_OUT, 64)
MVK_SESSION_BLOCK(U3SS__RSA_Verify_Device_Public_Key, 0x84, MVK_DIR_IN, 64)
MVK_SESSION_BLOCK(U3SS__RSA_Get_Device_Random_Challenge, 0x85, MVK_DIR_IN, 64)
MVK_SESSION_BLOCK(U3SS__RSA_Verify_Host_Public_Key, 0x86, MVK_DIR_OUT, 64)
MVK_SESSION_BLOCK(U3SS__RSA_Set_Host_Secret_Number, 0x87, MVK_DIR_OUT, 64)
MVK_SESSION_BLOCK(U3SS__RSA_Get_Device_Secret_Number, 0x88, MVK_DIR_IN, 64)
MVK_SESSION_BLOCK(U3SS__Get_Secure_Session_Type, 0x8A, MVK_DIR_IN, 8)
#undef MVK_SESSION_BLOCK

uint32_t CSCSICommander::U3SS__Set_Current_Cipher_Suite() {
  mvk::Cdb cdb = sessionCdb(0x80);
  cdb[3] = 1;
  return send(cdb, MVK_DIR_NONE, nullptr, 0);
}

uint32_t CSCSICommander::U3SS__Terminate_Secure_Session() { return send(sessionCdb(0x89), MVK_DIR_NONE, nullptr, 0); }

uint32_t CSCSICommander::U3SS__Start_Secure_Access(unsigned char area, unsigned char type) {
  mvk::Cdb cdb = sessionCdb(0x8B);
  cdb[3] = area;
  cdb[4] = type;
  return send(cdb, MVK_DIR_NONE, nullptr, 0);
}

// The same buffer rule for mark commands, which all send data to the device.
#define MVK_MARK_BLOCK(name, operation, size)                                                  \
  uint32_t CSCSICommander::name(unsigned char index, unsigned char* buffer, uint32_t length) { \
    if (!buffer || length < (size)) return 1;                                                  \
    return send(markCdb(operation, index), MVK_DIR_OUT, buffer, (size));                       \
  }
// Changing a mark takes 128 bytes, twice the block that creating or opening one takes.
MVK_MARK_BLOCK(PVC_Create_SecureMark, 0x00, 64)
MVK_MARK_BLOCK(PVC_Change_SecureMark, 0x01, 128)
MVK_MARK_BLOCK(PVC_Open, 0x02, 64)
#undef MVK_MARK_BLOCK

uint32_t CSCSICommander::PVC_Close(unsigned char index) { return send(markCdb(0x03, index), MVK_DIR_NONE, nullptr, 0); }
