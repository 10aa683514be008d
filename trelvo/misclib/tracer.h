// Trace output and assertion reports of the library.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "wintypes.h"

#if defined(__FILE_NAME__)
#define IS_SOURCE_NAME __FILE_NAME__
#else
#define IS_SOURCE_NAME __FILE__
#endif

// Reports a failed internal check and lets the caller go on; always 1.
int Tracer_Assert(int line, const char* file, const char* function);
int Tracer_AssertZZZZ(int line, const char* file, const char* function);

// Reports a failed check at the point of use.
#define IS_ASSERT() Tracer_Assert(__LINE__, IS_SOURCE_NAME, __PRETTY_FUNCTION__)
// Reports when cond is false; yields cond.
#define IS_VERIFY(cond) ((cond) ? true : (IS_ASSERT(), false))

// Observers for tests: called for every assertion report and every written
// trace line (after formatting, before output). nullptr removes.
typedef void (*TracerAssertObserver)(int line, const char* file, const char* function);
typedef void (*TracerLineObserver)(uint32_t level, const char* text);
TracerAssertObserver Tracer_SetAssertObserver(TracerAssertObserver fn);
TracerLineObserver Tracer_SetLineObserver(TracerLineObserver fn);

enum ETracer : uint32_t {
  eTracerAlways = 0x80000000u,
  eTracerMarkMinus = 0x4000000u,
  eTracerMarkPlus = 0x2000000u,
};

class CLBText;
class CISCritObject;

class CTracer {
 public:
  enum : int {
    mc_nTraceBuffSize = 10000,
    mc_nLoggPathSize = 2048,
    // Longest log folder: the folder, "\ISTrc--.txt" and the terminator fit the path.
    mc_nMaxLogFolder = mc_nLoggPathSize - 12 - 1,
  };

  CTracer();
  ~CTracer();
  CTracer(const CTracer&) = delete;
  CTracer& operator=(const CTracer&) = delete;

  static void SetDefaultLevelAndPath(int level, const WCHAR* folder);
  static void InitOnce();
  static CLBText CreateTracefileName(WCHAR* buffer, int number);
  static CLBText GetLogFileName();
  static void RenameLogfiles();
  static void __TracerFlush();

  // One line without the level test, from a format and its argument list.
  static void TracerUncond(uint32_t level, const char* format, va_list args);
  static void TracerUncond(uint32_t level, const WCHAR* format, va_list args);
  static void TracerUncondV(uint32_t level, const char* format, va_list args) { TracerUncond(level, format, args); }
  void SetID(const char* id);

  static CTracer ms_xTracer;
  // Output mode: 0 log files, 1 formatted lines on standard output (start), 2 plain console. The mode, the
  // level and the init mark are set under the tracer's lock and read by every thread that logs.
  static std::atomic<int> ms_nLogToStdOut;
  static std::atomic<int> ms_nLogLevel;
  // The program letter of each line: the first line after it is set shows it in capitals. Set by the
  // program as it starts a server while other threads log.
  static std::atomic<char> ms_chProgram;
  static uint32_t ms_dwLevelMask;
  static char ms_szTraceBuff[mc_nTraceBuffSize];
  static int ms_nTraceOfs;
  static WCHAR ms_szLoggPath[mc_nLoggPathSize];
  static int ms_nIndexLoggFileNameNumber;
  static std::atomic<bool> ms_bInitDone;
  static __int64 ms_i64TimeNext;
  static int32_t ms_lInstanceCounter;
  static const char mc_szHexStr[17];
  static CISCritObject& Crit();
  static CLBText& LogFilePathForced();

#if TRELVO_WINDOWS_FLAVOUR
  // Each trace line also goes to the debugger output, and to a message box.
  static bool ms_bTraceToDebugger;
  static bool ms_bTraceToMessageBox;
#endif

  uint32_t m_dwLevel;
  char m_szID[20];
};

// Writes a line when level shares a bit with the level mask.
void Tracer(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TracerG(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Tracer(uint32_t level, const WCHAR* format, ...);
// Hexadecimal dump, one trace line per 16 bytes.
void TracerHex(uint32_t level, const char* title, const void* data, int length);
void TracerHex(uint32_t level, const WCHAR* title, const void* data, int length);
