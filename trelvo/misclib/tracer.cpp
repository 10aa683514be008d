#include "tracer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "isclock.h"

int CTracer::ms_nLogToStdOut = 1;
int CTracer::ms_nLogLevel = 1;
char CTracer::ms_chProgram = ' ';
uint32_t CTracer::ms_dwLevelMask = 0x86000000u;

namespace {
std::atomic<TracerAssertObserver> g_pfnAssertObserver{nullptr};
std::atomic<TracerLineObserver> g_pfnLineObserver{nullptr};

std::mutex& TracerLock() {
  static std::mutex m;
  return m;
}

// The 38-character line prefix: local time, process and thread ids.
void AppendPrefix(char* out, size_t size) {
  const time_t now = CISClock::Get().Time();
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) memset(&tmv, 0, sizeof(tmv));
  snprintf(out, size, "%04d-%02d-%02d - %02d.%02d.%02d %03d%d [%04X-%04X]", tmv.tm_year + 1900,
           tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, 0, 0,
           unsigned(getpid()) & 0xFFFFu, unsigned(gettid()) & 0xFFFFu);
}
}  // namespace

TracerAssertObserver Tracer_SetAssertObserver(TracerAssertObserver fn) { return g_pfnAssertObserver.exchange(fn); }
TracerLineObserver Tracer_SetLineObserver(TracerLineObserver fn) { return g_pfnLineObserver.exchange(fn); }

int Tracer_Assert(int line, const char* file, const char* function) {
  const int savedErrno = errno;  // callers read GetLastError() after a report
  if (!file) file = "";
  if (!function) function = "";
  if (TracerAssertObserver fn = g_pfnAssertObserver.load()) fn(line, file, function);
  {
    std::lock_guard<std::mutex> lock(TracerLock());
    if (CTracer::ms_nLogToStdOut == 2) {
      printf("****** Assertion failure at line %4d:%s (%s)\r\n", line, file, function);
    } else {
      char prefix[64];
      AppendPrefix(prefix, sizeof(prefix));
      printf("!%c%s****** Assertion failure at line %4d:%s (%s)\r\n", CTracer::ms_chProgram, prefix, line,
             file, function);
    }
    fflush(stdout);
  }
  errno = savedErrno;
  return 1;
}

int Tracer_AssertZZZZ(int line, const char* file, const char* function) {
  Tracer(eTracerAlways, "!****** Assertion failure at line %4d:%s (%s)", line, file ? file : "",
         function ? function : "");
  return 1;
}

void CTracer::TracerUncond(uint32_t level, const char* format, va_list args) {
  const int savedErrno = errno;
  if (!format) format = "";
  char message[10000];
  // Plain console mode prints the format as it is; the others drop a leading '!'.
  const bool skipBang = format[0] == '!' && ms_nLogToStdOut != 2;
  vsnprintf(message, sizeof(message), skipBang ? format + 1 : format, args);
  if (TracerLineObserver fn = g_pfnLineObserver.load()) fn(level, message);
  {
    std::lock_guard<std::mutex> lock(TracerLock());
    if (ms_nLogToStdOut == 2) {
      fputs(message, stdout);
    } else {
      char marker = ' ';
      if (level & eTracerMarkMinus)
        marker = (level & eTracerMarkPlus) ? '*' : '-';
      else if (level & eTracerMarkPlus)
        marker = '+';
      char prefix[64];
      AppendPrefix(prefix, sizeof(prefix));
      size_t n = strlen(message);
      const bool endsCrLf = n >= 2 && message[n - 2] == '\r' && message[n - 1] == '\n';
      if (!endsCrLf && n >= 1 && message[n - 1] == '\n') message[--n] = 0;
      printf("%c%c%s%-3s: %s%s", marker, ms_chProgram, prefix, "", message, endsCrLf ? "" : "\r\n");
      ms_chProgram = char(ms_chProgram | 0x20);
    }
    fflush(stdout);
  }
  errno = savedErrno;
}

void Tracer(uint32_t level, const char* format, ...) {
  if (!(level & CTracer::ms_dwLevelMask)) return;
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(level, format, args);
  va_end(args);
}

void TracerG(uint32_t level, const char* format, ...) {
  if (!(level & CTracer::ms_dwLevelMask)) return;
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(level, format, args);
  va_end(args);
}
