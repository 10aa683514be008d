// CD-ROM area functions of the ZUZ_ interface.
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/ZUZ_API.h"

#include "macos/runloop.h"
#include "macos/syslog.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

extern "C" {

// Needs no drive, hence the null channel. The three outputs are filled before the self test runs,
// so after ZUZ_ERR_CD_KEY_SELF_TEST the caller must discard what they hold.
int ZUZ_Make_CDKey(int bits, unsigned char* modulus, unsigned char* publicExponent, unsigned char* privateExponent) {
  macos::AutoreleasePool pool;
  if (int r = zuzmac::api::CheckActiveFunc(nullptr, 0, false)) return r;
  if (bits != 512 || !modulus || !publicExponent || !privateExponent) return ZUZ_ERR_BAD_ARGUMENT;
  zuzRSA rsa;
  if (rsa.RSA_MakeKey(512) != 1) return ZUZ_ERR_CD_KEY_SELF_TEST;
  if (zuzmac::intMemcpy(rsa.GetModulus(), modulus, 64) || zuzmac::intMemcpy(rsa.GetPublicKey(), publicExponent, 64) ||
      zuzmac::intMemcpy(rsa.GetPrivateKey(), privateExponent, 64))
    return ZUZ_ERR_CD_KEY_SELF_TEST;
  // Self test: m = 64 zero bytes with byte 32 = 0xFF.
  unsigned char m[64] = {}, back[64] = {};
  // The numbers are little-endian, so this is 255 * 2^256: far from trivial, yet below a full
  // 512-bit modulus. A value not below the modulus would come back reduced and fail the comparison
  // even with a good key.
  m[32] = 0xFF;
  // Read back from the caller's arrays, so the test covers the copied bytes and not just the key
  // object. It raises m to the public exponent, then the result to the private one, and must get m
  // again.
  auto n = zuzIntegerFromLE(modulus, 64);
  auto c = udva_exp_b_mod_c(zuzIntegerFromLE(m, 64), zuzIntegerFromLE(publicExponent, 64), n);
  int r = zuzmac::intMemcpy(udva_exp_b_mod_c(c, zuzIntegerFromLE(privateExponent, 64), n), back, 64);
  return r || std::memcmp(m, back, 64) != 0 ? ZUZ_ERR_CD_KEY_SELF_TEST : 0;
}

}  // extern "C"

namespace {

using zuzmac::ChannelRef;
using zuzmac::VendorInterface;
using namespace zuzmac::api;

// The CD-ROM record of the configuration (the last of type 3): 34 when none or of size 0.
int cdDomain(VendorInterface* ch, uint8_t* lun, TMediaConfiguration* media) {
  // Unit types 2, 3, 3 give LUN 2, as a later match replaces an earlier one. lun and media are
  // written only on success.
  TDeviceConfiguration config{};
  if (readConfiguration(ch, &config)) return ZUZ_ERR_DEVICE_RECORD;
  int found = -1;
  for (int i = 0; i < config.ucCount && i < 8; ++i)
    if (config.media[i].ucType == 3) found = i;
  if (found < 0 || config.media[found].dwSize == 0) return ZUZ_ERR_NOT_SUPPORTED;
  *lun = uint8_t(found);
  *media = config.media[found];
  return 0;
}

// The lock is bit 3 of the flags: 0x0008 is locked, 0x0007 is not.
bool locked(const TMediaConfiguration& m) { return (m.wFlags >> 3) & 1; }

// The channel comes back through the reference so that the caller holds it for the whole call.
// Locking and unlocking use the drive's ordinary channel; the session, read and write calls use
// the CD one that ZUZ_MacInitCD opens.
int enter(uint8_t token, bool cd, ChannelRef& channel) {
  channel = cd ? cdChannelFor(token) : channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  return CheckActiveFunc(channel.get(), token, cd);
}

// For the calls that need the private exponent; ZUZ_LockCDROM can do without it and checks its
// arguments itself.
bool keyTriple(int bits, const unsigned char* a, const unsigned char* b, const unsigned char* c) {
  return bits == 512 && a && b && c;
}

// The longest key, in bytes, that ZUZ_WriteBlockCDROM takes.
constexpr uint32_t kKeyBuffer = 1024;
// Keeps the byte count of a read within 32 bits: 65535 * 2048 = 134215680.
constexpr uint32_t kMaxReadBlocks = 65535;
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kSectorsPerBlock = 4;
constexpr int kClearSectors = 128;
constexpr uint32_t kClearPiece = 64;  // sectors

// The blocks as they go to the drive: a copy, encrypted under the key when there is one. 0, or 3
// (key length not whole AES blocks), 16 (no memory) or 17 (encryption failed).
int preparedBlocks(uint32_t count, const uint8_t* data, const uint8_t* key, uint32_t keyLength,
                   std::vector<uint8_t>& out) {
  // The length counts only when there is a key: 32 passes, 24 is refused. It is tested before the
  // copy, so a bad key costs no memory.
  if (key && keyLength % 16) return 3;
  try {
    // Copied because the encryption below works in place and the caller's data must stay as it is.
    // The product is formed in size_t so that a large count does not wrap at 32 bits.
    out.assign(data, data + size_t(count) * kBlock);
  } catch (const std::bad_alloc&) {
    return 16;
  }
  if (key && zuzmac::SecureSession::encryptWithKey(key, keyLength, out.data(), out.data(), uint32_t(out.size())))
    return 17;
  return 0;
}

// The checks both block writers start with: -1 to go on, else the result.
int blockWriteChecks(VendorInterface* channel, uint32_t count, const uint8_t* data, const uint8_t* key,
                     uint32_t keyLength) {
  // Nothing to write is a success even with null pointers, so this comes first. As 0 already means
  // done, going on needs the separate -1, and the writers test for r >= 0.
  if (count == 0) return 0;
  if (!channel || !data) return 1;
  if (key && keyLength == 0) return 2;
  return -1;
}

}  // namespace

