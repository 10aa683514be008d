// Normal and protected hidden areas of the ZUZ_ interface.
#include "sdk/common/api/wipe.h"
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/ZUZ_API.h"

#include "macos/runloop.h"

#include <cstring>

using zuzmac::ChannelRef;
using zuzmac::VendorInterface;
using namespace zuzmac::api;

namespace {

// Moves sectors to and from a normal hidden area and 512-byte pages to and from a protected one,
// and sets, removes or clears the passwords of the protected pages. Exported calls resolve the
// token to a channel and run the entry check before anything else, and the transfer and password
// paths then compare the request with a size read afresh from the device. Page-password and
// attempt-counter commands run between Check_OpenPVC0 and Check_ClosePVC0_Status, which receives
// the state the open call saved. Protected page transfers open no such session themselves.
constexpr uint8_t kHiddenLun = 255;

// Channel of the token and the entry checks.
int enter(uint8_t token, bool cd, ChannelRef& channel) {
  // The reference goes back to the caller, which has to hold it for as long as it uses the raw
  // pointer taken from it with get().
  channel = cd ? cdChannelFor(token) : channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  return CheckActiveFunc(channel.get(), token, cd);
}

// Serves read and write for both channel kinds. Errors come in a fixed order: device, arguments,
// missing area, range, then the transfer itself, so a bad range never reaches the transfer
// command.
int normalTransfer(uint8_t token, uint32_t first, uint32_t count, unsigned char* buffer, bool write, bool cd) {
  ChannelRef channel;
  if (int r = enter(token, cd, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!buffer || count == 0) return ZUZ_ERR_BAD_ARGUMENT;
  uint32_t size = 0;
  if (ch->MCU_GetNormalHiddenSize(&size) || size == 0) return ZUZ_ERR_NO_HIDDEN_AREA;
  // A size of zero was refused above, so size - 1 cannot wrap. With 100 sectors the last valid
  // start is 99.
  if (first > size - 1) return ZUZ_ERR_HIDDEN_START;
  // A count larger than the whole area has its own code on a write, while a read reports it as a
  // bad start.
  if (count > size) return write ? ZUZ_ERR_HIDDEN_COUNT : ZUZ_ERR_HIDDEN_START;
  // The sum is formed in 64 bits so that it cannot wrap past the test. With 100 sectors and first
  // 60, a count of 40 ends exactly at the limit and passes, while 41 gives 101 and is refused.
  if (uint64_t(first) + count > size) return ZUZ_ERR_HIDDEN_RANGE;
  uint8_t page[528];
  // Byte 75 of this page gives the unit handed to the transfer command. Zero counts as a device
  // error, and 255 is replaced by 1.
  if (readRdPage(ch, page) || page[75] == 0) return ZUZ_ERR_DEVICE;
  uint32_t unit = page[75] == 255 ? 1 : page[75];
  uint32_t bytes = count * 512;
  if (write)
    return ch->MCU_HidWrite_Sectors_InterPage(kHiddenLun, first, count, buffer, bytes, unit) ? ZUZ_ERR_HIDDEN_WRITE : 0;
  return ch->MCU_HidRead_Sectors_InterPage(kHiddenLun, first, count, buffer, bytes, unit) ? ZUZ_ERR_HIDDEN_READ : 0;
}

// Size of the protected area (21 unreadable, 24 none) and the range check (25), in 64 bits; an
// area below two pages has no page the interface reaches.
int protectedRange(VendorInterface* ch, uint32_t first, uint64_t count, uint8_t* maxAttempts = nullptr) {
  // Callers address page first + 1 + i, so page 0 is never touched and the last usable page is S -
  // 1. With S = 10, first may be 0 to 8 and first + count at most 9: first 8 with count 1 reaches
  // page 9. Signed 64-bit values keep S - 2 from wrapping when S is 1. A count of 0 passes if the
  // start is valid.
  uint16_t pages = 0;
  if (DevGetProtectHiddenAreaSize(ch, &pages, maxAttempts)) return ZUZ_ERR_DEVICE;
  if (pages == 0) return ZUZ_ERR_NO_HIDDEN_AREA;
  int64_t S = pages;
  if (S < 2 || int64_t(first) > S - 2 || int64_t(count) > S - 1 || int64_t(first) + int64_t(count) > S - 1)
    return ZUZ_ERR_HIDDEN_START;
  return 0;
}

bool validPagePassword(const unsigned char* password, uint32_t length) {
  return password && length >= 1 && length <= 7;
}

// Sets or removes passwords page by page. Bit 0 of selector picks the read password and bit 1 the
// write password, so 3 handles both.
int pagePasswords(uint8_t token, uint32_t first, uint32_t count, const unsigned char* password, uint32_t length,
                  int selector, bool set) {
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!validPagePassword(password, length) || selector < 1 || selector > 3) return ZUZ_ERR_BAD_ARGUMENT;
  if (int r = protectedRange(ch, first, count)) return r;
  // The password is at most 7 bytes, so the rest of the 16-byte block stays zero. The wipe guard
  // is in place before the copy, which makes it cover each later return.
  uint8_t pw[16] = {};
  mvk::WipeOnExit wipe(pw);
  std::memcpy(pw, password, length);
  uint8_t previous = 0;
  // The state saved in previous must reach the closing call on each path after this point,
  // including the failure path inside the loop.
  if (int r = zuzmac::Check_OpenPVC0(ch, 0, nullptr, nullptr, &previous)) return r;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t page = uint8_t(first + 1 + i);
    int r = 0;
    // With selector 3 the write password is attempted only after the read password succeeded. A
    // failure stops the loop, and pages already handled keep their change.
    if (selector & 1) r = set ? ch->NTU__Set_Read_Password(page, pw) : ch->NTU__Remove_Read_Password(page, pw);
    if (r == 0 && (selector & 2))
      r = set ? ch->NTU__Set_Write_Password(page, pw) : ch->NTU__Remove_Write_Password(page, pw);
    if (r) {
      // The session is closed before the error is reported, and a failing close takes precedence
      // over the page's own error.
      if (int c = zuzmac::Check_ClosePVC0_Status(ch, previous)) return c;
      return SDKGetErrorCode(ch, set ? ZUZ_ERR_CONFIGURE : ZUZ_ERR_REMOVE_PASSWORD);
    }
  }
  return zuzmac::Check_ClosePVC0_Status(ch, previous);
}

