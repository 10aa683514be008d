/*
 * Tests how the configuration is built and replaced. Defaults come first, then the file named by
 * MVK_SDK_CONFIG, then single environment variables, with later sources overriding earlier ones.
 * Bad entries are dropped and reported while the good ones still apply. The tests change the
 * environment and the process-wide configuration, so scoped objects undo these changes before the
 * next check relies on the defaults.
 */
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// Sets a variable, replacing any present value, and removes it on destruction. The object keeps
// the name as a pointer, so the name must outlive it; the callers pass string literals.
struct EnvVar {
  EnvVar(const char* name, const std::string& value) : m_name(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(m_name); }
  const char* m_name;
};

// The process id keeps test processes running side by side apart. Within one process the path is
// the same each time, so a new call overwrites the earlier file. The temporary stream is closed at
// the end of its statement, which puts the text in the file before the path is returned.
std::string writeFile(const std::string& text) {
  std::string path = ::testing::TempDir() + "mvk_config_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << text;
  return path;
}
}  // namespace

TEST(Config, EveryFieldHasANameAndTheDefaultsAreSound) {
  mvk::Config c = mvk::defaultConfig();
  auto fields = mvk::configFields(c);
  // A new configuration field needs this count raised.
  EXPECT_EQ(22u, fields.size());
  EXPECT_GE(c.vendorMarker[0], 'A');
  EXPECT_LE(c.vendorMarker[0], 'Z');
  EXPECT_GE(c.vendorMarker[1], 'A');
  EXPECT_LE(c.vendorMarker[1], 'Z');
  EXPECT_EQ(0, c.dllInfoCode[11]);
}

TEST(Config, ApplySettingChecksNameLengthAndDigits) {
  mvk::Config c = mvk::defaultConfig();
  // Blanks between the digits are skipped, and the first byte is the high one: 12 34 gives 0x1234.
  EXPECT_TRUE(mvk::applySetting(c, "scrambler_addend", "12 34"));
  EXPECT_EQ(0x1234, c.scramblerAddendValue());
  EXPECT_TRUE(mvk::applySetting(c, "scrambler_marker", "7e"));
  EXPECT_EQ(0x7E, c.scramblerMarkerValue());

  // The five settings below are wrong in five ways: a byte too many, a byte too few, a character
  // that is not a hexadecimal digit, an unknown name, and letters that are not capitals. None of
  // them may change a field, not even partly.
  mvk::Config before = c;
  EXPECT_FALSE(mvk::applySetting(c, "scrambler_addend", "123456"));
  EXPECT_FALSE(mvk::applySetting(c, "scrambler_addend", "12"));
  EXPECT_FALSE(mvk::applySetting(c, "scrambler_addend", "zz34"));
  EXPECT_FALSE(mvk::applySetting(c, "no_such_value", "00"));
  EXPECT_FALSE(mvk::applySetting(c, "vendor_marker", "6d76"));  // lower case letters
  for (auto& f : mvk::configFields(c)) {
    for (auto& g : mvk::configFields(before)) {
      if (std::string(f.name) == g.name) {
        EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), g.bytes.begin())) << f.name;
      }
    }
  }
}

TEST(Config, SettingFileThenEnvironmentOverrideTheDefaults) {
  std::string path = writeFile(
      "# personalisation\n"
      "unlock_guard = 01 02\n"
      "vendor_marker=4142   # AB\n"
      "bad line\n"
      "query_guard = 0a0b\n");
  mvk::Config c = mvk::defaultConfig();
  EXPECT_FALSE(mvk::applySettingFile(c, path));  // one bad line, the rest applied
  EXPECT_EQ((std::array<uint8_t, 2>{1, 2}), c.unlockGuard);
  EXPECT_EQ((std::array<uint8_t, 2>{'A', 'B'}), c.vendorMarker);
  EXPECT_FALSE(mvk::applySettingFile(c, path + ".missing"));

  {
    EnvVar file("MVK_SDK_CONFIG", path);
    // The file sets query_guard to 0a0b, and the variable must win with c0de. The variable's name
    // is MVK_SDK_ followed by the setting's name in capitals.
    EnvVar one("MVK_SDK_QUERY_GUARD", "c0de");
    mvk::Config loaded = mvk::loadConfig();
    EXPECT_EQ((std::array<uint8_t, 2>{1, 2}), loaded.unlockGuard);
    EXPECT_EQ((std::array<uint8_t, 2>{0xC0, 0xDE}), loaded.queryGuard);
    EXPECT_EQ(mvk::defaultConfig().markZero, loaded.markZero);
  }
  // Both variables are gone once the block ends, so loading gives the default again.
  EXPECT_EQ(mvk::defaultConfig().unlockGuard, mvk::loadConfig().unlockGuard);
  ::unlink(path.c_str());
}

