// Scrambler of 512-byte command blocks: payload 0-507, checksum 508-509 (big-endian),
// marker 510, key byte 511 (plain).
#pragma once

class CSCipher {
 public:
  virtual ~CSCipher();

  void Encrypt(unsigned char* block512);
  // 1 when checksum and marker are right after unscrambling, else 0.
  int Decrypt(unsigned char* block512);

  unsigned short GetRandomNumberFromLocalPseudoRandomGenerator(unsigned short* state);
  void SetLocalCipherKeyToLocalPseudoRandomGenerator(unsigned char key, unsigned short* state);
  void LocalCipher(unsigned char key, unsigned char* block512);
  unsigned short ChangeEndianOfWord(unsigned short word);

  // Sum modulo 65536 of the 254 big-endian words at 0..506.
  static unsigned short Checksum(const unsigned char* block512);
};
