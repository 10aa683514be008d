#include "isaes.h"

#include "isevp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

// OpenSSL processes at most 2^20 blocks per XTS data unit.
constexpr long long kOpenSslMaxUnit = 16LL * (1LL << 20);

bool Ecb(EVP_CIPHER_CTX *ctx, unsigned char *buf, long long length) { return IS_CipherRun(ctx, buf, buf, length); }

struct Tweak {
    uint64_t lo, hi;
    void Double()
    {
        const uint64_t carry = hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo = (lo << 1) ^ (0x87 & (0 - carry));
    }
    void XorInto(unsigned char *block) const
    {
        uint64_t w[2];
        std::memcpy(w, block, 16);
        w[0] ^= lo;
        w[1] ^= hi;
        std::memcpy(block, w, 16);
    }
};

// XORs the tweaks T, T*x, T*x^2 ... into count blocks; returns the tweak after them.
Tweak TweakPass(unsigned char *buf, long long count, Tweak t)
{
    for (long long i = 0; i < count; ++i, buf += 16) {
        t.XorInto(buf);
        t.Double();
    }
    return t;
}

// Whole blocks: one tweak pass, one ECB call over all of them, the same tweak pass again.
bool BulkBlocks(xts_ctx *ctx, unsigned char *buf, long long count, Tweak &t)
{
    if (count == 0)
        return true;
    TweakPass(buf, count, t);
    if (!Ecb(ctx->pData, buf, count * 16))
        return false;
    t = TweakPass(buf, count, t);
    return true;
}

bool OneBlock(xts_ctx *ctx, unsigned char *block, const Tweak &t)
{
    t.XorInto(block);
    if (!Ecb(ctx->pData, block, 16))
        return false;
    t.XorInto(block);
    return true;
}

bool PrepareOwn(xts_ctx *ctx)
{
    if (ctx->pData != nullptr && ctx->pTweak != nullptr)
        return true;
    ctx->pData = IS_NewCipherCtx(EVP_aes_128_ecb(), ctx->aKey, ctx->nDirection == 1 ? 1 : 0);
    ctx->pTweak = IS_NewCipherCtx(EVP_aes_128_ecb(), ctx->aKey + 16, 1);
    return ctx->pData != nullptr && ctx->pTweak != nullptr;
}

int OwnSector(unsigned char *buf, __int64 sector, long long length, xts_ctx *ctx)
{
    if (!PrepareOwn(ctx))
        return 2;
    unsigned char iv[16] = {};
    for (int i = 0; i < 8; ++i)
        iv[i] = static_cast<unsigned char>(static_cast<unsigned long long>(sector) >> (8 * i));
    if (!Ecb(ctx->pTweak, iv, 16))
        return 2;
    Tweak t;
    std::memcpy(&t.lo, iv, 8);
    std::memcpy(&t.hi, iv + 8, 8);
    const long long whole = length / 16;
    const int tail = static_cast<int>(length % 16);
    if (tail == 0)
        return BulkBlocks(ctx, buf, whole, t) ? 0 : 2;

    // Ciphertext stealing over the last whole block and the partial one.
    unsigned char *last = buf + (whole - 1) * 16;
    unsigned char *part = buf + whole * 16;
    unsigned char hold[16];
    if (ctx->nDirection == 1) {
        if (!BulkBlocks(ctx, buf, whole, t))
            return 2;
        std::memcpy(hold, part, static_cast<size_t>(tail));
        std::memcpy(part, last, static_cast<size_t>(tail));
        std::memcpy(last, hold, static_cast<size_t>(tail));
        return OneBlock(ctx, last, t) ? 0 : 2;
    }
    if (!BulkBlocks(ctx, buf, whole - 1, t))
        return 2;
    Tweak next = t;
    next.Double();
    if (!OneBlock(ctx, last, next))
        return 2;
    std::memcpy(hold, part, static_cast<size_t>(tail));
    std::memcpy(part, last, static_cast<size_t>(tail));
    std::memcpy(last, hold, static_cast<size_t>(tail));
    return OneBlock(ctx, last, t) ? 0 : 2;
}