TEST(Config, ProcessConfigurationCanBeReplaced) {
  // Must be a copy, since the comparison at the end runs after the process-wide object was
  // replaced and put back.
  const mvk::Config saved = mvk::config();
  mvk::Config c = saved;
  c.scramblerMarker[0] = 0x42;
  {
    mvktest::ScopedConfig replaced(c);
    EXPECT_EQ(0x42, mvk::config().scramblerMarkerValue());
  }
  EXPECT_EQ(saved.scramblerMarker, mvk::config().scramblerMarker);
}

TEST(Config, DroppedLinesAndVariablesAreReportedByNameNotValue) {
  std::string path = writeFile(
      "unlock_guard = 01 02\n"
      "bad line\n"
      "query_guard = 0a0b0c  # one byte too many\n"
      "vendor_marker = 6d76\n"
      "no_such_value = 1234\n");
  std::vector<std::string> problems;
  mvk::Config c = mvk::defaultConfig();
  EXPECT_FALSE(mvk::applySettingFile(c, path, &problems));
  ASSERT_EQ(4u, problems.size());
  EXPECT_EQ("setting file " + path + ": line 2 is not of the form \"name = hex digits\"; dropped", problems[0]);
  EXPECT_EQ("setting file " + path + ": line 3: \"query_guard\" needs 2 bytes of hexadecimal digits; dropped",
            problems[1]);
  EXPECT_EQ("setting file " + path +
                ": line 4: \"vendor_marker\" needs 2 bytes of hexadecimal digits (two capital letters); dropped",
            problems[2]);
  EXPECT_EQ("setting file " + path + ": line 5: \"no_such_value\" is not a setting; dropped", problems[3]);
  // Messages may name the setting but must not repeat its rejected value.
  for (const std::string& p : problems) {
    EXPECT_EQ(std::string::npos, p.find("0a0b0c")) << p;
    EXPECT_EQ(std::string::npos, p.find("6d76")) << p;
  }

  {
    EnvVar file("MVK_SDK_CONFIG", path);
    EnvVar variable("MVK_SDK_MARK_ZERO", "c0ffee");
    problems.clear();
    mvk::Config loaded = mvk::loadConfig(&problems);
    // The four problems of the file come first and the one of the variable last, hence index 4.
    ASSERT_EQ(5u, problems.size());
    EXPECT_EQ("MVK_SDK_MARK_ZERO needs 64 bytes of hexadecimal digits; dropped", problems[4]);
    EXPECT_EQ(mvk::defaultConfig().markZero, loaded.markZero);

    ::testing::internal::CaptureStderr();
    // Without a list to fill, the problems go to standard error, and there too without the value.
    mvk::loadConfig();
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, logged.find("mvk sdk: MVK_SDK_MARK_ZERO needs 64 bytes"));
    EXPECT_NE(std::string::npos, logged.find("line 2 is not of the form"));
    EXPECT_EQ(std::string::npos, logged.find("c0ffee"));
  }
  problems.clear();
  EXPECT_FALSE(mvk::applySettingFile(c, path + ".missing", &problems));
  EXPECT_EQ((std::vector<std::string>{"setting file " + path + ".missing: cannot be read"}), problems);
  ::unlink(path.c_str());
}
