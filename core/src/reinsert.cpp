// The re-insert command: makes the device drop and present its public volume again.
#include "platform/scsi_generic.h"
#include "session.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

namespace {

constexpr unsigned int kReinsertTimeoutMs = 10000;
constexpr unsigned char kSenseLength = 24;
// Driver status of a reply that carries sense data (the command reached the device).
constexpr unsigned short kDriverSense = 0x08;
// The device's parameters of the re-insert, three 32-bit little-endian values: 50, 2000, 1.
constexpr unsigned char kReinsertParameters[12] = {0x32, 0, 0, 0, 0xD0, 0x07, 0, 0, 1, 0, 0, 0};

}  // namespace

// Sends the command to the SCSI generic node of the volume with this unique id; true when the
// request was delivered.
bool deviceSendReinsertCommand(const wchar_t *uid) {
  char node[64];
  if (!linuxScsiGenericNode(uid, node, sizeof node)) return false;
  int fd = ::open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char cdb[12] = {0xFF, 0x01, 0x01};
  unsigned char parameters[sizeof kReinsertParameters];
  std::memcpy(parameters, kReinsertParameters, sizeof parameters);
  unsigned char sense[kSenseLength] = {};
  sg_io_hdr_t request{};
  request.interface_id = 'S';
  request.dxfer_direction = SG_DXFER_TO_DEV;
  request.cmd_len = sizeof cdb;
  request.mx_sb_len = sizeof sense;
  request.dxfer_len = sizeof parameters;
  request.dxferp = parameters;
  request.cmdp = cdb;
  request.sbp = sense;
  request.timeout = kReinsertTimeoutMs;
  bool delivered =
      ::ioctl(fd, SG_IO, &request) == 0 && request.host_status == 0 && (request.driver_status & ~kDriverSense) == 0;
  ::close(fd);
  return delivered;
}

bool deviceReinsertPublicVolume(DeviceSession *session) {
  wchar_t path[DEVICE_INFO_PATH_SIZE];
  uint32_t length = DEVICE_INFO_PATH_SIZE - 1;
  if (deviceGetPublicPath(session, path, &length) != DE_OK) return false;
  wchar_t uid[DEVICE_INFO_UID_SIZE];
  {
    LockedSession lock(session);
    std::wmemcpy(uid, session->pub.uid, DEVICE_INFO_UID_SIZE);
  }
  uid[DEVICE_INFO_UID_SIZE - 1] = L'\0';
  return deviceSendReinsertCommand(uid);
}
