/*
 * Turns socket and resolver error codes into log lines and empties descriptor fields. The error
 * printers and PrintTypes build their text here and pass it through TcpLog to TcpLogV, which picks
 * the logger. Errors go out at level 0, the socket descriptions at level 3. The name lookups
 * return string literals, so callers must not free them.
 */
#include "xtcperror.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if TRELVO_WINDOWS_FLAVOUR
#include "xguard.h"
#endif
#include "issynccommon.h"
#include "xx.h"

CISCritObject& CXTcpPrintError::ms_xCrit = *new CISCritObject;  // outlives library threads at exit

// Consumes args: the caller still calls va_end and must not read the list again without a fresh
// va_start.
void TcpLogV(CXX* root, int level, const char* format, va_list args) {
  CISSyncCommon* common = root ? root->GetSyncCommon() : nullptr;
  if (common)
    common->Logger(level, format, args);
  else
    CISSyncCommon::LoggerStatic("?", level, format, args);
}

void TcpLog(CXX* root, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TcpLogV(root, level, format, args);
  va_end(args);
}

int CloseSocket(int& socket) {
  // The atomic exchange hands the descriptor to one caller only: of two threads closing the same
  // field, the second gets 0 and closes nothing, so a number reused meanwhile is not hit.
  const int fd = __atomic_exchange_n(&socket, 0, __ATOMIC_ACQ_REL);
  return fd != 0 ? close(fd) : 0;
}

// ---- error texts ---------------------------------------------------------------------

void CXTcpPrintError::Print_Socket_Error(CXX* root, const char* text, int error, const char* function, int line) {
  // An error of -1 means "use errno"; it is read first because later library calls may overwrite
  // it.
  if (error == -1) error = errno;
#if TRELVO_WINDOWS_FLAVOUR
  TcpLog(root, 0, "Function: %s, WSA-Error: %s occurred in %d:%s\n", text, SystemErrorText(error).c_str(), line,
         function);
#else
  // The system's text of the error, then its number.
  char code[160];
  // For ECONNREFUSED on Linux this gives "Connection refused (111)"; longer texts are cut to 159
  // characters.
  snprintf(code, sizeof code, "%s (%d)", strerror(error), error);
  TcpLog(root, 0, "Function: %s, socket-error: %s occurred in %d:%s\n", text, code, line, function);
#endif
}

void CXTcpPrintError::Print_EAI_Error(CXX* root, const char* text, int code, const char* function, int line) {
  CISCrit lock(&ms_xCrit);
  TcpLog(root, 0, "Function: %s, EAI-Error: %s occurred in %d:%s\n", text, gai_strerror(code), line, function);
}

const char* CXTcpPrintError::FamilyName(int family) {
  switch (family) {
    case AF_UNSPEC: return "Unspecified";
    case AF_INET: return "AF_INET (IPv4)";
    case AF_INET6: return "AF_INET6 (IPv6)";
    default: return "Other";
  }
}

const char* CXTcpPrintError::TypeName(int type) {
  // Compares the whole value, so SOCK_STREAM combined with SOCK_CLOEXEC yields "Other".
  switch (type) {
    case 0: return "Unspecified";
    case SOCK_STREAM: return "SOCK_STREAM (stream)";
    case SOCK_DGRAM: return "SOCK_DGRAM (datagram)";
    case SOCK_RAW: return "SOCK_RAW (raw)";
    case SOCK_RDM: return "SOCK_RDM (reliable message datagram)";
    case SOCK_SEQPACKET: return "SOCK_SEQPACKET (pseudo-stream packet)";
    default: return "Other";
  }
}

const char* CXTcpPrintError::ProtocolName(int protocol) {
  switch (protocol) {
    case 0: return "Unspecified";
    case IPPROTO_ICMP: return "IPPROTO_ICMP (ICMP)";
    case IPPROTO_IGMP: return "IPPROTO_IGMP (IGMP)";
    case IPPROTO_TCP: return "IPPROTO_TCP (TCP)";
    case IPPROTO_UDP: return "IPPROTO_UDP (UDP)";
    case IPPROTO_ICMPV6: return "IPPROTO_ICMPV6 (ICMP Version 6)";
    default: return "Other";
  }
}

void CXTcpPrintError::PrintTypes(CXX* root, int family, int type, int protocol) {
  TcpLog(root, 3, "Socket Family..: %s\n", FamilyName(family));
  TcpLog(root, 3, "Socket Type....: %s\n", TypeName(type));
  TcpLog(root, 3, "Socket Protocol: %s\n", ProtocolName(protocol));
}
