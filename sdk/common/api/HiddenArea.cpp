// The normal hidden area (sectors of area 255) and the protected hidden pages with their own
// read and write passwords.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/wipe.h"

#include <algorithm>
#include <cstring>

using namespace mvk::api;

namespace {

constexpr unsigned char kNormalHiddenArea = 255;
constexpr uint32_t kChunkSectors = 128;
// Used to recognise the device's error record when a sector transfer fails, not to send the
// transfer.
constexpr uint16_t kHiddenWriteCommand = 261;
constexpr uint16_t kHiddenReadCommand = 262;
constexpr uint32_t kMaxPasswordLength = 7;

// Page passwords select: bit 0 the read password, bit 1 the write password.
constexpr uint8_t kSelectRead = 1;
constexpr uint8_t kSelectWrite = 2;

// Has to pass before a PasswordBlock is built, because that constructor copies length bytes
// without a test of its own. The limit of 7 leaves at least 9 zero bytes in the 16-byte block.
bool validPassword(const unsigned char* password, uint32_t length) {
  return password && length >= 1 && length <= kMaxPasswordLength;
}

// A page password in a zero-filled 16-byte block, wiped when it goes.
struct PasswordBlock {
  unsigned char bytes[16] = {};
  PasswordBlock(const unsigned char* password, uint32_t length) { std::memcpy(bytes, password, length); }
  ~PasswordBlock() { mvk::wipe(bytes, sizeof bytes); }
};

// Size of the protected area in pages; throws 23 or 24.
uint32_t protectedPages(CSCSIFunction& f) {
  uint32_t size = 0;
  // Leaving by exception lets the prologues use the size directly, with no status to pass along.
  if (f.get_U3HiddenSize(size) != 0) throw int(MVK_ERR_DEVICE_RECORD);
  if (size == 0) throw int(MVK_ERR_NO_HIDDEN_AREA);
  return size;
}

// Caller pages are drive pages shifted by one (drive page 0 is reserved); throws 25, 26 or 27.
void checkPageRange(uint32_t size, uint32_t page, uint32_t count) {
  // Signed 64-bit on purpose: for size 1 the limit is -1 and every page is refused, where unsigned
  // arithmetic would wrap to a huge limit. With size 16 the last valid start is 14, which is drive
  // page 15.
  if (int64_t(page) > int64_t(size) - 2) throw int(MVK_ERR_HIDDEN_START);
  // Widened before adding, since a count of 0xFFFFFFFF plus 1 would become 0 in 32 bits. With size
  // 16 at most 15 pages are usable.
  if (uint64_t(count) + 1 > size) throw int(MVK_ERR_HIDDEN_COUNT);
  // With size 16, page 10 and count 5 reach 16 and pass, count 6 reaches 17 and is refused. A
  // count of 0 passes, and the page loops then do nothing.
  if (uint64_t(page) + count + 1 > size) throw int(MVK_ERR_HIDDEN_RANGE);
}

// Device check, size and range of a protected-page call.
void protectedPrologue(CSCSIFunction& f, TokenDriveIdentifier id, uint32_t page, uint32_t count) {
  checkedTarget(f, id);
  checkPageRange(protectedPages(f), page, count);
}

// Skips the reserved page: caller page 10 with i = 4 is drive page 15. checkPageRange keeps the
// result below the size of the area.
uint16_t drivePage(uint32_t page, uint32_t i) { return uint16_t(page + 1 + i); }

// Target, area parameters and range of a normal hidden-area call; throws 23 to 27 or 55.
void sectorPrologue(CSCSIFunction& f, TokenDriveIdentifier id, uint32_t sector, uint32_t count) {
  aim(f, id);
  TPrivateArea area = areaParameters(f, kNormalHiddenArea);
  // A login is demanded only when the area has a secure part, and it is tested before the range,
  // so a caller who is not logged in gets that status whatever sectors were asked for.
  if (area.dwSecureSize != 0 && area.dwOpen == 0) throw int(MVK_ERR_NOT_LOGGED_IN);
  uint64_t size = area.dwAreaSize;
  // Must precede the next test, where size - 1 would wrap for 0 and let any sector through.
  if (size == 0) throw int(MVK_ERR_NO_HIDDEN_AREA);
  // With 1000 sectors, start 1000 gives MVK_ERR_HIDDEN_START, a count of 1001 gives
  // MVK_ERR_HIDDEN_COUNT, and start 999 with count 2 gives MVK_ERR_HIDDEN_RANGE, as each passes
  // the tests before it.
  if (sector > size - 1) throw int(MVK_ERR_HIDDEN_START);
  if (count > size) throw int(MVK_ERR_HIDDEN_COUNT);
  if (uint64_t(sector) + count > size) throw int(MVK_ERR_HIDDEN_RANGE);
}

// Moves count sectors in chunks of 128; at the first failing chunk the device's error record for
// the hidden-sector command decides the status.
template <class Transfer>
int chunkedSectors(CSCSIFunction& f, uint32_t sector, uint32_t count, unsigned char* buffer, uint16_t command,
                   int fallback, Transfer transfer) {
  for (uint32_t done = 0; done < count; done += kChunkSectors) {
    // The last chunk takes what is left: 300 sectors go as 128, 128 and 44, at offsets 0, 128 and
    // 256 from the first sector.
    uint32_t n = std::min(kChunkSectors, count - done);
    // Chunks before the failing one have already been transferred and are not undone, so after an
    // error the area or the buffer may be partly updated.
    if (transfer(buffer + size_t(done) * mvk::kSectorSize, sector + done, n) != 0)
      return mappedLastError(
          f, command, {{8, MVK_ERR_HIDDEN_RANGE}, {16, MVK_ERR_HIDDEN_REFUSED}, {4, MVK_ERR_NOT_LOGGED_IN}}, fallback);
  }
  return 0;
}

// Runs one password command per page and selected password inside mark 0, which is left as found.
// onFailure(command) maps the device's error record after the mark has been restored.
template <class Step, class OnFailure>
int pagePasswordSteps(CSCSIFunction& f, uint32_t page, uint32_t count, uint8_t selector, Step step,
                      OnFailure onFailure) {
  int markStatus = 0, markType = 0;
  // No key is requested, because the password commands only need the mark to be open. markStatus
  // has to be kept for both restore calls below.
  int opened = mvk::Check_OpenPVC0(f, 0, nullptr, nullptr, &markStatus, &markType, 4, 0x8F);
  if (opened != 0) return opened;
  // Goes page by page, read password before write password: caller page 5, count 2 and selector 3
  // give drive page 6 read, 6 write, 7 read, 7 write. After a failure the steps already done stay
  // in effect.
  for (uint32_t i = 0; i < count; ++i)
    for (uint8_t which : {kSelectRead, kSelectWrite}) {
      if (!(selector & which)) continue;
      // Filled in by step, so that onFailure looks for the error record of the command that was
      // actually sent.
      uint16_t command = 0;
      if (step(drivePage(page, i), which, command) != 0) {
        int restored = mvk::restorePVC0(f, markStatus, 0);
        // A mark that could not be restored outranks the password error, since it leaves the drive
        // in a changed state.
        return restored != 0 ? restored : onFailure(command);
      }
    }
  return mvk::restorePVC0(f, markStatus, 0);
}

// A selector of 0 would run no command at all and still report success; above 3 there are bits
// that name no password.
bool validSelector(uint8_t selector) { return selector >= 1 && selector <= 3; }

}  // namespace

