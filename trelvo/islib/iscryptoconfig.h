// Built-in values of the crypto layer. Each has one setting that may replace
// it; the built-in value is the default. Neither is ever logged.
#pragma once

// The 10-letter HMAC key of every content hash. Hashes are compared between
// machines: an override must be set alike on every peer of a deployment.
// Setting: TRELVO_CONTENT_HASH_KEY (exactly 10 capital letters).
const unsigned char *IS_GetContentHashKey();
constexpr int IS_CONTENT_HASH_KEY_LENGTH = 10;

// The 22-character phrase that seeds the random generator's key.
// Setting: TRELVO_RANDOM_SEED_PHRASE (exactly 22 printable ASCII characters).
const char *IS_GetRandomSeedPhrase();
constexpr int IS_RANDOM_SEED_PHRASE_LENGTH = 22;
