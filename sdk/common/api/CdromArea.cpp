// The CD-ROM area: key triples, lock and unlock, write access under a secure session, block
// transfers, and the continuous opening of secure mark 0.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/inner_status.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/cdb.h"
#include "sdk/common/crypto/ZUZ_AES.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/common/mvk_clock.h"
#include "sdk/common/mvk_config.h"

#include <cstring>
#include <vector>

using namespace mvk::api;

namespace {

constexpr size_t kNumber = 64;
constexpr uint32_t kStagedBlocks = 32;  // 64 KiB of staging
// Domain sizes count 512-byte sectors while callers count CD blocks. With 2048-byte blocks (64 KiB
// of staging over 32 blocks) the factor is 4.
constexpr uint32_t kSectorsPerBlock = mvk::kCdSectorSize / 512;
constexpr uint32_t kKeyMaterialBlock = 512;
constexpr unsigned char kCdAccess = 2;
constexpr unsigned char kMarkAccess = 4;
constexpr unsigned char kMarkArea = 0x8F;

// Blocks [start, start + count) must lie inside the domain; 64-bit so that no product wraps.
void checkRange(const CdDomain& cd, uint32_t start, uint32_t count) {
  uint64_t size = cd.size;
  // With size 4000 sectors and 4 sectors per block the domain holds 1000 blocks: start 990 with
  // count 10 ends at sector 4000 and passes, count 11 needs 4004 and is refused. A count of 0
  // passes as long as start itself is not beyond the end.
  if (size < uint64_t(kSectorsPerBlock) * start || size < uint64_t(kSectorsPerBlock) * (uint64_t(start) + count) ||
      size < uint64_t(kSectorsPerBlock) * count)
    throw int(MVK_ERR_CD_RANGE);
}

// Modulus, public exponent and (when given) private exponent, 64 bytes each, wiped at the end.
struct KeyBlock {
  // Zero-filled so that a missing private exponent leaves 64 zero bytes rather than stack
  // contents. selfTest() reads all three numbers, so it has meaning only when the private exponent
  // was given.
  unsigned char bytes[3 * kNumber] = {};
  KeyBlock(const unsigned char* modulus, const unsigned char* publicExponent, const unsigned char* privateExponent) {
    std::memcpy(bytes, modulus, kNumber);
    std::memcpy(bytes + kNumber, publicExponent, kNumber);
    if (privateExponent) std::memcpy(bytes + 2 * kNumber, privateExponent, kNumber);
  }
  ~KeyBlock() { mvk::wipe(bytes, sizeof bytes); }
  // Copying is ruled out so that the destructor's wipe covers the one block that holds the private
  // exponent.
  KeyBlock(const KeyBlock&) = delete;
  KeyBlock& operator=(const KeyBlock&) = delete;
  bool selfTest() const { return mvk::keyTripleMatches(bytes, bytes + kNumber, bytes + 2 * kNumber); }
};

}  // namespace

// Turns the device's record of the failed command into a status. The unlock runs several commands,
// so the command number is what tells a refused session from a refused unlock, and the error
// number only has meaning together with it.
int mvk::api::cdUnlockFailure(CSCSIFunction& f) {
  uint16_t error = 0, command = 0;
  // Without a readable record nothing tells the causes apart, so the general unlock error is
  // returned.
  if (f.U3AUX__Get_Error_Code(&error, &command) != 0) return int(MVK_ERR_CD_UNLOCK);
  if (command == 0x41) return error == 1 ? MVK_ERR_CD_KEY_REFUSED : MVK_ERR_CD_UNLOCK;
  // Must stay ahead of the range test below, because 0x8B lies between 0x80 and 0x8F. Error 4 here
  // gives MVK_ERR_CD_NOT_LOCKED; tested later, it would be reported as a plain session failure.
  if (command == 0x8B)
    return error == 4 ? MVK_ERR_CD_NOT_LOCKED : error == 8 ? MVK_ERR_CD_UNLOCK_REFUSED : MVK_ERR_CD_UNLOCK;
  if (command >= 0x80 && command <= 0x8F) return int(MVK_ERR_CD_SESSION);
  return int(MVK_ERR_CD_UNLOCK);
}

