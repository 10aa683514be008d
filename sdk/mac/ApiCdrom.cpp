// CD-ROM area functions of the ZUZ_ interface.
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/ZUZ_API.h"

#include "macos/runloop.h"
#include "macos/syslog.h"

#include <cstring>
#include <vector>

extern "C" {

int ZUZ_Make_CDKey(int bits, unsigned char* modulus, unsigned char* publicExponent, unsigned char* privateExponent) {
  macos::AutoreleasePool pool;
  if (int r = zuzmac::api::CheckActiveFunc(nullptr, 0, false)) return r;
  if (bits != 512 || !modulus || !publicExponent || !privateExponent) return 20;
  zuzRSA rsa;
  if (rsa.RSA_MakeKey(512) != 1) return 37;
  if (zuzmac::intMemcpy(rsa.GetModulus(), modulus, 64) || zuzmac::intMemcpy(rsa.GetPublicKey(), publicExponent, 64) ||
      zuzmac::intMemcpy(rsa.GetPrivateKey(), privateExponent, 64))
    return 37;
  // Self test: m = 64 zero bytes with byte 32 = 0xFF.
  unsigned char m[64] = {}, back[64] = {};
  m[32] = 0xFF;
  auto n = zuzIntegerFromLE(modulus, 64);
  auto c = udva_exp_b_mod_c(zuzIntegerFromLE(m, 64), zuzIntegerFromLE(publicExponent, 64), n);
  int r = zuzmac::intMemcpy(udva_exp_b_mod_c(c, zuzIntegerFromLE(privateExponent, 64), n), back, 64);
  return r || std::memcmp(m, back, 64) != 0 ? 37 : 0;
}

}  // extern "C"

namespace {

using zuzmac::ChannelRef;
using zuzmac::VendorInterface;
using namespace zuzmac::api;

// The CD-ROM record of the configuration (the last of type 3): 34 when none or of size 0.
int cdDomain(VendorInterface* ch, uint8_t* lun, TMediaConfiguration* media) {
  TDeviceConfiguration config{};
  if (readConfiguration(ch, &config)) return 23;
  int found = -1;
  for (int i = 0; i < config.ucCount && i < 8; ++i)
    if (config.media[i].ucType == 3) found = i;
  if (found < 0 || config.media[found].dwSize == 0) return 34;
  *lun = uint8_t(found);
  *media = config.media[found];
  return 0;
}

bool locked(const TMediaConfiguration& m) { return (m.wFlags >> 3) & 1; }

int enter(uint8_t token, bool cd, ChannelRef& channel) {
  channel = cd ? cdChannelFor(token) : channelFor(token);
  if (!channel) return 19;
  return CheckActiveFunc(channel.get(), token, cd);
}

bool keyTriple(int bits, const unsigned char* a, const unsigned char* b, const unsigned char* c) {
  return bits == 512 && a && b && c;
}

constexpr uint32_t kKeyBuffer = 1024;
constexpr uint32_t kMaxReadBlocks = 65535;

}  // namespace

extern "C" {

int ZUZ_LockCDROM(uint8_t token, int bits, const unsigned char* modulus, const unsigned char* publicExponent,
                  const unsigned char* privateExponent) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (bits != 512 || !modulus || !publicExponent) return 20;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (locked(media)) return 35;
  if (privateExponent && zuzmac::SecureSession::verifyRSAKey(512, modulus, publicExponent, privateExponent)) return 37;
  uint8_t buffer[512] = {};
  std::memcpy(buffer, modulus, 64);
  std::memcpy(buffer + 64, publicExponent, 64);
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (zuzmac::SetVendorInterfacePVC0(ch)) return mark.end(36);
  if (ch->NTU_PVC_CD_Lock(lun, buffer, sizeof buffer)) return mark.end(SDKGetErrorCode(ch, 36));
  return mark.end(0);
}

int ZUZ_UnlockCDROM(uint8_t token, int bits, const unsigned char* modulus, const unsigned char* publicExponent,
                    const unsigned char* privateExponent) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, false, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!keyTriple(bits, modulus, publicExponent, privateExponent)) return 20;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (!locked(media)) return 41;
  if (zuzmac::SecureSession::verifyRSAKey(512, modulus, publicExponent, privateExponent)) return 37;
  uint8_t buffer[512] = {};
  mvk::WipeOnExit wipe(buffer);
  std::memcpy(buffer, modulus, 64);
  std::memcpy(buffer + 64, publicExponent, 64);
  std::memcpy(buffer + 128, privateExponent, 64);
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (zuzmac::SetVendorInterfacePVC0(ch)) return mark.end(39);
  if (ch->NTU_PVC_CD__Unlock(lun, buffer, sizeof buffer)) return mark.end(SDKGetErrorCode(ch, 39));
  if (cdDomain(ch, &lun, &media)) return mark.end(23);
  return mark.end(locked(media) ? 39 : 0);
}

