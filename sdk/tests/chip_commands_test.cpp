/*
 * Checks the command blocks, data lengths, timeouts and return codes of the chip commands against
 * a recording backend instead of a device. A test creates the backend and a command object,
 * scripts a reply where the answer matters, makes one call and then inspects rec.last(). The first
 * argument of these calls selects the block form: 1 gives a block starting with 0xF7, 0 one
 * starting with 0xC6. A reply has to be scripted before the call that consumes it, and last() has
 * to be read before the next call replaces it. The start-process test also swaps the process-wide
 * configuration while it runs.
 */
#include "sdk/common/CSCSICommander.h"
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/mvk_config.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstring>
#include <gtest/gtest.h>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::RecordingBackend;
using mvktest::SgReply;

namespace {

// Installs known addends in the process-wide configuration and puts the saved copy back on
// destruction. The object has to stay in scope for as long as calls depend on these values.
struct Addends {
  mvk::Config saved = mvk::config();
  Addends() {
    mvk::Config c = saved;
    c.atmelAddends = {0x10, 0x20, 0x30};
    mvk::setConfig(c);
  }
  ~Addends() { mvk::setConfig(saved); }
};

// The factor 13 is odd, so 256 consecutive bytes all differ. The i / 256 term changes the sequence
// from one 256-byte run to the next: index 0 gives 1, index 256 gives 6 and index 512 gives 11.
// Without it, data copied from an offset wrong by 512 would still compare equal.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 256 * 5 + 1);
  return b;
}

// The range is not checked; from + length must not exceed b.size().
Bytes slice(const Bytes& b, size_t from, size_t length) {
  return Bytes(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from + length));
}

}  // namespace

