// One 12-byte SCSI command through the Linux SCSI generic driver (SG_IO on "/dev/sg%d").
#pragma once

#include "sdk/common/target.h"

#include <cstdint>

// Direction codes of the command layer.
enum : uint8_t { MVK_DIR_OUT = 0, MVK_DIR_IN = 1, MVK_DIR_NONE = 2 };

// Transport results.
enum : uint32_t {
  MVK_SG_OK = 0,
  MVK_SG_FAILED = 1,
  MVK_SG_BAD_DIRECTION = 4,
  MVK_SG_OPEN_FAILED = 5,
  MVK_SG_SENSE = 6,
  MVK_SG_DRIVER = 7,
};

namespace mvk {

// Process-wide seam in front of the SG exchange: carries one command to the node "/dev/sg<index>"
// and gives its transport result.
class CommandTransport {
 public:
  virtual ~CommandTransport() = default;
  virtual uint32_t exchange(int index, const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                            uint32_t length, uint32_t timeout) = 0;
};

// The transport in force; the SG exchange (CSCSITransporter::Linux_CustomCmd) unless another was
// installed.
CommandTransport& commandTransport();
// Installs a transport (nullptr restores the SG exchange); returns the previous one (nullptr for it).
CommandTransport* setCommandTransport(CommandTransport* transport);

}  // namespace mvk

class CSCSITransporter {
 public:
  CSCSITransporter() = default;
  explicit CSCSITransporter(int index) : m_target(index) {}
  virtual ~CSCSITransporter();

  uint32_t setTargetType(unsigned char kind) { return m_target.setType(kind); }
  unsigned char getTargetType() const { return m_target.type; }
  uint32_t setTarget(int index) { return m_target.setIndex(index); }
  uint32_t setTarget(const mvk::Target& target) {
    m_target = target;
    return 0;
  }
  int getTarget() const { return m_target.index; }
  const mvk::Target& target() const { return m_target; }

  // timeout in seconds
  uint32_t SendSCSICmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer, uint32_t length,
                       uint32_t timeout);
  uint32_t Linux_CustomCmd(int index, const unsigned char* cdb, unsigned char cdbLength, unsigned char direction,
                           uint32_t length, unsigned char* buffer, uint32_t timeout);

 private:
  mvk::Target m_target;
};
