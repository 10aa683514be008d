/*
 * Checks the little- and big-endian load and store helpers against byte patterns written out by
 * hand. The load tests read from one shared table of eight distinct bytes, so a wrong order or
 * offset changes the value. The store tests write into a prefilled buffer and compare all of it,
 * so a write beyond the field is noticed too.
 */
#include "misclib/byteorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(ByteOrder, LittleEndianFieldsReadTheLowByteFirst) {
  EXPECT_EQ(IS_LoadLE16(kBytes), 0x2301u);
  EXPECT_EQ(IS_LoadLE32(kBytes), 0x67452301u);
  EXPECT_EQ(IS_LoadLE64(kBytes), 0xEFCDAB8967452301ull);
  // Offset 5 holds AB CD EF; the last byte becomes the most significant, giving 0xEFCDAB.
  EXPECT_EQ(IS_LoadLE(kBytes + 5, 3), 0xEFCDABull);
  EXPECT_EQ(IS_LoadLE(kBytes, 0), 0u);
}

TEST(ByteOrder, BigEndianFieldsReadTheHighByteFirst) {
  EXPECT_EQ(IS_LoadBE16(kBytes), 0x0123u);
  EXPECT_EQ(IS_LoadBE(kBytes + 5, 3), 0xABCDEFull);
  EXPECT_EQ(IS_LoadBE64(kBytes), 0x0123456789ABCDEFull);
  EXPECT_EQ(IS_LoadBE(kBytes, 0), 0u);
  const unsigned char longer[10] = {0xFF, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // The two leading 0xFF bytes are shifted out of the 64-bit value, which leaves the last eight.
  EXPECT_EQ(IS_LoadBE(longer, 10), 0x0123456789ABCDEFull);
}

TEST(ByteOrder, StoresWriteExactlyTheirBytes) {
  struct Case {
    void (*store)(unsigned char*);
    unsigned char expected[10];
  };
  // Every store starts at p + 1, so the 0xAA before and after the field must survive; the 8-byte
  // stores fill indexes 1 to 8 and leave 9 as the guard.
  const Case cases[] = {
      {[](unsigned char* p) { IS_StoreLE16(p + 1, 0x2301); },
       {0xAA, 0x01, 0x23, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {[](unsigned char* p) { IS_StoreLE32(p + 1, 0x67452301); },
       {0xAA, 0x01, 0x23, 0x45, 0x67, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {[](unsigned char* p) { IS_StoreLE64(p + 1, 0xEFCDAB8967452301ull); },
       {0xAA, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAA}},
      {[](unsigned char* p) { IS_StoreLE(p + 1, 0xEFCDAB, 3); },
       {0xAA, 0xAB, 0xCD, 0xEF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {[](unsigned char* p) { IS_StoreBE16(p + 1, 0x0123); },
       {0xAA, 0x01, 0x23, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {[](unsigned char* p) { IS_StoreBE(p + 1, 0xABCDEF, 3); },
       {0xAA, 0xAB, 0xCD, 0xEF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {[](unsigned char* p) { IS_StoreBE32(p + 1, 0x01234567); },
       {0xAA, 0x01, 0x23, 0x45, 0x67, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {[](unsigned char* p) { IS_StoreBE64(p + 1, 0x0123456789ABCDEFull); },
       {0xAA, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAA}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    unsigned char out[10];
    std::memset(out, 0xAA, sizeof out);
    cases[i].store(out);
    EXPECT_EQ(std::memcmp(out, cases[i].expected, sizeof out), 0) << "case " << i;
  }
}

}  // namespace
