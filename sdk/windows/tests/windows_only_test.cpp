#include "sdk/windows/zuz_names.h"

#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "sdk/windows/Registry.h"
#include "sdk/windows/WindowsOnly.h"
#include "sdk/windows/zuz_windows.h"
#include "testing/emu/SecureDrive.h"
#include "testing/emu/WindowsFrontEnds.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The members build on one another: the system takes the emulator, and f is aimed at letter E once
// the volume exists. emu must therefore stay declared before system.
class WindowsOnly : public ::testing::Test {
 protected:
  WindowsOnly() {
    drive = mvkemu::addSecureDrive(emu);
    system.addVolume('E', drive, 0);
    f.setTarget('E', nullptr);
  }
  // Picks the logged commands that begin with these two bytes, in the order they were sent, so
  // index 0 is the first call of its kind.
  std::vector<mvkemu::LoggedCommand> sent(uint8_t b0, uint8_t b1) const {
    std::vector<mvkemu::LoggedCommand> out;
    for (const auto& c : emu.log())
      if (c.cdb[0] == b0 && c.cdb[1] == b1) out.push_back(c);
    return out;
  }

  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system{emu};
  int drive = 0;
  CSCSIFunction f;
};

TEST_F(WindowsOnly, RawCommandBuildersLayOutTheirArguments) {
  // The buffer has to hold the largest transfer of the three commands, the 2048 bytes of 06 55.
  // The others move 528 and 1024.
  std::vector<unsigned char> buffer(2048);
  f.Command_06_55(0x11, 0x2233, 1, buffer.data());
  f.Command_06_55(0x11, 0x2233, 0, buffer.data());
  f.Command_06_03(0x44, 0x5566, 0x7788, 1, buffer.data());
  f.Command_06_03(0x44, 0x5566, 0x7788, 0, buffer.data());
  f.Command_06_06_02(buffer.data());
  auto c55 = sent(0x06, 0x55), c03 = sent(0x06, 0x03), c06 = sent(0x06, 0x06);
  ASSERT_EQ(c55.size(), 2u);
  ASSERT_EQ(c03.size(), 2u);
  ASSERT_EQ(c06.size(), 1u);
  using Block = std::array<uint8_t, 12>;
  // 0x2233 goes out high byte first. The flag sets the sixth byte, 0xA3 for 1 and 0x00 for 0, and
  // the bytes not listed in a Block are zero.
  EXPECT_EQ(c55[0].cdb, (Block{0x06, 0x55, 0x11, 0x22, 0x33, 0xA3}));
  EXPECT_EQ(c55[1].cdb, (Block{0x06, 0x55, 0x11, 0x22, 0x33, 0x00}));
  EXPECT_EQ(c55[0].length, 2048u);
  EXPECT_EQ(c03[0].cdb, (Block{0x06, 0x03, 0x00, 0x00, 0x44, 0x55, 0x66, 0x77, 0x88, 0x81}));
  // The flag changes the byte order of the last number only: 0x7788 is sent as 77 88 with 1 and as
  // 88 77 with 0, while 0x5566 keeps its order.
  EXPECT_EQ(c03[1].cdb, (Block{0x06, 0x03, 0x00, 0x00, 0x44, 0x55, 0x66, 0x88, 0x77, 0x81}));
  EXPECT_EQ(c03[0].length, 528u);
  EXPECT_EQ(c06[0].cdb, (Block{0x06, 0x06, 0x02}));
  EXPECT_EQ(c06[0].length, 1024u);

  CSCSIFunction hid;
  std::string path = "\\\\?\\hid#x";
  hid.setTarget(path.c_str(), int(path.size()), 1);
  emu.clearLog();
  // This command has no HID form: with a HID target it returns 2 and nothing reaches the drive.
  EXPECT_EQ(hid.Command_06_06_02(buffer.data()), 2u);
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(WindowsOnly, ConfigurationQueryIsRetriedWhileTheDeviceIsNotFunctioning) {
  struct Case {
    std::vector<win::DWORD> errors;
    uint32_t result;
  } cases[] = {
      {{31, 31, 31}, 0},
      {std::vector<win::DWORD>(11, 31), 2},
      {{31, 5}, 1},
  };
  // Windows error 31 means that the device is not functioning, and it is the one that is retried.
  // Three of them followed by success give 0, and eleven in a row use up the tries and give 2.
  // Error 5, access denied, ends the loop at once with 1.
  for (const Case& c : cases) {
    size_t asked = 0;
    // Fails only the configuration query, FF 21, with the next error of the case. Once the list is
    // used up it returns 0 and the command goes through to the drive.
    system.passThroughError = [&](const std::array<uint8_t, 12>& cdb) -> win::DWORD {
      if (cdb[0] != 0xFF || cdb[1] != 0x21) return 0;
      return asked < c.errors.size() ? c.errors[asked++] : 0;
    };
    unsigned char table[65] = {};
    EXPECT_EQ(f.U3CFG__Get_Device_Configuration_Retry(table), c.result);
    if (c.result == 0) {
      EXPECT_GT(table[0], 0);
    }
  }
}

// Compares whole entries, so the text must match the recorded call exactly, drive letter included.
size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  return size_t(std::count(calls.begin(), calls.end(), call));
}

