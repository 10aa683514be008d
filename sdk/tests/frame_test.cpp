/*
 * Checks the API's start and stop rules, its status and library-information helpers, and how its
 * calls behave when a drive command fails. The sweep tests first count the commands of an
 * undisturbed call, then repeat the call with a fresh emulated drive for each position, failing
 * one command at a time. API state belongs to the process, so every test that initialises must
 * close again before the next one starts. The settle tests count commands and waits instead of
 * looking at data.
 */
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuCrypto.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"
#include "testing/server/ServerPeer.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(Frame, InitAndClose) {
  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  EXPECT_EQ(0x20110218u, v);
  v = 0;
  EXPECT_EQ(MVK_ERR_ALREADY_INITIALISED, Mvk_InitAPI(&v));
  // A refused second initialisation must leave the caller's version variable untouched.
  EXPECT_EQ(0u, v);
  EXPECT_EQ(MVK_OK, Mvk_CloseAPI());
  EXPECT_EQ(MVK_ERR_CLOSE_NOT_INITIALISED, Mvk_CloseAPI());
  const unsigned char digest[16] = {};
  // The arguments are well formed, so the status can only come from the missing initialisation.
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_Login(0, 1, digest, 16));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_Logout(0, 1, 0));
}

TEST(Frame, DllInfo) {
  EXPECT_EQ(20, GetDllInfo(nullptr));
  unsigned char buffer[1024];
  // The fill value shows how far a call writes. Without the configured code at its start, the
  // buffer receives just the four version bytes, low byte first, and byte 4 keeps 0xEE.
  std::memset(buffer, 0xEE, sizeof buffer);
  ASSERT_EQ(0, GetDllInfo(buffer));
  EXPECT_EQ(0x18, buffer[0]);
  EXPECT_EQ(0x02, buffer[1]);
  EXPECT_EQ(0x11, buffer[2]);
  EXPECT_EQ(0x20, buffer[3]);
  EXPECT_EQ(0xEE, buffer[4]);

  const auto& code = mvk::config().dllInfoCode;
  std::memset(buffer, 0xEE, sizeof buffer);
  // The buffer is input as well as output: the code at its start selects the long text, which then
  // overwrites it.
  std::memcpy(buffer, code.data(), code.size());
  ASSERT_EQ(0, GetDllInfo(buffer));
  std::string text(reinterpret_cast<const char*>(buffer));
  EXPECT_EQ(913u, text.size());
  EXPECT_EQ(0, buffer[913]);
  EXPECT_EQ(0u, text.find("For : AE6394_SDK\r\nVersion : 20090811\r\n"));
  size_t list = text.find("Function List:\r\n");
  ASSERT_NE(std::string::npos, list);
  // 16 is the length of the heading with its line end. Each following line must start with a tab
  // and end in CR LF, so the loop counts one function per pass.
  std::string functions = text.substr(list + 16);
  size_t lines = 0;
  for (size_t at = 0; at < functions.size(); ++lines) {
    ASSERT_EQ('\t', functions[at]);
    size_t end = functions.find("\r\n", at);
    ASSERT_NE(std::string::npos, end);
    at = end + 2;
  }
  EXPECT_EQ(35u, lines);
  EXPECT_EQ(0u, functions.find("\tGetDllInfo\r\n\tMvk_isHID\r\n"));
  // 51 is the length of this line: a tab, 48 letters of name and CR LF. Finding it at that
  // distance from the end proves it is the last one.
  EXPECT_EQ(functions.size() - 51, functions.find("\tMvk_Get_Current_Number_of_Attempts_ProtectHidden\r\n"));
}

