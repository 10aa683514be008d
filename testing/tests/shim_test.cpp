/*
 * Runs small programs as child processes with the shim preloaded, so that their SCSI traffic ends
 * in an emulated drive kept in a state file. A test first writes that file, then starts one or
 * more programs with its path in MVK_EMU_STATE, and checks their output, their exit code or the
 * file loaded again. The file is what links the processes: a change made by one is seen by the
 * next. The last test runs the drive tool alone and checks its handling of options.
 */
#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/program.h"
#include "commonlibs_test/temp_folder.h"
#include "testing/emu/Emulator.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ProbeRun = commonlibs_test::ProgramRun;

// Runs a program to its end without the shim and the drive state of this process, plus the given
// variables; collects its standard output.
ProbeRun runProgram(std::vector<std::string> argv, std::vector<std::string> env) {
  // The inherited values are dropped before the new ones are added, so a test that leaves out the
  // state really runs without one.
  commonlibs_test::ProgramSetup setup;
  setup.argv = std::move(argv);
  setup.drop = {"LD_PRELOAD=", "MVK_EMU_STATE="};
  setup.env = std::move(env);
  return commonlibs_test::runProgram(std::move(setup));
}

// Runs the probe (a C program with only the C library) with the shim preloaded.
ProbeRun runUnderShim(const char* program, const std::vector<std::string>& args, const std::string& state,
                      bool withState = true) {
  std::vector<std::string> env{std::string("LD_PRELOAD=") + MVK_SG_SHIM};
  if (withState) env.push_back("MVK_EMU_STATE=" + state);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env);
}

// The exit code is the probe's own; the tests expect 0 after a command and 2 if the node cannot be
// opened.
ProbeRun probe(const std::vector<std::string>& args, const std::string& state, bool withState = true) {
  return runUnderShim(MVK_SG_PROBE, args, state, withState);
}

// Gives two lower-case digits per byte, high half first: 'S' (0x53) becomes "53". The unsigned
// loop variable keeps bytes from 0x80 up from giving a negative index.
std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// Saves a drive with two units, node 2 leading to unit 0 and node 3 to unit 1. The emulator in
// SetUp is gone when a test begins; what the programs see comes from the file.
class ShimDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a state file.
    path = ::testing::TempDir() + "shim_state_" + std::to_string(::getpid()) + ".json";
    mvkemu::Emulator emu;
    int d = emu.addDrive("SN-SHIM", 2);
    emu.state().drives[size_t(d)].luns[1].product = "Shim Unit";
    emu.state().drives[size_t(d)].luns[1].vendorSpecific = "PMAP1234";
    emu.mapNode(2, d, 0);
    emu.mapNode(3, d, 1);
    // The probe takes the marker as an argument for reads and writes, so it is copied from the
    // drive before the emulator goes.
    marker = std::string(emu.state().drives[size_t(d)].personalisation.vendorMarker.begin(),
                         emu.state().drives[size_t(d)].personalisation.vendorMarker.end());
    ASSERT_TRUE(emu.save(path));
  }
  void TearDown() override {
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
  }

  std::string path;
  std::string marker;
};

}  // namespace

TEST_F(ShimDrive, InquiryOfAPlainProgramReachesTheEmulator) {
  ProbeRun r = probe({"inquiry", "3"}, path);
  ASSERT_EQ(0, r.exitCode) << r.out;
  std::string expected = "status=0 driver=0\n";
  // What follows the status line is the reply in hex, so byte n starts at character 2 * n: the
  // product at 32, the vendor field at 72.
  std::string reply = r.out.substr(expected.size());
  EXPECT_EQ(0u, r.out.find(expected));
  // Bytes 16-31 the product, 36-43 the vendor field.
  EXPECT_EQ(hexOf("Shim Unit       "), reply.substr(32, 32));
  EXPECT_EQ(hexOf("PMAP1234"), reply.substr(72, 16));
}

TEST_F(ShimDrive, UnmappedNodesAndMissingStateFailToOpen) {
  // Three ways to fail: a node that is not mapped, no state variable, and a state path with no
  // file behind it.
  EXPECT_EQ(2, probe({"inquiry", "4"}, path).exitCode);
  EXPECT_EQ(2, probe({"inquiry", "3"}, path, false).exitCode);
  EXPECT_EQ(2, probe({"inquiry", "3"}, path + ".missing").exitCode);
}