TEST(ChipCommands, BlocksWithoutData) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  const unsigned char nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    uint32_t (*run)(CSCSIFunction&, const unsigned char*);
    Bytes cdb;
    uint32_t timeout;
  };
  // The lock rows show how the arguments map to the block. The second argument, 7, reaches byte 3
  // in the 0xF7 form, while the 0xC6 form sends 0 there. Byte 4 is 0x02 when the third argument is
  // 1, and 0x00 for 0 and also for 2.
  const Case cases[] = {
      {[](CSCSIFunction& x, const unsigned char*) { return x.Disk_Log_Out(1); }, cdb12({0xF7, 0x02, 0x05}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.Disk_Log_Out(0); }, cdb12({0xC6, 0x1A, 0xA4}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.ATMEL_LOCK_UNLOCK_DISK(1, 7, 1); },
       cdb12({0xF7, 0x02, 0x0B, 0x07, 0x02}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.ATMEL_LOCK_UNLOCK_DISK(0, 7, 0); },
       cdb12({0xC6, 0x1A, 0xAA, 0x00, 0x00}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.ATMEL_LOCK_UNLOCK_DISK(0, 7, 1); },
       cdb12({0xC6, 0x1A, 0xAA, 0x00, 0x02}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.ATMEL_LOCK_UNLOCK_DISK(1, 7, 2); },
       cdb12({0xF7, 0x02, 0x0B, 0x07, 0x00}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.Leave_Finger_Chip(1); }, cdb12({0xF7, 0x02, 0x0D}), 2000},
      {[](CSCSIFunction& x, const unsigned char*) { return x.Leave_Finger_Chip(0); }, cdb12({0xC6, 0x1A, 0x00}), 2000},
      {[](CSCSIFunction& x, const unsigned char* d) { return x.AG77C101_Conceal_Result(1, d); },
       cdb12({0xF7, 0x02, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 2000},
      {[](CSCSIFunction& x, const unsigned char* d) { return x.AG77C101_Conceal_Result(0, d); },
       cdb12({0xC6, 0x1A, 0xA3, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0u, c.run(f, nine));
    // Compares the complete block, so a stray value in a byte the command does not use fails as
    // well.
    EXPECT_EQ(c.cdb, rec.last().cdb);
    EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
    EXPECT_EQ(0u, rec.last().header.dxfer_len);
    EXPECT_EQ(c.timeout, rec.last().header.timeout);
  }
}

TEST(ChipCommands, StartProcessCarriesOrAdjustsTheValue) {
  Addends a;
  RecordingBackend rec;
  CSCSIFunction f(2);
  unsigned char value[2] = {0xB0, 0xB1};
  // With a second argument of 1, byte 3 is 0, bytes 5 and 6 carry the value, and the caller's
  // array stays as it was. Byte 4 is 0xA1 because the third argument is 1.
  EXPECT_EQ(0u, f.ATMEL_Start_Process(1, 1, 1, value));
  EXPECT_EQ(cdb12({0xF7, 0x02, 0x03, 0x00, 0xA1, 0xB0, 0xB1}), rec.last().cdb);
  EXPECT_EQ(10000u, rec.last().header.timeout);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
  EXPECT_EQ(0xB0, value[0]);
  EXPECT_EQ(0xB1, value[1]);

  EXPECT_EQ(0u, f.ATMEL_Start_Process(0, 1, 0, value));
  EXPECT_EQ(cdb12({0xC6, 0x1A, 0xA1, 0x00, 0x00, 0xB0, 0xB1}), rec.last().cdb);

  // Start 0: the block carries neither value byte; the value changes afterwards (8-bit wrap).
  unsigned char started[2] = {0xF8, 0x05};
  // The first byte becomes 0xF8 + 0x10 = 0x108, cut to 0x08, and the second 0x05 + 0x20 = 0x25.
  EXPECT_EQ(0u, f.ATMEL_Start_Process(1, 0, 1, started));
  EXPECT_EQ(cdb12({0xF7, 0x02, 0x03, 0x01, 0xA1, 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(0x08, started[0]);
  EXPECT_EQ(0x25, started[1]);
  unsigned char plain[2] = {0x01, 0x02};
  // A third argument of 0 selects the third addend for the second byte: 0x02 + 0x30 = 0x32. The
  // first byte still uses the first addend, 0x01 + 0x10 = 0x11.
  EXPECT_EQ(0u, f.ATMEL_Start_Process(1, 0, 0, plain));
  EXPECT_EQ(cdb12({0xF7, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(0x11, plain[0]);
  EXPECT_EQ(0x32, plain[1]);

  // A null value has to be refused before the device is opened, so the open count must not move.
  size_t sent = rec.openCount();
  EXPECT_EQ(1u, f.ATMEL_Start_Process(1, 1, 1, nullptr));
  EXPECT_EQ(sent, rec.openCount());
}

TEST(ChipCommands, KeyAndPasswordTransfers) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  const Bytes key = pattern(16);
  EXPECT_EQ(0u, f.ATMEL_SetKey(1, 0x05, key.data()));
  EXPECT_EQ(cdb12({0xF7, 0x02, 0x06, 0x05}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
  // Equality of the vectors also fixes the transfer length at 16 bytes; this command sends the key
  // without padding.
  EXPECT_EQ(key, rec.last().dataOut);
  EXPECT_EQ(2000u, rec.last().header.timeout);
  EXPECT_EQ(0u, f.ATMEL_SetKey(0, 0x05, key.data()));
  EXPECT_EQ(cdb12({0xC6, 0x1A, 0xA5, 0x05}), rec.last().cdb);

  // The two password commands send a 512-byte sector: the caller's 16 bytes first, zeros behind
  // them.
  Bytes padded(512, 0);
  std::copy(key.begin(), key.end(), padded.begin());
  EXPECT_EQ(0u, f.ATMEL_SetSWPPass(1, key.data()));
  EXPECT_EQ(cdb12({0xF7, 0x02, 0x09}), rec.last().cdb);
  EXPECT_EQ(padded, rec.last().dataOut);
  EXPECT_EQ(10000u, rec.last().header.timeout);
  EXPECT_EQ(0u, f.AP_SFWP(1, key.data(), 3, 4));
  EXPECT_EQ(cdb12({0xF7, 0x02, 0x0C, 3, 4}), rec.last().cdb);
  EXPECT_EQ(padded, rec.last().dataOut);
  EXPECT_EQ(0u, f.AP_SFWP(0, key.data(), 3, 4));
  // The two arguments sit in bytes 2 and 3 here, one place earlier than in the 0xF7 form.
  EXPECT_EQ(cdb12({0xC6, 0x11, 3, 4}), rec.last().cdb);
  EXPECT_EQ(padded, rec.last().dataOut);
}

TEST(ChipCommands, ReadsCopyOnlyOnSuccess) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  struct Case {
    uint32_t (*run)(CSCSIFunction&, unsigned char*);
    Bytes cdb;
    uint32_t length;
  };
  const Case cases[] = {
      {[](CSCSIFunction& x, unsigned char* o) { return x.ATMEL_GetEncrypt(1, o); }, cdb12({0xF7, 0x02, 0x07}), 16},
      {[](CSCSIFunction& x, unsigned char* o) { return x.ATMEL_GetEncrypt(0, o); }, cdb12({0xC6, 0x1A, 0xA6}), 16},
      {[](CSCSIFunction& x, unsigned char* o) { return x.ATMEL_GetSWPPass(1, o); }, cdb12({0xF7, 0x02, 0x08}), 16},
      {[](CSCSIFunction& x, unsigned char* o) { return x.ATMEL_GetSWPPass(0, o); }, cdb12({0xC6, 0x1A, 0xA7}), 16},
      {[](CSCSIFunction& x, unsigned char* o) { return x.ATMEL_DiskStatus(1, o); }, cdb12({0xF7, 0x02, 0x0A}), 8},
      {[](CSCSIFunction& x, unsigned char* o) { return x.ATMEL_DiskStatus(0, o); }, cdb12({0xC6, 0x1A, 0xA9}), 8},
  };
  // The reply has 16 bytes even for the commands that ask for 8, so copying more than the
  // requested length would show in out[8].
  const Bytes reply = pattern(16);
  for (const Case& c : cases) {
    // Four bytes longer than the longest answer, which keeps out[c.length] inside the array when
    // the length is 16.
    unsigned char out[20];
    std::memset(out, 0xEE, sizeof out);
    rec.script(SgReply{.dataIn = reply});
    EXPECT_EQ(0u, c.run(f, out));
    EXPECT_EQ(c.cdb, rec.last().cdb);
    EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
    EXPECT_EQ(c.length, rec.last().header.dxfer_len);
    EXPECT_EQ(10000u, rec.last().header.timeout);
    EXPECT_EQ(0, std::memcmp(out, reply.data(), c.length));
    EXPECT_EQ(0xEE, out[c.length]);

    // Transport codes become 1 and the output stays untouched.
    std::memset(out, 0xEE, sizeof out);
    rec.script(SgReply{.openFails = true});
    EXPECT_EQ(1u, c.run(f, out));
    rec.script(SgReply{.status = 0x02});
    EXPECT_EQ(1u, c.run(f, out));
    for (unsigned char b : out) EXPECT_EQ(0xEE, b);
  }
}

TEST(ChipCommands, StatusBitOfEitherForm) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  // 0xFE has bit 0 clear and the other bits set. A reader that tests the byte for nonzero instead
  // of masking bit 0 would report the wrong state.
  Bytes reply(32, 0xFE);
  reply[30] = 0x01;
  rec.script(SgReply{.dataIn = reply});
  EXPECT_EQ(1u, f.ATMEL_Read_TPE_Status(1));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA0}), rec.last().cdb);
  EXPECT_EQ(32u, rec.last().header.dxfer_len);
  EXPECT_EQ(10000u, rec.last().header.timeout);
  // Now the bit is set in byte 3 and clear in byte 30. The 0xF7 form looks at byte 30 and answers
  // 0, while the 0xC6 form looks at byte 3 and answers 1 for the same reply.
  reply[30] = 0xFE;
  reply[3] = 0x01;
  rec.script(SgReply{.dataIn = reply});
  EXPECT_EQ(0u, f.ATMEL_Read_TPE_Status(1));
  rec.script(SgReply{.dataIn = reply});
  EXPECT_EQ(1u, f.ATMEL_Read_TPE_Status(0));
  EXPECT_EQ(cdb12({0xC6, 0xA0}), rec.last().cdb);
  reply[3] = 0xFE;
  rec.script(SgReply{.dataIn = reply});
  EXPECT_EQ(0u, f.ATMEL_Read_TPE_Status(0));

  // 0 and 1 are valid states here, so a failed transfer is reported as 2.
  rec.script(SgReply{.ioctlResult = -1});
  EXPECT_EQ(2u, f.ATMEL_Read_TPE_Status(1));
  rec.script(SgReply{.openFails = true});
  EXPECT_EQ(2u, f.ATMEL_Read_TPE_Status(0));
}

TEST(ChipCommands, OtherTargetKindsSendNothing) {
  RecordingBackend rec;
  CSCSICommander c(2);
  // Target type 3 makes these commands fail before the device is opened. The error is 2 for the
  // status read, where 1 would be a valid answer, and 1 for the others.
  ASSERT_EQ(0u, c.setTargetType(3));
  unsigned char value[2] = {1, 2}, out[16] = {};
  EXPECT_EQ(2u, c.ATMEL_Read_TPE_Status(1));
  EXPECT_EQ(2u, c.ATMEL_Read_TPE_Status(0));
  EXPECT_EQ(1u, c.Disk_Log_Out(1));
  EXPECT_EQ(1u, c.ATMEL_Start_Process(1, 0, 1, value));
  // The value is adjusted after a successful command; a refused start must leave it alone.
  EXPECT_EQ(1, value[0]);
  EXPECT_EQ(2, value[1]);
  EXPECT_EQ(1u, c.ATMEL_GetEncrypt(1, out));
  EXPECT_EQ(1u, c.ATMEL_Acquire_Process(1, out, 1, 0));
  EXPECT_EQ(0u, rec.openCount());
}

TEST(ChipCommands, GroupedRecordsAreRebuilt) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  // One unit is 1124 bytes, but this form transfers 1536, the next multiple of 512. The bytes from
  // 1124 on are not passed to the caller.
  const Bytes in = pattern(1536);
  rec.script(SgReply{.dataIn = in});
  // The eight extra bytes keep their 0xEE filling unless the rebuild writes past 1124.
  Bytes out(1124 + 8, 0xEE);
  EXPECT_EQ(0u, f.ATMEL_Acquire_Process(1, out.data(), 1, 7));
  EXPECT_EQ(cdb12({0xF7, 0xFF, 0x01, 0, 0, 0, 0x01}), rec.last().cdb);
  EXPECT_EQ(1536u, rec.last().header.dxfer_len);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(3000u, rec.last().header.timeout);
  // 1124 bytes: payloads at 0 and 512, 68 remainder bytes at 1024, trailers at 1092 and 1108.
  EXPECT_EQ(slice(in, 0, 512), slice(out, 0, 512));
  // In the output a trailer follows its own payload, giving records of 512 + 16 = 528 bytes. Two
  // records fill 0 to 1055, and the 68 remainder bytes complete the unit: 1056 + 68 = 1124.
  EXPECT_EQ(slice(in, 1092, 16), slice(out, 512, 16));
  EXPECT_EQ(slice(in, 512, 512), slice(out, 528, 512));
  EXPECT_EQ(slice(in, 1108, 16), slice(out, 1040, 16));
  EXPECT_EQ(slice(in, 1024, 68), slice(out, 1056, 68));
  EXPECT_EQ(Bytes(8, 0xEE), slice(out, 1124, 8));
}

TEST(ChipCommands, OlderFormRecords) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  // A single unit in the 0xC6 form arrives in its final order and is copied straight through. Its
  // length is the exact 1124 bytes, not a multiple of 512, and byte 3 of the block is 0x01.
  const Bytes one = pattern(1124);
  rec.script(SgReply{.dataIn = one});
  Bytes out(2248, 0xEE);
  EXPECT_EQ(0u, f.ATMEL_Acquire_Process(0, out.data(), 1, 0));
  EXPECT_EQ(cdb12({0xC6, 0x1A, 0xA2, 0x01, 0, 0, 0x01}), rec.last().cdb);
  EXPECT_EQ(1124u, rec.last().header.dxfer_len);
  EXPECT_EQ(one, slice(out, 0, 1124));
  EXPECT_EQ(Bytes(1124, 0xEE), slice(out, 1124, 1124));

  // With two units byte 3 is 0x00 and the data comes grouped, so it has to be rebuilt: 4 * 528 +
  // 136 = 2248.
  const Bytes two = pattern(2248);
  rec.script(SgReply{.dataIn = two});
  EXPECT_EQ(0u, f.ATMEL_Acquire_Process(0, out.data(), 2, 0));
  EXPECT_EQ(cdb12({0xC6, 0x1A, 0xA2, 0x00, 0, 0, 0x02}), rec.last().cdb);
  EXPECT_EQ(2248u, rec.last().header.dxfer_len);
  // Four records (payloads at 0-2047, trailers from 2184), then 136 remainder bytes from 2048.
  for (size_t i = 0; i < 4; ++i) {
    // For i = 3 the payload moves from 1536 to 1584 and its trailer from 2232 to 2096.
    EXPECT_EQ(slice(two, 512 * i, 512), slice(out, 528 * i, 512)) << i;
    EXPECT_EQ(slice(two, 2184 + 16 * i, 16), slice(out, 528 * i + 512, 16)) << i;
  }
  EXPECT_EQ(slice(two, 2048, 136), slice(out, 2112, 136));

  // A failed transfer leaves the output as it was.
  Bytes kept(2248, 0x5A);
  // Overwrites the result of the successful call above, so that any byte written by a failing call
  // stands out.
  out = kept;
  rec.script(SgReply{.status = 0x02});
  EXPECT_EQ(1u, f.ATMEL_Acquire_Process(0, out.data(), 2, 0));
  rec.script(SgReply{.openFails = true});
  EXPECT_EQ(1u, f.ATMEL_Acquire_Process(1, out.data(), 2, 0));
  EXPECT_EQ(kept, out);
}