TEST(Frame, DllInfoCodeIsASetting) {
  mvk::Config other = mvk::config();
  // 12 bytes are 11 characters and the terminating zero.
  std::memcpy(other.dllInfoCode.data(), "OTHERCODE10", 12);
  mvktest::ScopedConfig code(other);
  unsigned char buffer[1024] = {};
  // With the setting replaced, the former code counts as an ordinary buffer and yields the version
  // bytes, while the new code yields the text.
  std::memcpy(buffer, code.saved().dllInfoCode.data(), 12);
  ASSERT_EQ(0, GetDllInfo(buffer));
  EXPECT_EQ(0x18, buffer[0]);
  std::memcpy(buffer, "OTHERCODE10", 12);
  ASSERT_EQ(0, GetDllInfo(buffer));
  EXPECT_EQ('F', buffer[0]);
}

TEST(Frame, HidQueries) {
  // These queries answer 1 without initialisation and 0 after it, and do not return the
  // not-initialised error of the other calls.
  EXPECT_EQ(1, Mvk_isHID());
  EXPECT_EQ(1, Mvk_isReady_HIDmode());
  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  EXPECT_EQ(0, Mvk_isHID());
  EXPECT_EQ(0, Mvk_isReady_HIDmode());
  Mvk_CloseAPI();
}

TEST(Frame, Fold) {
  struct Case {
    int in, out;
  };
  // 240 to 242 collapse to 50 and 243 to 0; the neighbours 239 and 244 pass through unchanged and
  // fix the edges of the range.
  for (Case c : {Case{240, 50}, Case{241, 50}, Case{242, 50}, Case{243, 0}, Case{239, 239}, Case{244, 244}, Case{0, 0},
                 Case{56, 56}})
    EXPECT_EQ(c.out, mvk::api::fold(c.in)) << c.in;
}

class Settle : public ::testing::Test {
 protected:
  // backend takes emu by reference, so emu has to stay declared before it.
  Settle() : backend(emu) { mvkemu::addSecureDrive(emu); }
  mvkemu::Lun& unit() { return emu.lunAt(0); }
  size_t count(uint8_t opcode) const {
    size_t n = 0;
    for (const auto& c : emu.log()) n += c.cdb[0] == opcode;
    return n;
  }
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  CSCSIFunction f;
};

TEST_F(Settle, ReadyOnTheThirdTry) {
  unit().notReadyCount = 2;
  mvk::api::settle(f, 0, 0);
  // Two refusals and one success give three tries, but only two waits, since a wait follows only a
  // refusal. With status 0 no sense is requested.
  EXPECT_EQ(3u, count(0x00));
  EXPECT_EQ(2u, clock.count(200us));
  EXPECT_EQ(0u, count(0x03));
}

TEST_F(Settle, NeverReady) {
  unit().notReadyCount = mvkemu::kNeverReady;
  mvk::api::settle(f, 0, 56);
  // A unit that never gets ready is given up after 11 tries, each followed by a wait. The sense is
  // not fetched even though status 56 was passed in.
  EXPECT_EQ(11u, count(0x00));
  EXPECT_EQ(11u, clock.count(200us));
  EXPECT_EQ(0u, count(0x03));
}

TEST_F(Settle, FailedStatusDropsTheSense) {
  mvk::api::settle(f, 0, 56);
  EXPECT_EQ(1u, count(0x00));
  ASSERT_EQ(1u, count(0x03));
  // A failed status on a ready unit causes one sense request for 0x12, 18 bytes. The array's
  // remaining bytes are zero by initialisation.
  EXPECT_EQ((std::array<uint8_t, 12>{0x03, 0x00, 0x00, 0x00, 0x12}), emu.log().back().cdb);
}

// Each API function against a drive that fails its k-th command, for every k.
class Sweep : public ::testing::Test {
 protected:
  // A complete drive with a stored password, 64 hidden pages and a hidden area of 100 sectors. It
  // is rebuilt for every failing position, so changes made by one run cannot influence the next.
  struct Run {
    mvkemu::Emulator emu;
    mvkemu::EmuSgBackend backend{emu};
    mvktest::VirtualClock clock;
    Run() {
      mvkemu::SecureDriveSpec spec;
      spec.passwordDigest = digest();
      int d = mvkemu::addSecureDrive(emu, spec);
      mvkemu::Drive& drive = emu.state().drives[size_t(d)];
      drive.hiddenSize = 64;
      drive.areas[255] = mvkemu::Area{100, 0, 0, 0};
    }
  };
  // Returned by value: the data() pointer taken from it inside a call expression is valid only
  // until that call returns.
  static std::array<uint8_t, 16> digest() { return {9, 8, 7, 6, 5, 4, 3, 2, 1}; }

