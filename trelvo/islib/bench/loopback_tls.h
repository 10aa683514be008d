// Pieces the hand-run benchmarks share: wall-clock figures, a plain OpenSSL sender and sink over
// loopback TLS (the floor next to the library's own transfers), and a forked child that prints one
// number and runs until its input closes.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testpki.h"
#include "tlspeer.h"

namespace loopbacktls {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
inline double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

// A TLS sink in a child process: accepts one connection and reads until the peer closes.
inline int RunSink(int listenPort, int out) {
  CTestListener listener;
  const std::string line = std::to_string(listener.Port()) + "\n";
  if (write(out, line.data(), line.size()) != ssize_t(line.size())) return 4;
  close(out);
  (void)listenPort;
  const int fd = listener.Accept(60000);
  if (fd < 0) return 2;
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  BIO *bio = BIO_new_mem_buf(GetTestPki().m_sServerPem.data(), int(GetTestPki().m_sServerPem.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr || cert == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    return 3;
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) return 5;
  std::vector<unsigned char> buf(1 << 16);
  long long total = 0;
  for (;;) {
    const int n = SSL_read(ssl, buf.data(), int(buf.size()));
    if (n <= 0) break;
    total += n;
  }
  // The byte count back to the sender proves every byte arrived.
  const std::string done = std::to_string(total);
  SSL_write(ssl, done.data(), int(done.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  close(fd);
  return 0;
}

inline double OpenSslLoopback(int port, long long bytes) {
  const int fd = TestConnectTcp(port);
  if (fd < 0) return 0;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) return 0;
  // Records of the size the library's blocks have.
  std::vector<unsigned char> buf(32768, 0x5A);
  const auto t0 = Clock::now();
  long long sent = 0;
  while (sent < bytes) {
    const int n = SSL_write(ssl, buf.data(), int(std::min<long long>(bytes - sent, (long long)buf.size())));
    if (n <= 0) return 0;
    sent += n;
  }
  SSL_shutdown(ssl);
  char answer[32] = {0};
  const int n = SSL_read(ssl, answer, sizeof answer - 1);
  const auto t1 = Clock::now();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  if (n <= 0 || std::atoll(answer) != bytes) return 0;
  return MiB(double(bytes)) / Seconds(t0, t1);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int port = 0;  // what it printed
};

inline Child Start(int (*body)(int, int), int arg) {
  int up[2], down[2];
  Child c;
  if (pipe(up) != 0 || pipe(down) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(up[0]);
    close(down[1]);
    dup2(down[0], 0);
    _exit(body(arg, up[1]));
  }
  close(up[1]);
  close(down[0]);
  c.in = down[1];
  char line[32] = {0};
  size_t got = 0;
  while (got < sizeof line - 1 && read(up[0], line + got, 1) == 1 && line[got] != '\n') ++got;
  close(up[0]);
  c.port = std::atoi(line);
  return c;
}

inline int Finish(Child &c) {
  if (c.in >= 0) close(c.in);
  int status = 0;
  if (c.pid > 0) waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int SinkBody(int port, int out) { return RunSink(port, out); }

}  // namespace loopbacktls
