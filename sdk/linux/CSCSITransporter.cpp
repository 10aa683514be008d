/*
 * Sends 12-byte SCSI commands to a Linux SCSI generic node and reduces the outcome to one MVK_SG_
 * code. SendSCSICmd checks the target and hands the command to the current transport: an installed
 * replacement, or the built-in one, which calls back into Linux_CustomCmd for the real ioctl. The
 * transport pointer is shared by the process and not owned here.
 */
#include "sdk/linux/CSCSITransporter.h"

#include "sdk/linux/SgBackend.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>

#include <atomic>

namespace {
constexpr unsigned int kSgFlags = SG_FLAG_DIRECT_IO | 2;  // direct I/O and LUN inhibit
constexpr size_t kSenseLength = 32;
constexpr size_t kTurSenseCopy = 18;

class SgExchange final : public mvk::CommandTransport {
 public:
  uint32_t exchange(int index, const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                    uint32_t length, uint32_t timeout) override {
    return CSCSITransporter().Linux_CustomCmd(index, cdb, 12, direction, length, buffer, timeout);
  }
};

SgExchange g_sgExchange;
std::atomic<mvk::CommandTransport*> g_transport{nullptr};
}  // namespace

namespace mvk {

CommandTransport& commandTransport() {
  CommandTransport* t = g_transport.load();
  return t ? *t : g_sgExchange;
}

CommandTransport* setCommandTransport(CommandTransport* transport) { return g_transport.exchange(transport); }

}  // namespace mvk

CSCSITransporter::~CSCSITransporter() = default;

uint32_t CSCSITransporter::SendSCSICmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                                       uint32_t length, uint32_t timeout) {
  if (!cdb) return MVK_SG_FAILED;
  unsigned char block[12];
  // Twelve bytes are copied whatever the opcode, so a shorter command must still come in a 12-byte
  // block.
  std::memcpy(block, cdb, sizeof block);
  if (!m_target.isSgIndex()) return MVK_SG_FAILED;
  return mvk::commandTransport().exchange(m_target.index, block, direction, buffer, length, timeout);
}

uint32_t CSCSITransporter::Linux_CustomCmd(int index, const unsigned char* cdb, unsigned char /*cdbLength*/,
                                           unsigned char direction, uint32_t length, unsigned char* buffer,
                                           uint32_t timeout) {
  if (!cdb) return MVK_SG_FAILED;
  if (length != 0 && !buffer) return MVK_SG_FAILED;

  unsigned char sense[kSenseLength] = {};
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  switch (direction) {
    case MVK_DIR_OUT: io.dxfer_direction = SG_DXFER_TO_DEV; break;
    case MVK_DIR_IN: io.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case MVK_DIR_NONE: io.dxfer_direction = SG_DXFER_NONE; break;
    default: return MVK_SG_BAD_DIRECTION;
  }
  io.cmd_len = 12;
  io.mx_sb_len = kSenseLength;
  io.dxfer_len = length;
  io.dxferp = buffer;
  io.cmdp = const_cast<unsigned char*>(cdb);
  io.sbp = sense;
  // The sg driver counts in milliseconds, the argument in seconds: 5 becomes 5000.
  io.timeout = timeout * 1000;
  io.flags = kSgFlags;

  char node[32];
  std::snprintf(node, sizeof node, "/dev/sg%d", index);
  mvk::SgBackend& backend = mvk::sgBackend();
  int fd = backend.open(node, O_RDWR);
  if (fd < 0) return MVK_SG_OPEN_FAILED;
  bool ioctlFailed = backend.ioctl(fd, SG_IO, &io) < 0;
  backend.close(fd);

  uint32_t result;
  bool testUnitReady = cdb[0] == 0 && cdb[1] == 0;
  // For TEST UNIT READY the buffer receives 18 sense bytes even when length is 0, so it must have
  // room for them.
  if (testUnitReady && buffer) std::memcpy(buffer, sense, kTurSenseCopy);
  // The order matters. A CHECK CONDITION with sense 0x70 and driver status 8 gives MVK_SG_SENSE,
  // but the same answer to TEST UNIT READY gives MVK_SG_DRIVER. A failed ioctl can leave the
  // zeroed status at 0, hence the separate flag.
  if (!testUnitReady && io.sb_len_wr != 0 && sense[0] == 0x70)
    result = MVK_SG_SENSE;
  else if (io.driver_status != 0)
    result = MVK_SG_DRIVER;
  else if (!ioctlFailed && io.status == 0)
    result = MVK_SG_OK;
  else
    result = MVK_SG_FAILED;
  return result;
}
