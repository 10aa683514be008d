// OrbiskReadyDevice as a process, started from a bundle folder that holds two
// app resources, with the user's folders in a temporary tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/program.h"
#include "commonlibs_test/temp_folder.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace {

constexpr const char *kDeviceAppId = "org.example.devapp";

// A file that does not exist reads as an empty string, so the log and alert readers can be polled
// before the launcher has written anything.
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path &path, const std::string &contents) { std::ofstream(path, std::ios::binary) << contents; }

// Lays out the smallest bundle the tests need: a folder with bundle.json and the executable. The
// identifier and the name go into the JSON unescaped, so they must not hold quotes or backslashes.
void makeBundle(const fs::path &folder, const std::string &identifier, const std::string &executable,
                const fs::path &program) {
  fs::create_directories(folder);
  writeFile(folder / "bundle.json", "{\"identifier\":\"" + identifier + "\",\"executable\":\"" + executable + "\"}");
  // A real copy rather than a link, so that /proc/self/exe in argv_helper resolves to a path
  // inside this bundle and shows which one was started.
  fs::copy_file(program, folder / executable);
}

// Builds a fresh bundle and user folders for each test. A test adjusts env_ or the tree, calls
// start(), then wait() or waitFor(), and reads the outcome from the captured standard error and
// from the file the helper writes.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    bundle_ = root_ / "OrbiskReadyDevice.app";
    makeBundle(bundle_, "org.example.launcher", "OrbiskReadyDevice", LAUNCHER_PROGRAM);
    // A decoy running the same helper: if the launcher picked it, the helper would still report,
    // but with another path.
    makeBundle(bundle_ / "Another.app", "org.example.other", "other", ARGV_HELPER);
    makeBundle(bundle_ / "DevApp.app", kDeviceAppId, "devapp", ARGV_HELPER);
    for (const char *folder : {"data", "home", "tmp"}) fs::create_directory(root_ / folder);
    // Tests change these entries by position: 0 is the identifier, 1 the data folder and 3 the
    // temporary folder. Keep the order.
    env_ = {{"LAUNCHER_DEVICE_APP_ID", kDeviceAppId},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"HOME", (root_ / "home").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"LAUNCHER_TEST_ARGV_FILE", argvFile().string()}};
  }
  // Releases the process object while the temporary tree still exists.
  void TearDown() override { program_.reset(); }

  fs::path argvFile() const { return root_ / "argv"; }

  // Starts the launcher of the bundle with the parent's environment, less
  // the user's folders, plus env_.
  void start(const std::vector<std::string> &arguments = {}) {
    commonlibs_test::ProgramSetup setup;
    setup.argv = {(bundle_ / "OrbiskReadyDevice").string()};
    setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
    setup.drop = {"XDG_DATA_HOME=", "HOME=", "TMPDIR=", "LAUNCHER_DEVICE_APP_ID="};
    for (const auto &[name, value] : env_) {
      // Dropping the inherited value as well keeps a name from reaching the child twice, also for
      // names outside the fixed list above.
      setup.drop.push_back(name + "=");
      setup.env.push_back(name + "=" + value);
    }
    // Tests that start the launcher several times expect the alerts of one run only, so each start
    // has to begin with an empty file.
    setup.errorFile = (root_ / "stderr").string();
    program_ = std::make_unique<commonlibs_test::Program>(std::move(setup));
    // A fatal assertion in a helper returns from start() only; the test body goes on and fails at
    // its own checks.
    ASSERT_TRUE(program_->started());
  }

  // The exit status, or 128 + the signal.
  int wait() { return program_->wait(); }
  pid_t pid() const { return program_->pid(); }

  // Waits for a file to appear (the launcher does not wait for its child);
  // gives up after a minute.
  static bool waitFor(const std::function<bool()> &ready) {
    // 6000 rounds of 10 ms make the minute. The condition is tried before the first sleep, so one
    // that already holds costs no delay.
    for (int i = 0; i < 6000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The messages of the log lines, without "<program>[<pid>] ".
  // Whole lines of the launcher's standard error so far.
  std::string errorLines() const {
    std::string text = readFile(root_ / "stderr");
    // Cuts off a line still being written: "a\nb" gives "a\n". With no newline at all, npos + 1
    // wraps to 0 and the result is empty.
    return text.substr(0, text.rfind('\n') + 1);
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(errorLines());
    for (std::string line; std::getline(in, line);) {
      // "OrbiskReadyDevice[42] App installed" yields "App installed". Lines with another prefix,
      // such as alerts, are left out.
      size_t start = line.find("] ");
      if (line.rfind("OrbiskReadyDevice[", 0) == 0 && start != std::string::npos) out.push_back(line.substr(start + 2));
    }
    return out;
  }
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    std::istringstream in(errorLines());
    // The prefix is 7 characters long. Title and text stay joined by their tab, as in "Could not
    // install app\tError code: 5".
    for (std::string line; std::getline(in, line);)
      if (line.rfind("alert:\t", 0) == 0) out.push_back(line.substr(7));
    return out;
  }
  // The helper's program path and arguments.
  std::vector<std::string> relaunched() const {
    std::vector<std::string> out;
    std::string text = readFile(argvFile());
    // Each entry must end with a NUL, as the helper writes it. "p\0a\0" gives p and a, and start
    // then equals the size of 4 and ends the loop. An empty argument comes back as an empty
    // string.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\0', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Declared first and so destroyed last, after program_.
  commonlibs_test::TempFolder temp_{"launcher_test"};
  fs::path root_;
  fs::path bundle_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<commonlibs_test::Program> program_;
};

// The earlier install has a stale file beside the app and another inside it, so merging the new
// copy into the old folder would fail the test.
TEST_F(LauncherTest, InstallsTheMatchingAppOverAnEarlierInstallAndRelaunchesIt) {
  const fs::path folder = root_ / "data" / "Quelm";
  fs::create_directories(folder / "DevApp.app");
  writeFile(folder / "stale.txt", "earlier");
  writeFile(folder / "DevApp.app" / "old-file", "earlier");

  // The argument with a space shows that arguments are passed on separately and not joined and
  // split again.
  start({"a", "b c"});
  EXPECT_EQ(wait(), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(argvFile()); }));

  const fs::path installed = folder / "DevApp.app";
  EXPECT_EQ(relaunched(), (std::vector<std::string>{(installed / "devapp").string(), "a", "b c"}));
  EXPECT_EQ(readFile(installed / "bundle.json"), readFile(bundle_ / "DevApp.app" / "bundle.json"));
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_FALSE(fs::exists(installed / "old-file"));
  EXPECT_FALSE(fs::exists(folder / "Another.app"));
  // The match is exact and in order, so a "Could not clean up" line would fail it too.
  EXPECT_THAT(logged(), ElementsAreArray({
                            std::string("Installing app..."),
                            "Trying to clean up " + folder.string(),
                            "Creating " + folder.string(),
                            "Copying " + (bundle_ / "DevApp.app").string() + " -> " + installed.string(),
                            std::string("App installed"),
                            "Relaunching: file://" + installed.string() + " (a, \"b c\")",
                        }));
  EXPECT_TRUE(alerts().empty());
}

