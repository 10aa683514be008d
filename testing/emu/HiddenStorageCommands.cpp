// Hidden pages, the CD-ROM lock and write buffer, the auxiliary sector and clear commands (F7 and
// FF forms alike) and the hidden-disk transfers of the emulated drive.
#include "testing/emu/EmuCrypto.h"
#include "testing/emu/Emulator.h"
#include "data/byte_order.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mvkemu {
namespace {

constexpr uint8_t kU3 = 0x00;
constexpr uint8_t kAux = 0x01;
// Unit in which transfers are addressed and sectors cut, whatever the block size of the logical
// unit. A 2048-byte block holds four pieces.
constexpr size_t kPiece = 512;
constexpr size_t kCdSector = 2048;
constexpr uint8_t kHiddenDiskUnit = 0xFF;
constexpr uint8_t kNormalHiddenArea = 255;
constexpr uint16_t kCdLockedFlag = 0x0008;

// Command codes the firmware records for hidden-disk sector transfers, whichever form carried them.
constexpr uint16_t kHiddenWriteCommand = 261;
constexpr uint16_t kHiddenReadCommand = 262;
// Error numbers of hidden-disk transfers.
constexpr uint16_t kErrorHiddenNotOpen = 4;
constexpr uint16_t kErrorHiddenRange = 8;
constexpr uint16_t kErrorHiddenRefused = 16;

// Decides what the sparse sector maps keep: sectors holding only zeros are left out or erased,
// since a missing entry reads back as zeros.
bool allZero(std::span<const uint8_t> d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

// Error numbers a page command records, by what went wrong.
struct PageErrors {
  uint16_t wrongPassword;
  uint16_t lockedOut;
  uint16_t noPassword;
  uint16_t refused;  // page outside the area, mark 0 closed, page not open
};
// The read and write tables swap the last two numbers: a missing password is 4 when writing and 8
// when reading, and a page outside the area is the reverse.
constexpr PageErrors kProtectedWrite{2, 10, 4, 8};
constexpr PageErrors kProtectedRead{2, 10, 8, 4};
constexpr PageErrors kRemovePassword{2, 10, 8, 4};
// setPassword compares no password and so never uses lockedOut or noPassword; their zeros are
// fillers. The zeros in the next two tables are likewise for cases their commands do not reach.
constexpr PageErrors kSetPassword{2, 0, 0, 4};  // wrongPassword: a password is already set
constexpr PageErrors kClearPasswords{0, 0, 2, 8};
constexpr PageErrors kPlainPage{4, 0, 0, 4};

// The range is half open: bytes 5 to 11 of the command block, seven bytes. Stored passwords are
// made by this same function, so comparing the vectors compares seven bytes with seven.
std::vector<uint8_t> cdbPassword(const Command& c) { return {c.cdb.begin() + 5, c.cdb.begin() + 12}; }

// The page number is little-endian in bytes 3-4: 02 01 means page 258. A null result means the
// refusal is already recorded and the caller just returns. operator[] creates the page on first
// use, so an untouched page behaves as an empty one without passwords.
HiddenPage* pageOf(Command& c, const PageErrors& e) {
  uint16_t page = loadLE16(&c.cdb[3]);
  if (page >= c.drive.hiddenSize) {
    c.refuse(e.refused);
    return nullptr;
  }
  return &c.drive.hiddenPages[page];
}

// Setting, removing and clearing passwords all need mark 0 open. The refusal is recorded here, so
// callers only return.
bool markZeroOpen(Command& c, const PageErrors& e) {
  if (c.drive.secure.marks[0].open) return true;
  c.refuse(e.refused);
  return false;
}

// Checks the password of the block against a stored one; counts failures.
bool passwordAccepted(Command& c, const std::vector<uint8_t>& stored, uint8_t& attempts, const PageErrors& e) {
  if (stored.empty()) {
    c.refuse(e.noPassword);
    return false;
  }
  // Tested before the comparison, so even the right password is refused once the limit is reached.
  // With a limit of 3, the third wrong password still records wrongPassword and raises the counter
  // to 3; the fourth try records lockedOut.
  if (attempts >= c.drive.hiddenMaxAttempts) {
    c.refuse(e.lockedOut);
    return false;
  }
  if (stored != cdbPassword(c)) {
    ++attempts;
    c.refuse(e.wrongPassword);
    return false;
  }
  // Only consecutive failures count towards the limit.
  attempts = 0;
  return true;
}

// Accepts more data than needed; the users take the first n bytes and ignore the rest.
bool needData(Command& c, size_t n, uint16_t error) {
  if (c.dataOut().size() >= n) return true;
  c.refuse(error);
  return false;
}

// Pads a copy, so the stored page keeps its length. A page that was never written answers with 512
// zero bytes.
void replyPage(Command& c, const HiddenPage& p) {
  std::vector<uint8_t> d = p.data;
  d.resize(kPiece, 0);
  c.reply(d);
}

// Callers must have checked with needData that 512 bytes are there, because first() on a shorter
// span is undefined.
void storePage(Command& c, HiddenPage& p) {
  auto data = c.dataOut().first(kPiece);
  p.data.assign(data.begin(), data.end());
}

void writePage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p || !needData(c, kPiece, kPlainPage.refused)) return;
  // A read password does not stop a plain write, just as a write password does not stop readPage.
  // A secure block stops both.
  if (!p->writePassword.empty() || !p->secureBlock.empty()) return c.refuse(kPlainPage.wrongPassword);
  storePage(c, *p);
}

