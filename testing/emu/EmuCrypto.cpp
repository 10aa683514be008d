/*
 * Wraps OpenSSL for the emulated drive: raw AES blocks, hashing, random bytes and modular
 * arithmetic on fixed-size numbers. Each call creates and frees its own OpenSSL objects, so calls
 * share no state here. Numbers become BIGNUMs on the way in and are padded back to 64 bytes on the
 * way out, so a generated key pair can be fed straight into modExp.
 */
#include "testing/emu/EmuCrypto.h"

#include <cstdlib>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace mvkemu {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn toBn(const Number& n) { return Bn(BN_lebin2bn(n.data(), int(n.size()), nullptr)); }

Number fromBn(const BIGNUM* b) {
  Number n{};
  // A null b or a value wider than 64 bytes leaves the result all zeros. Shorter values are
  // zero-filled at the high end: 65537 becomes 01 00 01 and 61 zeros.
  if (b && BN_num_bytes(b) <= int(n.size())) BN_bn2lebinpad(b, n.data(), int(n.size()));
  return n;
}

}  // namespace

Bytes aes128Ecb(bool encrypt, std::span<const uint8_t> key16, std::span<const uint8_t> data) {
  if (key16.size() != 16 || data.size() % 16 != 0) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One spare block, which the update call may ask for; the resize below trims it off.
  Bytes out(data.size() + 16);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key16.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(size_t(n + tail));
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

void randomBytes(std::span<uint8_t> out) {
  // The signature has no way to report a failure, so the process stops rather than return unfilled
  // bytes.
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
}

Number modExp(const Number& base, const Number& exponent, const Number& modulus) {
  Bn b = toBn(base), e = toBn(exponent), m = toBn(modulus), r(BN_new());
  if (BN_is_zero(m.get())) return Number{};
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx);
  BN_CTX_free(ctx);
  return fromBn(r.get());
}

int compare(const Number& a, const Number& b) {
  // The most significant byte is last, so the scan runs down from index 63 and the first
  // difference decides.
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

RsaPair generateRsa512() {
  RsaPair pair;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) == 1 &&
      EVP_PKEY_generate(ctx, &key) == 1) {
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    pair.modulus = fromBn(n);
    pair.publicExponent = fromBn(e);
    pair.privateExponent = fromBn(d);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return pair;
}

}  // namespace mvkemu
