// The program, linked against the scripted SDK, run as a separate process.
#include "commonlibs_test/build_paths.h"
#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using unlocker_test::Env;
using unlocker_test::RunResult;

namespace {

// Expected on the terminal only; the piped runs below show no prompt in their output.
const std::string kPrompt = "Please enter your password: ";
const std::string kFewAttempts =
    "You only have 3 attempts left to unlock your device. Please gio to a Mac or Windows computer and use "
    "password recovery.\n";
const std::string kNotOne = "At least and at most one device must be inserted.\n";
// The listing call expected with the built-in table; its filter has the same four pairs, in the
// same order, as list-supported prints.
const std::string kList = "ListTokens capacity=16 sizes=19 pairs=4 filter=3A2F:1001,3A2F:1002,3B5C:2001,3B5C:2002";
// The three units differ by id: 2 is read first, 3 stands in when 2 fails, and 4 is the one that
// is logged in to, logged out of and asked for its state.
const std::string kInfoCd = "GetDeviceInfo id=2 size=268";
const std::string kInfoPublic = "GetDeviceInfo id=3 size=268";
const std::string kInfoSecure = "GetDeviceInfo id=4 size=268";
// MD5 of the UTF-16LE text "secretABC123".
const std::string kSecretDigest = "68216921fc0e3830f8c8894ae9dbf28f";

// The log line of a login to unit 4. The digest is given as 32 hex digits, while length counts its
// 16 bytes.
std::string login(const std::string& digest) { return "Login id=4 area=1 digest=" + digest + " length=16"; }

// Runs the program once per call and reads back the SDK calls it logged to the scratch file. Tests
// compare that log with exact lists, so an added, missing or reordered SDK call fails them.
class Unlocker : public unlocker_test::ScratchFileTest {
 protected:
  Unlocker() : ScratchFileTest("unlocker-fake", "calls") {}

  RunResult run(const std::vector<std::string>& args, Env env = {}, const std::string& input = "") {
    // The old log goes first, so calls() shows this run alone and a run without SDK calls leaves
    // no lines from an earlier one.
    std::remove(file_.c_str());
    env.emplace_back("MVK_FAKE_LOG", file_);
    return unlocker_test::runPiped(UNLOCKER_FAKE, args, env, input);
  }
  // Like run, but on a terminal, with the prompt handed over along with the text to type.
  RunResult runTyped(const std::vector<std::string>& args, Env env, const std::string& typed) {
    std::remove(file_.c_str());
    env.emplace_back("MVK_FAKE_LOG", file_);
    return unlocker_test::runOnTerminal(UNLOCKER_FAKE, args, env, kPrompt, typed);
  }
  // A log file that does not exist reads as an empty list, which is how tests see that the SDK was
  // not touched.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool loggedIn() const {
    for (const auto& c : calls())
      if (c.rfind("Login", 0) == 0) return true;
    return false;
  }
};

using Calls = std::vector<std::string>;

TEST_F(Unlocker, ListSupportedPrintsTheTableWithoutTouchingTheSdk) {
  RunResult r = run({"list-supported"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output,
            "Supported vendor/product ID combinations:\n\t3A2F:1001\n\t3A2F:1002\n\t3B5C:2001\n\t3B5C:2002\n");
  EXPECT_EQ(calls(), Calls{});
}

// The pairs are given in mixed case and must come out in upper case with their order kept; the
// extra argument has no effect.
TEST_F(Unlocker, ListSupportedPrintsAConfiguredTableInItsOrder) {
  RunResult r =
      run({"list-supported", "ignored"}, {{"UNLOCKER_SUPPORTED_DEVICES", "00aa:0001 00AA:0b02 0C0D:0003 0c0d:0004"}});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output,
            "Supported vendor/product ID combinations:\n\t00AA:0001\n\t00AA:0B02\n\t0C0D:0003\n\t0C0D:0004\n");
}

TEST_F(Unlocker, ConfiguredTableIsTheListingFilter) {
  run({"lock"}, {{"UNLOCKER_SUPPORTED_DEVICES", "00aa:0001 00AA:0b02 0C0D:0003 0c0d:0004"}});
  // Entry 0 is InitAPI, so the listing is entry 1; at() throws if the program stopped earlier.
  EXPECT_EQ(calls().at(1), "ListTokens capacity=16 sizes=19 pairs=4 filter=00AA:0001,00AA:0B02,0C0D:0003,0C0D:0004");
}

