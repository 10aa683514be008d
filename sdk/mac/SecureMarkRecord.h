// The secure-mark record: a 128-byte AES-256-CBC record that carries a PVC0 key from outside, and
// the SHA-1 engine that checks its integrity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuzmac {

class PVC_SHA160 {
 public:
  PVC_SHA160();
  ~PVC_SHA160() = default;
  // SHA-1 of the whole data; the object's chaining words stay as they are.
  void SHA160(uint8_t* digest20, const uint8_t* data, size_t length) const;
  // Compressions run by SHA160 calls on this object (tests).
  size_t compressions() const { return _compressions; }

  static uint32_t SHA160ChangeEndianOfDWord(uint32_t v);
  static uint64_t SHA160ChangeEndianOfQWord(uint64_t v);
  static uint32_t _lrol_(uint32_t v, unsigned count);

 private:
  // One compression of a 64-byte block into the working words.
  void SHA160Sub(uint32_t* working, const uint8_t* block) const;

  uint32_t _h[5];
  mutable size_t _compressions = 0;
};

// 1 file unreadable, 2 length not 128, 3 magic wrong, 4 digest wrong; 0 with the 64-byte key in
// the output, which is untouched on failure.
int loadSecureMark_PVC_0_fromFile(const char* path, uint8_t* key64, const uint8_t* recordKey32);
int loadSecureMark_PVC_0_fromBuffer(const uint8_t* record, size_t length, uint8_t* key64, const uint8_t* recordKey32);

}  // namespace zuzmac
