// Host side of the RSA-512 secure session and of the PVC secure marks, over a command channel.
#pragma once

#include "sdk/mac/VendorInterface.h"

#include <cryptopp/integer.h>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <vector>

namespace zuzmac {

// Results of the session and secure-mark steps below that are not API status codes; the API
// functions map them to theirs.
namespace step {
constexpr int kMarkType = 16;            // the mark type unreadable; a mark not opened or closed
constexpr int kMarkKey = 17;             // the mark key not encrypted or not installed
constexpr int kNumberTooLong = 18;       // a number did not fit its 64-byte buffer
constexpr int kSessionWithoutMark = 32;  // the session without a mark could not be opened
// The handshake command that failed, as the other builds number their session steps.
constexpr int kDeviceKey = 129;
constexpr int kHostKey = 130;  // also: a device modulus of zeros
constexpr int kHostChallenge = 131;
constexpr int kDeviceAnswer = 132;
constexpr int kDeviceChallenge = 133;  // also: the device's answer does not verify
constexpr int kHostAnswer = 134;
constexpr int kHostSecret = 135;
constexpr int kDeviceSecret = 136;
constexpr int kSecureAccess = 139;
constexpr int kMarkStatus = 240;    // the status of mark 0 unreadable
constexpr int kPlainCommand = 256;  // the command inside the PVC bracket failed
constexpr int kNoKeyRecord = 258;
constexpr int kShortKeyRecord = 259;
constexpr int kPayloadCipher = 259;  // the payload not encrypted
constexpr int kMarkAccess = 395;     // secure access refused after the session
constexpr int kMarkOpen = 399;       // the mark refused its encrypted key
}  // namespace step

class SecureSession {
 public:
  // The handshake; rsaKey (modulus, public, private exponent, 64 bytes each) or null for a fresh pair.
  static int openSecureSession_Key(VendorInterface* channel, const uint8_t* rsaKey, uint8_t* secureKey,
                                   uint8_t secureType, uint8_t domainIndex);
  // With standardKey set, one of the built-in host pairs; tries the handshake twice.
  static int openSecureSession(VendorInterface* channel, bool standardKey, uint8_t* secureKey, uint8_t secureType,
                               uint8_t domainIndex);
  static int openPVC(VendorInterface* channel, uint8_t secureMarkIndex, const uint8_t* pvcKey, uint32_t pvcKeyLength,
                     uint8_t secureType, uint8_t* secureKey, uint8_t domainIndex);
  static int openPVC_Key(VendorInterface* channel, uint8_t secureMarkIndex, const uint8_t* pvcKey,
                         uint32_t pvcKeyLength, uint8_t secureType, uint8_t* secureKey, uint8_t domainIndex,
                         const uint8_t* rsaKey);
  // AES-ECB of every 16-byte block: 1 null argument, 16 key length not 16, 24 or 32.
  static int encryptWithKey(const uint8_t* key, uint32_t keyLength, const uint8_t* rawdata, uint8_t* encryptData,
                            uint32_t dataLength);
  // Zero-padded to whole blocks (one block for empty data) and encrypted; nullopt on failure.
  static std::optional<std::vector<uint8_t>> getEncryptData(const std::vector<uint8_t>& data, const uint8_t* aesKey,
                                                            uint32_t keyLength);
  // Key-pair self test: 0 works, 1 bad arguments, 3 modulus zero, 4 result too long, 16 mismatch.
  static int verifyRSAKey(int bits, const uint8_t* modulus, const uint8_t* publicKey, const uint8_t* privateKey);
};

// The built-in host pair n (0-2) as a 192-byte key record.
std::array<uint8_t, 192> builtInHostKey(int n);
// The SDK's own PVC0 key.
std::array<uint8_t, 64> sdkPVC0Key();

int encryptPVCKey(uint8_t markType, const uint8_t* markKey, uint32_t markKeyLength, uint8_t* output,
                  uint32_t outputLength, const uint8_t* sessionKey, uint32_t sessionKeyLength);
int PVCGetSecureMarkStatus(VendorInterface* channel, uint8_t mark, uint8_t* status);
int PVCGetSecureMarkType(VendorInterface* channel, uint8_t* type);
int PVCOpen(VendorInterface* channel, uint8_t mark, const uint8_t* key, uint32_t unused, uint8_t* secureKey,
            uint8_t type, uint8_t domain, bool endAfterOpen);
int PVCOpen_CD(VendorInterface* channel, uint8_t mark, const uint8_t* key, const uint8_t* cdKeyRecord,
               uint8_t* secureKey, uint8_t type, uint8_t domain, bool endAfterOpen);
int PVCClose(VendorInterface* channel, uint8_t mark);
int GetPVC0Status(VendorInterface* channel, uint8_t* status);
int SetVendorInterfacePVC0(VendorInterface* channel);
int Check_OpenPVC0(VendorInterface* channel, uint8_t force, uint8_t* keyOut, uint32_t* keyLength,
                   uint8_t* previousStatus);
int Check_ClosePVC0(VendorInterface* channel);
int Check_ClosePVC0_Status(VendorInterface* channel, uint8_t previousStatus);
int DoEnd(VendorInterface* channel, bool closeFlag, uint8_t previousStatus);
int Check_TerminateSecureSession(VendorInterface* channel);
// Zeroes the buffer and writes the number's 32-bit words least significant first: 1 null buffer, 2 (and
// "over buf size" logged) when it does not fit.
int intMemcpy(const CryptoPP::Integer& value, uint8_t* buffer, size_t size);
// Debug output of a number: "-" when it is negative, its 32-bit words from the most significant as
// "%.8X", then a newline; to standard output or to the file.
void PrintInteger(const CryptoPP::Integer& value);
void PrintInteger(const CryptoPP::Integer& value, FILE* file);

}  // namespace zuzmac
