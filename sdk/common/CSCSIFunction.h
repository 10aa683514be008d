// The device-function object: one target (one logical unit of one drive) and one method per device
// operation, most of them forwarders to the command object.
#pragma once

#include "sdk/common/CSCSICommander.h"
#include "sdk/common/target.h"

#include <cstdint>

#include "sdk/common/api/interim_types.h"

class CSCSIFunction {
public:
    CSCSIFunction() = default;
    explicit CSCSIFunction(int index) : m_target(index) {}
    virtual ~CSCSIFunction();

    uint32_t setTargetType(unsigned char type) { return m_target.setType(type); }
    unsigned char getTargetType() const { return m_target.type; }
    uint32_t setTarget(int index) { return m_target.setIndex(index); }
    int getTarget() const { return m_target.index; }
    const mvk::Target& target() const { return m_target; }
    unsigned char getPassThroughFlag() const { return m_ucPassThrough; }
    unsigned char getU3Flag() const { return m_ucU3; }

#define MVK_FORWARD(name, params, args) uint32_t name params;
#include "sdk/common/CSCSIFunction_forwarders.def"
#undef MVK_FORWARD

    // Reads into a 512-byte local block; 18 bytes reach the caller on success.
    uint32_t Request_Sense(unsigned char* buffer, uint32_t length);
    // 1 in the output when the mode header's device-specific byte is non-zero, else 0.
    uint32_t FF01__Get_WriteProtect(unsigned char* writeProtected);
    // Compares two n-byte little-endian numbers: 0 equal (or n = 0), 1 left greater, 2 left smaller.
    static uint32_t CompareValue(const unsigned char* left, const unsigned char* right, unsigned char n);

    // Runs one command method on a command object aimed at this target; 1 unless the target is a
    // SCSI generic index.
    template <class Call>
    uint32_t forward(Call&& call) const {
        if (!m_target.isSgIndex()) return 1;
        CSCSICommander commander;
        commander.setTarget(m_target.index);
        return call(commander);
    }

#include "sdk/common/api/interim_function.inc"
#include "sdk/common/api/session_function.inc"

private:
    mvk::Target m_target;
    unsigned char m_ucPassThrough = 1;  // drives reached through SCSI commands (always on Linux)
    unsigned char m_ucU3 = 0;           // mode-table variant
};