int SetKey(const unsigned char *key, int keyLength, xts_ctx *ctx, int direction)
{
    if (key == nullptr || keyLength != 32)
        return 1;
    ctx->Clear();
    std::memcpy(ctx->aKey, key, 32);
    ctx->nDirection = direction;
    // OpenSSL refuses equal key halves; those keys use our own path.
    ctx->pXts = IS_NewCipherCtx(EVP_aes_128_xts(), key, direction == 1 ? 1 : 0);
    if (ctx->pXts == nullptr && !PrepareOwn(ctx)) {
        ctx->Clear();
        return 1;
    }
    return 0;
}

int Sector(unsigned char *buf, __int64 sector, int length, xts_ctx *ctx, int direction)
{
    if (buf == nullptr || length < 16 || ctx->nDirection != direction)
        return 1;
    if (ctx->pXts != nullptr && !ctx->bForceOwn && length <= kOpenSslMaxUnit) {
        unsigned char iv[16] = {};
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<unsigned char>(static_cast<unsigned long long>(sector) >> (8 * i));
        int outl = 0;
        if (EVP_CipherInit_ex(ctx->pXts, nullptr, nullptr, nullptr, iv, -1) == 1 &&
            EVP_CipherUpdate(ctx->pXts, buf, &outl, buf, length) == 1)
            return 0;
    }
    return OwnSector(buf, sector, length, ctx);
}

}  // namespace

xts_ctx::~xts_ctx() { Clear(); }

void xts_ctx::Clear()
{
    EVP_CIPHER_CTX_free(pXts);  // frees and cleanses the key schedules
    EVP_CIPHER_CTX_free(pData);
    EVP_CIPHER_CTX_free(pTweak);
    pXts = pData = pTweak = nullptr;
    OPENSSL_cleanse(aKey, sizeof aKey);
    nDirection = 0;
}

int xts_encrypt_key(const unsigned char *key, int keyLength, xts_ctx *ctx) { return SetKey(key, keyLength, ctx, 1); }

int xts_decrypt_key(const unsigned char *key, int keyLength, xts_ctx *ctx) { return SetKey(key, keyLength, ctx, 2); }

int xts_encrypt_sector(unsigned char *buffer, __int64 sector, int length, xts_ctx *ctx)
{
    return Sector(buffer, sector, length, ctx, 1);
}

int xts_decrypt_sector(unsigned char *buffer, __int64 sector, int length, xts_ctx *ctx)
{
    return Sector(buffer, sector, length, ctx, 2);
}

// ---------------------------------------------------------------------------

void CISAes::StretchKey(unsigned char out[32], const void *material, int length)
{
    const unsigned char *m = static_cast<const unsigned char *>(material);
    if (length == 32) {
        std::memcpy(out, m, 32);
        return;
    }
    int o = 0, i = 0;
    while (o < 32) {
        out[o++] = m[i++];
        if (i == length) {
            i = 0;
            if (o < 32)
                out[o++] = 0;
        }
    }
}

void CISAes::SetKey(const void *material, int length)
{
    if (material == nullptr || length <= 0) {
        // Nothing to stretch: keep the contexts, record the failure.
        IS_ASSERT();
        m_cError = 1;
        return;
    }
    if (length > 32)
        IS_ASSERT();
    unsigned char key[32];
    StretchKey(key, material, length);
    if (xts_encrypt_key(key, 32, &m_xEncrypt) != 0 || xts_decrypt_key(key, 32, &m_xDecrypt) != 0) {
        IS_ASSERT();
        m_cError = 1;
    }
    OPENSSL_cleanse(key, sizeof key);
}

int CISAes::Encrypt(void *buffer, int length, const void *material, int materialLength, __int64 sector)
{
    SetKey(material, materialLength);
    return Encrypt(buffer, length, sector);
}

int CISAes::Encrypt(void *buffer, int length, __int64 sector)
{
    const int r = xts_encrypt_sector(static_cast<unsigned char *>(buffer), sector, length, &m_xEncrypt);
    if (r != 0)
        m_cError = 1;
    return r;
}

int CISAes::Decrypt(void *buffer, int length, const void *material, int materialLength, __int64 sector)
{
    SetKey(material, materialLength);
    return Decrypt(buffer, length, sector);
}

int CISAes::Decrypt(void *buffer, int length, __int64 sector)
{
    const int r = xts_decrypt_sector(static_cast<unsigned char *>(buffer), sector, length, &m_xDecrypt);
    if (r != 0)
        m_cError = 1;
    return r;
}