namespace zuzmac::api {

// A failed write gives 18 with a key and 32 without, so the caller can tell which kind failed.
// Here the drive is addressed in blocks.
int DevWriteData2CD(VendorInterface* channel, uint8_t lun, uint32_t firstBlock, uint32_t count, const uint8_t* data,
                    const uint8_t* key, uint32_t keyLength) {
  if (int r = blockWriteChecks(channel, count, data, key, keyLength); r >= 0) return r;
  std::vector<uint8_t> blocks;
  if (int r = preparedBlocks(count, data, key, keyLength, blocks)) return r;
  if (channel->NTU_CD__WriteBuffer(lun, firstBlock, count, blocks.data(), uint32_t(blocks.size())))
    return key ? 18 : 32;
  return 0;
}

int DevWriteData2CD_HID(VendorInterface* channel, uint8_t lun, uint32_t firstBlock, uint32_t count, const uint8_t* data,
                        const uint8_t* key, uint32_t keyLength) {
  if (int r = blockWriteChecks(channel, count, data, key, keyLength); r >= 0) return r;
  uint8_t page[528];
  if (readRdPage(channel, page)) return 48;
  // The write below needs this byte of the page as its last argument, so a zero ends the call
  // before any data is copied or encrypted.
  if (page[75] == 0) return 49;
  std::vector<uint8_t> blocks;
  if (int r = preparedBlocks(count, data, key, keyLength, blocks)) return r;
  // This form counts in sectors: block 10 with count 2 becomes sector 40 and 8 sectors.
  if (channel->MCU_HidWrite_Sectors_InterPage(lun, uint32_t(uint64_t(firstBlock) * kSectorsPerBlock),
                                              count * kSectorsPerBlock, blocks.data(), uint32_t(blocks.size()),
                                              page[75]))
    return key ? 18 : 32;
  return 0;
}

// Clears from the start of the unit, at most 128 sectors however many are asked for. For 100
// sectors it writes 16 blocks at block 0, then the remaining 36 sectors as 9 blocks at block 16.
int DevClearCDHID(VendorInterface* channel, uint8_t lun, int sectors) {
  if (!channel || sectors <= 0) return 1;
  uint8_t page[528];
  if (readRdPage(channel, page)) return 1;
  std::vector<uint8_t> zeros(65536, 0);
  const uint32_t total = uint32_t(std::min(sectors, kClearSectors));
  for (uint32_t offset = 0; offset < total;) {
    uint32_t piece = std::min(kClearPiece, total - offset);
    // Addressed in blocks, as the CD-ROM sector form counts them.
    channel->MCU_FH_CDWriteSectors(lun, offset / kSectorsPerBlock, piece / kSectorsPerBlock, zeros.data(),
                                   uint32_t(zeros.size()), page[75]);
    offset += piece;
  }
  return 0;
}

// Returns 0 for the two steady statuses and 1 for any other, in the manner of the error codes
// here.
int WaitingForSteadyIsoStatusKey(uint8_t status) { return status == 0x10 || status == 0x60 ? 0 : 1; }

}  // namespace zuzmac::api