  // markKept: a call that opens mark 0 for itself closes it again, or reports why it could not.
  void sweep(const std::function<int()>& call, size_t atLeast = 1, bool markKept = false) {
    // The baseline run has its own scope so that its emulator is gone and the API closed before
    // the failing runs start. atLeast guards against a call that gives up early, which would leave
    // the sweep few commands to fail.
    size_t commands = 0;
    {
      Run baseline;
      uint32_t v = 0;
      ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
      call();
      Mvk_CloseAPI();
      commands = baseline.emu.log().size();
    }
    EXPECT_GE(commands, atLeast);
    const mvkemu::Failure kinds[] = {mvkemu::Failure::IoctlError, mvkemu::Failure::CheckCondition,
                                     mvkemu::Failure::DriverError};
    // The kind of failure rotates with the position: command 1 gets a check condition, 2 a driver
    // error, 3 an ioctl error. The last k lies one past the baseline, beyond the commands of an
    // undisturbed run.
    for (size_t k = 1; k <= commands + 1; ++k) {
      Run run;
      uint32_t v = 0;
      ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
      run.emu.failCommand(k, kinds[k % 3]);
      int status = call();
      // Whatever fails, the call must report a status that is not negative and leave no device
      // open.
      EXPECT_GE(status, 0) << k;
      EXPECT_EQ(0u, run.backend.openDescriptors()) << k;
      // An open mark is accepted only together with an error, because the closing command itself
      // may be the one that failed.
      if (markKept && run.emu.state().drives[0].secure.marks[0].open) {
        EXPECT_NE(0, status) << k;
      }
      Mvk_CloseAPI();
    }
  }
};

TEST_F(Sweep, ListTokens) {
  sweep([] {
    MvkTokenListInfo entries[4];
    // The size is filled in on every call, as the array is new for each run.
    for (auto& e : entries) e.dwTokenListInfoStructSize = 19;
    uint32_t count = 4;
    return Mvk_ListTokens(entries, &count, nullptr, nullptr, 0);
  });
}

TEST_F(Sweep, GetDeviceInfo) {
  sweep([] {
    MvkDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    info.dwDeviceInfoStructSize = 268;
    return Mvk_GetDeviceInfo(0, &info);
  });
}

TEST_F(Sweep, Login) {
  sweep([] { return Mvk_Login(0, 1, digest().data(), 16); }, 20);
}

TEST_F(Sweep, Logout) {
  sweep([] {
    // The login status is dropped on purpose of the sequence: Logout must also cope with a login
    // that failed.
    Mvk_Login(0, 1, digest().data(), 16);
    return Mvk_Logout(0, 1, 0);
  });
}

TEST_F(Sweep, Passwords) {
  static const unsigned char other[5] = {'o', 't', 'h', 'e', 'r'};
  sweep(
      [] {
        // Each step relies on the state left by the one before: the change makes other the
        // password, so disabling must use it. The chain ends at the first error.
        int status = Mvk_ChangePassword(0, 1, digest().data(), 16, other, 5);
        if (status == 0) status = Mvk_DisablePassword(0, 1, other, 5);
        if (status == 0) status = Mvk_SetPassword(0, 1, digest().data(), 16, 0);
        if (status == 0) status = Mvk_ResetPassword(0, 1, other, 5);
        return status;
      },
      80, true);
}

TEST_F(Sweep, PasswordsWithFormatting) {
  sweep(
      [] {
        int status = Mvk_ResetPassword(0, 1, nullptr, 0);
        return status != 0 ? status : Mvk_SetPassword(0, 1, digest().data(), 16, 1);
      },
      60, true);
}

