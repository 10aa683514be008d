// Secure session driven by a remote server: the server's RSA-512 pair takes the host's place, one
// step per call, so that only the server can derive the session key; then the CD-ROM steps inside
// the open session. Also the arithmetic the server side needs.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/session_payload.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/secure_random.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/common/mvk_config.h"

#include <cstring>

using namespace mvk::api;

namespace {

constexpr size_t kNumber = 64;
constexpr unsigned char kCdAccess = 2;
constexpr unsigned char kMarkAccess = 4;
constexpr unsigned char kMarkArea = 0x8F;

// Steps of the exchange: -1 idle, 1 server key accepted and device verified, 2 device challenge
// handed out, 3 server answer accepted and host secret sent, 4 device secret handed out.
int32_t& step() { return globals().sessionStep; }

CSCSIFunction& aimedAt(TokenDriveIdentifier id) {
  CSCSIFunction& f = sharedFunction();
  aim(f, id);
  return f;
}

// Start of the CD-ROM steps: throws 75 or 0xF08F.
void requireOpenExchange() {
  if (!globals().initialised) throw int(MVK_ERR_NOT_INITIALISED);
  if (step() != 4) throw int(MVK_ERR_WRONG_STEP);
}

// LUN of the CD-ROM unit of the drive's mode (looked up with the U3 flag set); throws 34.
unsigned char cdromUnit(CSCSIFunction& f) {
  unsigned char info[528] = {};
  f.Get_Info_Page("INFO", info);
  int count = 0, cdrom = -1, secure = -1, publicUnit = -1;
  if (CSCSIFunction::Get_LUN_for_Mode(info[172], 1, &count, &cdrom, &secure, &publicUnit) != 0 || cdrom < 0)
    throw int(MVK_ERR_NOT_SUPPORTED);
  return static_cast<unsigned char>(cdrom);
}

// Secure access of the given type inside the open session: 139 refused, 138 wrong session type.
int startAccess(CSCSIFunction& f, unsigned char area, unsigned char type) {
  if (f.U3SS__Start_Secure_Access(area, type) != 0) return MVK_ERR_SESSION_ACCESS;
  unsigned char current = 0;
  if (f.U3_Get_Secure_Session_Type(&current) != 0 || current != type) return MVK_ERR_SESSION_TYPE;
  return 0;
}

// A device step: on failure the exchange returns to idle with the step's code.
int stepResult(uint32_t status, int failure, int next) {
  step() = status == 0 ? next : -1;
  return status == 0 ? 0 : failure;
}

// A step that reads one 64-byte number from the drive: needs the step before it, then leads to the
// next one, or back to idle with the step's code.
int numberStep(TokenDriveIdentifier id, unsigned char* out, int32_t needed,
               uint32_t (CSCSIFunction::*read)(unsigned char*, uint16_t), int failure) {
  if (step() != needed) return MVK_ERR_WRONG_STEP;
  if (!globals().initialised) return MVK_ERR_NOT_INITIALISED;
  if (!out) return MVK_ERR_BAD_ARGUMENT;
  unsigned char block[kNumber] = {};
  uint32_t status = (aimedAt(id).*read)(block, kNumber);
  if (status == 0) std::memcpy(out, block, kNumber);
  return stepResult(status, failure, needed + 1);
}

}  // namespace

extern "C" int Mvk_RS_Set_Server_PublicKey(TokenDriveIdentifier id, const unsigned char* serverModulus,
                                           const unsigned char* serverExponent, unsigned char* deviceModulus,
                                           unsigned char* deviceExponent) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!serverModulus || !serverExponent || !deviceModulus || !deviceExponent) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction& f = sharedFunction();
    checkedTarget(f, id);
    lastCdromEntry(deviceConfiguration(f, false));  // the table needs a CD-ROM domain with a size

    unsigned char serverKey[2 * kNumber];
    std::memcpy(serverKey, serverModulus, kNumber);
    std::memcpy(serverKey + kNumber, serverExponent, kNumber);
    // Bytes 62 and 63 stay zero until the challenge is made smaller than the device modulus.
    unsigned char challenge[kNumber] = {};
    mvk::secureRandom(challenge, kNumber - 2);

    step() = -1;
    if (f.U3SS__Set_Current_Cipher_Suite() != 0) return int(MVK_ERR_SERVER_STEP_CIPHER_SUITE);
    unsigned char deviceKey[2 * kNumber] = {};
    if (f.U3SS__RSA_Get_Device_Public_Key(deviceKey, sizeof deviceKey) != 0) return int(MVK_ERR_SERVER_STEP_DEVICE_KEY);
    std::memcpy(deviceModulus, deviceKey, kNumber);
    std::memcpy(deviceExponent, deviceKey + kNumber, kNumber);
    if (CSCSIFunction::GetSmallValue(deviceKey, challenge, kNumber) == 1) return int(MVK_ERR_SERVER_STEP_DEVICE_KEY);
    if (f.U3SS__RSA_Set_Host_Public_Key(serverKey, sizeof serverKey) != 0) return int(MVK_ERR_SERVER_STEP_SERVER_KEY);
    unsigned char block[kNumber];
    std::memcpy(block, challenge, kNumber);
    if (f.U3SS__RSA_Set_Host_Random_Challenge(block, kNumber) != 0) return int(MVK_ERR_SERVER_STEP_CHALLENGE);
    if (f.U3SS__RSA_Verify_Device_Public_Key(block, kNumber) != 0) return int(MVK_ERR_SERVER_STEP_DEVICE_ANSWER);
    unsigned char check[kNumber];
    mvk::expMod(block, deviceKey + kNumber, deviceKey, check);
    if (std::memcmp(check, challenge, kNumber) != 0) return int(MVK_ERR_SERVER_STEP_DEVICE_ANSWER);
    step() = 1;
    return 0;
  });
}

