/*
 * Checks the fixed-width loads and stores against byte sequences written out by hand, in both byte
 * orders.
 */
#include "data/byte_order.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ByteOrder, FieldsReadAndWriteTheirBytesInOrder) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(loadLE16(bytes), 0x0201u);
  EXPECT_EQ(loadLE24(bytes), 0x030201u);
  EXPECT_EQ(loadLE32(bytes), 0x04030201u);
  EXPECT_EQ(loadBE16(bytes), 0x0102u);
  EXPECT_EQ(loadBE32(bytes), 0x01020304u);
  // Bytes with the top bit set would expose a sign extension while the value is put together.
  const uint8_t high[] = {0xFF, 0xFE, 0xFD, 0xFC};
  EXPECT_EQ(loadLE32(high), 0xFCFDFEFFu);
  EXPECT_EQ(loadBE32(high), 0xFFFEFDFCu);

  struct Case {
    void (*store)(uint8_t *, uint32_t);
    std::vector<uint8_t> expected;
  };
  // The trailing zeros show that the narrower stores leave the bytes after their field alone; the
  // lambdas fit the 16-bit stores to the shared signature.
  const Case cases[] = {
      {[](uint8_t *p, uint32_t v) { storeLE16(p, uint16_t(v)); }, {0x04, 0x03, 0x00, 0x00}},
      {storeLE24, {0x04, 0x03, 0x02, 0x00}},
      {storeLE32, {0x04, 0x03, 0x02, 0x01}},
      {[](uint8_t *p, uint32_t v) { storeBE16(p, uint16_t(v)); }, {0x03, 0x04, 0x00, 0x00}},
      {storeBE32, {0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> out(4, 0);
    c.store(out.data(), 0x01020304u);
    EXPECT_EQ(out, c.expected);
  }
}