// Each row makes one start-up step fail and expects exit status 1, one message, and no SDK call
// after the failing step, except CloseAPI where the listing itself fails. The password must stay
// unread, which shows that nothing asks for it before a drive has been found and read.
TEST_F(Unlocker, StartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string output;
    Calls calls;
  };
  // The rows with two drives repeat one failure over several commands, an unknown word included,
  // because the number of drives is judged before the command. The last row gives the two units
  // different statuses, 22 and 21, to show that the message carries the one from the second
  // attempt.
  const Case cases[] = {
      {"init refused", {"status"}, {{"MVK_FAKE_INIT", "76"}}, "Failed to intialise API: 76.\n", {"InitAPI"}},
      {"no drive",
       {"unlock"},
       {{"MVK_FAKE_LIST", "19"}},
       "Failed to list devices: 19.\n",
       {"InitAPI", kList, "CloseAPI"}},
      {"no drive, lock",
       {"lock"},
       {{"MVK_FAKE_LIST", "19"}},
       "Failed to list devices: 19.\n",
       {"InitAPI", kList, "CloseAPI"}},
      {"no drive counted", {"unlock"}, {{"MVK_FAKE_COUNT", "0"}}, kNotOne, {"InitAPI", kList}},
      {"two drives, unlock", {}, {{"MVK_FAKE_COUNT", "2"}}, kNotOne, {"InitAPI", kList}},
      {"two drives, lock", {"lock"}, {{"MVK_FAKE_COUNT", "2"}}, kNotOne, {"InitAPI", kList}},
      {"two drives, status", {"status"}, {{"MVK_FAKE_COUNT", "2"}}, kNotOne, {"InitAPI", kList}},
      {"two drives, unknown word", {"unlockx"}, {{"MVK_FAKE_COUNT", "2"}}, kNotOne, {"InitAPI", kList}},
      {"no information",
       {"unlock"},
       {{"MVK_FAKE_INFO_CD", "22"}, {"MVK_FAKE_INFO_PUBLIC", "21"}},
       "Failed to read device information: 21.\n",
       {"InitAPI", kList, kInfoCd, kInfoPublic}},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, c.env, "secret\n");
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(calls(), c.calls) << c.name;
    EXPECT_EQ(r.unreadInput, "secret\n") << c.name;
  }
}

// The expected digest covers the password followed by the serial number ABC123, so the line end of
// the input must not be part of it. One unit record is enough: the public unit is not read when
// the CD-ROM unit answers.
TEST_F(Unlocker, UnlockPassesTheDigestOfPasswordAndSerialForTheSecureUnit) {
  RunResult r = run({"unlock"}, {}, "secret\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, login(kSecretDigest)}));
}

TEST_F(Unlocker, NoArgumentUnlocks) {
  RunResult r = run({}, {}, "secret\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, login(kSecretDigest)}));
}

// All three commands must fall back in the same way: the failed read of unit 2 is followed by unit
// 3, and the command then goes on to unit 4 as usual.
TEST_F(Unlocker, PublicUnitRecordServesWhenTheCdRomUnitCannotBeRead) {
  RunResult r = run({"unlock"}, {{"MVK_FAKE_INFO_CD", "21"}}, "secret\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, kInfoPublic, login(kSecretDigest)}));

  r = run({"lock"}, {{"MVK_FAKE_INFO_CD", "21"}});
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, kInfoPublic, "Logout id=4 area=1 flag=1"}));
  r = run({"status"}, {{"MVK_FAKE_INFO_CD", "21"}, {"MVK_FAKE_LOGGEDIN", "1"}});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, kInfoPublic, kInfoSecure}));
}