extern "C" int Mvk_RS_Get_Device_RandomChallenge(TokenDriveIdentifier id, unsigned char* challenge) {
  return guarded([&] {
    return numberStep(id, challenge, 1, &CSCSIFunction::U3SS__RSA_Get_Device_Random_Challenge,
                      MVK_ERR_SERVER_STEP_DEVICE_CHALLENGE);
  });
}

extern "C" int Mvk_RS_Verify_Server_Public_Key(TokenDriveIdentifier id, const unsigned char* serverAnswer,
                                               const unsigned char* deviceModulus,
                                               const unsigned char* deviceExponent) {
  return guarded([&] {
    if (step() != 2) return int(MVK_ERR_WRONG_STEP);
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!serverAnswer || !deviceModulus || !deviceExponent) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction& f = aimedAt(id);
    unsigned char block[kNumber];
    std::memcpy(block, serverAnswer, kNumber);
    if (f.U3SS__RSA_Verify_Host_Public_Key(block, kNumber) != 0) {
      step() = -1;
      uint16_t error = 0, command = 0;
      f.U3AUX__Get_Error_Code(&error, &command);
      return int(MVK_ERR_SERVER_STEP_SERVER_ANSWER);
    }
    unsigned char secret[kNumber] = {};
    mvk::WipeOnExit wipeSecret(secret);
    std::memcpy(secret, mvk::config().serverHostSecret.data(), mvk::config().serverHostSecret.size());
    mvk::expMod(secret, deviceExponent, deviceModulus, block);
    return stepResult(f.U3SS__RSA_Set_Host_Secret_Number(block, kNumber), MVK_ERR_SERVER_STEP_HOST_SECRET, 3);
  });
}

extern "C" int Mvk_RS_Get_Device_Secret_Number(TokenDriveIdentifier id, unsigned char* secret) {
  return guarded([&] {
    return numberStep(id, secret, 3, &CSCSIFunction::U3SS__RSA_Get_Device_Secret_Number,
                      MVK_ERR_SERVER_STEP_DEVICE_SECRET);
  });
}

extern "C" int Mvk_RS_Start_Update_lockedCDROM(TokenDriveIdentifier id) {
  return guarded([&] {
    requireOpenExchange();
    CSCSIFunction& f = aimedAt(id);
    return startAccess(f, cdromUnit(f), kCdAccess);
  });
}

extern "C" int Mvk_RS_UnlockCDROM(TokenDriveIdentifier id) {
  return guarded([&] {
    requireOpenExchange();
    CSCSIFunction& f = aimedAt(id);
    unsigned char unit = cdromUnit(f);
    if (int refused = startAccess(f, unit, kCdAccess)) return refused;
    if (f.U3CD__CD__Unlock(unit) != 0) return cdUnlockFailure(f);
    f.U3SS__Terminate_Secure_Session();
    return 0;
  });
}

extern "C" int Mvk_RS_openLockedCdrom(TokenDriveIdentifier id, const unsigned char* key,
                                      const unsigned char* /*unused*/, uint32_t length) {
  return guarded([&] {
    requireOpenExchange();
    if (!key || (length != 0 && length != 64)) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction& f = aimedAt(id);
    unsigned char unit = cdromUnit(f);
    unsigned char sessionKey[16];
    mvk::WipeOnExit wipeKey(sessionKey);
    std::memcpy(sessionKey, key, sizeof sessionKey);
    // 64: secure access to the marks; 0: write access to the CD-ROM unit.
    int refused = length == 64 ? startAccess(f, kMarkArea, kMarkAccess) : startAccess(f, unit, kCdAccess);
    if (refused) return refused;
    unsigned char markType = 0;
    f.getPVCSecureMarkStatus(0, &markType);
    if (f.openPVCSecureMark_by_SessionKey(0, mvk::config().markZero.data(), sessionKey, sizeof sessionKey, 0) == 0)
      return 0;
    return mvk::markOpenFailure(f);
  });
}

extern "C" int Mvk_RS_RSA512_Exponent(const unsigned char* modulus, const unsigned char* exponent,
                                      const unsigned char* base, unsigned char* result) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!modulus || !exponent || !base || !result) return int(MVK_ERR_BAD_ARGUMENT);
    // The modular arithmetic needs an odd modulus.
    if (!zuzIntegerFromLE(modulus).IsOdd()) return int(MVK_ERR_BAD_ARGUMENT);
    unsigned char value[kNumber];
    mvk::expMod(base, exponent, modulus, value);
    std::memcpy(result, value, kNumber);
    return 0;
  });
}

extern "C" int Mvk_RS_EncryptData(const unsigned char* key, uint32_t keyLength, const unsigned char* input,
                                  uint32_t inputLength, unsigned char* output, uint32_t outputLength) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!key || !input || !output || keyLength == 0 || inputLength == 0 || outputLength == 0)
      return int(MVK_ERR_BAD_ARGUMENT);
    if (keyLength != 16 || inputLength % 16 != 0 || outputLength % 16 != 0) return int(MVK_ERR_BAD_ARGUMENT);
    // The output receives input-length bytes.
    if (outputLength < inputLength) return int(MVK_ERR_BAD_ARGUMENT);
    ZUZ_AES aes;
    if (aes.setAESKey(key, keyLength) != 0) return int(MVK_ERR_CIPHER);
    return mvk::encryptBlocks(aes, input, output, int(inputLength / 16)) ? 0 : MVK_ERR_CIPHER;
  });
}
