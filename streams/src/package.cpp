// The encrypted package stream: writer and reader.
#include "streams/package.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "data/byte_order.h"
#include "common/crypto.h"
#include "logging/logging.h"

namespace {

// A session header is a 4-byte little-endian length followed by the 32-byte digest of the
// recipient's certificate.
const uint32_t kHeader = 36;
// A 16-byte AES-128 key followed by a 16-byte IV, encrypted together as one RSA block.
const uint32_t kKeyAndIv = 32;
const uint32_t kBlock = 16;
const uint32_t kChunk = 8 * kBlock;
// Sessions stay within what a 32-bit seek from the current position reaches;
// a longer run of writes goes on in a new session.
const uint32_t kMaxSession = INT32_MAX - 4096;

// Takes the oldest queued OpenSSL error and clears the rest, so that a later message does not
// report a stale one.
std::string sslError() {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The digest is SHA-256, so the caller's buffer must hold 32 bytes.
bool certificateDigest(const X509 *certificate, unsigned char *digest) {
  unsigned int length = 0;
  return X509_digest(certificate, EVP_sha256(), digest, &length) == 1 && length == 32;
}

// Seeks stream from the current position by offset, which may exceed 32 bits.
void seekBy(Stream *stream, int64_t offset) {
  do {
    // An offset of 3000000000 is covered in two steps, 2147483647 and then 852516353. An error on
    // the stream stops the loop early.
    int32_t step = int32_t(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
    stream->Seek(stream, 0, step);
    offset -= step;
  } while (offset != 0 && stream->GetError(stream) == 0);
}

// Writes sessions one after another to the target, each made of header, wrapped key and AES-CBC
// data. A non-null context means that a session is open. The certificate is the writer's own copy.
struct Writer {
  Stream ops;
  Stream *target;
  X509 *certificate;
  EVP_CIPHER_CTX *context;
  unsigned char header[kHeader];
  unsigned char digest[32];
  // Counts header, wrapped key and ciphertext, and so is also the distance from the target's
  // position back to the start of the session.
  uint32_t sessionLength;
};

// The cast holds only while ops is the first member of Writer.
Writer *writerOf(Stream *s) { return reinterpret_cast<Writer *>(s); }

// Rewrites the header in place, so the stored length matches the data after each chunk. The target
// must be seekable and stand at the end of the session. For a length of 420 it goes back 420,
// writes 36 and goes forward 384.
bool pstreamWriterHeaderUpdate(Writer *w) {
  Stream *t = w->target;
  storeLE32(w->header, w->sessionLength);
  t->Seek(t, 0, -int32_t(w->sessionLength));
  if (t->GetError(t) != 0) {
    LOG_ERROR("Failed to seek within target stream");
    return false;
  }
  if (t->Write(t, w->header, kHeader) < kHeader) {
    LOG_ERROR("Failed to write session header");
    return false;
  }
  t->Seek(t, 0, int32_t(w->sessionLength - kHeader));
  if (t->GetError(t) != 0) {
    LOG_ERROR("Failed to reset position within target stream");
    return false;
  }
  return true;
}

bool pstreamWriterSessionStart(Writer *w) {
  unsigned char random[128], keyAndIv[kKeyAndIv];
  // Each session gets a new key and IV, derived from fresh random bytes. EVP_BytesToKey returns
  // the key length, so 16 means success; it puts the key in the first half and the IV in the
  // second.
  bool ok = cryptoRandomize(random, sizeof random) && EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), nullptr, random,
                                                                     sizeof random, 4, keyAndIv, keyAndIv + 16) == 16;
  OPENSSL_cleanse(random, sizeof random);
  if (!ok) {
    LOG_ERROR("Failed to generate key from random data: %s.", sslError().c_str());
    return false;
  }
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  if (!context || EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, keyAndIv, keyAndIv + 16) != 1) {
    LOG_ERROR("Failed to create encryption context from key: %s.", sslError().c_str());
    EVP_CIPHER_CTX_free(context);
    OPENSSL_cleanse(keyAndIv, sizeof keyAndIv);
    return false;
  }
  // The key still belongs to the certificate and must not be freed here.
  EVP_PKEY *publicKey = X509_get0_pubkey(w->certificate);
  int size = publicKey ? EVP_PKEY_get_size(publicKey) : 0;
  std::basic_string<unsigned char> wrapped(size_t(std::max(size, 0)), 0);
  size_t wrappedLength = wrapped.size();
  EVP_PKEY_CTX *wrap = publicKey ? EVP_PKEY_CTX_new(publicKey, nullptr) : nullptr;
  // The wrapped key must fill the full RSA size, because the reader takes exactly its own key size
  // from the source after the header.
  ok = wrap && size > 0 && EVP_PKEY_encrypt_init(wrap) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(wrap, RSA_PKCS1_PADDING) == 1 &&
       EVP_PKEY_encrypt(wrap, wrapped.data(), &wrappedLength, keyAndIv, kKeyAndIv) == 1 &&
       wrappedLength == size_t(size);
  EVP_PKEY_CTX_free(wrap);
  OPENSSL_cleanse(keyAndIv, sizeof keyAndIv);
  if (!ok) {
    LOG_ERROR("Failed to encrypt key: %s.", sslError().c_str());
    EVP_CIPHER_CTX_free(context);
    return false;
  }
  Stream *t = w->target;
  // With a 2048-bit key the session starts at 36 + 256 = 292 bytes, before any data.
  w->sessionLength = kHeader + uint32_t(size);
  storeLE32(w->header, w->sessionLength);
  std::memcpy(w->header + 4, w->digest, 32);
  uint32_t written = t->Write(t, w->header, kHeader);
  if (written == kHeader) written += t->Write(t, wrapped.data(), uint32_t(size));
  if (written < w->sessionLength) {
    EVP_CIPHER_CTX_free(context);
    std::memset(w->header, 0, kHeader);
    LOG_ERROR("Failed to write data");
    // Part of a session start reached the target. Its header is overwritten with zeros, whose
    // length of 0 the reader refuses, and the target goes back to the start so that a new session
    // can replace it.
    if (written > 0) {
      t->Seek(t, 0, -int32_t(written));
      t->Write(t, w->header, kHeader);
      t->Seek(t, 0, -int32_t(kHeader));
    }
    return false;
  }
  // Set only once header and key are written, so a failed start leaves no session open.
  w->context = context;
  return true;
}