TEST_F(ShimDrive, StateWrittenByOneProcessIsSeenByTheNext) {
  ProbeRun w = probe({"write", "3", "5", "0xab", marker}, path);
  ASSERT_EQ(0, w.exitCode) << w.out;
  ProbeRun r = probe({"read", "3", "5", marker}, path);
  ASSERT_EQ(0, r.exitCode) << r.out;
  EXPECT_EQ(0u, r.out.find("status=0 driver=0\n"));
  // One sector of 512 bytes is 1024 hex characters.
  std::string data = r.out.substr(std::string("status=0 driver=0\n").size(), 1024);
  std::string expected;
  for (int i = 0; i < 512; ++i) expected += "ab";
  EXPECT_EQ(expected, data);

  // Loading the file here shows that the write reached sector 5 of unit 1 and left unit 0, behind
  // node 2, without sectors.
  mvkemu::Emulator emu;
  ASSERT_TRUE(emu.load(path));
  EXPECT_EQ(std::vector<uint8_t>(512, 0xAB), emu.lunAt(3).sectors.at(5));
  EXPECT_TRUE(emu.lunAt(2).sectors.empty());
}

TEST_F(ShimDrive, TheSdkTransportReachesTheEmulator) {
  ProbeRun r = runUnderShim(MVK_SDK_INQUIRY, {"3"}, path);
  ASSERT_EQ(0, r.exitCode);
  // The product keeps its padding to 16 characters. For the unmapped node 4 the status is 5 and
  // the product is empty.
  EXPECT_EQ("0 Shim Unit       \n", r.out);
  EXPECT_EQ("5 \n", runUnderShim(MVK_SDK_INQUIRY, {"4"}, path).out);
}

namespace {

// The unlock path through the shim: every command of the session, the mark and the open reaches
// the drive kept in the state file, which the run leaves logged out again.
TEST(ShimUnlock, SessionLoginAndLogoutAcrossCommands) {
  std::string path = ::testing::TempDir() + "shim_unlock_" + std::to_string(::getpid()) + ".json";
  ASSERT_EQ(0, runProgram({MVK_SECURE_DRIVE_TOOL, path, "--serial", "SHIM-UNLOCK-1", "--digest",
                           "00112233445566778899aabbccddeeff"},
                          {})
                   .exitCode);
  ProbeRun right = runUnderShim(MVK_SDK_UNLOCK_PROBE, {"00112233445566778899aabbccddeeff"}, path);
  EXPECT_EQ(0, right.exitCode);
  // In order: init, list, count, read, serial number, first login, second login, logout, close.
  // The second login gets 54 because the area is already open.
  EXPECT_EQ("0 0 1 0 SHIM-UNLOCK-1 0 54 0 0\n", right.out);
  // Only the last digit differs. Both logins are refused with 56, and the logout answers 55 as no
  // login is in force.
  ProbeRun wrong = runUnderShim(MVK_SDK_UNLOCK_PROBE, {"00112233445566778899aabbccddeefe"}, path);
  EXPECT_EQ("0 0 1 0 SHIM-UNLOCK-1 56 56 55 0\n", wrong.out);
  mvkemu::Emulator emu;
  ASSERT_TRUE(emu.load(path));
  // The two refused logins of the second run, read back from the file.
  EXPECT_EQ(2u, emu.state().drives[0].areas[0].failedAttempts);
  std::remove(path.c_str());
}

}  // namespace

TEST(SecureDriveTool, HelpAndUnknownOptionsWriteNoFile) {
  commonlibs_test::TempFolder folder("secure_tool");
  ASSERT_FALSE(folder.path().empty());
  const std::string dir = folder.path();
  // The tool runs inside the temporary folder, so a file wrongly created under a relative name
  // such as "--help" would appear there and be caught by the access checks.
  auto tool = [&](std::vector<std::string> args, std::string outputFile) {
    args.insert(args.begin(), MVK_SECURE_DRIVE_TOOL);
    commonlibs_test::ProgramSetup setup;
    setup.argv = std::move(args);
    setup.outputFile = std::move(outputFile);
    setup.errorFile = "/dev/null";
    setup.folder = dir;
    commonlibs_test::Program program(std::move(setup));
    return program.wait();
  };
  EXPECT_EQ(0, tool({"--help"}, dir + "/usage.txt"));
  EXPECT_NE(0, tool({"--serial", "X"}, ""));
  EXPECT_NE(0, tool({"state.json", "--bogus"}, ""));
  EXPECT_NE(0, ::access((dir + "/--help").c_str(), F_OK));
  EXPECT_NE(0, ::access((dir + "/--serial").c_str(), F_OK));
  EXPECT_NE(0, ::access((dir + "/state.json").c_str(), F_OK));
  FILE* usage = std::fopen((dir + "/usage.txt").c_str(), "r");
  ASSERT_NE(nullptr, usage);
  // Holds 63 characters of the first line, enough for the prefix compared below.
  char line[64] = {};
  EXPECT_NE(nullptr, std::fgets(line, sizeof line, usage));
  std::fclose(usage);
  EXPECT_EQ(0, std::string(line).rfind("usage: mvkemu_secure_drive <file>", 0));
}