extern "C" int Mvk_ReadHiddenArea(TokenDriveIdentifier id, uint32_t firstSector, uint32_t count,
                                  unsigned char* buffer) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    // A count of 0 is refused here, unlike in the protected-page calls, where it passes the range
    // check and transfers nothing.
    if (!buffer || count == 0) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    sectorPrologue(f, id, firstSector, count);
    return chunkedSectors(
        f, firstSector, count, buffer, kHiddenReadCommand, 28,
        [&](unsigned char* data, uint32_t at, uint32_t n) { return f.ReadScalableHidden(data, at, n); });
  });
}

extern "C" int Mvk_WriteHiddenArea(TokenDriveIdentifier id, uint32_t firstSector, uint32_t count,
                                   const unsigned char* buffer) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!buffer || count == 0) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    sectorPrologue(f, id, firstSector, count);
    // Data-out only: the transfer does not change the caller's bytes.
    return chunkedSectors(
        f, firstSector, count, const_cast<unsigned char*>(buffer), kHiddenWriteCommand, 32,
        [&](unsigned char* data, uint32_t at, uint32_t n) { return f.WriteScalableHidden(data, at, n); });
  });
}

namespace {

// One page command per page through a local page block; step(f, password, drive page, page block,
// i) moves page i. The first failure maps the device's error record for command.
template <class Step>
int pageTransfers(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count, const void* buffer,
                  const unsigned char* password, uint32_t length, uint16_t command,
                  std::initializer_list<ErrorMapping> table, int fallback, Step step) {
  if (!globals().initialised) return MVK_ERR_NOT_INITIALISED;
  if (!buffer || !validPassword(password, length)) return MVK_ERR_BAD_ARGUMENT;
  CSCSIFunction f;
  protectedPrologue(f, id, firstPage, count);
  PasswordBlock block(password, length);
  // Not initialised here: each step fills the whole block before using it. One block serves all
  // pages, so a single wipe on exit covers the last contents.
  unsigned char page[mvk::kSectorSize];
  mvk::WipeOnExit wipePage(page);
  // Stops at the first failing page; pages before it remain written or delivered. The byte offset
  // is computed as size_t because the caller's buffer holds all pages back to back.
  for (uint32_t i = 0; i < count; ++i)
    if (step(f, block.bytes, drivePage(firstPage, i), page, size_t(i) * sizeof page) != 0)
      return mappedLastError(f, command, table, fallback);
  return 0;
}

}  // namespace