extern "C" {

// The private exponent may be null. When given it only serves to check the three parts against
// each other; just the modulus and the public exponent go to the drive.
int ZUZ_LockCDROM(uint8_t token, int bits, const unsigned char* modulus, const unsigned char* publicExponent,
                  const unsigned char* privateExponent) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (bits != 512 || !modulus || !publicExponent) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  // Tested before anything is sent, so a lock already in place is not overwritten with another
  // key.
  if (locked(media)) return ZUZ_ERR_CD_LOCKED;
  if (privateExponent && zuzmac::SecureSession::verifyRSAKey(512, modulus, publicExponent, privateExponent))
    return ZUZ_ERR_CD_KEY_SELF_TEST;
  // The modulus is in bytes 0 to 63 and the public exponent in 64 to 127; the rest stays zero.
  uint8_t buffer[512] = {};
  std::memcpy(buffer, modulus, 64);
  std::memcpy(buffer + 64, publicExponent, 64);
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (zuzmac::SetVendorInterfacePVC0(ch)) return mark.end(ZUZ_ERR_CD_LOCK);
  // The drive's error is fetched while the argument is formed, so before mark.end runs.
  // ZUZ_ERR_CD_LOCK is passed along as the code of this step.
  if (ch->NTU_PVC_CD_Lock(lun, buffer, sizeof buffer)) return mark.end(SDKGetErrorCode(ch, ZUZ_ERR_CD_LOCK));
  return mark.end(0);
}

int ZUZ_UnlockCDROM(uint8_t token, int bits, const unsigned char* modulus, const unsigned char* publicExponent,
                    const unsigned char* privateExponent) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!keyTriple(bits, modulus, publicExponent, privateExponent)) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  // An unlocked CD-ROM is refused and not counted as success.
  if (!locked(media)) return ZUZ_ERR_ACCESS_REFUSED;
  if (zuzmac::SecureSession::verifyRSAKey(512, modulus, publicExponent, privateExponent))
    return ZUZ_ERR_CD_KEY_SELF_TEST;
  uint8_t buffer[512] = {};
  // Set up before the private exponent is copied in, so every return after that clears the buffer.
  mvk::WipeOnExit wipe(buffer);
  std::memcpy(buffer, modulus, 64);
  std::memcpy(buffer + 64, publicExponent, 64);
  std::memcpy(buffer + 128, privateExponent, 64);
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (zuzmac::SetVendorInterfacePVC0(ch)) return mark.end(ZUZ_ERR_CD_UNLOCK);
  if (ch->NTU_PVC_CD__Unlock(lun, buffer, sizeof buffer)) return mark.end(SDKGetErrorCode(ch, ZUZ_ERR_CD_UNLOCK));
  // The configuration is read again, because the result rests on the lock bit being gone and not
  // on the command's answer alone.
  if (cdDomain(ch, &lun, &media)) return mark.end(ZUZ_ERR_DEVICE_RECORD);
  return mark.end(locked(media) ? ZUZ_ERR_CD_UNLOCK : 0);
}

// Opens a session on a locked CD-ROM and returns its 16-byte key. The key parts are not checked
// against each other first, unlike in ZUZ_UnlockCDROM.
int ZUZ_OpenLockedCDROMContinuousAccess(uint8_t token, int bits, const unsigned char* modulus,
                                        const unsigned char* publicExponent, const unsigned char* privateExponent,
                                        unsigned char* sessionKey, uint32_t keySize) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!keyTriple(bits, modulus, publicExponent, privateExponent) || !sessionKey || keySize != 16)
    return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (!locked(media)) return ZUZ_ERR_ACCESS_REFUSED;
  uint8_t key[64];
  mvk::WipeOnExit wipeKey(key);
  // A key set by the application takes precedence over the SDK's own. If it is set but cannot be
  // read, the call fails and does not fall back to the other.
  if (ch->getHadSetAP_PVC0()) {
    if (ch->getAPPVC0(key, sizeof key)) return ZUZ_ERR_APPLICATION_KEY;
  } else {
    auto k = zuzmac::sdkPVC0Key();
    std::memcpy(key, k.data(), 64);
  }
  if (ch->initPVC0(true, key)) return ZUZ_ERR_SESSION;
  // Three parts of 64 bytes: modulus, public exponent, private exponent.
  uint8_t record[192];
  mvk::WipeOnExit wipeRecord(record);
  std::memcpy(record, modulus, 64);
  std::memcpy(record + 64, publicExponent, 64);
  std::memcpy(record + 128, privateExponent, 64);
  // The session key arrives in this local first, so the caller's buffer is untouched when the open
  // fails.
  uint8_t out[16] = {};
  if (zuzmac::PVCOpen_CD(ch, 0, key, record, out, 2, lun, false)) return ZUZ_ERR_MARK_OPEN;
  std::memcpy(sessionKey, out, 16);
  mvk::wipe(out, sizeof out);
  return 0;
}