void readPage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p) return;
  if (!p->readPassword.empty() || !p->secureBlock.empty()) return c.refuse(kPlainPage.wrongPassword);
  replyPage(c, *p);
}

void writeProtectedPage(Command& c) {
  HiddenPage* p = pageOf(c, kProtectedWrite);
  // The data length is checked before the password, so a command with too little data does not use
  // up an attempt.
  if (!p || !needData(c, kPiece, kProtectedWrite.refused)) return;
  if (!passwordAccepted(c, p->writePassword, p->writeAttempts, kProtectedWrite)) return;
  storePage(c, *p);
}

void readProtectedPage(Command& c) {
  HiddenPage* p = pageOf(c, kProtectedRead);
  if (!p || !passwordAccepted(c, p->readPassword, p->readAttempts, kProtectedRead)) return;
  replyPage(c, *p);
}

void setPassword(Command& c, bool read) {
  HiddenPage* p = pageOf(c, kSetPassword);
  if (!p || !markZeroOpen(c, kSetPassword)) return;
  std::vector<uint8_t>& stored = read ? p->readPassword : p->writePassword;
  // An existing password is not overwritten; it has to go through removePassword or clearPasswords
  // first.
  if (!stored.empty()) return c.refuse(kSetPassword.wrongPassword);
  stored = cdbPassword(c);
  (read ? p->readAttempts : p->writeAttempts) = 0;
}

void removePassword(Command& c, bool read) {
  HiddenPage* p = pageOf(c, kRemovePassword);
  if (!p || !markZeroOpen(c, kRemovePassword)) return;
  std::vector<uint8_t>& stored = read ? p->readPassword : p->writePassword;
  // Uses the same counter as the protected read or write, so wrong passwords given here lead to
  // the same lockout. Acceptance has already set the counter to 0 when the password is cleared.
  if (!passwordAccepted(c, stored, read ? p->readAttempts : p->writeAttempts, kRemovePassword)) return;
  stored.clear();
}

void attempts(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p) return;
  // Failures so far, not tries left: the read counter first, then the write counter.
  const uint8_t d[2] = {p->readAttempts, p->writeAttempts};
  c.reply(d);
}

// Needs mark 0 but neither of the old passwords, so it also works on a page that is locked out.
void clearPasswords(Command& c) {
  HiddenPage* p = pageOf(c, kClearPasswords);
  if (!p || !markZeroOpen(c, kClearPasswords)) return;
  if (p->readPassword.empty() && p->writePassword.empty()) return c.refuse(kClearPasswords.noPassword);
  p->readPassword.clear();
  p->writePassword.clear();
  // Resetting both counters lifts the lockout; otherwise a new limit check would start from the
  // old failures.
  p->readAttempts = p->writeAttempts = 0;
}

// A page without a secure block never matches, because its stored vector is empty rather than 16
// bytes long. Opening or clearing such a page is therefore refused.
bool secureBlockMatches(Command& c, const HiddenPage& p) {
  auto data = c.dataOut();
  return data.size() >= 16 && p.secureBlock.size() == 16 &&
         std::equal(p.secureBlock.begin(), p.secureBlock.end(), data.begin());
}

void writeSecurePage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p || !needData(c, kPiece, kPlainPage.refused)) return;
  // Setting the block is not enough: openSecurePage must have matched it first. A page without a
  // block is refused too and belongs to the plain commands.
  if (p->secureBlock.empty() || !p->secureOpen) return c.refuse(kPlainPage.refused);
  storePage(c, *p);
}

