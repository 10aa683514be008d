/*
 * Supplies the keys and secrets of the crypto layer, working each out once per process in a
 * function-local static. The hash key and the seed phrase come from the environment or a built-in
 * value. The store passphrase and the invite texts come from the environment or else from a secret
 * file, which InstallationSecret reads, or creates with random content. A malformed value of these
 * two is not replaced: it becomes an empty string, which the getters report as nullptr or false.
 */
#include "iscryptoconfig.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "isfastfileitem.h"
#include "isfilesystem.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xsettings.h"

const char IS_STORE_PASSPHRASE_FILE[] = "Trelvo_StorePassphrase.txt";
const char IS_INVITE_TEXTS_FILE[] = "Trelvo_InviteTexts.txt";

namespace {

const char kContentHashKey[] = "KSVHRQMZLD";
const char kRandomSeedPhrase[] = "Trelvo-Random-Seed-v01";
// sizeof counts the closing zero, hence the - 1; a built-in value of another length does not
// compile.
static_assert(sizeof kContentHashKey - 1 == IS_CONTENT_HASH_KEY_LENGTH);
static_assert(sizeof kRandomSeedPhrase - 1 == IS_RANDOM_SEED_PHRASE_LENGTH);

// The setting's value when it has the required form, else the built-in value.
std::string Setting(const char *name, const char *builtIn, size_t length, bool capitalsOnly) {
  const char *v = std::getenv(name);
  if (v == nullptr) return builtIn;
  // The length is settled first, so the loop never reads past the value's end.
  bool ok = std::strlen(v) == length;
  for (size_t i = 0; ok && i < length; ++i)
    ok = capitalsOnly ? (v[i] >= 'A' && v[i] <= 'Z') : (v[i] > 0x20 && v[i] < 0x7F);
  if (!ok) {
    IS_ASSERT();
    return builtIn;
  }
  return v;
}

}  // namespace

const unsigned char *IS_GetContentHashKey() {
  // The static is initialised once, even when threads arrive together, and is not changed
  // afterwards, so the returned pointer stays good; later changes of the environment have no
  // effect.
  static const std::string key = Setting("TRELVO_CONTENT_HASH_KEY", kContentHashKey, IS_CONTENT_HASH_KEY_LENGTH, true);
  return reinterpret_cast<const unsigned char *>(key.data());
}

const char *IS_GetRandomSeedPhrase() {
  static const std::string phrase =
      Setting("TRELVO_RANDOM_SEED_PHRASE", kRandomSeedPhrase, IS_RANDOM_SEED_PHRASE_LENGTH, false);
  return phrase.c_str();
}

namespace {

// A new random passphrase; empty when the generator fails.
std::string RandomPassphrase() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char b[64];
  while (out.size() < size_t(IS_STORE_PASSPHRASE_LENGTH)) {
    if (RAND_bytes(b, sizeof b) != 1) return std::string();
    // 252 is 7 * 36, so the bytes 252 to 255 would favour the first four letters and are dropped.
    // Byte 100 gives 100 % 36 = 28, the character '2'.
    for (unsigned char c : b)
      if (c < 252 && out.size() < size_t(IS_STORE_PASSPHRASE_LENGTH)) out += kAlphabet[c % 36];  // no bias
  }
  OPENSSL_cleanse(b, sizeof b);
  return out;
}

}  // namespace

