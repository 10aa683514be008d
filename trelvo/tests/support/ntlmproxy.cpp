/*
 * Plays a proxy whose answer to each CONNECT depends on the mode, the token sent with the request
 * and, for AuthClose, whether the connection is the first. Serve handles one connection: it reads
 * a request head, records it, decodes its token and replies, looping while the script keeps the
 * connection open. A 200 hands the socket to Tunnel, after which Serve returns. Requests and flags
 * are shared with the test under the mutex.
 */
#include "ntlmproxy.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

const unsigned char CNtlmProxy::mc_aNonce[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

namespace {
// Content-Length must match the body, here 8 characters and a newline: the connection stays open,
// so the client finds the start of the next reply by it.
const char k407Ntlm[] =
    "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nProxy-Connection: "
    "Keep-Alive\r\nContent-Length: 9\r\n\r\nsign in!\n";
const char k200[] = "HTTP/1.0 200 Connection established\r\n\r\n";

std::string Base64(const unsigned char* data, int n) {
  // Four characters for each started group of 3 bytes, and one for the NUL that EVP_EncodeBlock
  // appends: 40 bytes give 56 + 1. The returned length leaves the NUL out.
  std::vector<unsigned char> out(size_t(4 * ((n + 2) / 3) + 1));
  const int len = EVP_EncodeBlock(out.data(), data, n);
  return std::string(reinterpret_cast<char*>(out.data()), size_t(len));
}

// Type 2: signature, type, target name (empty), flags, nonce, reserved.
std::string Challenge() {
  // The type, 2, is at offset 8. The empty target name has length 0 at offset 12 and its position,
  // 40, at offset 16, which is the end of the message; the flags follow at 20.
  unsigned char m[40] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2,    0,    0,    0,
                         0,   0,   0,   0,   40,  0,   0,   0, 0x05, 0x82, 0x89, 0x00};
  std::memcpy(m + 24, CNtlmProxy::mc_aNonce, 8);
  return "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + Base64(m, 40) +
         "\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
}
}  // namespace

std::vector<std::string> CNtlmProxy::Requests() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_aRequests;
}
bool CNtlmProxy::NegotiateSeen() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_bNegotiate;
}
bool CNtlmProxy::AuthenticateSeen() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_bAuthenticate;
}
void CNtlmProxy::Record(const std::string& request) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  m_aRequests.push_back(request);
}

std::vector<unsigned char> CNtlmProxy::Token(const std::string& request) {
  const std::string key = "\r\nProxy-Authorization: NTLM ";
  const size_t at = request.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size(), end = request.find("\r\n", start);
  const std::string b64 = request.substr(start, end - start);
  std::vector<unsigned char> out(b64.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one is taken off for each '='.
  // "TlRMTQ==" decodes to 6, less 2, leaving the 4 bytes "NTLM".
  size_t len = size_t(n);
  if (!b64.empty() && b64.back() == '=') --len;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

void CNtlmProxy::Serve(int socket) {
  int connection;
  {
    std::lock_guard<std::mutex> lock(m_xMutex);
    connection = m_nConnectionsServed++;
  }
  for (;;) {
    std::string request;
    if (!ReadUntil(socket, request, "\r\n\r\n")) return;
    // Recorded before any reply goes out, so a test that has its answer also finds the request.
    Record(request);
    // The port lies between the first colon after the method and the next space: "CONNECT
    // localhost:8443 HTTP/1.0" gives 8443.
    const size_t colon = request.find(':', request.find(' ')), end = request.find(' ', colon);
    const int port = atoi(request.substr(colon + 1, end - colon - 1).c_str());
    const std::vector<unsigned char> token = Token(request);
    switch (m_eMode) {
      case EMode::Ok:
        SendAll(socket, k200);
        Tunnel(socket, port);
        return;
      case EMode::BasicOnly:
        SendAll(socket,
                "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"px\"\r\n"
                "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n");
        continue;
      case EMode::BareNtlm: SendAll(socket, k407Ntlm); continue;
      case EMode::AuthClose:
        // Only the first connection is closed on; later ones fall through to the Ntlm script.
        if (connection == 0) {
          SendAll(socket,
                  "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nProxy-Connection: "
                  "close\r\n\r\n");
          shutdown(socket, SHUT_RDWR);
          return;
        }
        [[fallthrough]];
      case EMode::Ntlm:
        if (token.empty()) {
          SendAll(socket, k407Ntlm);
          continue;
        }
        if (token.size() >= 12 && std::memcmp(token.data(), "NTLMSSP\0", 8) == 0 && token[8] == 1) {
          {
            // The lock ends with this block, before the reply is sent, so a slow client cannot
            // hold up the getters.
            std::lock_guard<std::mutex> lock(m_xMutex);
            m_bNegotiate = true;
          }
          SendAll(socket, Challenge());
          continue;
        }
        if (token.size() >= 20 && std::memcmp(token.data(), "NTLMSSP\0", 8) == 0 && token[8] == 3 &&
            std::memcmp(token.data() + 12, mc_aNonce, 8) == 0) {
          {
            std::lock_guard<std::mutex> lock(m_xMutex);
            m_bAuthenticate = true;
          }
          SendAll(socket, k200);
          Tunnel(socket, port);
          return;
        }
        // A token that matches neither message ends the connection and leaves both flags as they
        // were.
        SendAll(socket, "HTTP/1.0 403 Forbidden\r\n\r\n");
        return;
    }
  }
}