// Ends the open session; false when its end could not be written.
bool pstreamWriterSessionEnd(Writer *w) {
  unsigned char last[kBlock];
  int length = 0;
  // Adds the padding, which yields one more block even when the data was a multiple of 16: 32
  // bytes of data become 48.
  bool ok = EVP_EncryptFinal_ex(w->context, last, &length) == 1;
  // Freed before the checks, so the session counts as closed whatever happens next.
  EVP_CIPHER_CTX_free(w->context);
  w->context = nullptr;
  if (!ok) {
    LOG_ERROR("Failed to encrypt final block");
    return false;
  }
  uint32_t written = w->target->Write(w->target, last, uint32_t(length));
  if (written < uint32_t(length)) LOG_ERROR("Failed to write data");
  w->sessionLength += written;
  // The header is updated even after a short write, so that its length covers what really reached
  // the target.
  return pstreamWriterHeaderUpdate(w) && written == uint32_t(length);
}

int writerGetError(Stream *s) { return writerOf(s)->target->GetError(writerOf(s)->target); }
uint32_t writerRead(Stream *, void *, uint32_t) { return 0; }

// Opens a session when needed and encrypts in chunks of 128 bytes. Returns the plaintext bytes
// accepted, though up to 15 of them may still wait in the context for a full block.
uint32_t pstreamWriterWrite(Stream *s, const void *data, uint32_t count) {
  Writer *w = writerOf(s);
  const auto *in = static_cast<const unsigned char *>(data);
  uint32_t done = 0;
  while (done < count) {
    // One more chunk and the final block fit well within the 4096 bytes kept free below INT32_MAX,
    // so the header's seek offsets never overflow.
    if (w->context && w->sessionLength > kMaxSession && !pstreamWriterSessionEnd(w)) return done;
    if (!w->context && !pstreamWriterSessionStart(w)) {
      LOG_TRACE("Failed to start session");
      return done;
    }
    uint32_t chunk = std::min(kChunk, count - done);
    // One block larger than the chunk, because bytes held back from an earlier call can come out
    // with this one.
    unsigned char out[kChunk + kBlock];
    int length = 0;
    if (EVP_EncryptUpdate(w->context, out, &length, in + done, int(chunk)) != 1) {
      LOG_ERROR("Failed to encrypt data: %s.", sslError().c_str());
      return done;
    }
    // In a new session a write of 300 bytes goes as 128, 128 and 44; the last gives 32 bytes of
    // ciphertext and keeps 12 in the context. A tiny write may give none.
    uint32_t written = w->target->Write(w->target, out, uint32_t(length));
    w->sessionLength += written;
    if (written < uint32_t(length)) {
      LOG_ERROR("Failed to write data");
      return done;
    }
    if (!pstreamWriterHeaderUpdate(w)) return done;
    done += chunk;
  }
  return done;
}

