// Resizing of the protected and the CD-ROM areas: a new domain table, the start of the CD-ROM area
// overwritten with zeros, the resized units formatted again.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/wipe.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace mvk::api;

namespace {

constexpr uint8_t kDiskDomain = 2;
constexpr uint32_t kWipeSectors = 128;
constexpr uint32_t kWipePiece = 32768;

enum class Area { Secure, Cdrom };

struct Sizes {
  uint32_t cdrom = 0, secure = 0, pub = 0;
};

// A positive size, else half of what is left.
uint32_t positiveOrHalf(int64_t size, int64_t left) { return uint32_t(size > 0 ? size : left / 2); }

// One resize call: what the opening learnt and whether mark 0 is still to be closed at the end.
struct Resize {
  CSCSIFunction& f;
  TokenDriveIdentifier id;
  Area area;
  DeviceLayout layout;
  bool modeEight = false;
  TDeviceConfiguration table{};
  uint32_t sum = 0;  // current sizes of the CD-ROM, secure and public units, each unit once
  int markStatus = 0;
  bool closeAtEnd = false;

  // Busy answers of the domain table are asked again after a pulse to the secure unit.
  TDeviceConfiguration busyTable() {
    return deviceConfiguration(f, [this] { f.U3AUX__Ready_Not_Ready_Pulse(uint8_t(layout.secureLun), 0); });
  }
  uint32_t currentSize(int lun) const { return lun < 0 ? 0 : unitEntry(table, lun).dwSize; }

  // Closes mark 0 when it was found closed; a failed close replaces status.
  int restoreMark(int status) {
    closeAtEnd = false;
    return mvk::restorePVC0(f, markStatus, status);
  }

  // Steps up to the new size N; throws their status codes.
  uint32_t open(uint32_t size, bool blockGiven) {
    layout = checkedDevice(f, id);
    modeEight = area == Area::Secure && layout.mode == 8;
    if (modeEight && !blockGiven) throw int(MVK_ERR_BAD_ARGUMENT);
    if (layout.secureLun < 0 || (area == Area::Cdrom && layout.cdromLun < 0)) throw int(MVK_ERR_NOT_SUPPORTED);
    unsigned char rd[528] = {};
    if (f.Get_Info_Page("RD", rd) != 0) throw int(MVK_ERR_DEVICE);
    if (size == 0) throw int(MVK_ERR_BAD_ARGUMENT);
    table = busyTable();
    if (layout.cdromLun >= 0 && (unitEntry(table, layout.cdromLun).wFlags & kCdLockedBit)) throw int(MVK_ERR_CD_LOCKED);
    refuseWriteProtected(f, unitEntry(table, layout.secureLun), layout.secureLun);
    if (layout.publicLun >= 0 && layout.publicLun != layout.secureLun)
      refuseWriteProtected(f, unitEntry(table, layout.publicLun), layout.publicLun);
    if (areaParameters(f, uint8_t(layout.secureLun)).dwSecureSize != 0 && !modeEight) throw int(MVK_ERR_PASSWORD_SET);

    sum = currentSize(layout.cdromLun) + currentSize(layout.secureLun);
    if (layout.publicLun != layout.secureLun) sum += currentSize(layout.publicLun);

    int markType = 0;
    if (int opened = mvk::Check_OpenPVC0(f, 0, nullptr, nullptr, &markStatus, &markType, 4, 0x8F)) throw opened;
    closeAtEnd = markStatus == 1;
    uint32_t closest = 0;
    if (f.U3CFG__Calculate_Closest(area == Area::Secure ? kDiskDomain : kCdromDomain, size, 1, &closest) != 0)
      throw restoreMark(MVK_ERR_DEVICE);
    // A size above the units' sum would make the absorbing sizes wrap.
    if (closest > sum) throw restoreMark(MVK_ERR_BAD_ARGUMENT);
    return closest;
  }

