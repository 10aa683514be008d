/*
 * Unlocks, locks or reports one secure drive through the SDK. unlocker_main loads the supported
 * IDs, starts the SDK, lists the drives that match, insists on exactly one, reads its information
 * record and passes both to the function for the command. Unlocking joins the typed password with
 * the serial from that record, converts the text to UTF-16LE, hashes it with MD5 and logs in with
 * the digest. The two filter arrays are the shared state and must be filled by
 * vidpid_filter_initialize before they are listed or printed.
 */
#include "unlocker.h"

#include "unlocker/md5.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string.h>
#include <unistd.h>

// Parallel arrays: vid_filter[i] and pid_filter[i] form one supported pair.
uint32_t vid_filter[kSupportedPairCount];
uint32_t pid_filter[kSupportedPairCount];

namespace {

// Built-in supported devices: two vendor IDs with two product IDs each.
constexpr uint32_t kDefaultVid[kSupportedPairCount] = {0x3A2F, 0x3A2F, 0x3B5C, 0x3B5C};
constexpr uint32_t kDefaultPid[kSupportedPairCount] = {0x1001, 0x1002, 0x2001, 0x2002};

constexpr char kSupportedSetting[] = "UNLOCKER_SUPPORTED_DEVICES";

constexpr char kPrompt[] = "Please enter your password: ";
constexpr char kNotOneDevice[] = "At least and at most one device must be inserted.";
constexpr char kFewAttempts[] =
    "You only have 3 attempts left to unlock your device. Please gio to a Mac or Windows computer and use "
    "password recovery.";

constexpr char kHelp[] =
    "Usage: unlocker [unlock | lock | status | list-supported | --help]\n"
    "\n"
    "Unlocks, locks or reports the protected area of the one supported secure drive that is inserted.\n"
    "Only the first argument is read.\n"
    "\n"
    "Commands:\n"
    "  unlock          unlock the protected area (also with no command); the password is typed\n"
    "                  without echo, or read as one line from standard input (at most 87 bytes)\n"
    "  lock            lock the protected area\n"
    "  status          tell whether the protected area is unlocked\n"
    "  list-supported  print the supported USB vendor:product IDs; needs no drive\n"
    "\n"
    "Options:\n"
    "  --help          print this text\n"
    "\n"
    "Environment:\n"
    "  UNLOCKER_SUPPORTED_DEVICES  the supported IDs, \"VVVV:PPPP\" four times, separated by spaces\n"
    "                              or commas\n"
    "  MVK_SDK_CONFIG              a file of the drive's personalisation values (lines of \"name = hex\")\n"
    "  MVK_SDK_<NAME>              one such value in hexadecimal, e.g. MVK_SDK_VENDOR_MARKER\n"
    "\n"
    "Exit status:\n"
    "  0      done; status: the protected area is unlocked\n"
    "  1      status: the protected area is locked; no drive or more than one, the SDK could not start,\n"
    "         list the drives or read the drive's information, the lock failed, 3 or fewer unlock\n"
    "         attempts are left, no usable password, or an unknown command\n"
    "  2      status: the drive's information could not be read\n"
    "  other  unlock: the SDK's status (56 or 58: invalid password)\n";

constexpr int kAreaProtected = 1;
constexpr size_t kTokenCapacity = 16;
constexpr size_t kSerialLength = sizeof(MvkDeviceInfo::a_bySerialNumber);
// The limit holds for password and serial together: 64 units are 128 bytes, so with an
// 11-character serial an ASCII password may have 53 characters, although password_get accepts 87.
constexpr size_t kUtf16Units = 64;

// Reads exactly four hex digits and moves `p` past them; on failure `p` stays at the character
// that did not fit. "1A2F" builds up as 1, 1A, 1A2, 1A2F. The terminator is no hex digit, so a
// short text ends the loop without reading beyond it.
bool parseHex16(const char*& p, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    char digit[2] = {*p, 0};
    value = value << 4 | uint32_t(std::strtoul(digit, nullptr, 16));
  }
  return true;
}

// "VVVV:PPPP" four times, separated by spaces or commas.
bool parseSupported(const char* text, uint32_t* vids, uint32_t* pids) {
  const char* p = text;
  for (int i = 0; i < kSupportedPairCount; ++i) {
    while (*p == ' ' || *p == ',') ++p;
    // The order of the tests matters, as each one starts where the last left `p`. "12345:0001"
    // fails at the colon test, because the fifth digit stands there.
    if (!parseHex16(p, vids[i]) || *p++ != ':' || !parseHex16(p, pids[i])) return false;
    // Without this a fifth digit or a stray letter straight after a product ID would be taken as
    // the start of the next pair.
    if (*p && *p != ' ' && *p != ',') return false;
  }
  while (*p == ' ' || *p == ',') ++p;
  // Only separators may follow the fourth pair; a fifth pair makes the whole text invalid.
  return *p == 0;
}