// The password is asked for only with at least 4 attempts left: 10 less 6 leaves 4 and goes on, 10
// less 7 leaves 3 and is refused. The row 5/7, with more used than allowed, must count as too few
// and not wrap round to a large number.
TEST_F(Unlocker, AttemptsLeft) {
  struct Case {
    const char* max;
    const char* used;
    bool asks;
  };
  const Case cases[] = {{"10", "7", false}, {"10", "6", true}, {"0", "0", false},  {"5", "7", false},
                        {"4", "0", true},   {"3", "0", false}, {"10", "10", false}};
  for (const auto& c : cases) {
    RunResult r = run({"unlock"}, {{"MVK_FAKE_MAX", c.max}, {"MVK_FAKE_USED", c.used}}, "secret\n");
    std::string label = std::string(c.max) + "/" + c.used;
    if (c.asks) {
      EXPECT_EQ(r.exitStatus, 0) << label;
      EXPECT_EQ(r.output, "") << label;
      EXPECT_EQ(r.unreadInput, "") << label;
      EXPECT_TRUE(loggedIn()) << label;
    } else {
      EXPECT_EQ(r.exitStatus, 1) << label;
      EXPECT_EQ(r.output, kFewAttempts) << label;
      // A refusal has to come before the password is read, so the input is still there.
      EXPECT_EQ(r.unreadInput, "secret\n") << label;
      EXPECT_FALSE(loggedIn()) << label;
    }
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Password and serial share a buffer of 64 UTF-16 units. The serial takes 6, so 58 letters just
// fit and 59 make 65 units, which is refused.
TEST_F(Unlocker, PasswordLengthsAgainstThe64UnitBuffer) {
  // U+20AC takes three bytes in UTF-8 but one unit in UTF-16, which lets a case reach the byte
  // limit of the input while staying far below the unit limit.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string input;
    std::string digest;  // empty: refused without a login
  };
  // Both euro rows expect one digest, since a piped line is cut after 87 bytes: 30 signs are 90
  // bytes and 33 signs with the letter are 100, yet both leave 29 signs, or 35 units with the
  // serial. The line of 100 letters still has 87 after the cut, so it is too long in units.
  const Case cases[] = {
      // MD5 of UTF-16LE 58 x "a" + "ABC123": exactly 64 units.
      {"58 a", std::string(58, 'a') + "\n", "60782ad46a75929ccb977aaaba30328d"},
      {"59 a", std::string(59, 'a') + "\n", ""},
      {"100-byte line", std::string(100, 'a') + "\n", ""},
      // The first 87 bytes are 29 x U+20AC; MD5 of their UTF-16LE form + "ABC123".
      {"30 euro", repeat(euro, 30) + "\n", "8f3dccfbd6a52f6f662c085a4e8cf944"},
      {"33 euro and a", repeat(euro, 33) + "a\n", "8f3dccfbd6a52f6f662c085a4e8cf944"},
  };
  for (const auto& c : cases) {
    RunResult r = run({"unlock"}, {}, c.input);
    if (c.digest.empty()) {
      EXPECT_EQ(r.exitStatus, 1) << c.name;
      EXPECT_EQ(r.output, "The password is too long.\n") << c.name;
      EXPECT_FALSE(loggedIn()) << c.name;
    } else {
      EXPECT_EQ(r.exitStatus, 0) << c.name;
      // The login must be the last call, so back() is enough here; the calls before it are checked
      // elsewhere.
      EXPECT_EQ(calls().back(), login(c.digest)) << c.name;
    }
  }
}

// Covers input that yields no password: none at all, only a line end, and the byte FF, which
// cannot occur in UTF-8. Each exits with 1 before a login, so no attempt is used up on the device.
TEST_F(Unlocker, UnusablePasswordsExitWithoutALogin) {
  const std::pair<const char*, std::string> cases[] = {
      {"end of input", ""}, {"empty line", "\n"}, {"invalid UTF-8", "ab\xFF\n"}};
  for (const auto& [name, input] : cases) {
    RunResult r = run({"unlock"}, {}, input);
    EXPECT_EQ(r.exitStatus, 1) << name;
    EXPECT_FALSE(loggedIn()) << name;
  }
  // The end of input is silent, while a failed conversion gets a message of its own.
  EXPECT_EQ(run({"unlock"}, {}, "").output, "");
  EXPECT_EQ(run({"unlock"}, {}, "ab\xFF\n").output, "The password could not be converted.\n");
}

// Status 54, already unlocked, counts as success with a message. Other failures pass the SDK's
// status on as the exit status, so a script can tell 56 and 58 apart although both print the same
// text.
TEST_F(Unlocker, LoginResults) {
  struct Case {
    const char* status;
    std::string output;
    int exit;
  };
  const Case cases[] = {
      {"0", "", 0},
      {"54", "The device is already unlocked.\n", 0},
      {"56", "Invalid password!\n", 56},
      {"58", "Invalid password!\n", 58},
      {"57", "Failed to unlock the device: 57.\n", 57},
      {"21", "Failed to unlock the device: 21.\n", 21},
  };
  for (const auto& c : cases) {
    RunResult r = run({"unlock"}, {{"MVK_FAKE_LOGIN", c.status}}, "secret\n");
    EXPECT_EQ(r.exitStatus, c.exit) << c.status;
    EXPECT_EQ(r.output, c.output) << c.status;
  }
}

// Locking needs neither a password nor the state of unit 4. Unlike unlock, a refused logout exits
// with 1 and shows the SDK's status, here 55, only in the message.
TEST_F(Unlocker, Lock) {
  RunResult r = run({"lock"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, "Logout id=4 area=1 flag=1"}));

  r = run({"lock"}, {{"MVK_FAKE_LOGOUT", "55"}});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output, "Failed to lock the device: 55.\n");
}