// The data folder exists but holds no Quelm folder, so the exact log list has no clean-up line,
// and the empty argument list is logged as "()".
TEST_F(LauncherTest, FirstInstallDoesNotCleanUpAndPassesNoArguments) {
  const fs::path folder = root_ / "data" / "Quelm";
  start();
  EXPECT_EQ(wait(), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(argvFile()); }));
  const fs::path installed = folder / "DevApp.app";
  EXPECT_EQ(relaunched(), (std::vector<std::string>{(installed / "devapp").string()}));
  EXPECT_THAT(logged(), ElementsAreArray({
                            std::string("Installing app..."),
                            "Creating " + folder.string(),
                            "Copying " + (bundle_ / "DevApp.app").string() + " -> " + installed.string(),
                            std::string("App installed"),
                            "Relaunching: file://" + installed.string() + " ()",
                        }));
}

// The cases share one fixture, so each pass has to undo what the one before it left behind.
TEST_F(LauncherTest, ApplicationSupportFallsBackToLocalShareThenTheTemporaryFolder) {
  struct Case {
    const char *what;
    bool dataHome;    // XDG_DATA_HOME set (to an existing folder)
    bool localShare;  // ~/.local/share exists
    fs::path base;
  };
  const Case cases[] = {
      {"data home", true, true, root_ / "data"},
      {"local share", false, true, root_ / "home" / ".local" / "share"},
      {"temporary folder", false, false, root_ / "tmp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, .local/share from the second case would still exist in the third and be chosen
    // before the temporary folder.
    fs::remove_all(root_ / "home");
    fs::create_directory(root_ / "home");
    if (c.localShare) fs::create_directories(root_ / "home" / ".local" / "share");
    // A file left by the previous case would satisfy waitFor at once and be read as this run's
    // result.
    fs::remove(argvFile());
    // The variable stays set but names a folder that does not exist, which the lookup must pass
    // over.
    env_[1].second = c.dataHome ? (root_ / "data").string() : (root_ / "missing").string();
    start({"x"});
    EXPECT_EQ(wait(), 0);
    ASSERT_TRUE(waitFor([&] { return fs::exists(argvFile()); }));
    const fs::path installed = c.base / "Quelm" / "DevApp.app";
    EXPECT_EQ(relaunched(), (std::vector<std::string>{(installed / "devapp").string(), "x"}));
    fs::remove_all(c.base / "Quelm");
  }
}

TEST_F(LauncherTest, WithoutTheDeviceAppItAlertsAndExitsWith1) {
  struct Case {
    const char *what;
    const char *identifier;
    bool removeApps;
  };
  // The case that removes the apps has to stay last, since nothing puts them back.
  const Case cases[] = {
      {"no identifier matches", "org.example.missing", false},
      {"no app resources", kDeviceAppId, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    env_[0].second = c.identifier;
    if (c.removeApps) {
      fs::remove_all(bundle_ / "DevApp.app");
      fs::remove_all(bundle_ / "Another.app");
    }
    start();
    EXPECT_EQ(wait(), 1);
    EXPECT_THAT(alerts(), ElementsAreArray({"Could not install app\tCould not locate device app"}));
    // The lookup comes before the first log line and before any file work, so neither a message
    // nor a folder may appear.
    EXPECT_TRUE(logged().empty());
    EXPECT_FALSE(fs::exists(root_ / "data" / "Quelm"));
  }
}

// HOME exists but has no .local/share, so with the other two paths missing no candidate is left.
TEST_F(LauncherTest, WithoutAnyFolderItAlertsAndExitsWith2) {
  env_[1].second = (root_ / "missing").string();
  env_[3].second = (root_ / "no-tmp").string();
  start();
  EXPECT_EQ(wait(), 2);
  EXPECT_THAT(alerts(), ElementsAreArray({"Could not install app\tCould not create temp path"}));
  EXPECT_THAT(logged(), ElementsAreArray({"Installing app..."}));
}

TEST_F(LauncherTest, FailedCopyAlertsAndKeepsRunningUntilTerminated) {
  // Application Support is a file: the folder cannot be made, the copy fails.
  writeFile(root_ / "data-file", "");
  env_[1].second = (root_ / "data-file").string();
  start();
  // Two alerts are due: one for the folder that could not be created, then one for the copy that
  // is tried all the same.
  ASSERT_TRUE(waitFor([&] { return alerts().size() == 2; }));
  // The tag in the messages is a negated errno value.
  const std::string tag = std::to_string(-ENOTDIR);
  // The launcher logs this line before it shows the second alert, so it is already in the file
  // once both alerts are seen.
  EXPECT_THAT(logged(), Contains("Could not install app: " + tag));
  EXPECT_THAT(logged(), Not(Contains("App installed")));
  EXPECT_EQ(alerts().back(), "Could not install app\tError code: " + tag);
  EXPECT_THAT(alerts().front(), ::testing::StartsWith("Could not create the folder "));

  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not changed state.
  EXPECT_EQ(waitpid(pid(), &status, WNOHANG), 0);  // still running
  kill(pid(), SIGTERM);
  // 0 and not 143 (128 + SIGTERM): the signal ends the launcher in an orderly way instead of
  // killing it.
  EXPECT_EQ(wait(), 0);
  EXPECT_FALSE(fs::exists(argvFile()));
}

TEST_F(LauncherTest, FailedLaunchAlertsAndKeepsRunningUntilTerminated) {
  // Without the execute bit the app can still be copied, so the failure comes only at the launch
  // step.
  fs::permissions(bundle_ / "DevApp.app" / "devapp", fs::perms::owner_read | fs::perms::owner_write);
  start();
  ASSERT_TRUE(waitFor([&] { return alerts().size() == 1; }));
  EXPECT_THAT(logged(), Contains("App installed"));
  EXPECT_THAT(alerts().front(), ::testing::StartsWith("Could not launch the application "));
  int status = 0;
  EXPECT_EQ(waitpid(pid(), &status, WNOHANG), 0);
  kill(pid(), SIGTERM);
  EXPECT_EQ(wait(), 0);
}

// No bundle in the tree carries the default identifier, so falling back to it shows up as exit
// status 1 with only the setting's message logged.
TEST_F(LauncherTest, EmptyIdentifierSettingIsReportedByNameAndTheDefaultUsed) {
  env_[0].second = "";
  start();
  EXPECT_EQ(wait(), 1);
  EXPECT_THAT(logged(), ElementsAreArray({"Setting LAUNCHER_DEVICE_APP_ID is empty; using the default"}));
}

}  // namespace