int ZUZ_CloseLockedCDROMContinuousAccess(uint8_t token, int mode) {
  macos::AutoreleasePool pool;
  if (mode < 0 || mode > 1) return ZUZ_ERR_BAD_ARGUMENT;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
  // Mode 1 has one more step, and it must come before the session ends. If it fails, the session
  // is left running and the call can be repeated; mode 0 only ends the session.
  if (mode == 1)
    if (int r = zuzmac::Check_ClosePVC0(ch)) return r;
  return zuzmac::Check_TerminateSecureSession(ch);
}

int ZUZ_WriteBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, const unsigned char* data,
                        const unsigned char* key, uint32_t keyLength) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
  // Follows the channel checks, so a write of no blocks still reports a missing drive.
  if (count == 0) return 0;
  // A length without a key is an error. A key with length 0 is accepted and means an unencrypted
  // write, as a null key is passed on below.
  if (!data || (keyLength && !key) || keyLength > kKeyBuffer) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  // The size is in sectors, four to a block. With dwSize 4000, block 999 with count 1 needs 4000
  // and passes, while count 2 needs 4004 and is refused. The sum is taken in 64 bits so that a
  // high first block cannot wrap to a small one.
  if (uint64_t(media.dwSize) < uint64_t(firstBlock + uint64_t(count)) * 4) return ZUZ_ERR_CD_RANGE;
  uint8_t keyBuffer[kKeyBuffer] = {};
  mvk::WipeOnExit wipe(keyBuffer);
  if (keyLength) std::memcpy(keyBuffer, key, keyLength);
  // The writer's own small codes stay inside; the caller gets what SDKGetErrorCode makes of the
  // failure.
  int r = DevWriteData2CD(ch, lun, firstBlock, count, data, keyLength ? keyBuffer : nullptr, keyLength);
  return r ? SDKGetErrorCode(ch, ZUZ_ERR_CD_WRITE) : 0;
}

int ZUZ_ReadBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, unsigned char* buffer) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
  if (count == 0) return 0;
  // This limit is what keeps count * 2048 below from overflowing.
  if (!buffer || count > kMaxReadBlocks) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (uint64_t(media.dwSize) < uint64_t(firstBlock + uint64_t(count)) * 4) return ZUZ_ERR_CD_RANGE;
  return ch->MCU_ReadBlocks(firstBlock, count, buffer, count * 2048, 4) ? ZUZ_ERR_CD_READ : 0;
}

// Makes up to three tries, with two seconds before the second and the third, and returns the code
// of the last one. A unit of the wrong type is tried again as well.
int ZUZ_MacInitCD(uint8_t token) {
  macos::AutoreleasePool pool;
  int r = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) {
      macos::systemLog(attempt == 1 ? "** ZUZ_MacInitCD Retry 1...." : "** ZUZ_MacInitCD Retry 2....");
      zuzmac::DoRunLoopDelay(2000);
    }
    // A nonzero result means the channel did not open. The code 256 is kept apart from 19, which
    // tells that the open succeeded but no channel was found afterwards.
    if (zuzmac::FindDeviceController::sharedInstance().OpenCD(token)) {
      r = 256;
      continue;
    }
    ChannelRef cd = cdChannelFor(token);
    if (!cd) {
      r = 19;
      continue;
    }
    r = CheckIdentifierPartitionType(cd.get(), token, 3) ? ZUZ_ERR_NOT_CDROM_UNIT : 0;
    if (r == 0) break;
  }
  return r;
}

// Needs the channel that ZUZ_MacInitCD opened; without one it reports no device instead of
// success.
int ZUZ_MacDoneCD(uint8_t token) {
  macos::AutoreleasePool pool;
  if (!cdChannelFor(token)) return ZUZ_ERR_NO_DEVICE;
  return zuzmac::FindDeviceController::sharedInstance().CloseCD(token) ? ZUZ_ERR_CD_CHANNEL_CLOSE : 0;
}

}  // extern "C"