// Opens a secure session on the area with the key material, sends the unlock inside it and ends
// the session. Any non-zero result is a failure whose cause the caller looks up with
// cdUnlockFailure.
uint32_t CSCSIFunction::U3_SS_CD__Unlock(unsigned char area, const unsigned char* keyMaterial, uint32_t length) {
  // The upper bound keeps the copy below inside the 512-byte block. Shorter material is allowed
  // and is padded with zeros.
  if (!keyMaterial || length > kKeyMaterialBlock) return 1;
  unsigned char material[kKeyMaterialBlock] = {};
  // Registered before anything can fail, so the key material is wiped on each return path,
  // including a refused session.
  mvk::WipeOnExit wipeMaterial(material);
  std::memcpy(material, keyMaterial, length);
  unsigned char key[16] = {};
  mvk::WipeOnExit wipeKey(key);
  int keyLength = 0;
  // Only the first 192 bytes (3 * 64: modulus, public exponent, private exponent) are handed to
  // the session, whatever length the caller gave.
  uint32_t session = mvk::withSessionRetries(
      [&] { return OpenSecureSession(key, &keyLength, kCdAccess, area, material, 3 * kNumber); });
  // No session exists at this point, so there is nothing to terminate.
  if (session != 0) return session;
  // The result is kept in a variable because the session has to be ended after a failed unlock as
  // well as after a good one.
  uint32_t result = U3CD__CD__Unlock(area) != 0 ? mvk::kFoldsToBusyFirst : 0;
  U3SS__Terminate_Secure_Session();
  return result;
}

extern "C" int Mvk_Make_CDKey(unsigned char* modulus, unsigned char* publicExponent, unsigned char* privateExponent) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!modulus || !publicExponent || !privateExponent) return int(MVK_ERR_BAD_ARGUMENT);
    zuzRSA rsa;
    // 512 bits are 64 bytes, so each number fits a kNumber field; a longer key would not.
    rsa.RSA_MakeKey(512);
    zuzIntegerToLE(rsa.GetPrivateKey(), privateExponent, kNumber);
    zuzIntegerToLE(rsa.GetPublicKey(), publicExponent, kNumber);
    zuzIntegerToLE(rsa.GetModulus(), modulus, kNumber);
    // The self-test runs on numbers exported a second time in the order modulus, public exponent,
    // private exponent, which is the argument order of keyTripleMatches. The caller's buffers are
    // filled by then, so only status 0 says that they hold a usable key.
    unsigned char triple[3 * kNumber] = {};
    mvk::WipeOnExit wipeTriple(triple);
    zuzIntegerToLE(rsa.GetModulus(), triple, kNumber);
    zuzIntegerToLE(rsa.GetPublicKey(), triple + kNumber, kNumber);
    zuzIntegerToLE(rsa.GetPrivateKey(), triple + 2 * kNumber, kNumber);
    return mvk::keyTripleMatches(triple, triple + kNumber, triple + 2 * kNumber) ? 0 : MVK_ERR_CD_KEY_SELF_TEST;
  });
}

extern "C" int Mvk_LockCDROM(TokenDriveIdentifier id, const unsigned char* modulus, const unsigned char* publicExponent,
                             const unsigned char* privateExponent) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    CSCSIFunction f;
    checkedTarget(f, id);
    CdDomain cd = cdromDomain(f);
    // Tested after the drive has been selected and its CD domain read, so a drive error takes
    // precedence over a missing argument here. Mvk_OpenLockedCDROM does it the other way round.
    if (!modulus || !publicExponent) return int(MVK_ERR_BAD_ARGUMENT);
    if (cd.flags & kCdLockedBit) return int(MVK_ERR_CD_LOCKED);
    KeyBlock key(modulus, publicExponent, privateExponent);
    // The private exponent is optional for locking. When given, it serves only to prove that the
    // three numbers belong together before the area is locked to them.
    if (privateExponent && !key.selfTest()) return int(MVK_ERR_CD_KEY_SELF_TEST);

    int markStatus = 0, markType = 0;
    // markStatus records how mark 0 was found and goes to restorePVC0 at the end, so a mark that
    // was already open is not treated like one opened here. The key is not needed, hence the null
    // pointers.
    int opened = mvk::Check_OpenPVC0(f, 0, nullptr, nullptr, &markStatus, &markType, kMarkAccess, kMarkArea);
    if (opened != 0) return opened;
    int status = 0;
    // Only the first 128 bytes, modulus and public exponent, go to the drive; the private exponent
    // is never part of the lock command.
    if (f.U3CD__CD__Lock(cd.number, key.bytes, 2 * kNumber) != 0)
      status = mappedLastError(f, 0x40, {{2, MVK_ERR_CD_LOCKED}}, MVK_ERR_CD_LOCK);
    return mvk::restorePVC0(f, markStatus, status);
  });
}