// The exit status carries the answer: 0 unlocked, 1 locked, 2 when the secure unit cannot be read.
// Keeping 2 apart stops a script from taking a read failure for a locked drive.
TEST_F(Unlocker, Status) {
  struct Case {
    Env env;
    std::string output;
    int exit;
  };
  const Case cases[] = {
      {{{"MVK_FAKE_LOGGEDIN", "1"}}, "The device is unlocked.\n", 0},
      {{{"MVK_FAKE_LOGGEDIN", "0"}}, "The device is locked.\n", 1},
      {{{"MVK_FAKE_INFO_SECURE", "21"}}, "Failed to get device information: 21.\n", 2},
  };
  for (const auto& c : cases) {
    RunResult r = run({"status"}, c.env);
    EXPECT_EQ(r.exitStatus, c.exit) << c.output;
    EXPECT_EQ(r.output, c.output);
    // The state comes from a read of the secure unit after the usual start-up, and the log must be
    // the same in all three cases.
    EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, kInfoSecure}));
  }
}

// The words are near misses: a longer word, another case, a trailing blank and a beginning of
// list-supported. The valid second argument must not rescue them. The log shows that the word is
// judged only after the drive has been listed and read, without a further call.
TEST_F(Unlocker, UnknownCommandsAreWholeWords) {
  for (const char* word : {"unlockx", "Unlock", "lock2", "status ", "list"}) {
    RunResult r = run({word, "status"});
    EXPECT_EQ(r.exitStatus, 1) << word;
    EXPECT_EQ(r.output, "Unknown command: " + std::string(word) + ".\n");
    EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd}));
  }
}

// The help needs no drive and leaves the SDK alone; only the whole word asks for it.
TEST_F(Unlocker, HelpTellsCommandsSettingsAndExitCodesWithoutTouchingTheSdk) {
  // The second run adds a valid command, which must not be carried out.
  const std::vector<std::vector<std::string>> runs = {{"--help"}, {"--help", "unlock"}};
  for (const auto& args : runs) {
    // The listing is set to fail, so a help that went through the normal start-up would show up in
    // the exit status and in the log.
    RunResult r = run(args, {{"MVK_FAKE_LIST", "19"}}, "secret\n");
    EXPECT_EQ(r.exitStatus, 0) << args.size();
    EXPECT_EQ(calls(), Calls{}) << args.size();
    EXPECT_EQ(r.unreadInput, "secret\n");
    EXPECT_EQ(r.output.rfind("Usage: unlocker ", 0), 0u) << r.output;
    // Looks for fragments and not the full text, so the wording may change as long as each
    // command, setting and exit status is still described.
    for (const char* part :
         {"\n  unlock ", "\n  lock ", "\n  status ", "\n  list-supported ", "\n  --help ", "UNLOCKER_SUPPORTED_DEVICES",
          "MVK_SDK_CONFIG", "\nExit status:\n", "\n  0 ", "\n  1 ", "\n  2      status: ", "56 or 58"})
      EXPECT_NE(r.output.find(part), std::string::npos) << part;
  }
  // A longer word is not taken for the help and ends as an unknown command.
  RunResult r = run({"--helpx"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output, "Unknown command: --helpx.\n");
}

// The output holds the prompt and a line end but not the password, so typing is not echoed. The
// line end is CR LF because a terminal sits in between.
TEST_F(Unlocker, TypedPasswordGivesTheSameDigestAsAPipedOne) {
  RunResult r = runTyped({"unlock"}, {}, "secret");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, kPrompt + "\r\n");
  EXPECT_EQ(calls(), (Calls{"InitAPI", kList, kInfoCd, login(kSecretDigest)}));
}

// 88 bytes is one more than the limit. Typed input beyond it is refused, while a piped line is cut
// to 87 bytes and used; the difference is deliberate in these tests and must survive changes to
// the reading code.
TEST_F(Unlocker, TypedPasswordOver87BytesExitsSilently) {
  RunResult r = runTyped({"unlock"}, {}, std::string(88, 'a'));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output, kPrompt + "\r\n");
  EXPECT_FALSE(loggedIn());

  // Nothing typed ends in the same way: exit status 1, no message and no login.
  r = runTyped({"unlock"}, {}, "");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output, kPrompt + "\r\n");
  EXPECT_FALSE(loggedIn());
}

// The output has the refusal but no prompt, so the attempts are checked before the terminal is
// asked for anything.
TEST_F(Unlocker, TypedPasswordIsNotAskedForWithTooFewAttempts) {
  RunResult r = runTyped({"unlock"}, {{"MVK_FAKE_USED", "7"}}, "secret");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output,
            "You only have 3 attempts left to unlock your device. Please gio to a Mac or Windows computer "
            "and use password recovery.\r\n");
}

}  // namespace