void readSecurePage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p) return;
  if (p->secureBlock.empty() || !p->secureOpen) return c.refuse(kPlainPage.refused);
  replyPage(c, *p);
}

void setSecurePage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p || !needData(c, 16, kPlainPage.refused)) return;
  if (!p->secureBlock.empty()) return c.refuse(kPlainPage.wrongPassword);
  p->secureBlock.assign(c.dataOut().begin(), c.dataOut().begin() + 16);
  // A newly set block leaves the page closed, so the host has to present the same 16 bytes to
  // openSecurePage before using the page.
  p->secureOpen = false;
}

void clearSecurePage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p) return;
  // Asks for the matching block, not for an open page. The page's data stays as it is.
  if (!secureBlockMatches(c, *p)) return c.refuse(kPlainPage.wrongPassword);
  p->secureBlock.clear();
  p->secureOpen = false;
}

void openSecurePage(Command& c) {
  HiddenPage* p = pageOf(c, kPlainPage);
  if (!p) return;
  if (!secureBlockMatches(c, *p)) return c.refuse(kPlainPage.wrongPassword);
  p->secureOpen = true;
}

// Domain-table entry at the position of the unit.
const uint8_t* cdEntryOf(const Drive& d, uint8_t unit) {
  const auto& t = d.domainTable;
  // The table is one count byte followed by eight entries of eight bytes, 65 in all. A table of
  // another length, or a unit at or beyond the count, has no entry.
  if (t.size() != 65 || unit >= t[0] || unit >= 8) return nullptr;
  // Unit 2 starts at 1 + 8 * 2 = 17.
  return &t[1 + 8 * size_t(unit)];
}

// Casting const away is sound here because c.drive itself is modifiable; it lets both accesses
// share one set of bounds checks.
uint8_t* cdEntry(Command& c) { return const_cast<uint8_t*>(cdEntryOf(c.drive, c.cdb[3])); }

bool cdLocked(const uint8_t* entry) { return (entry[2] & kCdLockedFlag) != 0; }

// The session's host key is the one the area is locked to.
bool sessionHoldsLockKey(const Drive& d) {
  const SessionState& s = d.secure.session;
  // The key is the 64-byte modulus followed by the exponent. An area that is not locked has an
  // empty key and fails here, before anything is compared.
  if (d.cdLock.key.size() != 128) return false;
  return std::equal(s.hostModulus.begin(), s.hostModulus.end(), d.cdLock.key.begin()) &&
         std::equal(s.hostExponent.begin(), s.hostExponent.end(), d.cdLock.key.begin() + 64);
}

// A type-2 session on the unit whose host key is the one the area is locked to.
bool lockedSessionOpen(const Drive& d, uint8_t unit) {
  const SessionState& s = d.secure.session;
  return s.keyReady && s.accessType == 2 && s.area == unit && sessionHoldsLockKey(d);
}

void cdLock(Command& c) {
  uint8_t* e = cdEntry(c);
  if (!e) return c.refuse(4);
  if (!needData(c, 128, 4)) return;
  if (cdLocked(e)) return c.refuse(2);
  // Key and flag are set together here and cleared together in cdUnlock; the session checks need
  // both to agree.
  c.drive.cdLock.key.assign(c.dataOut().begin(), c.dataOut().begin() + 128);
  e[2] = uint8_t(e[2] | kCdLockedFlag);
}

void cdUnlock(Command& c) {
  uint8_t* e = cdEntry(c);
  if (!e) return c.refuse(4);
  if (!cdLocked(e)) return c.refuse(2);
  // Unlocking takes no key in its data: the proof is an established session for this unit, made
  // with the host key stored by cdLock.
  if (!lockedSessionOpen(c.drive, c.cdb[3])) return c.refuse(1);
  e[2] = uint8_t(e[2] & ~kCdLockedFlag);
  c.drive.cdLock.key.clear();
}

