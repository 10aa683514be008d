/*
 * Finds the app resource with the wanted identifier, replaces the install folder with a fresh copy
 * of it and starts that copy with this process's own arguments. The helpers choose the source and
 * the folder; applicationDidFinishLaunching does the file work in the order clean up, create,
 * copy, launch. A missing source or folder ends the process with status 1 or 2. A failed copy or
 * launch shows an alert and leaves the process running, and only a successful launch exits with 0.
 */
#include "QKAppDelegate.h"

#include <cstdlib>
#include <string>

namespace {

// The bundle identifier of the device application.
constexpr const char *kDeviceAppIdSetting = "LAUNCHER_DEVICE_APP_ID";
constexpr const char *kDefaultDeviceAppId = "com.quelm.orbisk.device";
constexpr const char *kInstallFolderName = "Quelm";

// An unset variable gives the default silently; one that is set but empty gives it too, after a
// log line.
std::string deviceAppIdentifier() {
  const char *value = std::getenv(kDeviceAppIdSetting);
  if (!value) return kDefaultDeviceAppId;
  if (!*value) {
    NSLog("Setting %@ is empty; using the default", kDeviceAppIdSetting);
    return kDefaultDeviceAppId;
  }
  return value;
}

// Because this never returns, the caller can use the app and the folder right after its checks
// without an else branch.
[[noreturn]] void failAndExit(const char *message, int status) {
  NSAlert alert;
  alert.messageText = "Could not install app";
  alert.informativeText = message;
  alert.runModal();
  std::exit(status);
}

// The first app resource of the main bundle whose identifier matches.
std::unique_ptr<NSBundle> findDeviceApp() {
  NSBundle *main = NSBundle::mainBundle();
  if (!main) return nullptr;
  const std::string identifier = deviceAppIdentifier();
  for (const std::string &path : main->pathsForResourcesOfType("app", "")) {
    auto app = NSBundle::bundleWithPath(path);
    // A resource that cannot be opened as a bundle is skipped, so it does not end the search.
    if (app && app->bundleIdentifier() == identifier) return app;
  }
  return nullptr;
}

std::optional<std::string> installFolder() {
  NSArray bases = NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, true);
  // The temporary folder is only asked for when there is no Application Support folder, and it may
  // be missing too.
  std::optional<std::string> base = bases.empty() ? NSTemporaryDirectory() : bases.front();
  if (!base || base->empty()) return std::nullopt;
  // The caller deletes this whole path before it installs, so it has to be a subfolder of its own
  // and not the shared base.
  return NSStringByAppendingPathComponent(*base, kInstallFolderName);
}

}  // namespace

void QKAppDelegate::applicationDidFinishLaunching() {
  auto app = findDeviceApp();
  if (!app || app->bundlePath().empty()) failAndExit("Could not locate device app", 1);
  const std::string source = app->bundlePath();

  std::optional<std::string> folder = installFolder();
  NSLog("Installing app...");
  if (!folder) failAndExit("Could not create temp path", 2);

  NSWorkspace &workspace = NSWorkspace::sharedWorkspace();
  NSFileManager &files = NSFileManager::defaultManager();
  if (files.fileExistsAtPath(*folder)) {
    NSLog("Trying to clean up %@", *folder);
    long tag = 0;
    // The operation takes a parent and names within it, so /x/data/Quelm goes in as /x/data and
    // Quelm. The whole folder goes, and with it files an earlier install left; a failure is only
    // logged.
    if (!workspace.performFileOperation(NSWorkspaceDestroyOperation, NSStringByDeletingLastPathComponent(*folder), "",
                                        {NSStringLastPathComponent(*folder)}, &tag))
      NSLog("Could not clean up: %@", *folder);
  }

  NSLog("Creating %@", *folder);
  NSError error;
  // A failure here is shown but does not stop the install; the result of the copy below decides.
  if (!files.createDirectoryAtPath(*folder, true, &error)) NSAlert::alertWithError(error)->runModal();

  const std::string name = NSStringLastPathComponent(source);
  const std::string destination = NSStringByAppendingPathComponent(*folder, name);
  NSLog("Copying %@ -> %@", source, destination);
  long tag = 0;
  if (!workspace.performFileOperation(NSWorkspaceCopyOperation, NSStringByDeletingLastPathComponent(source), *folder,
                                      {name}, &tag)) {
    NSLog("Could not install app: %d", tag);
    NSAlert alert;
    alert.messageText = "Could not install app";
    alert.informativeText = NSStringWithFormat("Error code: %d", tag);
    alert.runModal();
    // Returns to the run loop instead of exiting, so the process stays until it is terminated.
    return;
  }

  NSLog("App installed");
  const NSArray &command = NSProcessInfo::processInfo().arguments();
  // Drops the program name: {launcher, a, b c} becomes {a, b c}. The empty check keeps begin() + 1
  // from passing the end.
  NSArray arguments(command.empty() ? command.begin() : command.begin() + 1, command.end());
  NSURL url = NSURL::fileURLWithPath(destination);
  NSLog("Relaunching: %@ %@", url, arguments);
  if (workspace.launchApplicationAtURL(url, NSWorkspaceLaunchDefault,
                                       {{NSWorkspaceLaunchConfigurationArguments, arguments}}, &error))
    std::exit(0);
  NSAlert::alertWithError(error)->runModal();
}
