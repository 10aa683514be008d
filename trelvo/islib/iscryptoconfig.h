// Built-in values of the crypto layer. Each has one setting that may replace
// it; the built-in value is the default. Neither is ever logged.
#pragma once

#include <string>

// The 10-letter HMAC key of every content hash. Hashes are compared between
// machines: an override must be set alike on every peer of a deployment.
// Setting: TRELVO_CONTENT_HASH_KEY (exactly 10 capital letters).
const unsigned char *IS_GetContentHashKey();
constexpr int IS_CONTENT_HASH_KEY_LENGTH = 10;

// The 22-character phrase that seeds the random generator's key.
// Setting: TRELVO_RANDOM_SEED_PHRASE (exactly 22 printable ASCII characters).
const char *IS_GetRandomSeedPhrase();
constexpr int IS_RANDOM_SEED_PHRASE_LENGTH = 22;

// The 69-character store passphrase ([a-z0-9]) of every record file of the
// installation. Setting: TRELVO_STORE_PASSPHRASE; it has no built-in value.
// With none set, a random one is made at first need and kept in the file
// "Trelvo_StorePassphrase.txt" (mode 0600) beside the configuration file,
// where every later process finds it. nullptr when the setting or the file
// is malformed or the file cannot be made (logged by name). Never logged.
const char *IS_GetStorePassphrase();
constexpr int IS_STORE_PASSPHRASE_LENGTH = 69;
extern const char IS_STORE_PASSPHRASE_FILE[];

// The value an installation secret file holds (the store passphrase's or the invite texts'): its
// bytes without the line ends that close them. False when the file cannot be opened or read; a file
// longer than 128 bytes, malformed whatever it holds, gives an empty value.
bool IS_ReadSecretFile(const std::string &path, std::string &value);
// Whether a value has the form of the store passphrase.
bool IS_IsStorePassphrase(const std::string &value);

// Makes the file path, readable by the owner only and holding value, unless a
// file is there: written to a private temporary file, synced and linked into
// place, so that a reader never sees a partial file and an existing one is
// never replaced. False, with no temporary file left, when it cannot.
bool IS_CreateSecretFile(const std::string &path, const std::string &value);

// The two 14-character invite-file texts of the installation: the first gives
// the key of the server's invitation files, the second the GUID of that key.
// Settings: TRELVO_INVITE_KEY_TEXT and TRELVO_INVITE_GUID_TEXT (both or neither;
// 14 printable ASCII characters each); they have no built-in values. With
// neither set, random ones are made at first need and kept in the file
// "Trelvo_InviteTexts.txt" (mode 0600, one text per line) beside the
// configuration file. False when a setting or the file is malformed or the
// file cannot be made (logged by name). Never logged.
bool IS_GetInviteFileTexts(const char **keyText, const char **guidText);
constexpr int IS_INVITE_TEXT_LENGTH = 14;
// Whether a value has the form of the invite texts' file: the two texts, one per line.
bool IS_IsInviteTexts(const std::string &value);
extern const char IS_INVITE_TEXTS_FILE[];
