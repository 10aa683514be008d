// Chunking writers of CD-ROM and hidden-disk sectors.
#include "sdk/common/CSCSIFunction.h"

#include <algorithm>

namespace {

// single(start, count, data) writes count sectors of sectorSize bytes.
template <class Single>
uint32_t chunkedWrite(CSCSIFunction& f, unsigned char unit, uint32_t start, uint32_t count, unsigned char* buffer,
                      uint32_t chunk, uint32_t sectorSize, Single single) {
  // A zero chunk would divide by zero below.
  if (chunk == 0 || !buffer) return 1;
  // Splits the range so that the multi-sector command starts on chunk boundaries. With start 10,
  // count 40 and chunk 16, six sectors go singly at 10, full chunks at 16 and 32, and two sectors
  // at 48. The 64-bit sum keeps a start near the 32-bit limit from wrapping.
  uint64_t aligned = (uint64_t(start) + chunk - 1) / chunk * chunk;
  // A range ending before the boundary is all head: start 10 with count 3 leaves no chunks and no
  // tail.
  uint32_t head = uint32_t(std::min<uint64_t>(aligned - start, count));
  uint32_t rest = count - head;
  uint64_t written = 0;
  if (head != 0) {
    uint32_t status = single(start, head, buffer);
    if (status != 0) return status;
    written = head;
  }
  for (uint32_t i = 0; i < rest / chunk; ++i) {
    uint32_t status = f.HID_Multiple_WriteSectors(unit, uint32_t(aligned), chunk, buffer + written * sectorSize);
    // Stops at the first failure; sectors sent earlier are not undone.
    if (status != 0) return status;
    aligned += chunk;
    written += chunk;
  }
  uint32_t tail = rest % chunk;
  if (tail == 0) return 0;
  return single(uint32_t(aligned), tail, buffer + written * sectorSize);
}

}  // namespace

uint32_t CSCSIFunction::HID_WriteCDROMSectors(unsigned char unit, uint32_t start, uint32_t count, unsigned char* buffer,
                                              uint32_t chunk) {
  return chunkedWrite(
      *this, unit, start, count, buffer, chunk, mvk::kCdSectorSize,
      [&](uint32_t at, uint32_t n, unsigned char* data) { return U3CD__CD__WriteBuffer(unit, at, n, data); });
}

uint32_t CSCSIFunction::HID_WriteScalableHiddenSectors(unsigned char unit, uint32_t start, uint32_t count,
                                                       unsigned char* buffer, uint32_t chunk) {
  // WriteScalableHidden takes the data first and no unit, so unit reaches only the full-chunk
  // writes.
  return chunkedWrite(*this, unit, start, count, buffer, chunk, mvk::kSectorSize,
                      [&](uint32_t at, uint32_t n, unsigned char* data) { return WriteScalableHidden(data, at, n); });
}