extern "C" int Mvk_WriteProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count,
                                      const unsigned char* buffer, const unsigned char* password, uint32_t length) {
  return guarded([&] {
    // Error numbers are specific to the command: 4 means no password here but a refusal when
    // reading, and 8 is the other way round. The two tables must not be merged.
    return pageTransfers(
        id, firstPage, count, buffer, password, length, 0x62,
        {{4, MVK_ERR_NO_PASSWORD}, {2, MVK_ERR_WRONG_PASSWORD}, {8, MVK_ERR_HIDDEN_REFUSED}, {10, MVK_ERR_LOCKED_OUT}},
        MVK_ERR_HIDDEN_WRITE,
        [&](CSCSIFunction& f, const unsigned char* pwd, uint16_t at, unsigned char* page, size_t offset) {
          std::memcpy(page, buffer + offset, mvk::kSectorSize);
          return f.U3HA__Write_Protected_Page(pwd, at, page);
        });
  });
}

extern "C" int Mvk_ReadProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count, unsigned char* buffer,
                                     const unsigned char* password, uint32_t length) {
  return guarded([&] {
    return pageTransfers(
        id, firstPage, count, buffer, password, length, 0x63,
        {{4, MVK_ERR_HIDDEN_REFUSED}, {2, MVK_ERR_WRONG_PASSWORD}, {8, MVK_ERR_NO_PASSWORD}, {10, MVK_ERR_LOCKED_OUT}},
        MVK_ERR_HIDDEN_READ,
        [&](CSCSIFunction& f, const unsigned char* pwd, uint16_t at, unsigned char* page, size_t offset) {
          // Clears what the previous page left in the shared block before the drive fills it.
          std::memset(page, 0, mvk::kSectorSize);
          uint32_t status = f.U3HA__Read_Protected_Page(pwd, at, page);
          // The caller's buffer receives a page only after a good read, so the part belonging to a
          // failed page keeps its old contents.
          if (status == 0) std::memcpy(buffer + offset, page, mvk::kSectorSize);
          return status;
        });
  });
}

namespace {

// Set or remove the selected passwords of a range of pages.
struct PasswordCommands {
  // Each code belongs to the function next to it: it is the command number looked for in the
  // device's error record when that function fails.
  uint16_t readCode;
  uint32_t (CSCSIFunction::*read)(uint16_t, const unsigned char*);
  uint16_t writeCode;
  uint32_t (CSCSIFunction::*write)(uint16_t, const unsigned char*);
};

int managePasswords(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count, const unsigned char* password,
                    uint32_t length, uint8_t selector, const PasswordCommands& commands,
                    std::initializer_list<ErrorMapping> table, int fallback) {
  if (!globals().initialised) return MVK_ERR_NOT_INITIALISED;
  if (!validPassword(password, length) || !validSelector(selector)) return MVK_ERR_BAD_ARGUMENT;
  CSCSIFunction f;
  protectedPrologue(f, id, firstPage, count);
  PasswordBlock block(password, length);
  return pagePasswordSteps(
      f, firstPage, count, selector,
      [&](uint16_t page, uint8_t which, uint16_t& command) {
        bool read = which == kSelectRead;
        // Set before the call, so it is valid on failure. The code and the function are chosen by
        // the same flag and cannot get out of step.
        command = read ? commands.readCode : commands.writeCode;
        return (f.*(read ? commands.read : commands.write))(page, block.bytes);
      },
      [&](uint16_t command) { return mappedLastError(f, command, table, fallback); });
}

}  // namespace

