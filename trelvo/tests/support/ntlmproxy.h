// A loopback HTTPS proxy that demands NTLM: it answers CONNECT requests by a script, checks the
// NTLM messages it receives and tunnels to the target once satisfied. Every request is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fakeproxy.h"

class CNtlmProxy : public CLoopbackServer {
 public:
  enum class EMode {
    Ok,         // 200 at once
    Ntlm,       // 407 "NTLM", then a challenge for a negotiate message, then 200 for the answer to it
    BasicOnly,  // every CONNECT: 407 offering only "Basic", connection kept open
    BareNtlm,   // every CONNECT: 407 with a bare "NTLM", connection kept open
    AuthClose,  // 407 "NTLM" announcing that it closes, then closes; the next connection as Ntlm
  };
  // The server nonce of the challenge, at offset 24 of the message.
  static const unsigned char mc_aNonce[8];

  explicit CNtlmProxy(EMode mode) : m_eMode(mode) { Start(); }
  ~CNtlmProxy() override { Stop(); }

  std::vector<std::string> Requests() const;
  // Whether the negotiate and authenticate messages received were well formed, the latter with
  // the nonce of the challenge.
  bool NegotiateSeen() const;
  bool AuthenticateSeen() const;

 protected:
  void Serve(int socket) override;

 private:
  // The decoded "Proxy-Authorization: NTLM" token of a request; empty without one.
  static std::vector<unsigned char> Token(const std::string& request);
  void Record(const std::string& request);

  EMode m_eMode;
  mutable std::mutex m_xMutex;
  std::vector<std::string> m_aRequests;
  bool m_bNegotiate = false;
  bool m_bAuthenticate = false;
  int m_nConnectionsServed = 0;
};