// Zeroing comes first, since it would wipe the size field as well. Used again before a record is
// reused, so nothing from an earlier read remains in it.
void resetDeviceInfo(MvkDeviceInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->dwDeviceInfoStructSize = MVK_DEVICE_INFO_SIZE;
}

}  // namespace

void vidpid_filter_initialize() {
  // The built-in pairs go in first, so a missing or malformed setting ends with them and repeated
  // calls don't build on each other.
  std::memcpy(vid_filter, kDefaultVid, sizeof vid_filter);
  std::memcpy(pid_filter, kDefaultPid, sizeof pid_filter);
  const char* setting = std::getenv(kSupportedSetting);
  // parseSupported may fail after filling some entries; the temporaries keep such a half-read list
  // out of the table.
  uint32_t vids[kSupportedPairCount];
  uint32_t pids[kSupportedPairCount];
  if (setting && parseSupported(setting, vids, pids)) {
    std::memcpy(vid_filter, vids, sizeof vid_filter);
    std::memcpy(pid_filter, pids, sizeof pid_filter);
  }
}

// Returns the password's length, with the text terminated in `buffer`. 0 stands for an empty line,
// end of input, a failed prompt and a typed password that is too long, so callers can't tell these
// apart.
size_t password_get(const char* prompt, char* buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  buffer[0] = 0;
  if (isatty(STDIN_FILENO)) {
    char* typed = getpass(prompt);
    if (!typed) return 0;
    size_t n = std::strlen(typed);
    // One byte is needed for the terminator. A typed password that doesn't fit is refused, whereas
    // piped input is cut at length - 1 bytes.
    bool fits = n < length;
    if (fits) std::memcpy(buffer, typed, n + 1);
    // getpass returns its own static buffer, which would otherwise keep the password after this
    // function ends.
    explicit_bzero(typed, n);
    return fits ? n : 0;
  }
  // Byte by byte, so that no stdio buffer keeps a copy and the rest of the input stays unread.
  size_t n = 0;
  while (n + 1 < length) {
    char c;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the password just as end of file does; what was read so far counts.
    if (got <= 0 || c == '\n') break;
    buffer[n++] = c;
    c = 0;
  }
  buffer[n] = 0;
  // Counts to the first zero byte and not to `n`: piped input holding a, b, 0, c gives length 2.
  return std::strlen(buffer);
}

// Returns the number of bytes written, not units, and adds no terminator. Naming the byte order in
// "UTF-16LE" keeps iconv from putting a byte order mark in front, which would change the digest.
ssize_t utf8_to_utf16(char* output, size_t outputSize, const char* input) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == iconv_t(-1)) return -1;
  char* in = const_cast<char*>(input);
  size_t inLeft = std::strlen(input);
  char* out = output;
  size_t outLeft = outputSize;
  size_t converted = iconv(cd, &in, &inLeft, &out, &outLeft);
  // iconv_close may change errno, and callers use it to tell a full buffer (E2BIG) from malformed
  // text.
  int error = errno;
  iconv_close(cd);
  if (converted == size_t(-1)) {
    errno = error;
    return -1;
  }
  return ssize_t(outputSize - outLeft);
}

// Returns 0 when the area is open, 1 when it gives up before the login, and otherwise the SDK's
// status, which becomes the exit status.
int do_unlock(MvkDeviceInfo* info, const MvkTokenListInfo* token) {
  uint32_t max = info->dwMaxNOA_PrivateArea;
  uint32_t used = info->dwNOA_PrivateArea;
  // The comparison keeps the unsigned subtraction from wrapping: 11 used of 10 would otherwise
  // leave 4294967295 attempts.
  uint32_t left = used >= max ? 0 : max - used;
  if (left <= 3) {
    std::puts(kFewAttempts);
    return 1;
  }

  char password[kPasswordBufferLength];
  // Sized for the longest password, a serial that fills its field and one terminator, so the
  // copies below can't overrun it.
  char joined[kPasswordBufferLength - 1 + kSerialLength + 1];
  char utf16[kUtf16Units * 2];
  unsigned char digest[MD5_DIGEST_LENGTH_BYTES];
  // Runs on every path after the password is read. explicit_bzero is used because a plain memset
  // on buffers that are not read again may be optimised away.
  auto wipe = [&] {
    explicit_bzero(password, sizeof password);
    explicit_bzero(joined, sizeof joined);
    explicit_bzero(utf16, sizeof utf16);
  };

  size_t length = password_get(kPrompt, password, sizeof password);
  if (length == 0) {
    wipe();
    return 1;
  }
  // Bounded by the field size, since a serial that fills the field has no terminator.
  size_t serialLength = strnlen(reinterpret_cast<const char*>(info->a_bySerialNumber), kSerialLength);
  std::memcpy(joined, password, length);
  std::memcpy(joined + length, info->a_bySerialNumber, serialLength);
  // utf8_to_utf16 measures its input with strlen, so the joined text must be terminated.
  joined[length + serialLength] = 0;

  ssize_t bytes = utf8_to_utf16(utf16, sizeof utf16, joined);
  // Saved at once, before wipe and puts have a chance to change errno.
  int error = errno;
  if (bytes < 0) {
    wipe();
    std::puts(error == E2BIG ? "The password is too long." : "The password could not be converted.");
    return 1;
  }
  MD5Context context;
  md5Init(&context);
  md5Update(&context, utf16, size_t(bytes));
  md5Final(digest, &context);
  // Only the digest is needed from here on, so the plain text is gone before the drive is
  // contacted; the digest itself is cleared after the login.
  wipe();

  int status = Mvk_Login(token->cSecureAreaDriveIdentifier, kAreaProtected, digest, sizeof digest);
  explicit_bzero(digest, sizeof digest);
  switch (status) {
    case MVK_OK: return 0;
    // Counts as success whatever was typed, since the area is already open.
    case MVK_ERR_ALREADY_LOGGED_IN: std::puts("The device is already unlocked."); return 0;
    case MVK_ERR_WRONG_PASSWORD:
    case MVK_ERR_LOGIN_FAILED: std::puts("Invalid password!"); return status;
    default: std::printf("Failed to unlock the device: %d.\n", status); return status;
  }
}