  // The absorbing units take up the change; the public unit keeps its size while it can.
  Sizes newSizes(uint32_t n) const {
    int64_t left = int64_t(sum) - n;
    bool ownPublic = layout.publicLun >= 0 && layout.publicLun != layout.secureLun;
    int64_t publicNow = ownPublic ? currentSize(layout.publicLun) : 0;
    Sizes s;
    if (area == Area::Secure) {
      s.secure = n;
      if (layout.cdromLun >= 0) s.cdrom = positiveOrHalf(left - publicNow, left);
      s.pub = positiveOrHalf(left - s.cdrom, int64_t(sum) - s.cdrom);
    } else {
      s.cdrom = n;
      s.secure = positiveOrHalf(left - publicNow, left);
      s.pub = positiveOrHalf(left - s.secure, left);
    }
    return s;
  }

  // The table read at the start with the units' entries rewritten: LUN as number, flags cleared.
  TDeviceConfiguration newTable(const Sizes& s) const {
    TDeviceConfiguration next = table;
    auto rewrite = [&next](int lun, uint8_t type, uint32_t size) {
      if (lun < 0) return;
      TMediaConfiguration& e = next.media[lun];
      e.ucType = type;
      e.ucNumber = uint8_t(lun);
      e.wFlags = 0;
      e.dwSize = size;
    };
    rewrite(layout.cdromLun, kCdromDomain, s.cdrom);
    rewrite(layout.secureLun, kDiskDomain, s.secure);
    rewrite(layout.publicLun, kDiskDomain, s.pub);
    return next;
  }

  // Mark 0 opened again for the domain table (session type 4), then the table sent: 0 or a status.
  int sendTable(const Sizes& s) {
    int status = 0, markType = 0;
    if (int opened = mvk::Check_OpenPVC0(f, 1, nullptr, nullptr, &status, &markType, 4, 0x8F))
      return restoreMark(opened);
    TDeviceConfiguration next = newTable(s);
    if (f.U3CFG__Set_Device_Configuration(&next) != 0) return restoreMark(MVK_ERR_RESIZE_TABLE);
    return 0;
  }

  // Zeros over the first min(size, 128) sectors of the CD-ROM unit in 16-block pieces, then a pulse.
  int wipeCdrom(uint32_t newSize) {
    const uint8_t unit = uint8_t(layout.cdromLun);
    const uint32_t bytes = std::min(newSize, kWipeSectors) * mvk::kSectorSize;
    std::vector<unsigned char> zeros(kWipePiece, 0);
    for (uint32_t done = 0; done < bytes; done += kWipePiece) {
      uint32_t piece = std::min(kWipePiece, bytes - done);
      uint32_t blocks = (piece + mvk::kSectorSize - 1) / mvk::kSectorSize * mvk::kSectorSize / mvk::kCdSectorSize;
      if (f.U3CD__CD__WriteBuffer(unit, done / mvk::kCdSectorSize, blocks, zeros.data()) != 0) {
        if (int closed = restoreMark(0)) return closed;
        return mappedLastError(f, 0x42,
                               {{2, MVK_ERR_NOT_SUPPORTED}, {4, MVK_ERR_CD_RANGE}, {1, MVK_ERR_CD_KEY_REFUSED}},
                               MVK_ERR_CD_WRITE, MVK_ERR_FORMAT);
      }
    }
    f.U3AUX__Ready_Not_Ready_Pulse(unit, 1);
    return 0;
  }

