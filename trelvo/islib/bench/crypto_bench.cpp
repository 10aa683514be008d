// Throughput of the crypto layer against OpenSSL on the same data and keys.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "isaes.h"
#include "isfasthash.h"
#include "win32utilities/lbaes.h"

namespace {

// Times encryption, hashing and a plain memory read over one shared buffer, so that the project's
// ciphers and content hash can be set beside OpenSSL. Each benchmark gets its data from Data,
// prepares its key outside the timed loop and reports the bytes handled, which gives a rate
// comparable across buffer sizes. The ciphers work in place, so each pass encrypts the result of
// the one before.
constexpr size_t kUnit = 1u << 20;   // XTS data unit and CBC buffer
constexpr size_t kUnits = 16;        // units per iteration
constexpr size_t kBig = 256u << 20;  // content-hash buffer

// Fills the buffer with a fixed xorshift sequence, the same in each run. It only grows: a smaller
// request gets the larger buffer as it is, while growth refills it and may move it, so pointers
// from an earlier call must not be kept.
std::vector<unsigned char> &Data(size_t n) {
  static std::vector<unsigned char> buf;
  if (buf.size() < n) {
    buf.resize(n);
    uint32_t x = 12345;
    for (auto &b : buf) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
  }
  return buf;
}

// Gives the bytes 1, 8, 15 and so on up to 218. AES-128 in XTS mode uses the 32 bytes as two
// different 16-byte keys, AES-256 in CBC mode as one.
const unsigned char *XtsKey() {
  static unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

// One iteration encrypts 16 units of 1 MiB, numbered 0 to 15. The path is chosen before the key is
// set.
void XtsOurs(benchmark::State &state, bool ownPath) {
  auto &buf = Data(kUnit * kUnits);
  CISAes x;
  x.__ForceOwnPath(ownPath);
  x.SetKey(XtsKey(), 32);
  for (auto _ : state) {
    for (size_t u = 0; u < kUnits; ++u)
      x.Encrypt(buf.data() + u * kUnit, static_cast<int>(kUnit), static_cast<__int64>(u));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUnit * kUnits));
}

void BM_Xts_Ours_1MiB(benchmark::State &state) { XtsOurs(state, false); }
void BM_Xts_OwnPath_1MiB(benchmark::State &state) { XtsOurs(state, true); }

void BM_Xts_OpenSsl_1MiB(benchmark::State &state) {
  auto &buf = Data(kUnit * kUnits);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, XtsKey(), nullptr);
  for (auto _ : state) {
    for (size_t u = 0; u < kUnits; ++u) {
      unsigned char iv[16] = {};
      // Puts the unit number in the first eight bytes and leaves the rest zero; on a little-endian
      // machine unit 3 gives 03 followed by fifteen zeros.
      std::memcpy(iv, &u, sizeof u);
      int outl = 0;
      // With null cipher and key only the IV changes, so the key set up before the loop stays in
      // use.
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, buf.data() + u * kUnit, &outl, buf.data() + u * kUnit, static_cast<int>(kUnit));
    }
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUnit * kUnits));
}

void BM_Cbc_Ours_1MiB(benchmark::State &state) {
  auto &buf = Data(kUnit);
  CLBAes aes;
  aes.BuildKey(XtsKey(), 32);
  for (auto _ : state) {
    aes.Encrypt(buf.data(), static_cast<unsigned int>(kUnit), static_cast<__int64>(5));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUnit));
}

void BM_Cbc_OpenSsl_1MiB(benchmark::State &state) {
  auto &buf = Data(kUnit);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, XtsKey(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The number 5, which the benchmark above passes to CLBAes, in both eight-byte halves.
  unsigned char iv[16] = {5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    int outl = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(kUnit));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUnit));
}

void BM_ContentHash_256MiB(benchmark::State &state) {
  auto &buf = Data(kBig);
  for (auto _ : state) {
    CISFullHashShort h;
    // The length is passed as int; 256 MiB is 268,435,456 and fits.
    h.CalculateHash_(buf.data(), static_cast<int>(kBig));
    benchmark::DoNotOptimize(h.GetBytes()[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_Sha512_OpenSsl_256MiB(benchmark::State &state) {
  auto &buf = Data(kBig);
  for (auto _ : state) {
    unsigned char d[64];
    unsigned int n = 64;
    EVP_Digest(buf.data(), kBig, d, &n, EVP_sha512(), nullptr);
    benchmark::DoNotOptimize(d[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// Adds up the buffer as 33,554,432 eight-byte words, a yardstick for how much of the hash times is
// spent on reading memory.
void BM_PlainRead_256MiB(benchmark::State &state) {
  auto &buf = Data(kBig);
  for (auto _ : state) {
    uint64_t sum = 0;
    const size_t words = kBig / 8;
    for (size_t i = 0; i < words; ++i) {
      uint64_t w;
      std::memcpy(&w, buf.data() + 8 * i, 8);
      sum += w;
    }
    // Without a use of sum the compiler could drop the whole loop.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

}  // namespace

BENCHMARK(BM_Xts_Ours_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xts_OpenSsl_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xts_OwnPath_1MiB)->Unit(benchmark::kMillisecond);
// An iteration here covers 1 MiB, not 16 as for XTS, hence the finer time unit.
BENCHMARK(BM_Cbc_Ours_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cbc_OpenSsl_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContentHash_256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha512_OpenSsl_256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead_256MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
