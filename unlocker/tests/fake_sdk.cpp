// Scripted stand-in for the SDK's API. Each answer comes from an environment variable read at the
// call; every call is appended as one line to the file MVK_FAKE_LOG names.
//
//   MVK_FAKE_INIT, MVK_FAKE_LIST, MVK_FAKE_LOGIN, MVK_FAKE_LOGOUT   status of that call (0)
//   MVK_FAKE_COUNT                                                 drives found (1)
//   MVK_FAKE_INFO_CD, MVK_FAKE_INFO_PUBLIC, MVK_FAKE_INFO_SECURE   status of Mvk_GetDeviceInfo (0)
//   MVK_FAKE_SERIAL, MVK_FAKE_MAX, MVK_FAKE_USED, MVK_FAKE_LOGGEDIN  record contents
//
// Drive i has its CD-ROM unit at identifier 3i+2, its public unit at 3i+3 and its secure unit at 3i+4.
#include "sdk/common/include/mvk_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Offsets within a drive's group of three identifiers. For drive 0 they are the identifiers
// themselves; drive 1 gets 5, 6 and 7.
constexpr int kCd = 2;
constexpr int kPublic = 3;
constexpr int kSecure = 4;

// Unset and empty both give the fallback. Base 0 accepts decimal, "0x" hexadecimal and octal with
// a leading zero; text that is no number gives 0, not the fallback.
long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 0) : fallback;
}

void record(const std::string& line) {
  const char* path = std::getenv("MVK_FAKE_LOG");
  if (!path) return;
  // Opening and closing the file for each line puts it on disk before the call returns, and append
  // mode keeps the lines of earlier calls. If the file can't be opened, the call goes on
  // unrecorded.
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string hex(const unsigned char* bytes, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace

extern "C" {

int Mvk_InitAPI(uint32_t* version) {
  record("InitAPI");
  int status = int(setting("MVK_FAKE_INIT", 0));
  // The version is written only when the scripted status is success, so a failing start leaves the
  // caller's value as it was.
  if (status == 0 && version) *version = MVK_SDK_VERSION;
  return status;
}

int Mvk_CloseAPI(void) {
  record("CloseAPI");
  return 0;
}

// *count goes both ways: the capacity of `entries` on entry, the number of drives found on
// success. On failure it and the entries stay untouched.
int Mvk_ListTokens(MvkTokenListInfo* entries, uint32_t* count, const uint32_t* vidList, const uint32_t* pidList,
                   uint32_t pairCount) {
  std::string line = "ListTokens capacity=" + std::to_string(*count) + " sizes=";
  std::string sizes;
  for (uint32_t i = 0; i < *count; ++i) {
    std::string s = std::to_string(entries[i].dwTokenListInfoStructSize);
    // Folds the size fields of all entries into one word: the common value if they agree, "mixed"
    // once two differ. An entry whose size was not set thus shows up in the log.
    if (sizes.empty() || sizes == s)
      sizes = s;
    else
      sizes = "mixed";
  }
  line += sizes + " pairs=" + std::to_string(pairCount) + " filter=";
  char pair[16];
  for (uint32_t i = 0; i < pairCount; ++i) {
    std::snprintf(pair, sizeof pair, "%s%04X:%04X", i ? "," : "", vidList[i], pidList[i]);
    line += pair;
  }
  record(line);

  int status = int(setting("MVK_FAKE_LIST", 0));
  if (status != 0) return status;
  uint32_t found = uint32_t(setting("MVK_FAKE_COUNT", 1));
  // More drives than the caller has room for is an error, tested before the first entry is
  // written.
  if (found > *count) return MVK_ERR_BAD_ARGUMENT;
  for (uint32_t i = 0; i < found; ++i) {
    MvkTokenListInfo& e = entries[i];
    char base = char(3 * i);
    e.dwCountDriveIdentifier = 3;
    e.a_cDriveIdentifier[0] = char(base + kCd);
    e.a_cDriveIdentifier[1] = char(base + kPublic);
    e.a_cDriveIdentifier[2] = char(base + kSecure);
    e.cCDROMDriveIdentifier = char(base + kCd);
    e.cPublicAreaDriveIdentifier = char(base + kPublic);
    e.cSecureAreaDriveIdentifier = char(base + kSecure);
  }
  *count = found;
  return 0;
}

int Mvk_GetDeviceInfo(TokenDriveIdentifier id, MvkDeviceInfo* info) {
  record("GetDeviceInfo id=" + std::to_string(int(id)) + " size=" + std::to_string(info->dwDeviceInfoStructSize));
  // Only drive 0's CD-ROM and public identifiers are told apart. Every other identifier takes the
  // secure setting, even drive 1's CD-ROM unit at 5.
  const char* which = id == kCd ? "MVK_FAKE_INFO_CD" : id == kPublic ? "MVK_FAKE_INFO_PUBLIC" : "MVK_FAKE_INFO_SECURE";
  int status = int(setting(which, 0));
  if (status != 0) return status;
  const char* serial = std::getenv("MVK_FAKE_SERIAL");
  // At most one byte less than the field is written, so the terminator of a serial of full length
  // relies on the caller having zeroed the record.
  std::strncpy(reinterpret_cast<char*>(info->a_bySerialNumber), serial ? serial : "ABC123",
               sizeof info->a_bySerialNumber - 1);
  info->dwMaxNOA_PrivateArea = uint32_t(setting("MVK_FAKE_MAX", 10));
  info->dwNOA_PrivateArea = uint32_t(setting("MVK_FAKE_USED", 0));
  info->bIsExistedPasswordPrivateArea = 1;
  info->bIsLoginPrivateArea = uint8_t(setting("MVK_FAKE_LOGGEDIN", 0));
  return 0;
}

// Keeps no state: a successful login does not change what Mvk_GetDeviceInfo reports, which comes
// from MVK_FAKE_LOGGEDIN alone. The digest is logged in hex so that it can be compared as text.
int Mvk_Login(TokenDriveIdentifier id, int area, const unsigned char* digest, uint32_t digestLength) {
  record("Login id=" + std::to_string(int(id)) + " area=" + std::to_string(area) +
         " digest=" + hex(digest, digestLength) + " length=" + std::to_string(digestLength));
  return int(setting("MVK_FAKE_LOGIN", 0));
}

int Mvk_Logout(TokenDriveIdentifier id, int area, unsigned char flag) {
  record("Logout id=" + std::to_string(int(id)) + " area=" + std::to_string(area) + " flag=" + std::to_string(flag));
  return int(setting("MVK_FAKE_LOGOUT", 0));
}

}  // extern "C"
