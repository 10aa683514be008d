// Socket and resolver errors of the library's connections, logged in one form by
// CXTcpPrintError, and the close of a socket field.
#pragma once

#include <cstdarg>

#include "iscrit.h"

class CXX;

// Takes the descriptor out of the field (leaving 0) and closes it when it was
// not 0; the close result, else 0.
int CloseSocket(int& socket);

// A line on the root's logger, or on the library's own one without a root.
void TcpLogV(CXX* root, int level, const char* format, va_list args);
void TcpLog(CXX* root, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

class CXTcpPrintError {
 public:
  static void Print_Socket_Error(CXX* root, const char* text, int error, const char* function, int line);
  static void Print_EAI_Error(CXX* root, const char* text, int code, const char* function, int line);
  static void PrintTypes(CXX* root, int family, int type, int protocol);
  static const char* FamilyName(int family);
  static const char* TypeName(int type);
  static const char* ProtocolName(int protocol);

  static CISCritObject& ms_xCrit;
};