// Any SDK failure becomes exit status 1; its number appears only in the message. The record is not
// needed here.
int do_lock(MvkDeviceInfo*, const MvkTokenListInfo* token) {
  int status = Mvk_Logout(token->cSecureAreaDriveIdentifier, kAreaProtected, 1);
  if (status != MVK_OK) {
    std::printf("Failed to lock the device: %d.\n", status);
    return 1;
  }
  return 0;
}

int do_status(MvkDeviceInfo* info, const MvkTokenListInfo* token) {
  // Asks the secure unit anew and does not trust the record from unlocker_main, which came from
  // the CD-ROM or public unit. A failed read returns 2, so that it differs from the 1 of a locked
  // drive.
  resetDeviceInfo(info);
  int status = Mvk_GetDeviceInfo(token->cSecureAreaDriveIdentifier, info);
  if (status != MVK_OK) {
    std::printf("Failed to get device information: %d.\n", status);
    return 2;
  }
  if (!info->bIsLoginPrivateArea) {
    std::puts("The device is locked.");
    return 1;
  }
  std::puts("The device is unlocked.");
  return 0;
}

int unlocker_main(int argc, char** argv) {
  vidpid_filter_initialize();
  const char* command = argc > 1 ? argv[1] : nullptr;

  // This and list-supported are answered before the SDK is started, so they work without a drive.
  if (command && std::strcmp(command, "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command && std::strcmp(command, "list-supported") == 0) {
    std::puts("Supported vendor/product ID combinations:");
    for (int i = 0; i < kSupportedPairCount; ++i) std::printf("\t%04X:%04X\n", vid_filter[i], pid_filter[i]);
    return 0;
  }

  uint32_t version = 0;
  int status = Mvk_InitAPI(&version);
  if (status != MVK_OK) {
    std::printf("Failed to intialise API: %d.\n", status);
    return 1;
  }

  MvkTokenListInfo tokens[kTokenCapacity];
  std::memset(tokens, 0, sizeof tokens);
  // Each entry carries its own size, not just the first.
  for (auto& t : tokens) t.dwTokenListInfoStructSize = MVK_TOKEN_LIST_INFO_SIZE;
  // Capacity on entry; Mvk_ListTokens replaces it with the number of drives found.
  uint32_t count = kTokenCapacity;
  MvkDeviceInfo info;
  resetDeviceInfo(&info);

  status = Mvk_ListTokens(tokens, &count, vid_filter, pid_filter, kSupportedPairCount);
  if (status != MVK_OK) {
    Mvk_CloseAPI();
    std::printf("Failed to list devices: %d.\n", status);
    return 1;
  }
  if (count != 1) {
    std::puts(kNotOneDevice);
    return 1;
  }

  const MvkTokenListInfo* token = &tokens[0];
  // The public unit is asked only if the CD-ROM unit fails, and the error shown is then that of
  // the public unit. The serial and attempt counts do_unlock uses come from whichever read
  // succeeded.
  if (Mvk_GetDeviceInfo(token->cCDROMDriveIdentifier, &info) != MVK_OK) {
    resetDeviceInfo(&info);
    status = Mvk_GetDeviceInfo(token->cPublicAreaDriveIdentifier, &info);
    if (status != MVK_OK) {
      std::printf("Failed to read device information: %d.\n", status);
      return 1;
    }
  }

  if (!command || std::strcmp(command, "unlock") == 0) return do_unlock(&info, token);
  if (std::strcmp(command, "lock") == 0) return do_lock(&info, token);
  if (std::strcmp(command, "status") == 0) return do_status(&info, token);
  // Reached only with exactly one readable drive; without a drive a mistyped command gets the
  // listing error instead.
  std::printf("Unknown command: %s.\n", command);
  return 1;
}
