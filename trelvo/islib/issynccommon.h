// Engine context of the sharing library: its static logger and texts.
#pragma once

#include <cstdint>

#include "wintypes.h"
#include "xref.h"

enum ESyncType : int {
  ESyncType_NotUsed = 0,
  ESyncType_NewChanged = 1,
  ESyncType_Full = 2,
  ESyncType_Broadcast = 3,
  ESyncType_Backup = 4,
  ESyncType_MaxVal = 5,
};

class CISSyncCommon : public CXRef {
 public:
  const char* GetObjectName() const override { return "CISSyncCommon"; }
  // Whether this engine runs as a server (the listener needs it).
  bool IsServerMode() const { return m_bServerMode; }
  void SetServerMode(bool server) { m_bServerMode = server; }

  // Levels 0 to 3, 8 and 9 reach the trace file; the others are dropped.
  static void LoggerStatic(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Straight to the trace file, with no level check.
  static void Tracer(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static const WCHAR* GetSyncTypeText(ESyncType type);
  // Logs the message and ends the process with exit code 9999.
  [[noreturn]] static void TerminateProgramWithMessage(const char* message);

  // Sees every LoggerStatic line, whatever its level (tests).
  typedef void (*LogObserver)(int level, const char* text);
  static LogObserver SetLogObserver(LogObserver fn);

 private:
  bool m_bServerMode = false;
};
