/*
 * Carries out the Mac calls with std::filesystem, a JSON file, a pipe and standard error. The path
 * text functions are the base on which bundles, search folders and the workspace build their
 * paths. A launch goes from URL to bundle to executable path, then through wide text to psystem.
 * File system failures are collected in a std::error_code and leave as a false result, a negative
 * tag or an NSError. NSApplicationMain fills the shared process arguments and sets up the quit
 * pipe before it calls the delegate, so arguments() is empty until then.
 */
#include "appkit/appkit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/text.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

NSError posixError(int number, const std::string &what) {
  return NSError{"NSPOSIXErrorDomain", number, what + ": " + std::strerror(number)};
}

// An empty path or a failed lookup counts as no folder. Symbolic links are followed, so a link to
// a folder passes.
bool isFolder(const std::string &path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// A variable set to an empty text counts as unset, so callers fall back to their defaults.
std::optional<std::string> environment(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Quoted unless it holds only letters, digits and "._-/".
std::string describeElement(const std::string &text) {
  // An empty text starts as not plain, so it shows up as a pair of quotes instead of vanishing
  // from the list.
  bool plain = !text.empty();
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '/') plain = false;
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Read end, then write end. Kept at file scope because a signal handler gets no context argument.
int signalPipe[2] = {-1, -1};

// Does nothing but write, which is allowed inside a signal handler. The byte waits in the pipe, so
// a signal that comes before the run loop starts reading is not lost.
void onQuitSignal(int) {
  char byte = 1;
  ssize_t ignored = write(signalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

// ---- texts and URLs

NSURL NSURL::fileURLWithPath(const std::string &path) {
  NSURL url;
  url.path_ = path;
  return url;
}

std::string NSURL::description() const { return "file://" + path_; }

// "/x" or "/x/" with "a" gives "/x/a", and an empty path gives just "a". A slash at the start of
// component is kept.
std::string NSStringByAppendingPathComponent(const std::string &path, const std::string &component) {
  if (path.empty()) return component;
  if (path.back() == '/') return path + component;
  return path + "/" + component;
}

// Trailing slashes are dropped first: "/a/b/" gives "b". The root stays "/", where cutting after
// its slash would leave an empty text.
std::string NSStringLastPathComponent(const std::string &path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives an empty text.
std::string NSStringByDeletingLastPathComponent(const std::string &path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// ---- bundles

NSBundle *NSBundle::mainBundle() {
  // Worked out once, on the first call, and a failure is remembered too. The bundle is never
  // deleted, so the pointer stays valid until the process ends.
  static NSBundle *main = []() -> NSBundle * {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
    return new NSBundle(program.parent_path().string());
  }();
  return main;
}

std::unique_ptr<NSBundle> NSBundle::bundleWithPath(const std::string &path) {
  if (!isFolder(path)) return nullptr;
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<NSBundle>(new NSBundle(path));
}

// Reads the file again on each call, so a changed "bundle.json" takes effect at once.
std::optional<std::string> NSBundle::member(const char *name) const {
  std::ifstream in(NSStringByAppendingPathComponent(path_, "bundle.json"), std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object. That
  // test must therefore stay ahead of the member lookups.
  nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object() || !info.contains(name) || !info[name].is_string()) return std::nullopt;
  return info[name].get<std::string>();
}

std::optional<std::string> NSBundle::bundleIdentifier() const { return member("identifier"); }

std::optional<std::string> NSBundle::executablePath() const {
  auto executable = member("executable");
  // The executable lies inside the bundle.
  if (!executable || executable->empty() || executable->find('/') != std::string::npos || *executable == "." ||
      *executable == "..")
    return std::nullopt;
  return NSStringByAppendingPathComponent(path_, *executable);
}

NSArray NSBundle::pathsForResourcesOfType(const std::string &type, const std::string &subdirectory) const {
  NSArray paths;
  std::string folder = subdirectory.empty() ? path_ : NSStringByAppendingPathComponent(path_, subdirectory);
  std::error_code ec;
  const std::string suffix = "." + type;
  // A missing folder sets ec and gives an empty list; an error midway ends the listing without
  // throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name must be longer than the suffix: for type "app", "x.app" matches but a bare ".app"
    // does not.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      paths.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// ---- standard folders

NSArray NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory, NSSearchPathDomainMask domains, bool) {
  if (directory != NSApplicationSupportDirectory || !(domains & NSUserDomainMask)) return {};
  auto exists = [](const std::string &path) { return NSFileManager::defaultManager().fileExistsAtPath(path); };
  if (auto data = environment("XDG_DATA_HOME"); data && exists(*data)) return {*data};
  if (auto home = environment("HOME")) {
    std::string shared = NSStringByAppendingPathComponent(*home, ".local/share");
    if (exists(shared)) return {shared};
  }
  return {};
}

std::optional<std::string> NSTemporaryDirectory() {
  // The default applies only when the variable is unset or empty. A value that names no folder
  // gives none, without trying "/tmp".
  std::string folder = environment("TMPDIR").value_or("/tmp");
  if (!isFolder(folder)) return std::nullopt;
  return folder;
}

// ---- file manager

NSFileManager &NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

// Looks at the entry itself and not at a link's target, so a dangling link exists here although
// isFolder rejects it.
bool NSFileManager::fileExistsAtPath(const std::string &path) const {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

bool NSFileManager::createDirectoryAtPath(const std::string &path, bool withIntermediateDirectories,
                                          NSError *error) const {
  std::error_code ec;
  bool made = withIntermediateDirectories ? fs::create_directories(path, ec) : fs::create_directory(path, ec);
  // Creating a folder that is already there reports false without an error, so that case is
  // checked separately and counts as success.
  if (ec || (!made && !isFolder(path))) {
    if (error) *error = posixError(ec ? ec.value() : EEXIST, "Could not create the folder " + path);
    return false;
  }
  return true;
}

// ---- workspace

const std::string NSWorkspaceDestroyOperation = "destroy";
const std::string NSWorkspaceCopyOperation = "copy";
const std::string NSWorkspaceLaunchConfigurationArguments = "NSWorkspaceLaunchConfigurationArguments";

NSWorkspace &NSWorkspace::sharedWorkspace() {
  static NSWorkspace workspace;
  return workspace;
}

// Stops at the first failure; files handled before it stay removed or copied.
bool NSWorkspace::performFileOperation(const std::string &operation, const std::string &source,
                                       const std::string &destination, const NSArray &files, long *tag) {
  std::error_code ec;
  for (const std::string &name : files) {
    // Only direct entries of source are accepted, so a name cannot lead to another folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      ec = std::make_error_code(std::errc::invalid_argument);
      break;
    }
    std::string from = NSStringByAppendingPathComponent(source, name);
    if (operation == NSWorkspaceDestroyOperation) {
      // Removes folders with their contents. A name that does not exist is no error.
      fs::remove_all(from, ec);
    } else if (operation == NSWorkspaceCopyOperation) {
      std::string to = NSStringByAppendingPathComponent(destination, name);
      // The destination folder must already exist, and a name taken there, even by a dangling
      // link, is refused. Folders are copied whole, with links kept as links.
      if (!isFolder(destination))
        ec = std::make_error_code(std::errc::not_a_directory);
      else if (fs::exists(fs::symlink_status(to, ec)))
        ec = std::make_error_code(std::errc::file_exists);
      else
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    } else {
      ec = std::make_error_code(std::errc::operation_not_supported);
    }
    if (ec) break;
  }
  // A copy onto a taken name gives -17, the negated EEXIST. The counter moves only on success and
  // when a tag is asked for.
  if (tag) *tag = ec ? -static_cast<long>(ec.value()) : ++operations_;
  return !ec;
}

bool NSWorkspace::launchApplicationAtURL(const NSURL &url, NSWorkspaceLaunchOptions,
                                         const NSWorkspaceLaunchConfiguration &configuration, NSError *error) {
  auto fail = [&](int number, const std::string &what) {
    if (error) *error = posixError(number, what);
    return false;
  };
  auto bundle = NSBundle::bundleWithPath(url.path());
  if (!bundle) return fail(ENOENT, "Could not open the application " + url.path());
  auto executable = bundle->executablePath();
  if (!executable) return fail(ENOEXEC, "The application " + url.path() + " names no executable");
  std::vector<std::wstring> texts;
  auto addText = [&](const std::string &text) {
    auto wide = commonlibs::toWide(text);
    if (!wide) return false;
    texts.push_back(*wide);
    return true;
  };
  if (!addText(*executable)) return fail(EILSEQ, "The application path is not UTF-8");
  if (auto arguments = configuration.find(NSWorkspaceLaunchConfigurationArguments); arguments != configuration.end())
    for (const std::string &argument : arguments->second)
      if (!addText(argument)) return fail(EILSEQ, "A launch argument is not UTF-8");
  // Pointers are taken only once texts is complete: a growing vector moves its strings, which
  // would leave earlier c_str() results dangling.
  std::vector<const wchar_t *> argv;
  for (const std::wstring &text : texts) argv.push_back(text.c_str());
  // The null pointer marks the end of the argument list.
  argv.push_back(nullptr);
  if (!psystem(argv.data())) return fail(ENOEXEC, "Could not launch the application " + url.path());
  return true;
}

// ---- alerts

std::unique_ptr<NSAlert> NSAlert::alertWithError(const NSError &error) {
  auto alert = std::make_unique<NSAlert>();
  alert->messageText = error.localizedDescription;
  return alert;
}

long NSAlert::runModal() {
  std::fprintf(stderr, "alert:\t%s\t%s\n", messageText.c_str(), informativeText.c_str());
  std::fflush(stderr);
  return NSAlertFirstButtonReturn;
}

// ---- application

NSProcessInfo &NSProcessInfo::processInfo() {
  static NSProcessInfo info;
  return info;
}

int NSApplicationMain(int argc, char **argv, NSApplicationDelegate &delegate) {
  NSProcessInfo &info = NSProcessInfo::processInfo();
  info.arguments_.assign(argv, argv + argc);
  // The pipe must exist before the handlers that write to it are installed. O_CLOEXEC closes both
  // ends in any program started later.
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction quit {};
  quit.sa_handler = onQuitSignal;
  sigemptyset(&quit.sa_mask);
  sigaction(SIGTERM, &quit, nullptr);
  sigaction(SIGINT, &quit, nullptr);
  // Runs to completion on this thread. A quit signal during it does not interrupt the launch work
  // but ends the loop right after.
  delegate.applicationDidFinishLaunching();
  // The run loop: nothing but the quit signals arrives here.
  char byte = 0;
  // The handlers are installed without SA_RESTART, so a signal can break off the read with EINTR;
  // the next read then finds the byte.
  while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

// ---- log

namespace appkit_detail {

// The elements "a" and "b c" give (a, "b c"), and an empty array gives ().
std::string describe(const NSArray &array) {
  std::string out = "(";
  for (size_t i = 0; i < array.size(); ++i) out += (i ? ", " : "") + describeElement(array[i]);
  return out + ")";
}

// Arguments arrive already as texts, so the placeholder kinds are interchangeable: "%@ has %ld"
// with "x" and "3" gives "x has 3".
std::string format(const char *format, const std::vector<std::string> &arguments) {
  std::string out;
  size_t next = 0;
  for (const char *p = format; *p; ++p) {
    const char *rest = p + 1;
    size_t length = 0;
    if (*p == '%' && (*rest == '@' || *rest == 'd')) length = 2;
    // The second character is read only after an 'l', so the check never runs past the end of the
    // format.
    if (*p == '%' && rest[0] == 'l' && rest[1] == 'd') length = 3;
    // A placeholder with no argument left is copied out unchanged.
    if (length && next < arguments.size()) {
      out += arguments[next++];
      // One less than the length, since the loop itself steps once more.
      p += length - 1;
    } else if (*p == '%' && *rest == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The message is passed as an argument and not as the format, so percent signs in it print as they
// are.
void log(const std::string &message) {
  std::fprintf(stderr, "%s[%d] %s\n", program_invocation_short_name, static_cast<int>(getpid()), message.c_str());
  std::fflush(stderr);
}

}  // namespace appkit_detail