TEST_F(Sweep, HiddenAreaPassword) {
  sweep(
      [] {
        int status = Mvk_SetPassword(0, 2, digest().data(), 16, 1);
        // Length 9 takes just the nonzero bytes of the digest as the new password.
        if (status == 0) status = Mvk_ChangePassword(0, 2, digest().data(), 16, digest().data(), 9);
        if (status == 0) status = Mvk_ResetPassword(0, 2, digest().data(), 16);
        if (status == 0) status = Mvk_DisablePassword(0, 2, digest().data(), 16);
        return status;
      },
      60, true);
}

TEST_F(Sweep, TestSecureSession) {
  sweep([] { return Mvk_TestSecureSession(0, 2); });
}

TEST_F(Sweep, HiddenSectors) {
  sweep([] {
    unsigned char buffer[3 * 512] = {};
    // The sum executes both transfers whatever either returns, and it is zero only if both
    // succeed, since no status may be negative.
    return Mvk_WriteHiddenArea(0, 1, 3, buffer) + Mvk_ReadHiddenArea(0, 0, 3, buffer);
  });
}

TEST_F(Sweep, ProtectedPages) {
  static const unsigned char password[4] = {'p', 'w', 'd', '1'};
  sweep(
      [] {
        unsigned char buffer[2 * 512] = {};
        // The last argument 3 sets both passwords of pages 3 and 4. Later steps remove one
        // password from page 3 and clear page 4.
        int status = Mvk_SetPWS_ProtectHidden(0, 3, 2, password, 4, 3);
        if (status == 0) status = Mvk_WriteProtectHidden(0, 3, 2, buffer, password, 4);
        if (status == 0) status = Mvk_ReadProtectHidden(0, 3, 2, buffer, password, 4);
        if (status == 0) status = Mvk_DisablePWS_ProtectHidden(0, 3, 1, password, 4, 1);
        if (status == 0) status = Mvk_ClearPWS_ProtectHidden(0, 4, 1);
        return status;
      },
      20, true);
}

TEST_F(Sweep, PageAttempts) {
  sweep(
      [] {
        uint8_t a = 0, b = 0, c = 0, d = 0;
        return Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 2, &a, &b, &c, &d);
      },
      10, true);
}

TEST_F(Sweep, WriteProtection) {
  sweep(
      [] {
        uint8_t permanent = 0;
        bool temporary = false;
        int status = Mvk_SetWriteProtect(0, 1, 0);
        if (status == 0) status = Mvk_GetWriteProtect(0, &permanent);
        if (status == 0) status = Mvk_SetWriteProtect_Temporarily(0, 1, 0);
        if (status == 0) status = Mvk_GetWriteProtect_Temporarily(0, &temporary);
        return status;
      },
      20, true);
}

TEST_F(Sweep, StatusAndMediaChange) {
  sweep([] {
    uint8_t state = 0;
    uint32_t failed = 0, maximum = 0;
    int status = Mvk_GetStatus(0, 1, &state, &failed, &maximum);
    if (status == 0) status = Mvk_GetStatus(0, 3, &state, &failed, &maximum);
    if (status == 0) status = Mvk_SetDevice_MediaChanged(0);
    return status;
  });
}

TEST_F(Sweep, UnitSize) {
  sweep(
      [] {
        uint32_t unit = 0;
        return Mvk_GetUnitSize(0, 1, &unit);
      },
      10);
}

TEST_F(Sweep, FormatPartition) {
  static const unsigned char label[] = "SWEEP";
  sweep(
      [] {
        // The format follows a login, so failing positions fall on the commands of both.
        int status = Mvk_Login(0, 1, digest().data(), 16);
        return status != 0 ? status : Mvk_FormatPartition(0, label, 5);
      },
      60, true);
}

const mvkemu::RsaPair& cdKey() {
  // Generated once on first use and shared, because the sweeps run their call dozens of times and
  // would otherwise create a key pair each time.
  static const mvkemu::RsaPair pair = mvkemu::generateRsa512();
  return pair;
}