int ZUZ_OpenLockedCDROMContinuousAccess(uint8_t token, int bits, const unsigned char* modulus,
                                        const unsigned char* publicExponent, const unsigned char* privateExponent,
                                        unsigned char* sessionKey, uint32_t keySize) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
  if (!keyTriple(bits, modulus, publicExponent, privateExponent) || !sessionKey || keySize != 16) return 20;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (!locked(media)) return 41;
  uint8_t key[64];
  mvk::WipeOnExit wipeKey(key);
  if (ch->getHadSetAP_PVC0()) {
    if (ch->getAPPVC0(key, sizeof key)) return 772;
  } else {
    auto k = zuzmac::sdkPVC0Key();
    std::memcpy(key, k.data(), 64);
  }
  if (ch->initPVC0(true, key)) return 40;
  uint8_t record[192];
  mvk::WipeOnExit wipeRecord(record);
  std::memcpy(record, modulus, 64);
  std::memcpy(record + 64, publicExponent, 64);
  std::memcpy(record + 128, privateExponent, 64);
  uint8_t out[16] = {};
  if (zuzmac::PVCOpen_CD(ch, 0, key, record, out, 2, lun, false)) return 70;
  std::memcpy(sessionKey, out, 16);
  mvk::wipe(out, sizeof out);
  return 0;
}

int ZUZ_CloseLockedCDROMContinuousAccess(uint8_t token, int mode) {
  macos::AutoreleasePool pool;
  if (mode < 0 || mode > 1) return 20;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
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
  if (count == 0) return 0;
  if (!data || (keyLength && !key) || keyLength > kKeyBuffer) return 20;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (uint64_t(media.dwSize) < uint64_t(firstBlock + uint64_t(count)) * 4) return 43;
  std::vector<uint8_t> copy(data, data + size_t(count) * 2048);
  int r = 0;
  if (keyLength == 0) {
    r = ch->NTU_CD__WriteBuffer(lun, firstBlock, count, copy.data(), uint32_t(copy.size())) ? 32 : 0;
  } else if (keyLength % 16) {
    r = 3;
  } else {
    uint8_t keyBuffer[kKeyBuffer] = {};
    mvk::WipeOnExit wipe(keyBuffer);
    std::memcpy(keyBuffer, key, keyLength);
    if (zuzmac::SecureSession::encryptWithKey(keyBuffer, keyLength, copy.data(), copy.data(), uint32_t(copy.size())))
      r = 17;
    else if (ch->NTU_CD__WriteBuffer(lun, firstBlock, count, copy.data(), uint32_t(copy.size())))
      r = 18;
  }
  return r ? SDKGetErrorCode(ch, 44) : 0;
}

int ZUZ_ReadBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, unsigned char* buffer) {
  macos::AutoreleasePool pool;
  ChannelRef channel;
  if (int r = enter(token, true, channel)) return r;
  VendorInterface* ch = channel.get();
  if (count == 0) return 0;
  if (!buffer || count > kMaxReadBlocks) return 20;
  uint8_t lun = 0;
  TMediaConfiguration media{};
  if (int r = cdDomain(ch, &lun, &media)) return r;
  if (uint64_t(media.dwSize) < uint64_t(firstBlock + uint64_t(count)) * 4) return 43;
  return ch->MCU_ReadBlocks(firstBlock, count, buffer, count * 2048, 4) ? 45 : 0;
}

int ZUZ_MacInitCD(uint8_t token) {
  macos::AutoreleasePool pool;
  int r = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) {
      macos::systemLog(attempt == 1 ? "** ZUZ_MacInitCD Retry 1...." : "** ZUZ_MacInitCD Retry 2....");
      zuzmac::DoRunLoopDelay(2000);
    }
    if (zuzmac::FindDeviceController::sharedInstance().OpenCD(token)) {
      r = 256;
      continue;
    }
    ChannelRef cd = cdChannelFor(token);
    if (!cd) {
      r = 19;
      continue;
    }
    r = CheckIdentifierPartitionType(cd.get(), token, 3) ? 279 : 0;
    if (r == 0) break;
  }
  return r;
}

int ZUZ_MacDoneCD(uint8_t token) {
  macos::AutoreleasePool pool;
  if (!cdChannelFor(token)) return 19;
  return zuzmac::FindDeviceController::sharedInstance().CloseCD(token) ? 257 : 0;
}

}  // extern "C"