TEST_F(WindowsOnly, UnitReadyWaitAsksUpToElevenTimesWithPausesOnTheVirtualClockAndReadsTheSenseOfAReadyUnit) {
  // The sense read is the unit's pending one, or the not-ready sense its last refused TEST UNIT READY left.
  const struct Case {
    uint32_t notReady;
    bool sense;
    size_t turs, pauses, senses;
    uint8_t key, code;
  } cases[] = {
      {0, false, 1, 0, 0, 0, 0},
      {0, true, 1, 0, 1, 0x06, 0x28},
      {2, false, 3, 2, 0, 0, 0},
      {2, true, 3, 2, 1, 0x02, 0x04},
      {mvkemu::kNeverReady, false, 11, 11, 0, 0, 0},
      {mvkemu::kNeverReady, true, 11, 11, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto& lun = emu.state().drives[size_t(drive)].luns[0];
    lun.notReadyCount = c.notReady;
    // A sense is pending in every case. It survives only if no TEST UNIT READY is refused, which
    // is why the second case reads 06/28 and the fourth 02/04.
    lun.pendingSense = mvkemu::Sense{0x06, 0x28, 0x00};
    system.clearCalls();
    // The clock runs on from case to case, so only the difference is compared.
    const win::DWORD before = system.ticks();
    std::array<uint8_t, 18> sense;
    // 0xEE marks the buffer as untouched. If it is still there afterwards, no sense data was
    // written.
    sense.fill(0xEE);
    // The result is 0 even for a unit that never gets ready, so it does not tell the caller
    // whether the wait succeeded.
    EXPECT_EQ(f.WaitUnitReady(c.sense, sense.data(), uint32_t(sense.size())), 0u) << c.notReady;
    const auto calls = system.calls();
    EXPECT_EQ(countOf(calls, "SPTD E: 000000"), c.turs) << c.notReady;
    // A pause follows each refused try, the last one included. Two refusals cost 400 ms, and
    // eleven cost 2200 ms.
    EXPECT_EQ(countOf(calls, "pause 200"), c.pauses) << c.notReady;
    EXPECT_EQ(system.ticks() - before, win::DWORD(200 * c.pauses)) << c.notReady;
    EXPECT_EQ(countOf(calls, "SPTD E: 030000"), c.senses) << c.notReady;
    if (c.senses) {
      // Fixed-format sense data of a current error: key in byte 2, additional code in byte 12.
      EXPECT_EQ(sense[0], 0x70);
      EXPECT_EQ(sense[2] & 0x0F, c.key);
      EXPECT_EQ(sense[12], c.code);
    } else {
      EXPECT_EQ(sense[0], 0xEE);
    }
    // Without this a unit set to never ready would stay that way after the loop.
    lun.notReadyCount = 0;
  }
}

TEST_F(WindowsOnly, UnitReadyWaitRefusesAHidTargetAndAMissingSenseBufferWithoutSendingAnything) {
  CSCSIFunction hid;
  const std::string path = "\\\\?\\hid#nowhere";
  hid.setTarget(path.c_str(), int(path.size()), 1);
  unsigned char sense[18] = {};
  system.clearCalls();
  emu.clearLog();
  EXPECT_EQ(hid.WaitUnitReady(false, nullptr, 0), 2u);
  EXPECT_EQ(hid.WaitUnitReady(true, sense, sizeof sense), 2u);
  // A sense buffer that is null, empty or shorter than 18 bytes gives 1, while a HID target gives
  // 2 with or without a buffer.
  EXPECT_EQ(f.WaitUnitReady(true, nullptr, 18), 1u);
  EXPECT_EQ(f.WaitUnitReady(true, sense, 0), 1u);
  EXPECT_EQ(f.WaitUnitReady(true, sense, 17), 1u);
  EXPECT_TRUE(system.calls().empty());
  EXPECT_TRUE(emu.log().empty());
}

// Enciphers one 64-byte field as the stored records hold it (OpenSSL, not the SDK's AES).
std::vector<uint8_t> encipher(const uint8_t* key, const uint8_t* field) {
  std::vector<uint8_t> out(64 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key also serves as the initialisation vector, and each call starts a new chain, so every
  // field can be deciphered on its own.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, key);
  // With padding the 64 bytes would grow to 80, and every later field in the file would be
  // shifted.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, field, 64);
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

TEST(HostKeyRecords, AreDecipheredFieldByFieldFromTheRecordFile) {
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xC0 + i);
  // The file starts with the 16-byte key, followed by three records of three 64-byte fields: 16 +
  // 9 * 64 = 592 bytes.
  std::vector<uint8_t> file(key.begin(), key.end());
  uint8_t fields[3][3][64];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      // The nine fields start with different bytes (0, 7, 14, 50 and so on), so a mix-up of
      // records or fields shows. The largest value is 100 + 14 + 63 = 177, which still fits in a
      // byte.
      for (int i = 0; i < 64; ++i) fields[r][k][i] = uint8_t(r * 50 + k * 7 + i);
      auto e = encipher(key.data(), fields[r][k]);
      file.insert(file.end(), e.begin(), e.end());
    }
  std::string path = "/tmp/host_key_records_" + std::to_string(getpid());
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  setenv("MVK_SDK_HOST_KEY_RECORDS", path.c_str(), 1);

  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::srand(seed);
    int expected = std::rand() % 3;
    // Seeding again replays the same sequence, so the record chosen inside the call can be
    // predicted. This holds as long as the call uses the first rand() value modulo 3.
    std::srand(seed);
    unsigned char first[64], exponent[64], second[64];
    int bits = 0;
    ASSERT_EQ(GetDefRSAKeyPair(first, exponent, second, &bits), 0);
    EXPECT_EQ(bits, 512);
    EXPECT_EQ(std::memcmp(first, fields[expected][0], 64), 0);
    // The order in the file differs from that of the arguments: the second output is stored before
    // the exponent.
    EXPECT_EQ(std::memcmp(second, fields[expected][1], 64), 0);
    EXPECT_EQ(std::memcmp(exponent, fields[expected][2], 64), 0);
  }
  // The variable has to go before the last part of the test, which expects the configured key
  // instead of a record.
  unsetenv("MVK_SDK_HOST_KEY_RECORDS");
  std::remove(path.c_str());

  // Without the file: the configured host key.
  unsigned char first[64], exponent[64], second[64];
  int bits = 0;
  ASSERT_EQ(GetDefRSAKeyPair(first, exponent, second, &bits), 0);
  const mvk::Config& c = mvk::config();
  EXPECT_EQ(std::memcmp(first, c.hostModulus.data(), 64), 0);
  EXPECT_EQ(std::memcmp(exponent, c.hostPublicExponent.data(), 64), 0);
  EXPECT_EQ(std::memcmp(second, c.hostPrivateExponent.data(), 64), 0);
}

}  // namespace

