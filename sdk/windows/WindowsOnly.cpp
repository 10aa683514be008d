// Functions and command forms that only the Windows build has.
#include "sdk/windows/WindowsOnly.h"

#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/crypto/ZUZ_AES.h"
#include "sdk/common/mvk_config.h"
#include "sdk/windows/CSCSITransporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// Sends a few fixed device commands, waits for a unit, hands out an RSA key pair from an
// enciphered table and reassigns a second password inside a secure session. The command methods
// refuse a null buffer with 1 before anything is sent, then pass the command block to forward. The
// key pair has two halves that must agree: storedTable reads or builds the table, and
// GetDefRSAKeyPair deciphers it with the same key, vector and field order. The password path opens
// the session, sends both passwords in one block and restores PVC0 after success and error status
// alike.
uint32_t CSCSIFunction::U3CFG__Get_Device_Configuration_Retry(unsigned char* buffer65) {
  if (!buffer65) return 1;
  try {
    TDeviceConfiguration table = mvk::api::deviceConfiguration(*this, true);
    // No length is passed, so the caller's buffer must hold at least sizeof table bytes.
    std::memcpy(buffer65, &table, sizeof table);
    return 0;
  } catch (int status) {
    // A status thrown as an int ends here: 50 becomes 2, any other 1. Exceptions of other types
    // pass on to the caller.
    return status == 50 ? 2 : 1;
  }
}

// A result of 0 says that the wait has ended, not that the unit is ready: a unit that never
// answers costs 11 tests and 11 pauses and still gives 0.
uint32_t CSCSIFunction::WaitUnitReady(bool senseWanted, unsigned char* buffer, uint32_t length) {
  if (target().type == mvk::kTargetHidPath) return 2;
  if (senseWanted && (!buffer || length < 18)) return 1;
  bool ready = false;
  for (int attempt = 0; attempt < 11 && !ready; ++attempt) {
    unsigned char sense[32] = {};
    ready = TestUnitReady(sense) == 0;
    if (!ready) CWaitThread().pause(200);
  }
  if (ready && senseWanted) Request_Sense(buffer, length);
  return 0;
}

uint32_t CSCSIFunction::Command_06_06_02(unsigned char* buffer1024) {
  if (!buffer1024) return 1;
  if (target().type == mvk::kTargetHidPath) return 2;
  return forward([&](CSCSICommander& c) { return c.send(mvk::Cdb{0x06, 0x06, 0x02}, MVK_DIR_OUT, buffer1024, 1024); });
}

uint32_t CSCSIFunction::Command_06_55(unsigned char parameter, uint16_t value, unsigned char flag,
                                      unsigned char* buffer2048) {
  if (!buffer2048) return 1;
  mvk::Cdb cdb{0x06, 0x55, parameter};
  cdb.be16(3, value);
  // The flag reaches the device as one of two fixed byte values, so any non-zero flag acts alike.
  cdb[5] = flag ? 0xA3 : 0x00;
  return forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, buffer2048, 2048); });
}

uint32_t CSCSIFunction::Command_06_03(unsigned char parameter, uint16_t value, uint16_t second, unsigned char flag,
                                      unsigned char* buffer528) {
  if (!buffer528) return 1;
  mvk::Cdb cdb{0x06, 0x03, 0x00, 0x00, parameter};
  cdb.be16(5, value);
  // The flag changes only the byte order of the second value: 0x0102 goes out as 01 02 with it and
  // as 02 01 without.
  if (flag)
    cdb.be16(7, second);
  else
    cdb.le16(7, second);
  cdb[9] = 0x81;
  return forward([&](CSCSICommander& c) { return c.send(cdb, MVK_DIR_IN, buffer528, mvk::kInfoPageSize); });
}