  // HID target only: every unit but the CD-ROM unit formatted again at its new size (the public
  // size for a unit that is both, the rest of the table in mode 8). A failure becomes the result
  // and the next unit is still formatted.
  int reformatUnits(const Sizes& s, uint32_t n) {
    uint64_t total = 0;
    const int entries = std::min<int>(table.ucCount, kMvkMaxDomains);
    for (int lun = 0; lun < entries; ++lun) total += table.media[lun].dwSize;
    int result = 0;
    for (int lun = 0; lun < entries; ++lun) {
      if (lun == layout.cdromLun || (lun != layout.publicLun && lun != layout.secureLun)) continue;
      uint32_t size = n;
      if (lun == layout.publicLun) size = modeEight ? uint32_t(total > n ? total - n : 0) : s.pub;
      if (int status = guarded([&] {
            busyTable();
            return formatUnit(f, size, uint8_t(lun));
          }))
        result = status;
    }
    return result;
  }
};

// Runs the body, then settles the drive and closes mark 0 when the body left it to the end (that
// close is not reported); the status is folded.
template <class Body>
int resizeOperation(TokenDriveIdentifier id, Area area, Body&& body) {
  CSCSIFunction f;
  Resize r{f, id, area, {}};
  int status = guarded([&] { return body(r); });
  settle(f, static_cast<unsigned char>(id), status);
  if (r.closeAtEnd) mvk::Check_ClosePVC0(f);
  return fold(status);
}

// Mode 8 after the new private size: logged in again with the password block when the area is not
// open, then formatted over its private part.
int reopenAndFormat(Resize& r, const unsigned char* block32, uint32_t n) {
  CSCSIFunction& f = r.f;
  const uint8_t unit = uint8_t(r.layout.secureLun);
  settle(f, static_cast<unsigned char>(r.id), 0);
  if (areaParameters(f, unit).dwOpen == 0) {
    unsigned char key[16] = {};
    mvk::WipeOnExit wipeKey(key);
    int keyLength = 0, markStatus = 0, markType = 0;
    if (int opened = mvk::Check_OpenPVC0(f, 1, key, &keyLength, &markStatus, &markType, 3, unit)) return opened;
    if (int status = openWithPasswordBlock(f, unit, block32, key, keyLength)) return status;
    f.U3AUX__Ready_Not_Ready_Pulse(unit, pulseFlag(f));
    settle(f, static_cast<unsigned char>(r.id), 0);
  }
  r.busyTable();
  return formatUnit(f, n, unit);
}

}  // namespace

extern "C" int Mvk_ResizePartition(TokenDriveIdentifier id, uint32_t size, const unsigned char* block,
                                   uint32_t length) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    bool blockGiven = block && length >= 1 && length <= 16;
    unsigned char password[32] = {};
    mvk::WipeOnExit wipePassword(password);
    if (blockGiven) std::memcpy(password, block, length);
    return resizeOperation(id, Area::Secure, [&](Resize& r) {
      uint32_t n = r.open(size, blockGiven);
      Sizes s = r.newSizes(n);
      CSCSIFunction& f = r.f;
      return onLockedVolume(f, id, -1, [&] {
        if (r.modeEight) {
          unsigned char key[16] = {};
          mvk::WipeOnExit wipeKey(key);
          int keyLength = 0, markStatus = 0, markType = 0;
          const uint8_t unit = uint8_t(r.layout.secureLun);
          if (int opened = mvk::Check_OpenPVC0(f, 1, key, &keyLength, &markStatus, &markType, 3, unit))
            return r.restoreMark(opened);
          if (f.U3_SS_Private_Area_Configure(unit, password, length, n, key, keyLength, 1, 1) != 0)
            return int(MVK_ERR_CONFIGURE);
        } else if (int status = r.sendTable(s)) {
          return status;
        }
        // The CD-ROM unit's new size bounds the wipe.
        if (r.layout.cdromLun >= 0)
          if (int status = r.wipeCdrom(s.cdrom)) return status;
        settle(f, static_cast<unsigned char>(id), 0);
        // Other targets leave the resized units to a later Mvk_FormatPartition.
        int formatted = f.getTargetType() == mvk::kTargetHidPath ? r.reformatUnits(s, n) : 0;
        if (!r.modeEight) return formatted;
        int reopened = reopenAndFormat(r, password, n);
        return reopened != 0 ? reopened : formatted;
      });
    });
  });
}

extern "C" int Mvk_ResizeCDPartition(TokenDriveIdentifier id, uint32_t size) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    return resizeOperation(id, Area::Cdrom, [&](Resize& r) {
      uint32_t n = r.open(size, true);
      Sizes s = r.newSizes(n);
      CSCSIFunction& f = r.f;
      return onLockedVolume(f, id, -1, [&] {
        if (r.markStatus == 1) {
          if (int closed = mvk::Check_ClosePVC0(f)) {
            r.closeAtEnd = false;
            return closed;
          }
        }
        if (int status = r.sendTable(s)) return status;
        if (int status = r.wipeCdrom(n)) return status;
        settle(f, static_cast<unsigned char>(id), 0);
        int status = r.restoreMark(freshVolume(f, s.secure, r.layout.secureLun));
        if (status == 0) f.U3AUX__Ready_Not_Ready_Pulse(uint8_t(r.layout.secureLun), pulseFlag(f));
        return status;
      });
    });
  });
}