namespace {

TEST(RegistryKey, WritesReadsAndClearsWhatItCannotRead) {
  win::registryClear();
  CRegistry reg;
  EXPECT_EQ(reg.Open(win::HKEY_LOCAL_MACHINE, "Software\\Ziro"), 0);
  EXPECT_EQ(reg.key(), nullptr);
  ASSERT_EQ(reg.Create(win::HKEY_LOCAL_MACHINE, "Software\\Ziro"), 1);
  EXPECT_EQ(reg.WriteString("Label", "ZIRO DRIVE"), 1);
  EXPECT_EQ(reg.WriteDword("Units", 3), 1);

  CRegistry reader;
  ASSERT_EQ(reader.Open(win::HKEY_LOCAL_MACHINE, "Software\\Ziro"), 1);
  char text[CRegistry::kValueBuffer];
  EXPECT_EQ(reader.ReadString("Label", text), 1);
  EXPECT_STREQ(text, "ZIRO DRIVE");
  // The starting value differs from the stored 3, so a read that leaves the variable alone would
  // be noticed.
  uint32_t units = 7;
  EXPECT_EQ(reader.ReadDword("Units", &units), 1);
  EXPECT_EQ(units, 3u);
  unsigned char raw[CRegistry::kValueBuffer] = {};
  uint32_t size = 0;
  EXPECT_EQ(reader.ReadValue("Units", raw, &size), 1);
  EXPECT_EQ(size, 4u);
  // The number is stored low byte first, so the 3 is in the first of the four bytes.
  EXPECT_EQ(raw[0], 3);
  // Absent values: an empty text and 0.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(reader.ReadString("Missing", text), 0);
  // A failed read clears the whole buffer, not just its first character, so no old text is left
  // behind.
  EXPECT_EQ(std::count(text, text + sizeof text, 0), long(sizeof text));
  EXPECT_EQ(reader.ReadDword("Missing", &units), 0);
  EXPECT_EQ(units, 0u);
  // Opened for reading only.
  EXPECT_EQ(reader.WriteDword("Units", 4), 0);

  const std::string saved = ::testing::TempDir() + "registry-key" + std::to_string(getpid());
  std::remove(saved.c_str());
  EXPECT_EQ(reg.Save(saved.c_str()), 1);
  // The value is deleted after saving, so when it can be read again it must have come from the
  // file.
  EXPECT_EQ(reg.DeleteValue("Units"), 1);
  EXPECT_EQ(reg.ReadDword("Units", &units), 0);
  EXPECT_EQ(reg.Restore(saved.c_str()), 1);
  EXPECT_EQ(reg.ReadDword("Units", &units), 1);
  // The saved file is also attached under another root. Reading the label there shows that it
  // holds the key's contents independently of the original.
  EXPECT_EQ(CRegistry::Load(win::HKEY_USERS, "Loaded", saved.c_str()), 1);
  CRegistry loaded;
  ASSERT_EQ(loaded.Open(win::HKEY_USERS, "Loaded"), 1);
  EXPECT_EQ(loaded.ReadString("Label", text), 1);
  EXPECT_STREQ(text, "ZIRO DRIVE");
  std::remove(saved.c_str());

  // Both objects let go of the key before it is deleted through a third one that has no key open.
  reg.Close();
  reader.Close();
  CRegistry root;
  EXPECT_EQ(root.DeleteKey(win::HKEY_LOCAL_MACHINE, "Software\\Ziro"), 1);
  EXPECT_EQ(root.Open(win::HKEY_LOCAL_MACHINE, "Software\\Ziro"), 0);
  win::registryClear();
}

}  // namespace

