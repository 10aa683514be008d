/*
 * Calls the unlocker's password reader, UTF-16 converter and supported-device parser directly
 * inside the test process. Each table of cases pairs an input with the exact result, including the
 * input left unread and the errno of a failure. The functions work on process-wide state, namely
 * descriptor 0, an environment variable and the two filter arrays, so PipedStdin and the
 * VidPidTable fixture put back the first two, and the device tests reload the arrays before they
 * look at them.
 */
#include "unlocker/unlocker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Standard input replaced by a pipe holding `input` for the life of the object.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& input) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Nobody reads the pipe yet, so the input has to fit into the pipe's buffer or this write
    // would block for good.
    EXPECT_EQ(write(p[1], input.data(), input.size()), ssize_t(input.size()));
    // With the write end closed, a reader gets end of file after the input instead of waiting for
    // more.
    close(p[1]);
    // The real standard input is kept under another descriptor before dup2 replaces it; the
    // destructor puts it back.
    saved_ = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
  }
  ~PipedStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // Reads to end of file straight from the descriptor, so it returns exactly what the function
  // under test did not consume.
  std::string rest() {
    std::string s;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) s += c;
    return s;
  }

 private:
  int saved_ = -1;
};

struct PasswordCase {
  std::string input;
  size_t length;
  std::string password;
  std::string rest;
};

TEST(PasswordGet, ReadsOneLineOfAtMost87BytesFromAPipe) {
  const std::string hundred(100, 'x');
  // Of 100 characters 87 are taken, and 13 and the newline stay. With exactly 87 the newline stays
  // too, since the full buffer ends the loop before it is read; after the shorter "secret" it is
  // consumed.
  const PasswordCase cases[] = {
      {hundred + "\n", 87, std::string(87, 'x'), std::string(13, 'x') + "\n"},
      {"secret\nnext\n", 6, "secret", "next\n"},
      {"secret", 6, "secret", ""},
      {std::string(87, 'p') + "\n", 87, std::string(87, 'p'), "\n"},
      {"\nsecret\n", 0, "", "secret\n"},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    PipedStdin in(c.input);
    char buffer[kPasswordBufferLength];
    // A nonzero fill makes a missing terminator visible: the string comparison below would run on
    // into the z's.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(password_get("Please enter your password: ", buffer, sizeof buffer), c.length) << c.input;
    EXPECT_EQ(std::string(buffer), c.password);
    EXPECT_EQ(in.rest(), c.rest);
  }
}

std::string utf16(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    // Low byte first: U+20AC gives AC 20.
    bytes += char(u & 0xFF);
    bytes += char(u >> 8);
  }
  return bytes;
}

TEST(Utf8ToUtf16, WritesLittleEndianUnitsWithoutAByteOrderMark) {
  // The cases take UTF-8 sequences of one to four bytes; the four-byte one becomes a surrogate
  // pair. The last case gives 64 units, which fill the 128-byte buffer exactly and must still
  // succeed.
  const std::pair<std::string, std::u16string> cases[] = {
      {"secretABC123", u"secretABC123"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9D\x84\x9E", u"\xD834\xDD1E"},
      {std::string(64, 'a'), std::u16string(64, u'a')},
  };
  for (const auto& [text, units] : cases) {
    char out[128];
    ssize_t n = utf8_to_utf16(out, sizeof out, text.c_str());
    ASSERT_GE(n, 0) << text;
    EXPECT_EQ(std::string(out, size_t(n)), utf16(units)) << text;
  }
}

TEST(Utf8ToUtf16, RefusesTextThatDoesNotConvertCompletely) {
  // 65 units need 130 bytes and give E2BIG. FF can't occur in UTF-8 and gives EILSEQ, while E2 82
  // is a sequence cut short and gives EINVAL.
  const std::pair<std::string, int> cases[] = {
      {std::string(65, 'a'), E2BIG},
      {std::string(63, 'a') + "\xF0\x9D\x84\x9E", E2BIG},  // the surrogate pair needs units 64 and 65
      {"ab\xFF", EILSEQ},
      {"ab\xE2\x82", EINVAL},
  };
  for (const auto& [text, error] : cases) {
    char out[128];
    // Cleared so that a value left by an earlier case can't pass for this one.
    errno = 0;
    EXPECT_EQ(utf8_to_utf16(out, sizeof out, text.c_str()), -1) << text.size();
    EXPECT_EQ(errno, error) << text.size();
  }
}

class VidPidTable : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("UNLOCKER_SUPPORTED_DEVICES"); }
};

TEST_F(VidPidTable, DefaultsAreTwoVendorsWithTwoProductsEach) {
  unsetenv("UNLOCKER_SUPPORTED_DEVICES");
  vidpid_filter_initialize();
  EXPECT_EQ(vid_filter[0], vid_filter[1]);
  EXPECT_EQ(vid_filter[2], vid_filter[3]);
  EXPECT_NE(vid_filter[0], vid_filter[2]);
  EXPECT_EQ(std::set<uint32_t>(pid_filter, pid_filter + 4).size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_LE(vid_filter[i], 0xFFFFu);
    EXPECT_LE(pid_filter[i], 0xFFFFu);
  }
}

TEST_F(VidPidTable, SettingReplacesTheTableOnlyWhenItHoldsFourPairs) {
  unsetenv("UNLOCKER_SUPPORTED_DEVICES");
  vidpid_filter_initialize();
  // Taken from the built-in table, so the checks on rejected settings need no ID written out here.
  const uint32_t defaultVid = vid_filter[0];

  // Mixes the separators and the letter case: comma with space, comma alone, space alone, and both
  // "abcd" and "ABCD".
  setenv("UNLOCKER_SUPPORTED_DEVICES", "1234:0001, abcd:0002,1234:0003 ABCD:00ff", 1);
  vidpid_filter_initialize();
  const uint32_t vids[] = {0x1234, 0xABCD, 0x1234, 0xABCD};
  const uint32_t pids[] = {0x0001, 0x0002, 0x0003, 0x00FF};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vid_filter[i], vids[i]);
    EXPECT_EQ(pid_filter[i], pids[i]);
  }

  // In turn: too few pairs, too many, a digit that is not hexadecimal, and a vendor ID of five
  // digits.
  for (const char* bad : {"1234:0001", "1234:0001 1234:0002 1234:0003 1234:0004 1234:0005",
                          "1234:0001 1234:0002 1234:0003 1234:00G4", "12345:0001 1234:0002 1234:0003 1234:0004"}) {
    setenv("UNLOCKER_SUPPORTED_DEVICES", bad, 1);
    vidpid_filter_initialize();
    // The table loaded before began with 1234, so this also shows that a rejected setting brings
    // back the built-in pairs and does not keep the previous ones.
    EXPECT_EQ(vid_filter[0], defaultVid) << bad;
  }
}

}  // namespace
