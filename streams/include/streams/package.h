#pragma once
// The encrypted package stream: data encrypted for the holder of one X.509
// certificate. A package is one or more sessions back to back, each
//   4 bytes    session length (little-endian, all bytes of the session)
//   32 bytes   SHA-256 of the recipient certificate's DER encoding
//   K bytes    RSA (PKCS#1 v1.5) encryption, under the recipient's public key
//              of K bytes, of the AES-128 key (16 bytes) and IV (16 bytes)
//   rest       the data in AES-128-CBC with PKCS#7 padding
// Each session has a fresh random key. Failures are logged and show as
// short counts.
#include <openssl/types.h>

#include "streams/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// A stream that encrypts what is written into sessions for recipient (the
// writer keeps its own copy) on target, which it owns (Close closes it). A
// session starts with the first Write and ends with Flush (or Close). The
// target must seek from the current position and report a failed seek
// through GetError: each session's length is rewritten as it grows. NULL
// when an argument is missing or recipient has no usable public key.
STREAMS_API Stream *pstreamWriterOpen(Stream *target, X509 *recipient);
STREAMS_API Stream *pstreamWriterGetTarget(Stream *writer);
// A stream that reads the plaintext of the sessions of source meant for
// certificate, skipping the others (source must seek forward and backward
// from the current position). key is certificate's private key and must
// outlive the reader; source stays the caller's (Close frees the reader
// only). NULL when an argument is missing.
STREAMS_API Stream *pstreamReaderOpen(Stream *source, X509 *certificate, EVP_PKEY *key);
STREAMS_API Stream *pstreamReaderGetSource(Stream *reader);

#ifdef __cplusplus
}
#endif
