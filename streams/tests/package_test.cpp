/*
 * Writes packages, reads them back and checks the byte layout, the skipping of sessions and the
 * failures. A package is a run of sessions, each a 4-byte length that counts the whole session,
 * the SHA-256 digest of the recipient's certificate, the RSA-wrapped key and IV, and an
 * AES-128-CBC body. package() makes good sessions through the writer, session() and rsaEncrypt()
 * build broken ones by hand, and readAll() runs either through a reader. A failed read gives only
 * a short count, so the log lines tell which check stopped it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commonlibs_test/child_process.h"
#include "commonlibs_test/log_capture.h"
#include "doubles.h"
#include "pki.h"
#include "streams/package.h"

using commonlibs_test::LogCapture;

namespace {

class Package : public ::testing::Test {
 protected:
  // Runs once for the suite, since making RSA keys is slow; the tests share the identities and
  // must not change them. small_ has a 1024-bit key, so its wrapped key takes 128 bytes where the
  // others' takes 256.
  static void SetUpTestSuite() {
    tampki::Identity ca = tampki::makeCa("Package CA");
    ours_ = new tampki::Identity(tampki::issue(ca, "Recipient", tampki::Purpose::Recipient));
    foreign_ = new tampki::Identity(tampki::issue(ca, "Someone else", tampki::Purpose::Recipient));
    small_ = new tampki::Identity(tampki::issue(ca, "Small key", tampki::Purpose::Recipient, 1024));
  }
  static void TearDownTestSuite() {
    delete ours_;
    delete foreign_;
    delete small_;
  }

  // The sessions written by one writer per (recipient, plaintext) pair.
  static std::string package(const std::vector<std::pair<const tampki::Identity *, std::string>> &sessions) {
    doubles::Target target;
    for (const auto &[recipient, text] : sessions) {
      Stream *w = pstreamWriterOpen(target.stream(), recipient->certificate.get());
      EXPECT_EQ(w->Write(w, text.data(), uint32_t(text.size())), text.size());
      w->Close(w);
    }
    return target.data;
  }

  // The reader does not own source: the caller closes the reader and then source itself.
  static Stream *reader(Stream *source) {
    return pstreamReaderOpen(source, ours_->certificate.get(), ours_->key.get());
  }

  static std::string readAll(const std::string &bytes, uint32_t piece) {
    Stream *source = memoryStreamOpen(const_cast<char *>(bytes.data()), uint32_t(bytes.size()), 0);
    Stream *r = reader(source);
    std::string out, chunk(piece, '\0');
    for (uint32_t n; (n = r->Read(r, chunk.data(), piece)) > 0;) out.append(chunk, 0, n);
    r->Close(r);
    source->Close(source);
    return out;
  }

  // A session header for digest of the given length, followed by body.
  static std::string session(uint32_t length, const tampki::Identity &recipient, const std::string &body) {
    std::string out(4, '\0');
    // Least significant byte first: 596 = 0x254 becomes 54 02 00 00. The length is written as
    // given and not compared with body, so a test can state a wrong one.
    for (int i = 0; i < 4; ++i) out[i] = char(length >> (8 * i));
    std::vector<unsigned char> der = tampki::der(recipient.certificate);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    out.append(reinterpret_cast<char *>(digest), sizeof digest);
    return out + body;
  }

  // Wraps a plaintext of whatever length the test chooses, so that a session can carry a key block
  // of the wrong size.
  static std::string rsaEncrypt(const tampki::Identity &recipient, const std::string &plain) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(recipient.key.get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::string out(size_t(EVP_PKEY_get_size(recipient.key.get())), '\0');
    size_t length = out.size();
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &length,
                     reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(length);
    return out;
  }

  static tampki::Identity *ours_, *foreign_, *small_;
};

tampki::Identity *Package::ours_, *Package::foreign_, *Package::small_;

std::string hex(const std::string &bytes) {
  std::string out;
  char two[3];
  // As unsigned char a byte stays within 0 to 255; a negative char would print as ffffff80 instead
  // of 80 and be cut to ff by the 3-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

TEST_F(Package, ThreeHundredBytesMakeOneSessionThatOpensslDecrypts) {
  std::string plain(300, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(i);
  std::string bytes = package({{ours_, plain}});
  // Padding fills 300 bytes up to the next multiple of 16, 304, so 36 + 256 + 304 = 596. The body
  // therefore starts at 36 + 256 = 292.
  ASSERT_EQ(bytes.size(), 596u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x54\x02\x00\x00", 4));
  std::string expectedHeader = session(596, *ours_, "");
  EXPECT_EQ(bytes.substr(4, 32), expectedHeader.substr(4, 32));

  // Unwrap the key with OpenSSL and decrypt the body with the openssl command.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(ours_->key.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char keyAndIv[256];
  size_t length = sizeof keyAndIv;
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, keyAndIv, &length, reinterpret_cast<const unsigned char *>(bytes.data() + 36), 256),
            1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(length, 32u);
  std::string key(reinterpret_cast<char *>(keyAndIv), 16), iv(reinterpret_cast<char *>(keyAndIv) + 16, 16);
  char in[] = "/tmp/package-body-XXXXXX";
  int fd = mkstemp(in);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data() + 292, 304), 304);
  close(fd);
  std::string out = std::string(in) + ".plain";
  commonlibs_test::ChildProcess openssl(
      {OPENSSL_PROGRAM, "enc", "-d", "-aes-128-cbc", "-K", hex(key), "-iv", hex(iv), "-in", in, "-out", out});
  int status = openssl.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(tampki::readFile(out), plain);
  std::remove(in);
  std::remove(out.c_str());

  EXPECT_EQ(readAll(bytes, 4096), plain);
}

TEST_F(Package, SecondFlushWithoutWritesWritesNothing) {
  doubles::Target target;
  Stream *w = pstreamWriterOpen(target.stream(), ours_->certificate.get());
  EXPECT_EQ(pstreamWriterGetTarget(w), target.stream());
  w->Write(w, "data", 4);
  w->Flush(w);
  size_t size = target.data.size();
  EXPECT_EQ(size, 36u + 256 + 16);
  LogCapture log;
  w->Flush(w);
  EXPECT_EQ(target.data.size(), size);
  EXPECT_TRUE(log.has("INFO Trying to end session that has not started"));
  log.clear();
  EXPECT_EQ(w->Close(w), 0);  // Close ends no session either
  EXPECT_TRUE(target.closed);
  EXPECT_EQ(target.data.size(), size);
}

TEST_F(Package, SessionForAnotherCertificateIsSkipped) {
  std::string bytes = package({{foreign_, "not for us"}, {ours_, "for us"}});
  LogCapture log;
  EXPECT_EQ(readAll(bytes, 4096), "for us");
  int skips = 0;
  for (const std::string &m : log.messages())
    skips += m == "INFO Current session uses an unknown certificate, skipping to next session...";
  EXPECT_EQ(skips, 1);
}

TEST_F(Package, PieceSizesGiveTheSameBytesAcrossSessions) {
  std::string a(100, 'a'), b = "b", c(1000, '\0');
  for (size_t i = 0; i < c.size(); ++i) c[i] = char(i * 13);
  std::string bytes = package({{ours_, a}, {foreign_, "x"}, {ours_, b}, {ours_, c}});
  // One byte makes the reader keep decrypted bytes between calls, 16 is one AES block, and 100000
  // exceeds the 1101 bytes there are, so a single call has to cross every session.
  for (uint32_t piece : {1u, 16u, 100000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(readAll(bytes, piece), a + b + c);
  }
}

TEST_F(Package, ReadingPastTheEndGivesTheRestThenNothing) {
  std::string bytes = package({{ours_, "0123456789"}});
  Stream *source = memoryStreamOpen(bytes.data(), uint32_t(bytes.size()), 0);
  Stream *r = reader(source);
  EXPECT_EQ(pstreamReaderGetSource(r), source);
  LogCapture log;
  char buffer[64];
  // To fill 64 bytes the reader looks for another session after the first 10, so the missing
  // header is logged as an error although the call returns data.
  EXPECT_EQ(r->Read(r, buffer, 64), 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_TRUE(log.has("ERROR Failed to read a new encryption session header"));
  EXPECT_EQ(r->Read(r, buffer, 64), 0u);
  EXPECT_EQ(r->Write(r, "x", 1), 0u);
  EXPECT_EQ(r->Tell(r), 0);
  EXPECT_EQ(r->Size(r), 0);
  r->Close(r);
  source->Close(source);  // the reader left it open
}

TEST_F(Package, UnwrappedKeyMustBeExactlyKeyAndIv) {
  // One byte short, one too many, and a key without IV. The RSA step itself succeeds for each, so
  // it is the check of the length that refuses them.
  for (size_t length : {size_t(31), size_t(33), size_t(16)}) {
    SCOPED_TRACE(length);
    std::string wrapped = rsaEncrypt(*ours_, std::string(length, 'k'));
    std::string bytes = session(36 + 256 + 16, *ours_, wrapped + std::string(16, 'c'));
    LogCapture log;
    EXPECT_EQ(readAll(bytes, 64), "");
    bool logged = false;
    for (const std::string &m : log.messages()) logged = logged || m.rfind("ERROR Failed to decrypt key: ", 0) == 0;
    EXPECT_TRUE(logged);
  }
}

TEST_F(Package, SessionsTooShortForTheirKeyEndTheRead) {
  // A good package follows every bad session, so an empty result shows that the reader stopped
  // instead of finding its way to the next header.
  std::string ourPackage = package({{ours_, "after"}});
  struct Case {
    const char *what;
    std::string bytes;
    const char *error;
  };
  // Header and key of our session alone take 36 + 256 = 292 bytes, so 100 is too short. In a
  // foreign one 36 leaves no room for a key, and moving on by 0 would meet the same header again.
  const Case cases[] = {
      {"ours, shorter than header and key", session(100, *ours_, std::string(300, 'j')) + ourPackage,
       "ERROR Invalid encryption session length: 100"},
      {"foreign, length 0", session(0, *foreign_, std::string(300, 'j')) + ourPackage,
       "ERROR Invalid encryption session length: 0"},
      {"foreign, length 36", session(36, *foreign_, std::string(300, 'j')) + ourPackage,
       "ERROR Invalid encryption session length: 36"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(readAll(c.bytes, 64), "");
    EXPECT_TRUE(log.has(c.error));
  }
}

TEST_F(Package, ForeignSessionWithASmallerKeyIsSkippedBackwards) {
  // The small session is 180 bytes in all, less than the 292 that a header and a wrapped key of
  // our size take. A reader that has read that far must step back 112 bytes.
  std::string bytes = package({{small_, "ten bytes!"}, {ours_, "ours"}});
  ASSERT_EQ(bytes.substr(0, 4), std::string("\xB4\x00\x00\x00", 4));  // 180 = 36 + 128 + 16
  EXPECT_EQ(readAll(bytes, 7), "ours");
}

TEST_F(Package, TargetThatCannotSeekFailsTheFirstWrite) {
  doubles::Target target;
  // The length at the front of a session is known only at its end, so the target must be able to
  // seek. Opening still works; the first Write, which starts the session, fails.
  target.failSeeks = true;
  Stream *w = pstreamWriterOpen(target.stream(), ours_->certificate.get());
  LogCapture log;
  EXPECT_EQ(w->Write(w, "abc", 3), 0u);
  EXPECT_TRUE(log.has("ERROR Failed to seek within target stream"));
  w->Close(w);
}

TEST_F(Package, FileOverAPipeFailsTheFirstWrite) {
  doubles::PipeTarget pipe;
  ASSERT_TRUE(pipe.stream);
  Stream *w = pstreamWriterOpen(pipe.stream, ours_->certificate.get());
  LogCapture log;
  EXPECT_EQ(w->Write(w, "abc", 3), 0u);
  EXPECT_TRUE(log.has("ERROR Failed to seek within target stream"));
  w->Close(w);
}

TEST_F(Package, ShortWriteOfTheHeaderStartsNoSession) {
  doubles::Target target;
  target.perCall = 10;
  Stream *w = pstreamWriterOpen(target.stream(), ours_->certificate.get());
  LogCapture log;
  EXPECT_EQ(w->Write(w, "abc", 3), 0u);
  EXPECT_TRUE(log.has("ERROR Failed to write data"));
  EXPECT_TRUE(log.has("TRACE Failed to start session"));
  // What was written is overwritten with zeros.
  EXPECT_EQ(target.data.substr(0, 10), std::string(10, '\0'));
  w->Close(w);
}

TEST_F(Package, LongWritesAreChunkedAndRoundTrip) {
  std::string plain(100000, '\0');
  // The i / 7 term stretches the repeat from 256 to 1792 bytes, so lost or swapped chunks of a
  // size such as 4096 show up.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(i * 31 + i / 7);
  Stream *buffer = bufferStreamOpen();
  Stream *w = pstreamWriterOpen(buffer, ours_->certificate.get());
  // 99999 = 6249 * 16 + 15, so the second Write fills the last block exactly. The padding then
  // adds a whole block of 16 more: 36 + 256 + 100000 + 16 = 100308.
  EXPECT_EQ(w->Write(w, plain.data(), 99999), 99999u);
  EXPECT_EQ(w->Write(w, plain.data() + 99999, 1), 1u);
  w->Flush(w);
  buffer->Seek(buffer, -1, 0);
  void *data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(streamConsume(buffer, &data, &length, 0), 0);
  std::string bytes(static_cast<char *>(data), length);
  std::free(data);
  EXPECT_EQ(bytes.size(), 36u + 256 + 100000 / 16 * 16 + 16);
  EXPECT_EQ(readAll(bytes, 4096), plain);
  w->Close(w);
}

TEST_F(Package, MissingArgumentsGiveNull) {
  doubles::Target target;
  EXPECT_EQ(pstreamWriterOpen(nullptr, ours_->certificate.get()), nullptr);
  EXPECT_EQ(pstreamWriterOpen(target.stream(), nullptr), nullptr);
  EXPECT_EQ(pstreamReaderOpen(target.stream(), nullptr, ours_->key.get()), nullptr);
  EXPECT_EQ(pstreamReaderOpen(target.stream(), ours_->certificate.get(), nullptr), nullptr);
  EXPECT_EQ(pstreamWriterGetTarget(nullptr), nullptr);
  // A stream that is not a package reader gives null as well, so the getter tells its own streams
  // apart.
  EXPECT_EQ(pstreamReaderGetSource(target.stream()), nullptr);
}

}  // namespace
