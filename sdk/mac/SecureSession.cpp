/*
 * Runs the host side of a mutual RSA-512 handshake over a command channel and uses the resulting
 * 16-byte session key to open and close secure marks. openSecureSession and openSecureSession_Key
 * choose the host key pair and hand it to runHandshake. The openPVC forms build on them: the
 * session must exist before a mark key can be encrypted for the device, so finishMarkOpening comes
 * after the handshake. The Check_ functions on top read the status of mark 0 first, and translate
 * step results into their own codes. Numbers travel as 64-byte little-endian buffers, which
 * intMemcpy produces from big integers.
 */
#include "sdk/mac/SecureSession.h"

#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/ZUZ_AES.h"
#include "sdk/common/crypto/secure_random.h"
#include "sdk/common/crypto/zuzRSA.h"
#include "sdk/common/mvk_config.h"

#include "macos/syslog.h"

#include <cstring>

namespace zuzmac {
namespace {

// 512 bits, the size of each modulus, exponent, challenge and secret in the handshake.
constexpr size_t kNumber = 64;
using Number = std::array<uint8_t, kNumber>;

CryptoPP::Integer toInteger(const uint8_t* le) { return zuzIntegerFromLE(le, kNumber); }

// a^b mod c into a 64-byte buffer; false when the result does not fit.
bool expModInto(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* out) {
  // The inputs are read as little-endian numbers and the result is written the same way, so
  // buffers can go between the channel and this function without reordering.
  return intMemcpy(udva_exp_b_mod_c(toInteger(a), toInteger(b), toInteger(c)), out, kNumber) == 0;
}

// Brings the value below the modulus from the top byte down; false for an all-zero modulus.
bool belowModulus(uint8_t* value, const uint8_t* modulus, size_t length) {
  // RSA gives back only values smaller than the modulus, so a random number has to be lowered
  // first. Zero top bytes of the modulus force zeros in the value; the first nonzero byte decides.
  // With a top modulus byte of 0xC5 the value gets 0xC4 there and keeps its lower bytes.
  for (size_t i = length; i-- > 0;) {
    if (modulus[i] == 0) {
      value[i] = 0;
      continue;
    }
    value[i] = uint8_t(modulus[i] - 1);
    return true;
  }
  return false;
}

// Working numbers of one handshake, kept together so that openSecureSession_Key can register them
// for wiping at one place. The block field is reused for data going to and coming from the device;
// check and deviceSecret receive results computed on the host.
struct Handshake {
  uint8_t host[3 * kNumber] = {};  // modulus, public, private
  uint8_t challenge[kNumber] = {};
  uint8_t secret[kNumber] = {};
  uint8_t device[2 * kNumber] = {};  // modulus, public
  uint8_t block[kNumber] = {};
  uint8_t check[kNumber] = {};
  uint8_t deviceSecret[kNumber] = {};
};

// Issues the eight handshake commands in their fixed order and returns the step constant of the
// first one that fails. key16 is written only after the last step has succeeded.
int runHandshake(VendorInterface* ch, Handshake& h, uint8_t secureType, uint8_t domainIndex, uint8_t* key16) {
  const uint8_t* hostModulus = h.host;
  const uint8_t* hostPrivate = h.host + 2 * kNumber;
  mvk::secureRandom(h.challenge, kNumber);
  mvk::secureRandom(h.secret, kNumber);
  if (ch->NTU__RSA_Get_Device_Public_Key(h.device, sizeof h.device)) return step::kDeviceKey;
  const uint8_t* deviceModulus = h.device;
  const uint8_t* devicePublic = h.device + kNumber;
  // Both numbers are later compared or recovered as residues modulo the device modulus, so they
  // must lie below it. This has to wait until the device modulus has been read.
  if (!belowModulus(h.challenge, deviceModulus, kNumber) || !belowModulus(h.secret, deviceModulus, kNumber))
    return step::kHostKey;
  uint8_t hostPublic[2 * kNumber];
  // Copies the first 128 bytes only: modulus and public exponent. The private exponent that
  // follows in h.host is not part of what goes to the device.
  std::memcpy(hostPublic, h.host, sizeof hostPublic);
  if (ch->NTU__RSA_Set_Host_Public_Key(hostPublic, sizeof hostPublic)) return step::kHostKey;
  std::memcpy(h.block, h.challenge, kNumber);
  if (ch->NTU__RSA_Set_Host_Random_Challenge(h.block, kNumber)) return step::kHostChallenge;
  // This command reads, so the device's answer overwrites the challenge in h.block. The copy in
  // h.challenge is what the answer is checked against.
  if (ch->NTU__RSA_Verify_Device_Public_Key(h.block, kNumber)) return step::kDeviceAnswer;
  // Raising the answer to the device's public exponent must give back the challenge, which shows
  // that the device holds the matching private exponent.
  if (!expModInto(h.block, devicePublic, deviceModulus, h.check)) return step::kNumberTooLong;
  if (std::memcmp(h.check, h.challenge, kNumber) != 0) return step::kDeviceChallenge;
  if (ch->NTU__RSA_Get_Device_Random_Challenge(h.block, kNumber)) return step::kDeviceChallenge;
  // The same proof in the other direction: the host applies its private exponent to the device's
  // challenge and sends the result.
  if (!expModInto(h.block, hostPrivate, hostModulus, h.check)) return step::kNumberTooLong;
  if (ch->NTU__RSA_Verify_Host_Public_Key(h.check, kNumber)) return step::kHostAnswer;
  // The host secret goes out encrypted with the device's public key. The device secret comes back
  // encrypted for the host's key and is opened with the private exponent below.
  if (!expModInto(h.secret, devicePublic, deviceModulus, h.block)) return step::kNumberTooLong;
  if (ch->NTU__RSA_Set_Host_Secret_Number(h.block, kNumber)) return step::kHostSecret;
  if (ch->NTU__RSA_Get_Device_Secret_Number(h.block, kNumber)) return step::kDeviceSecret;
  if (!expModInto(h.block, hostPrivate, hostModulus, h.deviceSecret)) return step::kNumberTooLong;
  uint8_t key[16];
  // Each side contributes half of the agreement: the key is the XOR of the lowest 16 bytes of both
  // secrets, so 0x5A and 0x0F give 0x55.
  for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(h.secret[i] ^ h.deviceSecret[i]);
  // Types 2 to 4 also start secure access on the domain; with other types the session alone is the
  // result. The mark openings pass type 0 here and start access themselves later.
  if (secureType >= 2 && secureType <= 4 && ch->NTU__Start_Secure_Access(domainIndex, secureType)) {
    mvk::wipe(key, sizeof key);
    return step::kSecureAccess;
  }
  std::memcpy(key16, key, 16);
  mvk::wipe(key, sizeof key);
  return 0;
}

// A fresh RSA-512 pair as a key record; false when a value does not fit 64 bytes.
bool freshHostKey(uint8_t* record) {
  zuzRSA rsa;
  if (rsa.RSA_MakeKey(512) != 1) return false;
  return intMemcpy(rsa.GetModulus(), record, kNumber) == 0 &&
         intMemcpy(rsa.GetPublicKey(), record + kNumber, kNumber) == 0 &&
         intMemcpy(rsa.GetPrivateKey(), record + 2 * kNumber, kNumber) == 0;
}

// The key a mark is opened with: the channel's application key when one is installed, else the SDK's.
int markKey(VendorInterface* ch, uint8_t* key64, int unreadable) {
  // The caller supplies the failure code because SetVendorInterfacePVC0 and Check_OpenPVC0 report
  // an unreadable key with different numbers, 18 and 772.
  if (ch->getHadSetAP_PVC0()) return ch->getAPPVC0(key64, 64) ? unreadable : 0;
  auto k = sdkPVC0Key();
  std::memcpy(key64, k.data(), 64);
  mvk::wipe(k.data(), k.size());
  return 0;
}

// 528 is the smallest buffer MCU_ReadPage accepts and the length it transfers.
int readMarkPage(VendorInterface* ch, uint8_t* page) { return ch->MCU_ReadPage("RD", page, 528); }

}  // namespace

int intMemcpy(const CryptoPP::Integer& value, uint8_t* buffer, size_t size) {
  if (!buffer) return 1;
  std::memset(buffer, 0, size);
  // Rounds up to whole 32-bit words: 61 bytes need 16 words and fit a 64-byte buffer, 65 bytes
  // need 17 words and are refused. The buffer is already zeroed by then, so a refusal leaves
  // zeros.
  size_t words = (value.ByteCount() + 3) / 4;
  if (words * 4 > size) {
    macos::systemLog("over buf size");
    return 2;
  }
  for (size_t i = 0; i < words * 4; ++i) buffer[i] = value.GetByte(i);
  return 0;
}

void PrintInteger(const CryptoPP::Integer& value) { PrintInteger(value, stdout); }

void PrintInteger(const CryptoPP::Integer& value, FILE* file) {
  if (!file) return;
  if (value.IsNegative()) std::fputc('-', file);
  // Starts at the highest word. 0x1234567890 takes five bytes, hence two words, and prints as
  // 0000001234567890. Zero has no words, so only the newline appears.
  for (size_t w = (value.ByteCount() + 3) / 4; w-- > 0;) {
    uint32_t word = 0;
    for (size_t i = 4; i-- > 0;) word = word << 8 | value.GetByte(4 * w + i);
    std::fprintf(file, "%.8X", word);
  }
  std::fputc('\n', file);
}

std::array<uint8_t, 192> builtInHostKey(int n) {
  const mvk::Config& c = mvk::config();
  std::array<uint8_t, 192> record{};
  // Pairs 1 and 2 are stored as complete records; any other n gets the pair that is assembled from
  // three separate fields.
  if (n == 1) return c.hostKey2;
  if (n == 2) return c.hostKey3;
  std::memcpy(record.data(), c.hostModulus.data(), kNumber);
  std::memcpy(record.data() + kNumber, c.hostPublicExponent.data(), kNumber);
  std::memcpy(record.data() + 2 * kNumber, c.hostPrivateExponent.data(), kNumber);
  return record;
}

std::array<uint8_t, 64> sdkPVC0Key() { return mvk::config().markZero; }

// The key output is zeroed before the handshake, so after a failed step the caller holds zeros and
// not an older key.
int SecureSession::openSecureSession_Key(VendorInterface* channel, const uint8_t* rsaKey, uint8_t* secureKey,
                                         uint8_t secureType, uint8_t domainIndex) {
  if (!channel || !secureKey) return 1;
  std::memset(secureKey, 0, 16);
  Handshake h;
  // Declared after h and therefore destroyed before it, while the numbers still exist, on every
  // return path.
  mvk::WipeOnExit wipe(h);
  if (rsaKey)
    std::memcpy(h.host, rsaKey, sizeof h.host);
  else if (!freshHostKey(h.host))
    return step::kNumberTooLong;
  return runHandshake(channel, h, secureType, domainIndex, secureKey);
}

// The host pair is chosen or generated once and serves both attempts, while each attempt draws its
// own challenge and secret. The code returned is that of the last attempt.
int SecureSession::openSecureSession(VendorInterface* channel, bool standardKey, uint8_t* secureKey, uint8_t secureType,
                                     uint8_t domainIndex) {
  if (!channel || !secureKey) return 1;
  std::array<uint8_t, 192> record{};
  if (standardKey) {
    uint8_t pick = 0;
    mvk::secureRandom(&pick, 1);
    // The remainder keeps the index in 0 to 2, the pairs builtInHostKey offers; a random byte of
    // 200 picks pair 2.
    record = builtInHostKey(pick % 3);
  } else if (!freshHostKey(record.data())) {
    return step::kNumberTooLong;
  }
  int r = openSecureSession_Key(channel, record.data(), secureKey, secureType, domainIndex);
  if (r) r = openSecureSession_Key(channel, record.data(), secureKey, secureType, domainIndex);
  mvk::wipe(record.data(), record.size());
  return r;
}

// Encrypts block by block without chaining, so input and output may be the same buffer, as
// encryptPVCKey relies on.
int SecureSession::encryptWithKey(const uint8_t* key, uint32_t keyLength, const uint8_t* rawdata, uint8_t* encryptData,
                                  uint32_t dataLength) {
  if (!key || !rawdata || !encryptData) return 1;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return 16;
  ZUZ_AES aes;
  if (aes.setAESKey(key, keyLength)) return 16;
  // Only whole blocks are processed: with 40 bytes, bytes 0 to 31 are encrypted and the last 8 are
  // not written. Callers that need the tail pad first, as getEncryptData does.
  for (uint32_t at = 0; at + 16 <= dataLength; at += 16)
    if (aes.crypt_ECB(0, rawdata + at, encryptData + at)) return 16;
  return 0;
}

std::optional<std::vector<uint8_t>> SecureSession::getEncryptData(const std::vector<uint8_t>& data,
                                                                  const uint8_t* aesKey, uint32_t keyLength) {
  // Rounds up to 16: 16 bytes stay 16, 17 become 32. The result does not record the original
  // length, so a reader has to know it to drop the zeros.
  size_t padded = data.empty() ? 16 : (data.size() + 15) / 16 * 16;
  std::vector<uint8_t> plain(padded, 0), out(padded, 0);
  std::copy(data.begin(), data.end(), plain.begin());
  int r = encryptWithKey(aesKey, keyLength, plain.data(), out.data(), uint32_t(padded));
  mvk::wipe(plain.data(), plain.size());
  if (r) return std::nullopt;
  return out;
}

// Encrypts a known number with the public exponent, decrypts it with the private one and compares.
// Both exponents and the modulus are little-endian and bits / 8 bytes long.
int SecureSession::verifyRSAKey(int bits, const uint8_t* modulus, const uint8_t* publicKey, const uint8_t* privateKey) {
  if ((bits != 512 && bits != 1024 && bits != 2048) || !modulus || !publicKey || !privateKey) return 1;
  size_t length = size_t(bits) / 8;
  std::vector<uint8_t> m(length, 0), back(length, 0);
  // The text and the two marker bytes lie within the first 34 bytes, so they fit even the shortest
  // key, 64 bytes. belowModulus then fills the top of the number.
  std::memcpy(m.data(), "Test Rsa Key", 12);
  m[32] = 0xFF;
  m[33] = 0x58;
  std::vector<uint8_t> n(modulus, modulus + length);
  if (!belowModulus(m.data(), n.data(), length)) return 3;
  auto N = zuzIntegerFromLE(modulus, length);
  auto c = udva_exp_b_mod_c(zuzIntegerFromLE(m.data(), length), zuzIntegerFromLE(publicKey, length), N);
  auto mm = udva_exp_b_mod_c(c, zuzIntegerFromLE(privateKey, length), N);
  if (intMemcpy(mm, back.data(), length)) return 4;
  return back == m ? 0 : 16;
}

// Turns a mark key into the 64 bytes the device expects, bound to the current session key. Output
// is written only on success; mark type 0 has no encryption and yields kMarkKey.
int encryptPVCKey(uint8_t markType, const uint8_t* markKey, uint32_t markKeyLength, uint8_t* output,
                  uint32_t outputLength, const uint8_t* sessionKey, uint32_t sessionKeyLength) {
  if (markType > 2 || !markKey || !output || !sessionKey || markKeyLength < 64 || outputLength < 64 ||
      sessionKeyLength < 16)
    return 1;
  if (markType == 0) return step::kMarkKey;
  uint8_t x[64];
  if (markType == 1) {
    std::memcpy(x, markKey, 64);
    // Type 1 encrypts the 64 bytes in place 256 times, each pass taking the result of the one
    // before.
    for (int pass = 0; pass < 256; ++pass)
      if (SecureSession::encryptWithKey(sessionKey, 16, x, x, 64)) return step::kMarkKey;
  } else {
    uint8_t joined[48];
    // Type 2 does not send the mark key itself: the first 32 bytes are a digest over the digest of
    // the mark key followed by the session key, and the other 32 are random. One encryption pass
    // follows.
    ZUZ_SHA2().sha2(markKey, 64, joined);
    std::memcpy(joined + 32, sessionKey, 16);
    uint8_t plain[64];
    ZUZ_SHA2().sha2(joined, sizeof joined, plain);
    mvk::secureRandom(plain + 32, 32);
    int r = SecureSession::encryptWithKey(sessionKey, 16, plain, x, 64);
    mvk::wipe(joined, sizeof joined);
    mvk::wipe(plain, sizeof plain);
    if (r) return step::kMarkKey;
  }
  std::memcpy(output, x, 64);
  mvk::wipe(x, sizeof x);
  return 0;
}

int PVCGetSecureMarkStatus(VendorInterface* channel, uint8_t mark, uint8_t* status) {
  if (!channel || !status) return 1;
  *status = 255;
  if (mark > 3) return 2;
  uint8_t page[528] = {};
  if (readMarkPage(channel, page)) return 3;
  // Values up to 22 in the last byte of the 512 mean there are no mark bits to decode, and status
  // 0 is reported as a success. PVCGetSecureMarkType treats the same range as an error.
  if (page[511] <= 22) {
    *status = 0;
    return 0;
  }
  // Each mark has two bits in byte 74, mark 0 lowest. With 0x10 and mark 2 the shift by 4 leaves
  // 1, which is status 2. Callers here open on status 1 and, unless forced, leave 2 and 3 as they
  // are.
  switch ((page[74] >> (2 * mark)) & 3) {
    case 3: *status = 0; break;
    case 0: *status = 1; break;
    case 1: *status = 2; break;
    default: *status = 3; break;
  }
  return 0;
}

int PVCGetSecureMarkType(VendorInterface* channel, uint8_t* type) {
  if (!channel || !type) return 1;
  *type = 255;
  uint8_t page[528] = {};
  if (readMarkPage(channel, page)) return 3;
  // 23 selects type 1 and anything higher type 2, the two encryptions encryptPVCKey offers. On
  // failure the output stays 255.
  if (page[511] < 23) return step::kMarkType;
  *type = page[511] == 23 ? 1 : 2;
  return 0;
}

namespace {

// Steps 2-6 of a mark opening once the session is up.
int finishMarkOpening(VendorInterface* channel, uint8_t mark, const uint8_t* pvcKey, uint8_t markType,
                      uint8_t secureType, uint8_t* secureKey, uint8_t domainIndex, bool accessWithType2) {
  uint8_t encrypted[64];
  if (encryptPVCKey(markType, pvcKey, 64, encrypted, sizeof encrypted, secureKey, 16)) return step::kMarkKey;
  // The session was opened with type 0, so access has not started yet. Types 3 and 4 start it
  // here; type 2 does so only when coming from openPVC_Key, since openPVC refuses that type.
  bool access = secureType == 3 || secureType == 4 || (accessWithType2 && secureType == 2);
  if (access && channel->NTU__Start_Secure_Access(domainIndex, secureType)) return step::kMarkAccess;
  int r = channel->NTU_PVCFuncOpen(mark, encrypted, sizeof encrypted);
  mvk::wipe(encrypted, sizeof encrypted);
  return r ? step::kMarkOpen : 0;
}

}  // namespace

// Reads the mark type before spending a handshake, and uses a built-in host pair for types 0 and 1
// and a fresh pair otherwise.
int SecureSession::openPVC(VendorInterface* channel, uint8_t secureMarkIndex, const uint8_t* pvcKey,
                           uint32_t pvcKeyLength, uint8_t secureType, uint8_t* secureKey, uint8_t domainIndex) {
  if (!channel || !pvcKey || !secureKey || pvcKeyLength < 64) return 1;
  if (secureType == 2) return 2;
  uint8_t markType = 0;
  if (PVCGetSecureMarkType(channel, &markType)) return step::kMarkType;
  bool builtIn = secureType == 0 || secureType == 1;
  // Session failures move into the range from 0x100 to keep them apart from mark failures:
  // kHostKey, 130, becomes 386.
  if (int r = openSecureSession(channel, builtIn, secureKey, 0, 0)) return 0x100 + (r & 0xFF);
  return finishMarkOpening(channel, secureMarkIndex, pvcKey, markType, secureType, secureKey, domainIndex, false);
}

int SecureSession::openPVC_Key(VendorInterface* channel, uint8_t secureMarkIndex, const uint8_t* pvcKey,
                               uint32_t pvcKeyLength, uint8_t secureType, uint8_t* secureKey, uint8_t domainIndex,
                               const uint8_t* rsaKey) {
  if (!channel || !pvcKey || !secureKey || pvcKeyLength < 64) return 1;
  if (int r = openSecureSession_Key(channel, rsaKey, secureKey, 0, 0)) return 0x100 + (r & 0xFF);
  uint8_t markType = 0;
  if (PVCGetSecureMarkType(channel, &markType)) return step::kMarkType;
  return finishMarkOpening(channel, secureMarkIndex, pvcKey, markType, secureType, secureKey, domainIndex, true);
}

namespace {

// Shared body of PVCOpen and PVCOpen_CD. The cd flag is separate from cdKeyRecord because a null
// record is a valid choice there and means a fresh host pair.
int openCommon(VendorInterface* channel, uint8_t mark, const uint8_t* key, uint8_t* secureKey, uint8_t type,
               uint8_t domain, bool endAfterOpen, const uint8_t* cdKeyRecord, bool cd) {
  uint8_t status = 0;
  if (GetPVC0Status(channel, &status)) return step::kMarkStatus;
  // Without a mark and without a secure type there is nothing to open; this succeeds before the
  // key arguments are checked and leaves secureKey unwritten.
  if (status == 0 && type == 0) return 0;
  if (!channel || !key || !secureKey) return 1;
  if (type != 0 && type != 2 && type != 3 && type != 4) return 2;
  // Accepted domains are 0 to 8 and 255.
  if (domain >= 9 && domain <= 254) return 3;
  std::memset(secureKey, 0, 16);
  // Without a mark, just the session is opened, with the requested type and domain. With a mark,
  // the cd path passes on the detailed code, while the other path reduces each failure to
  // kMarkType.
  if (status == 0) {
    int r = cd ? SecureSession::openSecureSession_Key(channel, cdKeyRecord, secureKey, type, domain)
               : SecureSession::openSecureSession(channel, true, secureKey, type, domain);
    if (r) return step::kSessionWithoutMark;
  } else if (cd) {
    if (int r = SecureSession::openPVC_Key(channel, mark, key, 64, type, secureKey, domain, cdKeyRecord)) return r;
  } else if (SecureSession::openPVC(channel, mark, key, 64, type, secureKey, domain)) {
    return step::kMarkType;
  }
  // The session ends but secureKey keeps its value for the caller. The result of the command does
  // not affect the return value.
  if (endAfterOpen) channel->NTU__Terminate_Secure_Session();
  return 0;
}

}  // namespace

int PVCOpen(VendorInterface* channel, uint8_t mark, const uint8_t* key, uint32_t, uint8_t* secureKey, uint8_t type,
            uint8_t domain, bool endAfterOpen) {
  return openCommon(channel, mark, key, secureKey, type, domain, endAfterOpen, nullptr, false);
}

int PVCOpen_CD(VendorInterface* channel, uint8_t mark, const uint8_t* key, const uint8_t* cdKeyRecord,
               uint8_t* secureKey, uint8_t type, uint8_t domain, bool endAfterOpen) {
  return openCommon(channel, mark, key, secureKey, type, domain, endAfterOpen, cdKeyRecord, true);
}

int PVCClose(VendorInterface* channel, uint8_t mark) {
  if (!channel) return 1;
  if (mark > 3) return 2;
  uint8_t status = 0;
  if (GetPVC0Status(channel, &status)) return step::kMarkStatus;
  if (status == 0) return 0;
  // Action 3 is the closing one; NTU_PVCFuncAction accepts it only without a buffer.
  return channel->NTU_PVCFuncAction(mark, 3, nullptr, 0) ? step::kMarkType : 0;
}

int GetPVC0Status(VendorInterface* channel, uint8_t* status) {
  if (!channel || !status) return 1;
  return PVCGetSecureMarkStatus(channel, 0, status) ? 2 : 0;
}

int SetVendorInterfacePVC0(VendorInterface* channel) {
  if (!channel) return 1;
  uint8_t key[64];
  if (markKey(channel, key, step::kNumberTooLong)) return step::kNumberTooLong;
  int r = channel->initPVC0(true, key);
  mvk::wipe(key, sizeof key);
  return r ? step::kMarkKey : 0;
}

// Opens mark 0 if its status calls for it and reports the earlier status, which
// Check_ClosePVC0_Status needs later to decide about closing again.
int Check_OpenPVC0(VendorInterface* channel, uint8_t force, uint8_t* keyOut, uint32_t* keyLength,
                   uint8_t* previousStatus) {
  if (!channel || force > 1 || (keyOut == nullptr) != (keyLength == nullptr)) return 20;
  if (keyOut) {
    if (*keyLength < 16) return 20;
    // Clears the full capacity given by the caller, then reports length 0. The length becomes 16
    // only after an opening, so 0 with a successful return means that no session was opened.
    std::memset(keyOut, 0, *keyLength);
    *keyLength = 0;
  }
  if (previousStatus) *previousStatus = 0;
  uint8_t status = 0;
  if (GetPVC0Status(channel, &status)) return 21;
  if (previousStatus) *previousStatus = status;
  if (status > 3) return 21;
  if (status == 0) return 0;
  if ((status == 2 || status == 3) && !force) return 0;
  uint8_t key[64];
  if (markKey(channel, key, 772)) return 772;
  uint8_t session[16] = {};
  int r = PVCOpen(channel, 0, key, 64, session, 0, 0, false);
  mvk::wipe(key, sizeof key);
  if (r) {
    uint16_t op = 0, error = 0;
    // 0x8F is the operation code of the mark command. Only when the device names it as the failed
    // operation do errors 1 and 2 become 72 and 73; a failure elsewhere, such as in the handshake,
    // gives 70.
    if (channel->NTU_Get_Error_Code_OP(&op, &error) || op != 0x8F) return 70;
    return error == 1 ? 72 : error == 2 ? 73 : 70;
  }
  if (keyOut) {
    std::memcpy(keyOut, session, 16);
    *keyLength = 16;
  }
  mvk::wipe(session, sizeof session);
  return 0;
}

int Check_ClosePVC0(VendorInterface* channel) {
  if (!channel) return 1;
  uint8_t status = 0;
  if (GetPVC0Status(channel, &status)) return 21;
  // Statuses 0 and 1 count as already closed, so no command is sent.
  if (status <= 1) return 0;
  if (status > 3) return 21;
  return channel->NTU_PVCFuncAction(0, 3, nullptr, 0) ? 21 : 0;
}

int Check_ClosePVC0_Status(VendorInterface* channel, uint8_t previousStatus) {
  // Closes only what was at status 1 before the opening. A mark that was already at 2 or 3 stays
  // as it was found.
  if (previousStatus != 1) return 0;
  return Check_ClosePVC0(channel);
}

int DoEnd(VendorInterface* channel, bool closeFlag, uint8_t previousStatus) {
  return closeFlag ? Check_ClosePVC0_Status(channel, previousStatus) : 0;
}

int Check_TerminateSecureSession(VendorInterface* channel) {
  uint8_t type = 0, domain = 0;
  if (!channel || channel->NTU__Get_Secure_Session_Type(&type, &domain)) return 21;
  if (type != 0) {
    if (channel->NTU__Terminate_Secure_Session()) return 42;
    // Asks again after terminating, because success means that the device itself reports type 0,
    // not merely that the command was accepted.
    if (channel->NTU__Get_Secure_Session_Type(&type, &domain)) return 21;
    if (type != 0) return 42;
  }
  return 0;
}

}  // namespace zuzmac