// Start and count in 2048-byte sectors, big-endian; while the area is locked, data decrypted under the
// session key of write access.
void cdWriteBuffer(Command& c) {
  uint8_t* e = cdEntry(c);
  uint8_t unit = c.cdb[3];
  if (!e || unit >= c.drive.luns.size()) return c.refuse(2);
  Lun& lun = c.drive.luns[unit];
  // Held in 64 bits, so that neither the sum of two 32-bit values nor its product with 2048 can
  // wrap and slip under the limit.
  uint64_t start = loadBE32(&c.cdb[4]), count = loadBE32(&c.cdb[8]);
  if ((start + count) * kCdSector > pieceCount(lun) * kPiece) return c.refuse(4);
  if (c.dataOut().size() < count * kCdSector) return c.refuse(4);
  // A copy, because the decrypted text replaces it below and the command's own data should stay as
  // received.
  Bytes data(c.dataOut().begin(), c.dataOut().begin() + ptrdiff_t(count * kCdSector));
  if (cdLocked(e)) {
    // Write access: the locked session and mark 0 opened under it.
    if (!lockedSessionOpen(c.drive, unit) || !c.drive.secure.marks[0].open) return c.refuse(1);
    data = aes128Ecb(false, c.drive.secure.session.key, data);
  }
  // Each CD sector is written as four 512-byte pieces, so sector 3 starts at piece 12. Going
  // through writePiece makes this independent of the unit's block size.
  for (uint64_t i = 0; i < count * (kCdSector / kPiece); ++i)
    writePiece(lun, start * (kCdSector / kPiece) + i, std::span<const uint8_t>(data).subspan(i * kPiece, kPiece));
}

// Normal hidden area: checks of one transfer of count sectors from start; false after refusing.
bool hiddenTransferAllowed(Command& c, uint64_t start, uint64_t count, uint16_t command) {
  Area a;
  // A drive without this area is judged by a default-constructed Area.
  if (auto it = c.drive.areas.find(kNormalHiddenArea); it != c.drive.areas.end()) a = it->second;
  if (a.size == 0) {
    c.refuseAs(command, kErrorHiddenRefused);
    return false;
  }
  // Only an area with a secured part needs opening; with securedSize 0 the open state does not
  // matter.
  if (a.securedSize != 0 && a.open == 0) {
    c.refuseAs(command, kErrorHiddenNotOpen);
    return false;
  }
  if (start + count > a.size) {
    c.refuseAs(command, kErrorHiddenRange);
    return false;
  }
  return true;
}

void readHidden(Command& c, uint64_t start, uint64_t count) {
  if (!hiddenTransferAllowed(c, start, count, kHiddenReadCommand)) return;
  // Starts as zeros, so sectors missing from the map need no handling in the loop.
  std::vector<uint8_t> out(count * kPiece, 0);
  for (uint64_t i = 0; i < count; ++i)
    if (auto it = c.drive.hiddenSectors.find(uint32_t(start + i)); it != c.drive.hiddenSectors.end())
      std::copy(it->second.begin(), it->second.end(), out.begin() + ptrdiff_t(i * kPiece));
  c.reply(out);
}

void writeHidden(Command& c, uint64_t start, uint64_t count) {
  if (!hiddenTransferAllowed(c, start, count, kHiddenWriteCommand)) return;
  if (c.dataOut().size() < count * kPiece) return c.refuseAs(kHiddenWriteCommand, kErrorHiddenRefused);
  for (uint64_t i = 0; i < count; ++i) {
    auto sector = c.dataOut().subspan(i * kPiece, kPiece);
    // Erasing instead of storing zeros keeps the map and the saved state small, and readHidden
    // returns the same bytes either way.
    if (allZero(sector))
      c.drive.hiddenSectors.erase(uint32_t(start + i));
    else
      c.drive.hiddenSectors[uint32_t(start + i)].assign(sector.begin(), sector.end());
  }
}

// C6 0A / C6 0B: the guard of bytes 9-10 must be the drive's.
bool hiddenGuardMatches(Command& c, const std::array<uint8_t, 2>& guard) {
  if (c.cdb[9] == guard[0] && c.cdb[10] == guard[1]) return true;
  // Unlike the other refusals here, a wrong guard ends in a check condition with sense data, not
  // in a recorded error number.
  c.checkCondition(kSenseInvalidField);
  return false;
}

void scalableHiddenRead(Command& c) {
  // The start is big-endian in bytes 2-5 and the count in bytes 7-8: 00 00 01 00 and 00 08 mean
  // eight sectors from 256. A count of 0 transfers nothing here, unlike in pieceRun.
  if (hiddenGuardMatches(c, c.drive.personalisation.hiddenReadGuard))
    readHidden(c, loadBE32(&c.cdb[2]), loadBE16(&c.cdb[7]));
}

void scalableHiddenWrite(Command& c) {
  if (hiddenGuardMatches(c, c.drive.personalisation.hiddenWriteGuard))
    writeHidden(c, loadBE32(&c.cdb[2]), loadBE16(&c.cdb[7]));
}