extern "C" int Mvk_UnlockCDROM(TokenDriveIdentifier id, const unsigned char* modulus,
                               const unsigned char* publicExponent, const unsigned char* privateExponent) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    CSCSIFunction f;
    checkedTarget(f, id);
    CdDomain cd = cdromDomain(f);
    if (!modulus || !publicExponent || !privateExponent) return int(MVK_ERR_BAD_ARGUMENT);
    // The lock flag in the domain record is not consulted: an area that is not locked is reported
    // by the drive itself, as error 4 of command 0x8B in cdUnlockFailure.
    KeyBlock key(modulus, publicExponent, privateExponent);
    if (!key.selfTest()) return int(MVK_ERR_CD_KEY_SELF_TEST);

    int markStatus = 0, markType = 0;
    int opened = mvk::Check_OpenPVC0(f, 0, nullptr, nullptr, &markStatus, &markType, kMarkAccess, kMarkArea);
    if (opened != 0) return opened;
    int status = 0;
    // All 192 bytes are passed, because opening the session takes the private exponent too. The
    // failure is mapped before restorePVC0 sends further commands.
    if (f.U3_SS_CD__Unlock(cd.number, key.bytes, sizeof key.bytes) != 0) status = cdUnlockFailure(f);
    return mvk::restorePVC0(f, markStatus, status);
  });
}

extern "C" int Mvk_OpenLockedCDROM(TokenDriveIdentifier id, const unsigned char* modulus,
                                   const unsigned char* publicExponent, const unsigned char* privateExponent,
                                   unsigned char* sessionKey) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!modulus || !publicExponent || !privateExponent || !sessionKey) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    checkedTarget(f, id);
    CdDomain cd = cdromDomain(f);
    if (!(cd.flags & kCdLockedBit)) return int(MVK_ERR_CD_NOT_LOCKED);
    KeyBlock triple(modulus, publicExponent, privateExponent);
    if (!triple.selfTest()) return int(MVK_ERR_CD_KEY_SELF_TEST);

    unsigned char key[16] = {};
    mvk::WipeOnExit wipeKey(key);
    int length = 0;
    // The three numbers are passed as pointers into one block, so the offsets must follow the
    // KeyBlock layout: 0, 64 and 128.
    if (f.openSecureSession_by_RSAKeyPair(key, &length, kCdAccess, cd.number, triple.bytes, triple.bytes + kNumber,
                                          triple.bytes + 2 * kNumber) != 0) {
      mvk::sleepSeconds(1);
      uint16_t error = 0, command = 0;
      f.U3AUX__Get_Error_Code(&error, &command);
      return int(MVK_ERR_CD_SESSION);
    }
    // Mark 0 stays open with the session, for the writes that follow.
    unsigned char markType = 0;
    f.getPVCSecureMarkStatus(0, &markType);
    // The session key just obtained also opens mark 0, so the session has to come first.
    if (f.openPVCSecureMark_by_SessionKey(0, mvk::config().markZero.data(), key, length, markType) != 0)
      return mvk::markOpenFailure(f);
    // Copied only once session and mark are both open, so a failed call leaves the caller's buffer
    // alone. The buffer must hold 16 bytes.
    std::memcpy(sessionKey, key, sizeof key);
    return 0;
  });
}