// Transfers one 512-byte page per command. The password form and the plain form share the range
// check and the loop and differ only in the vendor command used.
int protectedTransfer(uint8_t token, uint32_t first, uint32_t count, unsigned char* buffer,
                      const unsigned char* password, uint32_t length, bool write, bool withPassword) {
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (withPassword && !validPagePassword(password, length)) return ZUZ_ERR_BAD_ARGUMENT;
  if (!buffer) return ZUZ_ERR_BAD_ARGUMENT;
  // A count of 0 with a valid start passes here, skips the loop and returns 0.
  if (int r = protectedRange(ch, first, count)) return r;
  uint8_t pw[16] = {};
  mvk::WipeOnExit wipe(pw);
  if (withPassword) std::memcpy(pw, password, length);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t page = uint16_t(first + 1 + i);
    // Reads land in this local block and are copied out only on success, so a failing page leaves
    // its part of the caller's buffer untouched. Earlier pages stay filled in.
    uint8_t block[512] = {};
    int r = 0;
    if (write) {
      std::memcpy(block, buffer + size_t(i) * 512, 512);
      r = withPassword ? ch->NTU__Write_Protected_Page(page, pw, block, sizeof block)
                       : ch->NTU__Write_Page(page, block, sizeof block);
    } else {
      r = withPassword ? ch->NTU__Read_Protected_Page(page, pw, block, sizeof block)
                       : ch->NTU__Read_Page(page, 0, block, sizeof block);
      if (r == 0) std::memcpy(buffer + size_t(i) * 512, block, 512);
    }
    // The first failing page ends the transfer. The caller is not told how many pages went through
    // before it.
    if (r) return SDKGetErrorCode(ch, write ? int(ZUZ_ERR_HIDDEN_WRITE) : int(ZUZ_ERR_HIDDEN_READ));
  }
  return 0;
}

}  // namespace

extern "C" {

int ZUZ_ReadHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char* buffer) {
  // Being the first local, the pool is destroyed last, after the helper has released its channel.
  macos::AutoreleasePool pool;
  return normalTransfer(token, firstSector, count, buffer, false, false);
}
int ZUZ_WriteHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char* buffer) {
  macos::AutoreleasePool pool;
  // The const_cast only fits the shared helper's signature: with write set, the buffer goes to the
  // write command alone.
  return normalTransfer(token, firstSector, count, const_cast<unsigned char*>(buffer), true, false);
}
int ZUZ_ReadHiddenArea_MS(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char* buffer) {
  macos::AutoreleasePool pool;
  // The last argument selects the channel from cdChannelFor; the checks and the transfer are the
  // same as for the plain call.
  return normalTransfer(token, firstSector, count, buffer, false, true);
}
int ZUZ_WriteHiddenArea_MS(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char* buffer) {
  macos::AutoreleasePool pool;
  return normalTransfer(token, firstSector, count, const_cast<unsigned char*>(buffer), true, true);
}