// A partial block can be written only by padding it, so a flush ends the session and the next
// write starts another with its own header and key. Frequent flushes therefore make the output
// much larger.
int writerFlush(Stream *s) {
  Writer *w = writerOf(s);
  if (w->context)
    pstreamWriterSessionEnd(w);
  else
    LOG_INFO("Trying to end session that has not started");
  return w->target->Flush(w->target);
}

// Tell, Size and Seek act on the target, so they count encrypted bytes with headers, not
// plaintext.
int32_t writerTell(Stream *s) { return writerOf(s)->target->Tell(writerOf(s)->target); }
int32_t writerSize(Stream *s) { return writerOf(s)->target->Size(writerOf(s)->target); }
int writerSeek(Stream *s, int whence, int32_t offset) {
  // To be used only between sessions: with one open, pstreamWriterHeaderUpdate counts back from
  // the target's position and would overwrite other data.
  return writerOf(s)->target->Seek(writerOf(s)->target, whence, offset);
}

int writerClose(Stream *s) {
  Writer *w = writerOf(s);
  // Must come before the target is closed, as it writes the last block and the final length. The
  // target belongs to the writer and is closed with it.
  writerFlush(s);
  int result = w->target->Close(w->target);
  X509_free(w->certificate);
  delete w;
  return result;
}

// Decrypts the sessions meant for one certificate and skips the others. A non-null context means
// that a session is open. Source and key are borrowed: they must outlive the reader and are not
// released by it.
struct Reader {
  Stream ops;
  Stream *source;
  unsigned char digest[32];
  // Holds plaintext the caller has not taken yet. Two blocks leave room for a decryption step to
  // give out more than the 16 bytes fed in.
  unsigned char hold[2 * kBlock];
  uint32_t holdStart;  // unread bytes of hold: [holdStart, holdEnd)
  uint32_t holdEnd;
  // Bytes of the current session taken from the source, header and wrapped key included, so it
  // compares directly with sessionLength.
  uint32_t consumed;
  EVP_PKEY *key;
  EVP_CIPHER_CTX *context;
  unsigned char header[kHeader];
  uint32_t sessionLength;
};

Reader *readerOf(Stream *s) { return reinterpret_cast<Reader *>(s); }

