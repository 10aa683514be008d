// The SDK on hostile drive answers. An emulated secure drive (protected area with a password,
// CD-ROM unit) answers every command as the device does; a backend over the emulated one then
// alters the data the drive returns for the exchanges the input names, so that each answer reader
// (inquiry, capacity, information pages, the "RD" page, configuration records, the MBR, the
// secure-session steps) sees hostile bytes after the exchanges before it went as on a device.
//
// Input: records of [exchange number][offset, 2 bytes LE][length, 2 bytes LE][bytes]: the bytes
// replace the answer of that exchange (counted from 0 over the whole run) from offset on, within
// what the command reads; an offset of 0xFFFF instead makes the exchange report a CHECK
// CONDITION with the bytes as sense data.
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/linux/SgBackend.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Alteration {
  unsigned exchange;
  unsigned offset;
  std::vector<uint8_t> bytes;
};

// Forwards to the emulated drive, then alters the answers the input names.
class AlteringBackend final : public mvk::SgBackend {
 public:
  AlteringBackend(mvk::SgBackend& drive, std::vector<Alteration> alterations)
      : m_drive(drive), m_alterations(std::move(alterations)), m_previous(mvk::setSgBackend(this)) {}
  ~AlteringBackend() override { mvk::setSgBackend(m_previous); }
  AlteringBackend(const AlteringBackend&) = delete;
  AlteringBackend& operator=(const AlteringBackend&) = delete;

  int open(const char* path, int flags) override { return m_drive.open(path, flags); }
  int close(int fd) override { return m_drive.close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    const int rc = m_drive.ioctl(fd, request, arg);
    const unsigned exchange = m_count++;
    if (rc != 0 || request != SG_IO) return rc;
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    for (const Alteration& a : m_alterations) {
      if (a.exchange != exchange) continue;
      if (a.offset == 0xFFFF) {
        const size_t n = std::min<size_t>(h->mx_sb_len, a.bytes.size());
        if (h->sbp && n) std::memcpy(h->sbp, a.bytes.data(), n);
        h->sb_len_wr = h->sbp ? uint8_t(n) : 0;
        h->status = 0x02;
        h->masked_status = 0x01;
        h->driver_status = 0x08;
        h->info = SG_INFO_CHECK;
        continue;
      }
      if (h->dxfer_direction != SG_DXFER_FROM_DEV || !h->dxferp || a.offset >= h->dxfer_len) continue;
      const size_t n = std::min<size_t>(h->dxfer_len - a.offset, a.bytes.size());
      if (n) std::memcpy(static_cast<uint8_t*>(h->dxferp) + a.offset, a.bytes.data(), n);
    }
    return rc;
  }

 private:
  mvk::SgBackend& m_drive;
  std::vector<Alteration> m_alterations;
  unsigned m_count = 0;
  mvk::SgBackend* m_previous;
};

std::vector<Alteration> alterationsOf(const uint8_t* data, size_t size) {
  std::vector<Alteration> out;
  size_t pos = 0;
  while (pos + 5 <= size) {
    Alteration a;
    a.exchange = data[pos];
    a.offset = unsigned(data[pos + 1] | data[pos + 2] << 8);
    size_t n = size_t(data[pos + 3] | data[pos + 4] << 8);
    pos += 5;
    n = std::min(n, size - pos);
    a.bytes.assign(data + pos, data + pos + n);
    pos += n;
    out.push_back(std::move(a));
  }
  return out;
}

// The calls of an application that lists the drive, reads its state, opens its protected area
// and reads its hidden area, then the information readers of the command layer.
void run() {
  uint32_t version = 0;
  Mvk_InitAPI(&version);
  MvkTokenListInfo entries[4];
  for (auto& e : entries) {
    std::memset(&e, 0, sizeof e);
    e.dwTokenListInfoStructSize = 19;
  }
  uint32_t count = 4;
  if (Mvk_ListTokens(entries, &count, nullptr, nullptr, 0) == 0 && count > 0) {
    const TokenDriveIdentifier id = entries[0].a_cDriveIdentifier[0];
    MvkDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    info.dwDeviceInfoStructSize = 268;
    Mvk_GetDeviceInfo(id, &info);
    uint8_t state = 0, writeProtected = 0;
    uint32_t failed = 0, maximum = 0, unit = 0;
    Mvk_GetStatus(id, 1, &state, &failed, &maximum);
    Mvk_GetStatus(id, 3, &state, &failed, &maximum);
    Mvk_GetUnitSize(id, 1, &unit);
    Mvk_GetWriteProtect(id, &writeProtected);
    Mvk_TestSecureSession(id, 2);
    const unsigned char digest[16] = {1, 2, 3};
    Mvk_Login(id, 1, digest, sizeof digest);
    unsigned char sector[512];
    Mvk_ReadHiddenArea(id, 0, 1, sector);
    Mvk_Logout(id, 1, 0);
  }
  CSCSIFunction f(0);
  f.GetStrFromInfoPage();
  uint32_t sectors = 0, blockSize = 0;
  f.GetDriveCapacity(&sectors, &blockSize);
  uint32_t value = 0;
  unsigned char flag = 0, type = 0;
  uint8_t attempts = 0;
  f.FF01_obtainNumberOfZone(&value);
  f.FF01_obtainTotalCapacity(&value);
  f.obtainScalableHiddenSize(&value);
  f.FF01__Get_PrivateArea_WriteProtect(&flag);
  f.getPVCSecureMarkStatus(0, &type);
  f.obtainAES_Enable(&flag);
  f.get_U3HiddenMAXNOA(attempts);
  unsigned char hint[64];
  f.FF01__Get_PasswordHint(hint, sizeof hint);
  f.checkMBR(0);
  unsigned char code[512];
  f.Get_Authenticate_Code(code);
  Mvk_CloseAPI();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend drive(emu);
  mvktest::VirtualClock clock;
  mvkemu::SecureDriveSpec spec;
  spec.passwordDigest = std::array<uint8_t, 16>{1, 2, 3};
  spec.attempts = 1;
  mvkemu::addSecureDrive(emu, spec);
  AlteringBackend altering(drive, alterationsOf(data, size));
  run();
  return 0;
}
