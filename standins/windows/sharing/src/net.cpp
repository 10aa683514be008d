// Winsock start-up counters and the security support provider's NTLM token calls.
#include <atomic>
#include <cstring>
#include <mutex>

#include "objects.h"

namespace winsh {
namespace {
// Fakes Winsock start-up and an NTLM client handshake, counting calls on the way. The handshake is
// AcquireCredentialsHandleA, then InitializeSecurityContextA without a context for the negotiate
// token, then again with that context and the server's challenge for the final token. Handles
// carry a mark in dwUpper, which freeing checks and clears, and the record under g_sspiLock counts
// contexts and buffers still open. A forced status or a refusal set through the Sspi functions
// steers the outcome until it is changed or SspiReset runs.
std::atomic<int> g_startups{0};
std::atomic<int> g_cleanups{0};
thread_local int t_wsaError = 0;

std::mutex g_sspiLock;
SspiRecord g_sspi;
SECURITY_STATUS g_forced = SEC_E_OK;
bool g_refuse = false;
uintptr_t g_nextHandle = 1;

// "NTLMSSP\0", message type, then the negotiate flags (unicode, NTLM, always sign).
const uint8_t kNegotiate[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x07, 0x82, 0x08, 0x00};
}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  ++g_startups;
  // Failed starts are counted too, and leave data untouched.
  const int error = model().wsaStartupError();
  if (error) return error;
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = std::min<WORD>(version, model().wsaVersion());
    data->wHighVersion = model().wsaVersion();
  }
  return 0;
}
int WSACleanup() {
  ++g_cleanups;
  return 0;
}
int WSAGetLastError() { return t_wsaError; }
void WSASetLastError(int error) { t_wsaError = error; }
int WSAStartupCalls() { return g_startups.load(); }
int WSACleanupCalls() { return g_cleanups.load(); }

SECURITY_STATUS AcquireCredentialsHandleA(const char* principal, const char* package, ULONG use, void* /*logonId*/,
                                          void* /*authData*/, void* /*getKey*/, void* /*getKeyArgument*/,
                                          CredHandle* credential, TimeStamp* expiry) {
  std::lock_guard guard(g_sspiLock);
  ++g_sspi.acquireCalls;
  g_sspi.lastPrincipal = principal ? principal : "";
  g_sspi.lastPackage = package ? package : "";
  // The call is already recorded here, so refused attempts show up in SspiCalls as well.
  if (g_refuse || use != SECPKG_CRED_OUTBOUND || !credential) return SEC_E_NO_CREDENTIALS;
  credential->dwLower = g_nextHandle++;
  credential->dwUpper = 0x43524544;
  if (expiry) *expiry = TimeStamp{0xFFFFFFFFu, 0x7FFFFFFF};
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, const char* target, ULONG flags,
                                           ULONG /*reserved1*/, ULONG /*representation*/, SecBufferDesc* input,
                                           ULONG /*reserved2*/, CtxtHandle* newContext, SecBufferDesc* output,
                                           ULONG* attributes, TimeStamp* /*expiry*/) {
  std::lock_guard guard(g_sspiLock);
  ++g_sspi.initializeCalls;
  g_sspi.lastFlags = flags;
  g_sspi.lastTarget = target ? target : "";
  if (!credential || credential->dwUpper != 0x43524544 || !output || output->cBuffers != 1 || !output->pBuffers)
    return SEC_E_INVALID_TOKEN;
  // Comes after the argument check, so a bad credential still gives SEC_E_INVALID_TOKEN; a forced
  // status returns before a token or context is made.
  if (g_forced != SEC_E_OK) return g_forced;
  std::vector<uint8_t> token;
  SECURITY_STATUS status;
  if (!context) {
    token.assign(kNegotiate, kNegotiate + sizeof kNegotiate);
    if (newContext) {
      newContext->dwLower = g_nextHandle++;
      newContext->dwUpper = 0x43545854;
      ++g_sspi.openContexts;
    }
    status = SEC_I_CONTINUE_NEEDED;
  } else {
    // The challenge: "NTLMSSP\0", type 2, and the server nonce at offset 24.
    if (!input || input->cBuffers < 1 || !input->pBuffers || input->pBuffers[0].cbBuffer < 32)
      return SEC_E_INVALID_TOKEN;
    // The 32-byte minimum checked above covers the nonce in bytes 24 to 31.
    const auto* c = static_cast<const uint8_t*>(input->pBuffers[0].pvBuffer);
    if (std::memcmp(c, "NTLMSSP\0", 8) != 0 || c[8] != 2) return SEC_E_INVALID_TOKEN;
    const uint8_t head[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    token.assign(head, head + sizeof head);
    // 12 bytes of head plus the 8 of the nonce make a 20-byte token, so the answer shows which
    // challenge it belongs to.
    token.insert(token.end(), c + 24, c + 32);
    // Still the same context, so openContexts is not raised again.
    if (newContext) *newContext = *context;
    status = SEC_E_OK;
  }
  if (flags & ISC_REQ_ALLOCATE_MEMORY) {
    // Handed to the caller, who must release it with FreeContextBuffer: that uses the matching
    // delete[] and lowers openBuffers.
    auto* b = new uint8_t[token.size()];
    std::memcpy(b, token.data(), token.size());
    output->pBuffers[0].pvBuffer = b;
    ++g_sspi.openBuffers;
  } else if (!output->pBuffers[0].pvBuffer || output->pBuffers[0].cbBuffer < token.size()) {
    return SEC_E_INVALID_TOKEN;
  } else {
    std::memcpy(output->pBuffers[0].pvBuffer, token.data(), token.size());
  }
  // On input cbBuffer is the room in a caller's buffer; on return it is the token length, 16 for
  // the negotiate token.
  output->pBuffers[0].cbBuffer = ULONG(token.size());
  output->pBuffers[0].BufferType = SECBUFFER_TOKEN;
  if (attributes) *attributes = flags;
  return status;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
  std::lock_guard guard(g_sspiLock);
  if (!context || context->dwUpper != 0x43545854) return SEC_E_INVALID_TOKEN;
  // Clearing the mark makes a second delete of this handle fail, so the count does not drop twice.
  context->dwUpper = 0;
  --g_sspi.openContexts;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
  if (!credential || credential->dwUpper != 0x43524544) return SEC_E_INVALID_TOKEN;
  credential->dwUpper = 0;
  return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
  // Null is accepted and leaves the count alone.
  if (!buffer) return SEC_E_OK;
  std::lock_guard guard(g_sspiLock);
  delete[] static_cast<uint8_t*>(buffer);
  --g_sspi.openBuffers;
  return SEC_E_OK;
}

SspiRecord SspiCalls() {
  std::lock_guard guard(g_sspiLock);
  return g_sspi;
}
void SspiReset() {
  std::lock_guard guard(g_sspiLock);
  // g_nextHandle keeps its value, so handles made after a reset do not repeat earlier numbers.
  g_sspi = SspiRecord{};
  g_forced = SEC_E_OK;
  g_refuse = false;
}
void SspiForceStatus(SECURITY_STATUS status) {
  std::lock_guard guard(g_sspiLock);
  g_forced = status;
}
void SspiRefuseCredentials(bool refuse) {
  std::lock_guard guard(g_sspiLock);
  g_refuse = refuse;
}

}  // namespace winsh