// F7 01 05 / 06 and FF 05 / 06 01: the unit in byte 3 (0xFF: the hidden disk), the first
// 512-byte piece in bytes 4-7 and, in the unit-sized form, the piece count in bytes 8-11 (0: one),
// all little-endian.
struct PieceRun {
  uint64_t first;
  uint64_t count;
};
PieceRun pieceRun(const Command& c) {
  uint64_t count = loadLE32(&c.cdb[8]);
  return {loadLE32(&c.cdb[4]), count == 0 ? 1 : count};
}

// Callers rely on this for the bounds, since readPiece and writePiece do not check the piece
// number. A null result means the refusal is already recorded.
Lun* pieceUnit(Command& c, uint64_t first, uint64_t count) {
  uint8_t unit = c.cdb[3];
  if (unit >= c.drive.luns.size()) {
    c.refuse(4);
    return nullptr;
  }
  Lun& lun = c.drive.luns[unit];
  if (first + count > pieceCount(lun)) {
    c.refuse(8);
    return nullptr;
  }
  return &lun;
}

void writeSectors(Command& c) {
  auto [first, count] = pieceRun(c);
  // Must come before pieceUnit, which would look up 0xFF as an ordinary unit number.
  if (c.cdb[3] == kHiddenDiskUnit) return writeHidden(c, first, count);
  Lun* lun = pieceUnit(c, first, count);
  if (!lun || !needData(c, count * kPiece, 4)) return;
  for (uint64_t i = 0; i < count; ++i) writePiece(*lun, first + i, c.dataOut().subspan(i * kPiece, kPiece));
}

void readSectors(Command& c) {
  auto [first, count] = pieceRun(c);
  if (c.cdb[3] == kHiddenDiskUnit) return readHidden(c, first, count);
  Lun* lun = pieceUnit(c, first, count);
  if (!lun) return;
  std::vector<uint8_t> out;
  out.reserve(count * kPiece);
  for (uint64_t i = 0; i < count; ++i) {
    auto piece = readPiece(*lun, first + i);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  c.reply(out);
}

// F7 01 07 / FF 07 01: start and count little-endian in bytes 4-7 and 8-11.
void clearSectors(Command& c) {
  // The count is taken literally here: 0 clears nothing, whereas pieceRun would make it one piece.
  uint64_t start = loadLE32(&c.cdb[4]), count = loadLE32(&c.cdb[8]);
  Lun* lun = pieceUnit(c, start, count);
  if (!lun) return;
  // With 512-byte blocks a piece number is also the map key, so the range can be erased directly.
  // Start 8 and count 4 erase keys 8 to 11; the upper bound itself is kept.
  if (lun->blockSize == kPiece) {
    lun->sectors.erase(lun->sectors.lower_bound(uint32_t(start)), lun->sectors.lower_bound(uint32_t(start + count)));
    return;
  }
  const std::array<uint8_t, kPiece> zero{};
  // With larger blocks the range may begin or end inside a block, so it is zeroed piece by piece.
  // writePiece drops a block once nothing but zeros is left in it.
  for (uint64_t i = 0; i < count; ++i) writePiece(*lun, start + i, zero);
}

}  // namespace

// Returns 0 when the session's host key is the lock key, 8 when it is another key, and 4 when the
// area has no entry, is not locked or has a first entry byte other than 3.
uint16_t cdAccessError(const Drive& drive, uint8_t area) {
  const uint8_t* e = cdEntryOf(drive, area);
  if (!e || e[0] != 3 || !cdLocked(e)) return 4;
  return sessionHoldsLockKey(drive) ? 0 : 8;
}

// Widened before multiplying so that large units do not overflow 32 bits. 1000 blocks of 2048
// bytes make 4000 pieces.
uint64_t pieceCount(const Lun& lun) { return uint64_t(lun.blockCount) * (lun.blockSize / kPiece); }

std::vector<uint8_t> readPiece(const Lun& lun, uint64_t piece) {
  std::vector<uint8_t> out(kPiece, 0);
  // The lower limit of 1 avoids a division by zero for block sizes under 512. Piece 10 of a unit
  // with 2048-byte blocks lies in block 2 at offset 1024.
  uint64_t perBlock = std::max<uint64_t>(lun.blockSize / kPiece, 1);
  auto it = lun.sectors.find(uint32_t(piece / perBlock));
  if (it != lun.sectors.end())
    std::copy_n(it->second.begin() + ptrdiff_t(piece % perBlock * kPiece), kPiece, out.begin());
  return out;
}

