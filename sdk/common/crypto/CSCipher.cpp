/*
 * Scrambles and unscrambles 512-byte blocks in place by XOR with the low bytes of a 16-bit shift
 * register seeded from one key byte. Encrypt writes checksum and marker before the XOR pass and
 * the key byte after it. Decrypt reads that byte first, repeats the same pass and then compares
 * checksum and marker. The register state lives in the caller's variable, so calls share nothing
 * through the object.
 */
#include "sdk/common/crypto/CSCipher.h"

#include "sdk/common/crypto/secure_random.h"
#include "sdk/common/mvk_config.h"

namespace {
constexpr int kBlock = 512;
}

CSCipher::~CSCipher() = default;

unsigned short CSCipher::GetRandomNumberFromLocalPseudoRandomGenerator(unsigned short* state) {
  unsigned s = *state;
  // Bits 0, 14 and 15 give the bit that enters at the top: 0x0001 becomes 0x8000, then 0xC000. A
  // zero state stays zero.
  unsigned feedback = (s ^ (s >> 14) ^ (s >> 15)) & 1;
  *state = static_cast<unsigned short>((s >> 1) | (feedback << 15));
  return *state;
}

void CSCipher::SetLocalCipherKeyToLocalPseudoRandomGenerator(unsigned char key, unsigned short* state) {
  // Equal nibbles get the lowest bit flipped, so 0x33 gives the same stream as 0x32.
  if ((key >> 4) == (key & 0x0F)) key ^= 1;
  *state = static_cast<unsigned short>(key * 257u + mvk::config().scramblerAddendValue());
  for (int i = 0; i < 256; ++i) GetRandomNumberFromLocalPseudoRandomGenerator(state);
}

void CSCipher::LocalCipher(unsigned char key, unsigned char* block512) {
  unsigned short state = 0;
  SetLocalCipherKeyToLocalPseudoRandomGenerator(key, &state);
  // One stream covers the odd offsets downwards, then the even ones upwards; changing this order
  // makes existing blocks unreadable.
  for (int offset = kBlock - 1; offset >= 1; offset -= 2)
    block512[offset] ^= static_cast<unsigned char>(GetRandomNumberFromLocalPseudoRandomGenerator(&state));
  for (int offset = 0; offset <= kBlock - 2; offset += 2)
    block512[offset] ^= static_cast<unsigned char>(GetRandomNumberFromLocalPseudoRandomGenerator(&state));
}

unsigned short CSCipher::ChangeEndianOfWord(unsigned short word) {
  return static_cast<unsigned short>((word >> 8) | (word << 8));
}

unsigned short CSCipher::Checksum(const unsigned char* block512) {
  unsigned sum = 0;
  for (int i = 0; i < 508; i += 2) sum += unsigned(block512[i]) << 8 | block512[i + 1];
  return static_cast<unsigned short>(sum);
}

void CSCipher::Encrypt(unsigned char* block512) {
  unsigned short sum = Checksum(block512);
  block512[508] = static_cast<unsigned char>(sum >> 8);
  block512[509] = static_cast<unsigned char>(sum);
  block512[510] = mvk::config().scramblerMarkerValue();
  unsigned char key = 0;
  mvk::secureRandom(&key, 1);
  LocalCipher(key, block512);
  // The pass also XORs byte 511, so the plain key must be stored afterwards.
  block512[511] = key;
}

int CSCipher::Decrypt(unsigned char* block512) {
  unsigned char key = block512[511];
  // The block is changed in place even when the result is 0.
  LocalCipher(key, block512);
  unsigned short sum = Checksum(block512);
  bool good = block512[508] == static_cast<unsigned char>(sum >> 8) &&
              block512[509] == static_cast<unsigned char>(sum) && block512[510] == mvk::config().scramblerMarkerValue();
  return good ? 1 : 0;
}