namespace {

constexpr size_t kField = 64;
constexpr size_t kRecord = 3 * kField;

// The stored table: a 16-byte key, which is also the vector, then records of three enciphered
// 64-byte numbers.
std::vector<uint8_t> storedTable() {
  if (const char* path = std::getenv("MVK_SDK_HOST_KEY_RECORDS"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size must be 16 plus a whole number of 192-byte records, at least one: 208 and 400 pass,
    // 300 does not. A file that cannot be opened reads as empty and falls to the built-in record
    // too.
    if (bytes.size() >= 16 + kRecord && (bytes.size() - 16) % kRecord == 0) return bytes;
    std::fprintf(stderr, "mvk sdk: setting MVK_SDK_HOST_KEY_RECORDS: not a key record file; built-in key used\n");
  }
  // One record in the stored form, of the configured host key pair.
  const mvk::Config& c = mvk::config();
  std::vector<uint8_t> table(16 + kRecord, 0);
  for (size_t i = 0; i < 16; ++i) table[i] = uint8_t(0x5A ^ (i * 29));
  const std::array<uint8_t, 64>* fields[3] = {&c.hostModulus, &c.hostPrivateExponent, &c.hostPublicExponent};
  ZUZ_AES aes;
  aes.setAESKey(table.data(), 16);
  for (size_t f = 0; f < 3; ++f) {
    unsigned char iv[16];
    // Each number starts from a fresh copy of the vector, so it can be deciphered without the
    // others.
    std::memcpy(iv, table.data(), 16);
    aes.crypt_CBC(0, kField, iv, fields[f]->data(), table.data() + 16 + f * kField);
  }
  return table;
}

}  // namespace

int GetDefRSAKeyPair(unsigned char* first64, unsigned char* publicExponent64, unsigned char* second64, int* bits) {
  if (!first64 || !publicExponent64 || !second64 || !bits) return 1;
  std::vector<uint8_t> table = storedTable();
  // storedTable gives at least one record, so the remainder below never divides by zero.
  size_t records = (table.size() - 16) / kRecord;
  size_t pick = size_t(std::rand()) % records;
  const uint8_t* record = table.data() + 16 + pick * kRecord;
  ZUZ_AES aes;
  aes.setAESKey(table.data(), 16);
  // The record holds the private exponent before the public one, unlike the parameter list, so
  // this order must follow the fields in storedTable.
  unsigned char* outputs[3] = {first64, second64, publicExponent64};
  for (size_t f = 0; f < 3; ++f) {
    unsigned char iv[16];
    std::memcpy(iv, table.data(), 16);
    aes.crypt_CBC(1, kField, iv, record + f * kField, outputs[f]);
  }
  // The table holds the key beside the records it opens, so it is cleared before its memory is
  // released.
  mvk::wipe(table.data(), table.size());
  *bits = 512;
  return 0;
}

int reassignSecondPassword(char letter, int area, const unsigned char* oldPassword, uint32_t oldLength,
                           const unsigned char* newPassword, uint32_t newLength) {
  using namespace mvk::api;
  return guarded([&] {
    if (!globals().initialised) return 75;
    auto valid = [](const unsigned char* p, uint32_t n) { return p && n >= 1 && n <= 16; };
    if ((area != 1 && area != 2) || !valid(oldPassword, oldLength) || !valid(newPassword, newLength)) return 20;
    // Each password has 16 bytes of its own, filled up with zeros: a 5-byte old password leaves
    // bytes 5 to 15 zero, and the new one starts at byte 16. The length check above keeps both
    // copies inside.
    unsigned char blocks[32] = {};
    mvk::WipeOnExit wipeBlocks(blocks);
    std::memcpy(blocks, oldPassword, oldLength);
    std::memcpy(blocks + 16, newPassword, newLength);
    return settledOperation(letter, [&](CSCSIFunction& f) {
      DeviceLayout layout = checkedDevice(f, letter);
      unsigned char deviceArea = deviceAreaFor(f, layout, area);
      unsigned char key[16] = {};
      mvk::WipeOnExit wipeKey(key);
      int keyLength = 0, markStatus = 0, markType = 0;
      int status = mvk::Check_OpenPVC0(f, 1, key, &keyLength, &markStatus, &markType, 3, deviceArea);
      if (status == 0 &&
          f.U3_SS_PRA__ReAssign_The2ndPassword(deviceArea, blocks, sizeof blocks, 0, key, keyLength) != 0)
        status = mappedLastError(f, 0xA8, {{1, 53}, {2, 56}, {4, 57}}, 52);
      // This also runs when the session did not open, and takes the status so far along with the
      // mark status.
      return mvk::restorePVC0(f, markStatus, status);
    });
  });
}