// Expects exactly 512 bytes and a piece inside the unit. Together the two zero checks keep
// all-zero blocks out of the map.
void writePiece(Lun& lun, uint64_t piece, std::span<const uint8_t> data512) {
  uint64_t perBlock = std::max<uint64_t>(lun.blockSize / kPiece, 1);
  uint32_t block = uint32_t(piece / perBlock);
  auto it = lun.sectors.find(block);
  if (it == lun.sectors.end()) {
    // Writing zeros to a block that is not stored changes nothing, so no block is allocated for
    // it.
    if (allZero(data512)) return;
    it = lun.sectors.emplace(block, std::vector<uint8_t>(lun.blockSize, 0)).first;
  }
  std::copy(data512.begin(), data512.end(), it->second.begin() + ptrdiff_t(piece % perBlock * kPiece));
  // Tests the whole block, not just this piece, since other pieces of it may still hold data.
  if (allZero(it->second)) lun.sectors.erase(it);
}

bool exportImage(const Lun& lun, const std::string& path, uint64_t firstSector, uint64_t sectorCount) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Gives the image its full size at once. The gaps read as zeros, so only pieces with data have
  // to be written.
  bool ok = ::ftruncate(fd, off_t(sectorCount * kPiece)) == 0;
  uint64_t perBlock = std::max<uint64_t>(lun.blockSize / kPiece, 1);
  // Starts at the block containing firstSector. With four pieces per block and firstSector 5 that
  // is block 1, whose piece 4 is then skipped by the range check.
  for (auto it = lun.sectors.lower_bound(uint32_t(firstSector / perBlock)); ok && it != lun.sectors.end(); ++it) {
    for (uint64_t k = 0; k < perBlock && ok; ++k) {
      uint64_t piece = uint64_t(it->first) * perBlock + k;
      if (piece < firstSector || piece >= firstSector + sectorCount) continue;
      const uint8_t* data = it->second.data() + k * kPiece;
      if (allZero({data, kPiece})) continue;
      // Offsets count from firstSector, so the image begins with that sector. A short write counts
      // as a failure.
      ok = ::pwrite(fd, data, kPiece, off_t((piece - firstSector) * kPiece)) == ssize_t(kPiece);
    }
    // The map is ordered by block number, so nothing after this block can lie in the range.
    if (uint64_t(it->first) * perBlock >= firstSector + sectorCount) break;
  }
  // close() comes first in the expression so that the descriptor is released even after a failure,
  // and because it can itself report a write error.
  return ::close(fd) == 0 && ok;
}

void registerHiddenStorageCommands(Emulator& emu) {
  emu.onGrouped(kU3, 0x60, writePage);
  emu.onGrouped(kU3, 0x61, readPage);
  emu.onGrouped(kU3, 0x62, writeProtectedPage);
  emu.onGrouped(kU3, 0x63, readProtectedPage);
  emu.onGrouped(kU3, 0x64, [](Command& c) { setPassword(c, false); });
  emu.onGrouped(kU3, 0x65, [](Command& c) { setPassword(c, true); });
  // The order turns round here: 0x64 and 0x65 set the write and then the read password, while 0x66
  // and 0x67 remove the read and then the write password.
  emu.onGrouped(kU3, 0x66, [](Command& c) { removePassword(c, true); });
  emu.onGrouped(kU3, 0x67, [](Command& c) { removePassword(c, false); });
  emu.onGrouped(kU3, 0x68, attempts);
  emu.onGrouped(kU3, 0x69, clearPasswords);
  emu.onGrouped(kU3, 0x6A, writeSecurePage);
  emu.onGrouped(kU3, 0x6B, readSecurePage);
  emu.onGrouped(kU3, 0x6C, setSecurePage);
  emu.onGrouped(kU3, 0x6D, clearSecurePage);
  emu.onGrouped(kU3, 0x6E, openSecurePage);
  emu.onGrouped(kU3, 0x40, cdLock);
  emu.onGrouped(kU3, 0x41, cdUnlock);
  emu.onGrouped(kU3, 0x42, cdWriteBuffer);
  emu.onGrouped(kAux, 0x05, writeSectors);
  emu.onGrouped(kAux, 0x06, readSectors);
  emu.onGrouped(kAux, 0x07, clearSectors);
  emu.onSub(0xC6, 0x0A, scalableHiddenRead);
  emu.onSub(0xC6, 0x0B, scalableHiddenWrite);
}

}  // namespace mvkemu
