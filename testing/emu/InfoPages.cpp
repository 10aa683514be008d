// Information pages of the emulated drive laid out from its state.
#include "testing/emu/Emulator.h"
#include "data/byte_order.h"

#include <algorithm>
#include <cstring>

namespace mvkemu {
namespace {

// Fills the whole field with spaces before copying, so short text is padded and longer text is cut
// at the width. No terminating zero is written.
void putText(uint8_t* p, size_t width, const std::string& text) {
  std::memset(p, ' ', width);
  std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Length byte L = 2 + 2 x characters, characters from the byte after the type byte.
void putString(std::vector<uint8_t>& page, size_t at, const std::string& text, size_t maximum) {
  size_t n = std::min(text.size(), maximum);
  page[at] = uint8_t(2 + 2 * n);
  page[at + 1] = 0x03;
  std::memcpy(&page[at + 2], text.data(), n);
}

// Serial characters 0-23 interleaved over bytes 98-121 (even bytes 0-11, odd bytes 12-23), the rest
// from byte 122 on.
void putSerial(std::vector<uint8_t>& page, const std::string& serial) {
  size_t n = std::min<size_t>(serial.size(), 50);
  page[16] = n ? 1 : 0;
  page[96] = uint8_t(2 + 2 * n);
  // Character 0 lands on byte 98, 12 on 99, 1 on 100 and 23 on 121; character 24 goes to 122. The
  // cap of 50 puts the last one on 147, just before the firmware version at 148.
  for (size_t i = 0; i < n; ++i) page[i < 24 ? 98 + 2 * (i % 12) + i / 12 : 98 + i] = uint8_t(serial[i]);
}

}  // namespace

// Rewrites the pages from the current drive state and can run again after that state changes. What
// must outlast a rebuild is saved or left untouched below.
void buildInfoPages(Drive& drive) {
  const DriveInfo& info = drive.info;
  for (size_t k = 0; k < drive.luns.size(); ++k) {
    Lun& lun = drive.luns[k];
    std::vector<uint8_t>& page = lun.page("INFO");
    std::fill(page.begin(), page.begin() + 512, 0);
    page[0] = 0x12;
    storeLE16(&page[8], info.vid);
    storeLE16(&page[10], info.pid);
    // With 24 characters at most, this string ends at byte 69 and the product string starting at
    // 70 ends at 95, just before the serial's length byte at 96.
    putString(page, 44, info.manufacturer, 24);
    putString(page, 70, info.productString, 24);
    putSerial(page, drive.serial);
    std::copy(info.firmwareVersion.begin(), info.firmwareVersion.end(), &page[148]);
    storeBE16(&page[154], info.firmwareType);
    putText(&page[156], 16, lun.product);
    page[172] = info.mode;
    putText(&page[176], 8, lun.vendor);
    putText(&page[184], 4, lun.revision);
    page[75] = info.flashUnit;
    std::memcpy(&page[196], "MoRaVk", 6);
    storeLE16(&page[204], info.hidVid);
    storeLE16(&page[206], info.hidPid);
    std::memcpy(&page[213], info.passwordHint.data(), std::min<size_t>(info.passwordHint.size(), 32));
    storeBE16(&page[382], info.icType);
    page[385] = uint8_t(k);
    page[390] = info.mode;
    page[397] = info.u3Capable ? 11 : 0;
    uint32_t sectors = lun.blockCount * (lun.blockSize / 512);
    // Sizes are in 512-byte sectors whatever the block size: 1000 blocks of 4096 bytes give 8000,
    // or 16000 in mode 14.
    storeBE32(&page[508], info.mode == 14 ? sectors * 2 : sectors);
    if (drive.hiddenSize) {
      page[502] = drive.personalisation.vendorMarker[0];
      page[503] = drive.personalisation.vendorMarker[1];
      storeBE32(&page[504], drive.hiddenSize);
    }
  }
  // Summed over all LUNs before the next loop, because each RD page carries the drive's total and
  // not its own LUN's size.
  uint32_t total = 0;
  for (const Lun& lun : drive.luns) total += lun.blockCount * (lun.blockSize / 512);
  for (Lun& lun : drive.luns) {
    std::vector<uint8_t>& rd = lun.page("RD");
    // The fill below clears the whole page, so byte 74 is kept aside and put back.
    uint8_t marks = rd[74];
    std::fill(rd.begin(), rd.end(), 0);
    rd[0] = 0xB5;
    rd[1] = 1;
    rd[11] = info.privateAreaWriteProtected ? 0x08 : 0x00;
    rd[74] = marks;
    rd[75] = info.flashUnit;  // the Mac build reads the flash unit here
    rd[166] = info.tokenKeyState & 3;
    std::memcpy(&rd[196], "MoRaVk", 6);
    storeLE32(&rd[276], total);
    storeLE32(&rd[283], 1);
    rd[511] = info.pageVersion;
    std::vector<uint8_t>& interface = lun.page("IF2F");
    interface[129] = info.aesEnabled ? 0x01 : 0x00;
  }
  // Built only while empty, so a table already filled survives a rebuild. The 65 bytes are a count
  // and eight 8-byte entries; entry 7 starts at 57 and ends at 64.
  if (drive.domainTable.empty()) {
    drive.domainTable.assign(65, 0);
    size_t count = std::min<size_t>(drive.luns.size(), 8);
    drive.domainTable[0] = uint8_t(count);
    for (size_t k = 0; k < count; ++k) {
      uint8_t* entry = &drive.domainTable[1 + 8 * k];
      const Lun& lun = drive.luns[k];
      entry[0] = lun.peripheralType == 0x05 ? 3 : 2;
      entry[1] = uint8_t(k);
      uint32_t sectors = lun.blockCount * (lun.blockSize / 512);
      storeLE32(&entry[4], sectors);
    }
  }
}

}  // namespace mvkemu