bool IS_IsStorePassphrase(const std::string &v) {
  if (v.size() != size_t(IS_STORE_PASSPHRASE_LENGTH)) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool IS_ReadSecretFile(const std::string &path, std::string &out) {
  out.clear();
  CISFileSystem &fs = CISFileSystem::Get();
  const int fd = fs.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  // One byte more than any well-formed file holds tells a longer file, which is malformed whatever it starts with.
  char buf[129];
  size_t n = 0;
  ssize_t got = 0;
  while (n < sizeof buf && (got = fs.Read(fd, buf + n, sizeof buf - n)) > 0) n += size_t(got);
  fs.Close(fd);
  if (got < 0) {
    OPENSSL_cleanse(buf, sizeof buf);
    return false;
  }
  // A full buffer means at least 129 bytes. The result is then true with out empty, so
  // InstallationSecret sees a malformed file, not a missing one, and does not try to create it.
  if (n < sizeof buf) {
    out.assign(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

bool IS_CreateSecretFile(const std::string &path, const std::string &value) {
  CISFileSystem &fs = CISFileSystem::Get();
  const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
  // The process id keeps the temporary names of running processes apart. A leftover under the same
  // id has to go first, because O_EXCL refuses an existing file.
  fs.Unlink(tmp.c_str());
  const int fd = fs.Open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = fs.Write(fd, value.data(), value.size()) == ssize_t(value.size());
  if (written) {
    CISFastFileItem::ReplaceStep(CISFastFileItem::mc_nStepSync);
    written = fs.Sync(fd) == 0;
  }
  // A failed close may have lost written bytes: the file is not placed.
  written = fs.Close(fd) == 0 && written;
  if (written) CISFastFileItem::ReplaceStep(CISFastFileItem::mc_nStepPlace);
  // A hard link fails when path exists, where a rename would replace it. The temporary name can go
  // in either case: after a successful link the content stays reachable through path.
  const bool linked = written && fs.Link(tmp.c_str(), path.c_str()) == 0;
  fs.Unlink(tmp.c_str());
  return linked;
}

namespace {

// An installation secret kept in fileName beside the configuration file; a new
// one is made and kept there when the file is missing.
std::string InstallationSecret(const char *what, const char *fileName, bool (*valid)(const std::string &),
                               std::string (*make)()) {
  const CLBText name = CXSettings::__GetFileName(CLBText(fileName));
  const std::string path(reinterpret_cast<const char *>(name.BufferFileNameConst()));
  std::string value;
  // The second pass serves two processes starting together: the one whose link fails reads the
  // winner's file, so both end up with the same secret.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (IS_ReadSecretFile(path, value)) {
      if (valid(value)) return value;
      OPENSSL_cleanse(value.data(), value.size());
      CISSyncCommon::LoggerStatic(0, "Bad %s file %s\n", what, path.c_str());
      IS_ASSERT();
      return std::string();
    }
    value = make();
    if (!value.empty() && IS_CreateSecretFile(path, value)) return value;
    // Another process may have made it meanwhile: read that one.
  }
  CISSyncCommon::LoggerStatic(0, "Cannot create %s file %s\n", what, path.c_str());
  IS_ASSERT();
  return std::string();
}

void BadSetting(const char *name) {
  CISSyncCommon::LoggerStatic(0, "Bad value of setting %s\n", name);
  IS_ASSERT();
}

std::string StorePassphrase() {
  const char kSetting[] = "TRELVO_STORE_PASSPHRASE";
  // A setting that is present decides alone. A malformed one gives an empty result and does not
  // fall back to the file, so a typing error cannot quietly select another passphrase.
  if (const char *v = std::getenv(kSetting)) {
    if (IS_IsStorePassphrase(v)) return v;
    BadSetting(kSetting);
    return std::string();
  }
  return InstallationSecret("store passphrase", IS_STORE_PASSPHRASE_FILE, &IS_IsStorePassphrase, &RandomPassphrase);
}

bool IsInviteText(const std::string &v) {
  if (v.size() != size_t(IS_INVITE_TEXT_LENGTH)) return false;
  for (char c : v)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::string RandomInviteTexts() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char b[64];
  const size_t n = size_t(IS_INVITE_TEXT_LENGTH);
  while (out.size() < 2 * n + 1) {
    if (RAND_bytes(b, sizeof b) != 1) return std::string();
    for (unsigned char c : b) {
      // The result has 14 + 1 + 14 = 29 bytes. The line end goes in once 14 characters are there,
      // and the same byte c may then give the first character of the second text.
      if (out.size() == n) out += '\n';
      // 248 is 4 * 62; the bytes 248 to 255 are dropped for an even choice.
      if (c < 248 && out.size() < 2 * n + 1) out += kAlphabet[c % 62];  // no bias
    }
  }
  OPENSSL_cleanse(b, sizeof b);
  return out;
}

}  // namespace

bool IS_IsInviteTexts(const std::string &v) {
  const size_t n = size_t(IS_INVITE_TEXT_LENGTH);
  // The size test comes first: it keeps v[n] and both substr calls within the string.
  return v.size() == 2 * n + 1 && v[n] == '\n' && IsInviteText(v.substr(0, n)) && IsInviteText(v.substr(n + 1));
}

namespace {

std::string InviteTexts() {
  const char kKey[] = "TRELVO_INVITE_KEY_TEXT";
  const char kGuid[] = "TRELVO_INVITE_GUID_TEXT";
  const char *key = std::getenv(kKey);
  const char *guid = std::getenv(kGuid);
  // One variable alone is an error: the absent one fails its check and is logged, so a text from
  // the environment is never paired with one from the file.
  if (key != nullptr || guid != nullptr) {
    const bool keyOk = key != nullptr && IsInviteText(key);
    const bool guidOk = guid != nullptr && IsInviteText(guid);
    if (!keyOk) BadSetting(kKey);
    if (!guidOk) BadSetting(kGuid);
    return keyOk && guidOk ? std::string(key) + '\n' + guid : std::string();
  }
  return InstallationSecret("invite texts", IS_INVITE_TEXTS_FILE, &IS_IsInviteTexts, &RandomInviteTexts);
}

}  // namespace

const char *IS_GetStorePassphrase() {
  static const std::string phrase = StorePassphrase();
  return phrase.empty() ? nullptr : phrase.c_str();
}

bool IS_GetInviteFileTexts(const char **keyText, const char **guidText) {
  static const std::string texts = InviteTexts();
  // Both halves are cut from texts, which must be initialised before them. The empty case is
  // handled apart because substr throws when its start lies beyond the end.
  static const std::string key = texts.substr(0, texts.empty() ? 0 : size_t(IS_INVITE_TEXT_LENGTH));
  static const std::string guid = texts.empty() ? std::string() : texts.substr(size_t(IS_INVITE_TEXT_LENGTH) + 1);
  *keyText = key.c_str();
  *guidText = guid.c_str();
  return !texts.empty();
}