TEST_F(Sweep, CdromLockAndUnlock) {
  sweep(
      [] {
        const auto& k = cdKey();
        const unsigned char *n = k.modulus.data(), *e = k.publicExponent.data(), *d = k.privateExponent.data();
        int status = Mvk_LockCDROM(1, n, e, d);
        return status != 0 ? status : Mvk_UnlockCDROM(1, n, e, d);
      },
      40, true);
}

// Write access leaves mark 0 open until it is closed; the close reports when it cannot close it.
TEST_F(Sweep, CdromWriteAccess) {
  sweep(
      [] {
        const auto& k = cdKey();
        int status = Mvk_LockCDROM(1, k.modulus.data(), k.publicExponent.data(), nullptr);
        unsigned char key[16] = {};
        if (status == 0)
          status = Mvk_OpenLockedCDROM(1, k.modulus.data(), k.publicExponent.data(), k.privateExponent.data(), key);
        if (status != 0) return status;
        unsigned char blocks[2 * 2048] = {1, 2, 3};
        status = Mvk_WriteBlockCDROM(1, 2, 2, blocks, key, 16);
        if (status == 0) status = Mvk_ReadBlockCDROM(1, 2, 2, blocks);
        // The close runs even after a failed transfer, so an opened disc is not left with its mark
        // open. The earlier error takes priority over the close status.
        int closed = Mvk_CloseLockedCDROM(1);
        return status != 0 ? status : closed;
      },
      40, true);
}

TEST_F(Sweep, ContinuousAccess) {
  sweep(
      [] {
        int status = Mvk_OpenContinuousAccess(1, 2);
        if (status != 0) return status;
        const auto& k = cdKey();
        status = Mvk_LockCDROM(1, k.modulus.data(), k.publicExponent.data(), nullptr);
        // The same pattern as above: access is closed whether or not the lock worked, and the
        // first error is returned.
        int closed = Mvk_CloseContinuousAccess(1, 2);
        return status != 0 ? status : closed;
      },
      20, true);
}

TEST_F(Sweep, MakeCdKey) {
  sweep(
      [] {
        unsigned char modulus[64] = {}, exponent[64] = {}, secret[64] = {};
        return Mvk_Make_CDKey(modulus, exponent, secret);
      },
      0);
}

TEST_F(Sweep, ServerDrivenSession) {
  // Static so that one server key serves all runs and the lambda can use it without a capture.
  static const mvkemu::ServerPeer server(mvk::config().serverHostSecret);
  sweep(
      [] {
        const mvkemu::RsaPair& k = server.key();
        mvkemu::Number deviceModulus{}, deviceExponent{}, challenge{}, secret{};
        int s = Mvk_LockCDROM(1, k.modulus.data(), k.publicExponent.data(), nullptr);
        if (s == 0)
          s = Mvk_RS_Set_Server_PublicKey(1, k.modulus.data(), k.publicExponent.data(), deviceModulus.data(),
                                          deviceExponent.data());
        if (s == 0) s = Mvk_RS_Get_Device_RandomChallenge(1, challenge.data());
        if (s == 0)
          s = Mvk_RS_Verify_Server_Public_Key(1, server.answer(challenge).data(), deviceModulus.data(),
                                              deviceExponent.data());
        if (s == 0) s = Mvk_RS_Get_Device_Secret_Number(1, secret.data());
        // Runs even after an error, with the secret still zero, but the key is used only if every
        // step so far succeeded.
        auto key = server.sessionKey(secret);
        if (s == 0) s = Mvk_RS_openLockedCdrom(1, key.data(), nullptr, 64);
        if (s == 0) s = Mvk_RS_Start_Update_lockedCDROM(1);
        if (s == 0) s = Mvk_RS_UnlockCDROM(1);
        return s;
      },
      20);
}

TEST_F(Sweep, FrameFunctions) {
  sweep(
      [] {
        unsigned char buffer[1024] = {};
        return GetDllInfo(buffer) + Mvk_isHID() + Mvk_isReady_HIDmode();
      },
      0);
}

}  // namespace
