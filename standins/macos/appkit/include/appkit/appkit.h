#pragma once
// Bundles, the file manager, the workspace, alerts, the log and the
// application run loop of the Mac, as the launcher uses them, over the Linux
// file system and processes.
//
// A bundle is a folder "<name>.app" holding "bundle.json"
// ({"identifier": ..., "executable": ...}) and its executable; its resources
// are the entries of the folder itself. The main bundle is the folder that
// holds the running program.
//
// There is no screen: an alert is written to standard error as
// "alert:<TAB>title<TAB>message" and answered with its first button at once.
// Log lines go to standard error as "<program>[<pid>] <message>".
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using NSString = std::string;
using NSArray = std::vector<std::string>;

struct NSError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};

class NSURL {
 public:
  static NSURL fileURLWithPath(const std::string &path);
  const std::string &path() const { return path_; }
  // "file://" followed by the path.
  std::string description() const;

 private:
  std::string path_;
};

// Path texts.
std::string NSStringByAppendingPathComponent(const std::string &path, const std::string &component);
std::string NSStringLastPathComponent(const std::string &path);
std::string NSStringByDeletingLastPathComponent(const std::string &path);

class NSBundle {
 public:
  // The bundle holding the running program; nullptr when its path is unknown.
  static NSBundle *mainBundle();
  // nullptr when path is not a folder.
  static std::unique_ptr<NSBundle> bundleWithPath(const std::string &path);

  const std::string &bundlePath() const { return path_; }
  // "identifier" of "bundle.json"; none when missing or not a text.
  std::optional<std::string> bundleIdentifier() const;
  // The bundle path joined with "executable" of "bundle.json"; none when missing.
  std::optional<std::string> executablePath() const;
  // Paths of the entries "*.<type>" in subdirectory of the bundle (empty: the
  // bundle folder itself), sorted by name.
  NSArray pathsForResourcesOfType(const std::string &type, const std::string &subdirectory) const;

 private:
  explicit NSBundle(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> member(const char *name) const;
  std::string path_;
};

enum NSSearchPathDirectory { NSApplicationSupportDirectory = 14 };
enum NSSearchPathDomainMask { NSUserDomainMask = 1 };
// For the user's Application Support: $XDG_DATA_HOME when set and present,
// else ~/.local/share when present; empty when neither exists.
NSArray NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory, NSSearchPathDomainMask domains,
                                            bool expandTilde);
// $TMPDIR, else "/tmp"; none when that folder does not exist.
std::optional<std::string> NSTemporaryDirectory();

class NSFileManager {
 public:
  static NSFileManager &defaultManager();
  bool fileExistsAtPath(const std::string &path) const;
  // error (when not nullptr) describes a failure.
  bool createDirectoryAtPath(const std::string &path, bool withIntermediateDirectories, NSError *error) const;
};

extern const std::string NSWorkspaceDestroyOperation;  // removes the files
extern const std::string NSWorkspaceCopyOperation;     // copies the files into destination
extern const std::string NSWorkspaceLaunchConfigurationArguments;

enum NSWorkspaceLaunchOptions { NSWorkspaceLaunchDefault = 0x00010000 };
using NSWorkspaceLaunchConfiguration = std::map<std::string, NSArray>;

class NSWorkspace {
 public:
  static NSWorkspace &sharedWorkspace();
  // Acts on each of files (names inside source). tag gets the operation's
  // number, above 0, on success and minus the system error number on failure.
  bool performFileOperation(const std::string &operation, const std::string &source, const std::string &destination,
                            const NSArray &files, long *tag);
  // Starts the executable of the bundle at url with the configuration's
  // arguments as a separate process, without waiting for it.
  bool launchApplicationAtURL(const NSURL &url, NSWorkspaceLaunchOptions options,
                              const NSWorkspaceLaunchConfiguration &configuration, NSError *error);

 private:
  long operations_ = 0;
};

enum { NSAlertFirstButtonReturn = 1000 };

class NSAlert {
 public:
  static std::unique_ptr<NSAlert> alertWithError(const NSError &error);
  std::string messageText;
  std::string informativeText;
  long runModal();
};

class NSProcessInfo {
 public:
  static NSProcessInfo &processInfo();
  // The program's command line, program name first.
  const NSArray &arguments() const { return arguments_; }

 private:
  friend int NSApplicationMain(int, char **, class NSApplicationDelegate &);
  NSArray arguments_;
};

class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
};

// Runs the delegate's applicationDidFinishLaunching, then the run loop until
// the process gets SIGTERM or SIGINT; returns 0 then.
int NSApplicationMain(int argc, char **argv, NSApplicationDelegate &delegate);

// Texts of log arguments: "%@" takes a text, a URL or an array, "%d" and
// "%ld" a number.
namespace appkit_detail {
inline std::string describe(const std::string &text) { return text; }
inline std::string describe(const char *text) { return text ? text : "(null)"; }
inline std::string describe(const NSURL &url) { return url.description(); }
std::string describe(const NSArray &array);
inline std::string describe(long number) { return std::to_string(number); }
inline std::string describe(int number) { return std::to_string(number); }
// Each "%@", "%d" or "%ld" of format takes the next of arguments.
std::string format(const char *format, const std::vector<std::string> &arguments);
void log(const std::string &message);
}  // namespace appkit_detail

template <typename... Arguments>
void NSLog(const char *format, const Arguments &...arguments) {
  appkit_detail::log(appkit_detail::format(format, {appkit_detail::describe(arguments)...}));
}

template <typename... Arguments>
std::string NSStringWithFormat(const char *format, const Arguments &...arguments) {
  return appkit_detail::format(format, {appkit_detail::describe(arguments)...});
}