extern "C" int Mvk_SetPWS_ProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count,
                                        const unsigned char* password, uint32_t length, uint8_t selector) {
  return guarded([&] {
    // The read pair comes first in the structure, so setting lists 0x65 before 0x64. Swapping them
    // to numeric order would pair each function with the other's code and break the error mapping.
    return managePasswords(
        id, firstPage, count, password, length, selector,
        {0x65, &CSCSIFunction::U3HA__Set_Read_Password, 0x64, &CSCSIFunction::U3HA__Set_Write_Password},
        {{2, MVK_ERR_PASSWORD_SET}, {4, MVK_ERR_HIDDEN_REFUSED}}, MVK_ERR_CONFIGURE);
  });
}

extern "C" int Mvk_DisablePWS_ProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count,
                                            const unsigned char* password, uint32_t length, uint8_t selector) {
  return guarded([&] {
    // Here the read command has the lower code, 0x66. Error 2 means a wrong password, while for
    // setting it means that a password already exists.
    return managePasswords(
        id, firstPage, count, password, length, selector,
        {0x66, &CSCSIFunction::U3HA__Remove_Read_Password, 0x67, &CSCSIFunction::U3HA__Remove_Write_Password},
        {{4, MVK_ERR_HIDDEN_REFUSED}, {8, MVK_ERR_NO_PASSWORD}, {10, MVK_ERR_LOCKED_OUT}, {2, MVK_ERR_WRONG_PASSWORD}},
        MVK_ERR_REMOVE_PASSWORD);
  });
}

extern "C" int Mvk_ClearPWS_ProtectHidden(TokenDriveIdentifier id, uint32_t firstPage, uint32_t count) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    CSCSIFunction f;
    // No password is asked for, so neither the length check nor a PasswordBlock is needed; the
    // commands still run inside the open mark.
    protectedPrologue(f, id, firstPage, count);
    // One command per page, which removes both passwords.
    return pagePasswordSteps(
        f, firstPage, count, kSelectRead,
        [&](uint16_t page, uint8_t, uint16_t& command) {
          // The selector handed over has a single bit set only so that the step runs once per
          // page; the password it names is ignored. With selector 3 the clear would be sent twice.
          command = 0x69;
          return f.U3HA__Clear_Page_Passwords(page);
        },
        [&](uint16_t command) {
          return mappedLastError(f, command, {{2, MVK_ERR_NO_PASSWORD}, {8, MVK_ERR_HIDDEN_REFUSED}}, MVK_ERR_FORMAT);
        });
  });
}

extern "C" int Mvk_Get_Current_Number_of_Attempts_ProtectHidden(TokenDriveIdentifier id, uint32_t page,
                                                                uint8_t* readAttempts, uint8_t* writeAttempts,
                                                                uint8_t* readMaximum, uint8_t* writeMaximum) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!readAttempts || !writeAttempts || !readMaximum || !writeMaximum) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    checkedTarget(f, id);
    uint32_t size = protectedPages(f);
    // The start test is enough for one page: page <= size - 2 already keeps its drive page, page +
    // 1, inside the area.
    if (int64_t(page) > int64_t(size) - 2) return int(MVK_ERR_HIDDEN_START);
    int markStatus = 0, markType = 0;
    int opened = mvk::Check_OpenPVC0(f, 0, nullptr, nullptr, &markStatus, &markType, 4, 0x8F);
    if (opened != 0) return opened;
    unsigned char readCount = 0, writeCount = 0;
    uint32_t read = f.U3HA__Get_Current_Number_of_Attempts(drivePage(page, 0), &readCount, &writeCount);
    // Runs before the result of the read is examined, so the mark is put back on either outcome.
    int restored = mvk::restorePVC0(f, markStatus, 0);
    // A failed read outranks a failed restore here, the reverse of pagePasswordSteps, and none of
    // the outputs has been written yet.
    if (read != 0) return int(MVK_ERR_DEVICE);
    *readAttempts = readCount;
    *writeAttempts = writeCount;
    // The two attempt counts are already stored at this point, so they can be filled in although
    // the status is an error; the maxima are not.
    if (restored != 0) return restored;
    uint8_t maximum = 0;
    // The drive gives one limit for the protected area, so both maxima receive the same value.
    if (f.get_U3HiddenMAXNOA(maximum) != 0) return int(MVK_ERR_DEVICE);
    *readMaximum = maximum;
    *writeMaximum = maximum;
    return 0;
  });
}