extern "C" int Mvk_CloseLockedCDROM(TokenDriveIdentifier id) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    CSCSIFunction f;
    checkedTarget(f, id);
    // Reverse order of Mvk_OpenLockedCDROM: the mark is closed first, then the session. If the
    // mark cannot be closed, the session is left as it is.
    int closed = mvk::Check_ClosePVC0(f);
    if (closed != 0) return closed;
    unsigned char type = 0;
    if (f.U3_Get_Secure_Session_Type(&type) != 0) return int(MVK_ERR_DEVICE);
    // Type 0 is taken as no session, which lets this succeed when the session has already ended.
    if (type != 0) f.U3SS__Terminate_Secure_Session();
    return 0;
  });
}

extern "C" int Mvk_WriteBlockCDROM(TokenDriveIdentifier id, uint32_t start, uint32_t count, const unsigned char* data,
                                   const unsigned char* key, uint32_t keyLength) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    // A key length of 0 means that the data is written as given, and only then may key be null.
    if (!data || (keyLength != 0 && !key)) return int(MVK_ERR_BAD_ARGUMENT);
    // The staging buffer holds 32 blocks.
    if (count > kStagedBlocks) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    aim(f, id);
    CdDomain cd = cdromDomain(f);
    checkRange(cd, start, count);

    std::vector<unsigned char> staging(size_t(kStagedBlocks) * mvk::kCdSectorSize, 0);
    // Cannot exceed the 65536 bytes of staging, thanks to the limit of 32 blocks above: 32 * 2048
    // is exactly that size.
    size_t length = size_t(count) * mvk::kCdSectorSize;
    if (keyLength == 0) {
      std::memcpy(staging.data(), data, length);
    } else {
      ZUZ_AES aes;
      if (aes.setAESKey(key, keyLength) != 0) return int(MVK_ERR_CIPHER);
      // ECB treats each 16-byte block by itself, so no state is carried between rounds. The length
      // is a multiple of 2048, so the last round ends exactly at the end: one CD block takes 128
      // rounds. The output goes to staging and the caller's data stays unchanged.
      for (size_t at = 0; at < length; at += 16)
        if (aes.crypt_ECB(0, data + at, staging.data() + at) != 0) return int(MVK_ERR_CIPHER);
    }
    if (f.U3CD__CD__WriteBuffer(cd.number, start, count, staging.data()) != 0)
      return mappedLastError(f, 0x42, {{2, MVK_ERR_NOT_SUPPORTED}, {4, MVK_ERR_CD_RANGE}, {1, MVK_ERR_CD_KEY_REFUSED}},
                             MVK_ERR_CD_WRITE);
    return 0;
  });
}

extern "C" int Mvk_ReadBlockCDROM(TokenDriveIdentifier id, uint32_t start, uint32_t count, unsigned char* buffer) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!buffer) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    aim(f, id);
    CdDomain cd = cdromDomain(f);
    checkRange(cd, start, count);
    // Reads straight into the caller's buffer without staging, so the 32-block limit of writing
    // does not apply and the domain size alone bounds count. The buffer must have room for count
    // CD blocks.
    return f.Read_CDROM_Sectors(cd.number, start, count, buffer) != 0 ? MVK_ERR_CD_READ : 0;
  });
}

extern "C" int Mvk_OpenContinuousAccess(TokenDriveIdentifier id, int areaType) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (areaType != 2) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    checkedTarget(f, id);
    unsigned char key[32] = {};
    mvk::WipeOnExit wipeKey(key);
    int keyLength = 0, markStatus = 0, markType = 0;
    // The mark is deliberately not restored here: it stays open until Mvk_CloseContinuousAccess.
    // The key is fetched into a local array and wiped on return, so the caller never receives it.
    return mvk::Check_OpenPVC0(f, 0, key, &keyLength, &markStatus, &markType, kMarkAccess, kMarkArea);
  });
}

extern "C" int Mvk_CloseContinuousAccess(TokenDriveIdentifier id, int areaType) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (areaType != 2) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    checkedTarget(f, id);
    return mvk::Check_ClosePVC0(f);
  });
}