// Reads count bytes unless the source ends first; the bytes read.
uint32_t readFully(Stream *source, unsigned char *buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = source->Read(source, buffer + done, count - done);
    // A short read is not the end, so reading goes on until a read gives nothing.
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool pstreamReaderSessionStart(Reader *r) {
  uint32_t keySize = uint32_t(EVP_PKEY_get_size(r->key));
  std::basic_string<unsigned char> wrapped(keySize, 0);
  for (;;) {
    // Reads as many key bytes as our own key needs, before knowing whom the session is for; seekBy
    // corrects the position for a foreign one.
    if (readFully(r->source, r->header, kHeader) < kHeader || readFully(r->source, wrapped.data(), keySize) < keySize) {
      LOG_ERROR("Failed to read a new encryption session header");
      return false;
    }
    r->sessionLength = loadLE32(r->header);
    bool ours = std::memcmp(r->header + 4, r->digest, 32) == 0;
    // Every session holds at least its header and a byte of key; one for
    // us holds our whole wrapped key.
    if (r->sessionLength <= kHeader || (ours && r->sessionLength < kHeader + keySize)) {
      LOG_ERROR("Invalid encryption session length: %u", unsigned(r->sessionLength));
      return false;
    }
    if (ours) break;
    LOG_INFO("Current session uses an unknown certificate, skipping to next session...");
    // The offset may be negative. For a foreign session of 200 bytes and a 256-byte key, 292 bytes
    // were read, so the source goes back 92 to the next header.
    seekBy(r->source, int64_t(r->sessionLength) - int64_t(kHeader + keySize));
    if (r->source->GetError(r->source) != 0) {
      LOG_ERROR("Failed to skip a session");
      return false;
    }
  }
  unsigned char keyAndIv[1024];
  size_t length = sizeof keyAndIv;
  EVP_PKEY_CTX *unwrap = EVP_PKEY_CTX_new(r->key, nullptr);
  // The size check keeps the decrypted output within keyAndIv, which serves keys of up to 8192
  // bits.
  bool ok = unwrap && keySize <= sizeof keyAndIv && EVP_PKEY_decrypt_init(unwrap) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(unwrap, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(unwrap, keyAndIv, &length, wrapped.data(), keySize) == 1;
  EVP_PKEY_CTX_free(unwrap);
  if (!ok || length != kKeyAndIv) {
    // Exactly the key and IV, or the session is not ours to read.
    LOG_ERROR("Failed to decrypt key: %s.", ok ? "wrong key length" : sslError().c_str());
    OPENSSL_cleanse(keyAndIv, sizeof keyAndIv);
    return false;
  }
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  ok = context && EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, keyAndIv, keyAndIv + 16) == 1;
  OPENSSL_cleanse(keyAndIv, sizeof keyAndIv);
  if (!ok) {
    LOG_ERROR("Failed to create decryption context from key: %s.", sslError().c_str());
    EVP_CIPHER_CTX_free(context);
    return false;
  }
  r->context = context;
  r->holdStart = r->holdEnd = 0;
  // Header and wrapped key are already read, so the encrypted data starts here.
  r->consumed = kHeader + keySize;
  return true;
}

void pstreamReaderSessionEnd(Reader *r) {
  int length = 0;
  // Checks the padding and gives out the last bytes of the session. They overwrite hold, so it
  // must be empty before this call.
  if (EVP_DecryptFinal_ex(r->context, r->hold, &length) == 1) {
    r->holdStart = 0;
    r->holdEnd = uint32_t(length);
  } else {
    LOG_ERROR("Failed to decrypt final block: %s.", sslError().c_str());
    r->holdStart = r->holdEnd = 0;
  }
  EVP_CIPHER_CTX_free(r->context);
  r->context = nullptr;
}

uint32_t handOut(Reader *r, unsigned char *out, uint32_t wanted) {
  uint32_t n = std::min(wanted, r->holdEnd - r->holdStart);
  std::memcpy(out, r->hold + r->holdStart, n);
  r->holdStart += n;
  return n;
}

int readerGetError(Stream *s) { return readerOf(s)->source->GetError(readerOf(s)->source); }

uint32_t pstreamReaderRead(Stream *s, void *buffer, uint32_t count) {
  Reader *r = readerOf(s);
  auto *out = static_cast<unsigned char *>(buffer);
  // Bytes left from the previous call go first: if a 16-byte block met a request for 10, the other
  // 6 are handed out here.
  uint32_t done = handOut(r, out, count);
  while (done < count) {
    if (!r->context && !pstreamReaderSessionStart(r)) {
      LOG_TRACE("Failed to start session");
      return done;
    }
    bool dry = false;
    // Each step overwrites hold, which is safe because done < count means that handOut has emptied
    // it.
    while (r->consumed < r->sessionLength && done < count) {
      unsigned char in[kBlock];
      // Never asks beyond the session, so the next header stays unread in the source.
      uint32_t n = r->source->Read(r->source, in, std::min(kBlock, r->sessionLength - r->consumed));
      if (n == 0) {
        dry = true;
        break;
      }
      int length = 0;
      if (EVP_DecryptUpdate(r->context, r->hold, &length, in, int(n)) != 1) {
        LOG_ERROR("Failed to decrypt private data: %s.", sslError().c_str());
        return done;
      }
      r->holdStart = 0;
      r->holdEnd = uint32_t(length);
      done += handOut(r, out + done, count - done);
      r->consumed += n;
    }
    // The source gave nothing in the middle of a session. The context and counters are kept, so a
    // later Read goes on from here.
    if (dry) return done;
    // Waits until hold is drained, because ending the session puts the final bytes there. If the
    // caller's buffer fills first, the next Read ends the session.
    if (r->consumed >= r->sessionLength && r->holdStart == r->holdEnd) {
      pstreamReaderSessionEnd(r);
      done += handOut(r, out + done, count - done);
    }
  }
  return done;
}

uint32_t readerWrite(Stream *, const void *, uint32_t) { return 0; }
int readerFlush(Stream *) { return 0; }
int32_t readerTell(Stream *) { return 0; }
int32_t readerSize(Stream *) { return 0; }
int readerSeek(Stream *, int, int32_t) { return 0; }

int readerClose(Stream *s) {
  Reader *r = readerOf(s);
  EVP_CIPHER_CTX_free(r->context);
  // Wipes the decrypted bytes that were never handed out. Unlike writerClose, this leaves the
  // source open.
  OPENSSL_cleanse(r->hold, sizeof r->hold);
  delete r;
  return 0;
}

}  // namespace