namespace {

TEST(SecondPassword, IsAssignedInsideTheAreasSessionAndRefusalsAreMapped) {
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system(emu);
  mvkemu::SecureDriveSpec spec;
  spec.passwordDigest = std::array<uint8_t, 16>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  int drive = mvkemu::addSecureDrive(emu, spec);
  system.addVolume('E', drive, 0, win::DRIVE_REMOVABLE);
  system.addVolume('F', drive, 1, win::DRIVE_CDROM);
  const unsigned char oldPassword[] = "old", newPassword[] = "the new one";
  // Before ZUZ_InitAPI the call is refused with 75, so the API must still be closed when this test
  // starts.
  EXPECT_EQ(reassignSecondPassword('E', 1, oldPassword, 3, newPassword, 11), 75);
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  MvkTokenListInfo entries[2] = {};
  // Each entry must state its structure size before the list is requested.
  for (auto& e : entries) e.dwTokenListInfoStructSize = MVK_TOKEN_LIST_INFO_SIZE;
  uint32_t count = 2;
  ASSERT_EQ(ZUZ_ListTokens(entries, &count, nullptr, nullptr, 0), 0);

  EXPECT_EQ(reassignSecondPassword('E', 3, oldPassword, 3, newPassword, 11), 20);
  EXPECT_EQ(reassignSecondPassword('E', 1, oldPassword, 0, newPassword, 11), 20);
  // The new password has 17 bytes here and is refused with 20, like the bad second argument and
  // the empty old password above. A letter without a volume gives 34 instead.
  EXPECT_EQ(reassignSecondPassword('E', 1, oldPassword, 3, newPassword, 17), 20);
  EXPECT_EQ(reassignSecondPassword('Q', 1, oldPassword, 3, newPassword, 11), 34);

  // The log is emptied so that the FF A8 found below can only come from this call.
  emu.clearLog();
  ASSERT_EQ(reassignSecondPassword('E', 1, oldPassword, 3, newPassword, 11), 0);
  bool sent = false;
  for (const auto& c : emu.log()) sent = sent || (c.cdb[0] == 0xFF && c.cdb[1] == 0xA8);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(emu.state().drives[size_t(drive)].secure.marks[0].open);  // left as it was found

  struct Case {
    uint16_t error;
    int status;
  } cases[] = {{1, 53}, {2, 56}, {4, 57}, {9, 52}};
  for (const Case& c : cases) {
    // The emulated drive now refuses command A8 with the case's error code, so the request gets as
    // far as the drive and its answer is turned into a status. Error 1, for example, becomes 53.
    emu.state().drives[size_t(drive)].secure.refuse[0xA8] = c.error;
    EXPECT_EQ(reassignSecondPassword('E', 1, oldPassword, 3, newPassword, 11), c.status) << c.error;
  }
  ZUZ_CloseAPI();
}

}  // namespace