int ZUZ_OpenContinuousAccess(uint8_t token, int area) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  if (area != 2) return ZUZ_ERR_BAD_ARGUMENT;
  // No previous state is requested, so the session is meant to outlast this call, and
  // ZUZ_CloseContinuousAccess ends it with the close variant that takes no saved state.
  return zuzmac::Check_OpenPVC0(channel.get(), 0, nullptr, nullptr, nullptr);
}

int ZUZ_CloseContinuousAccess(uint8_t token, int area) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  if (area != 2) return ZUZ_ERR_BAD_ARGUMENT;
  return zuzmac::Check_ClosePVC0(channel.get());
}

int ZUZ_SetPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char* password,
                             uint32_t length, int mode) {
  macos::AutoreleasePool pool;
  return pagePasswords(token, firstPage, count, password, length, mode, true);
}

int ZUZ_DisablePWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char* password,
                                 uint32_t length, int mode) {
  macos::AutoreleasePool pool;
  return pagePasswords(token, firstPage, count, password, length, mode, false);
}

int ZUZ_ClearPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  // No password is asked for; the range check is the same one that the set and remove calls use.
  if (int r = protectedRange(ch, firstPage, count)) return r;
  uint8_t previous = 0;
  if (int r = zuzmac::Check_OpenPVC0(ch, 0, nullptr, nullptr, &previous)) return r;
  for (uint32_t i = 0; i < count; ++i)
    if (ch->NTU__Clear_Page_Passwords(uint16_t(firstPage + 1 + i))) {
      // As in pagePasswords, the session is closed first, and pages cleared before the failure
      // stay cleared.
      if (int c = zuzmac::Check_ClosePVC0_Status(ch, previous)) return c;
      return SDKGetErrorCode(ch, ZUZ_ERR_FORMAT);
    }
  return zuzmac::Check_ClosePVC0_Status(ch, previous);
}

int ZUZ_ReadProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char* buffer,
                          const unsigned char* password, uint32_t length) {
  macos::AutoreleasePool pool;
  return protectedTransfer(token, firstPage, count, buffer, password, length, false, true);
}

int ZUZ_WriteProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char* buffer,
                           const unsigned char* password, uint32_t length) {
  macos::AutoreleasePool pool;
  return protectedTransfer(token, firstPage, count, const_cast<unsigned char*>(buffer), password, length, true, true);
}

int ZUZ_ReadProtectHidden_Type1(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char* buffer) {
  macos::AutoreleasePool pool;
  // The null password is never read, because the last argument selects the plain page commands.
  return protectedTransfer(token, firstPage, count, buffer, nullptr, 0, false, false);
}

int ZUZ_WriteProtectHidden_Type1(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char* buffer) {
  macos::AutoreleasePool pool;
  return protectedTransfer(token, firstPage, count, const_cast<unsigned char*>(buffer), nullptr, 0, true, false);
}

int ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(uint8_t token, uint32_t page, uint8_t* readAttempts,
                                                     uint8_t* writeAttempts, uint8_t* readMaximum,
                                                     uint8_t* writeMaximum) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!readAttempts || !writeAttempts || !readMaximum || !writeMaximum) return ZUZ_ERR_BAD_ARGUMENT;
  // Count 0 reduces the range check to the start page. With 10 pages reported, page may be 0 to 8.
  if (int r = protectedRange(ch, page, 0)) return r;
  uint8_t previous = 0;
  if (int r = zuzmac::Check_OpenPVC0(ch, 0, nullptr, nullptr, &previous)) return r;
  // The counters arrive in locals, so the outputs stay unchanged if the command fails. Once it
  // succeeds they are stored, even if the close or the size query after it fails.
  uint8_t rd = 0, wt = 0;
  if (ch->NTU__Get_Current_Number_of_Attempts(uint16_t(page + 1), &rd, &wt)) {
    if (int c = zuzmac::Check_ClosePVC0_Status(ch, previous)) return c;
    return ZUZ_ERR_DEVICE;
  }
  *readAttempts = rd;
  *writeAttempts = wt;
  if (int c = zuzmac::Check_ClosePVC0_Status(ch, previous)) return c;
  uint16_t pages = 0;
  uint8_t most = 0;
  // The device reports one maximum, which is returned for both read and write.
  if (DevGetProtectHiddenAreaSize(ch, &pages, &most)) return ZUZ_ERR_DEVICE;
  *readMaximum = *writeMaximum = most;
  return 0;
}

}  // extern "C"
