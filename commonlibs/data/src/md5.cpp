/*
 * Computes an MD5 digest in steps through OpenSSL: md5Init allocates the state, md5Update feeds
 * it, and md5Final delivers the digest and frees the state.
 */
#include "data/md5.h"

#include <openssl/evp.h>

#include <cstring>

extern "C" {

int md5Init(MD5Context *context) {
  if (!context) return 0;
  // Cleared first, so that after a failed start the other calls return 0.
  context->state = nullptr;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md) return 0;
  if (EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return 0;
  }
  context->state = md;
  return 1;
}

int md5Update(MD5Context *context, const void *bytes, size_t length) {
  if (!context || !context->state || (!bytes && length)) return 0;
  if (length == 0) return 1;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context->state), bytes, length) == 1;
}

int md5Final(unsigned char digest[MD5_DIGEST_SIZE], MD5Context *context) {
  if (!context || !context->state) return 0;
  auto *md = static_cast<EVP_MD_CTX *>(context->state);
  unsigned int size = 0;
  int ok = digest && EVP_DigestFinal_ex(md, digest, &size) == 1 && size == MD5_DIGEST_SIZE;
  // Freed even when digest is null or finishing failed; clearing the context makes a second
  // md5Final return 0.
  EVP_MD_CTX_free(md);
  std::memset(context, 0, sizeof(*context));
  return ok;
}

}  // extern "C"