extern "C" {

Stream *pstreamWriterOpen(Stream *target, X509 *recipient) {
  if (!target || !recipient || !X509_get0_pubkey(recipient)) return nullptr;
  // The braces zero the record, so context is null and the first Write starts a session; opening
  // alone writes nothing to the target.
  auto *w = new (std::nothrow) Writer{};
  if (!w) return nullptr;
  w->ops = Stream{writerGetError, writerRead, pstreamWriterWrite, writerFlush,
                  writerTell,     writerSize, writerSeek,         writerClose};
  w->target = target;
  // A copy, so the caller may free its certificate after this call. On failure the target is not
  // closed.
  w->certificate = X509_dup(recipient);
  if (!w->certificate || !certificateDigest(w->certificate, w->digest)) {
    X509_free(w->certificate);
    delete w;
    return nullptr;
  }
  std::memcpy(w->header + 4, w->digest, 32);
  return &w->ops;
}

Stream *pstreamWriterGetTarget(Stream *writer) {
  // The Write pointer shows that the stream is one of ours before it is cast.
  return writer && writer->Write == pstreamWriterWrite ? writerOf(writer)->target : nullptr;
}

Stream *pstreamReaderOpen(Stream *source, X509 *certificate, EVP_PKEY *key) {
  if (!source || !certificate || !key || EVP_PKEY_get_size(key) <= 0) return nullptr;
  auto *r = new (std::nothrow) Reader{};
  if (!r) return nullptr;
  r->ops = Stream{readerGetError, pstreamReaderRead, readerWrite, readerFlush,
                  readerTell,     readerSize,        readerSeek,  readerClose};
  r->source = source;
  r->key = key;
  // Only the digest of the certificate is kept, to recognise sessions by; the certificate itself
  // is not needed after this call.
  if (!certificateDigest(certificate, r->digest)) {
    delete r;
    return nullptr;
  }
  return &r->ops;
}

Stream *pstreamReaderGetSource(Stream *reader) {
  return reader && reader->Read == pstreamReaderRead ? readerOf(reader)->source : nullptr;
}

}  // extern "C"
