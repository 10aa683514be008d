// Trace output and assertion reports of the library.
#pragma once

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

class CTracer {
 public:
  // Output mode: 0 log files, 1 formatted lines on standard output (start), 2 plain console.
  static int ms_nLogToStdOut;
  static int ms_nLogLevel;
  static char ms_chProgram;
  static uint32_t ms_dwLevelMask;

  static void TracerUncond(uint32_t level, const char* format, va_list args);
};

// Writes a line when level shares a bit with the level mask.
void Tracer(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TracerG(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
