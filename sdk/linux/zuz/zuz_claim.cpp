#include "sdk/linux/zuz/zuz_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

namespace zuz {
namespace {

constexpr const char *kClaimFolderSetting = "MVK_SDK_CLAIM_DIR";
constexpr const char *kDefaultClaimFolder = "/tmp";

struct Claim {
  int fd = -1;
  int holders = 0;
};

// Claims by lock-file name; the lock-file name of each token with its count of opens.
struct TokenClaim {
  std::string path;
  int opens = 0;
};
std::map<std::string, Claim> g_claims;
std::map<uint8_t, TokenClaim> g_tokens;

// A file name from the serial: letters and digits as they are, every other byte as %XX.
std::string lockFileName(const char *serial) {
  static const char hex[] = "0123456789ABCDEF";
  std::string name = "mvk-drive-";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(serial); *p; ++p) {
    if ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) {
      name += char(*p);
    } else {
      name += '%';
      name += hex[*p >> 4];
      name += hex[*p & 15];
    }
  }
  const char *folder = std::getenv(kClaimFolderSetting);
  return std::string(folder && *folder ? folder : kDefaultClaimFolder) + "/" + name + ".lock";
}

bool drop(const std::string &path) {
  auto it = g_claims.find(path);
  if (it == g_claims.end()) return true;
  if (--it->second.holders > 0) return true;
  bool ok = flock(it->second.fd, LOCK_UN) == 0;
  ok = close(it->second.fd) == 0 && ok;
  g_claims.erase(it);
  return ok;
}

}  // namespace

bool claimDrive(uint8_t token, const char *serial) {
  std::string path = lockFileName(serial);
  auto held = g_tokens.find(token);
  if (held != g_tokens.end()) {
    // Each open of the token is given back by its own close.
    if (held->second.path == path) {
      ++held->second.opens;
      ++g_claims[path].holders;
      return true;
    }
    // The token names another drive now: the old drive's claim goes.
    for (; held->second.opens > 0; --held->second.opens) drop(held->second.path);
    g_tokens.erase(held);
  }
  auto it = g_claims.find(path);
  if (it == g_claims.end()) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      close(fd);
      return false;
    }
    it = g_claims.emplace(path, Claim{fd, 0}).first;
  }
  ++it->second.holders;
  g_tokens[token] = TokenClaim{path, 1};
  return true;
}

bool releaseClaim(uint8_t token) {
  auto held = g_tokens.find(token);
  if (held == g_tokens.end()) return true;
  std::string path = held->second.path;
  if (--held->second.opens == 0) g_tokens.erase(held);
  return drop(path);
}

void releaseAllClaims() {
  while (!g_tokens.empty()) releaseClaim(g_tokens.begin()->first);
}

}  // namespace zuz
