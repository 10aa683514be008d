#include "issynccommon.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tracer.h"

namespace {
std::atomic<CISSyncCommon::LogObserver> g_pfnLogObserver{nullptr};

void FormatV(char* out, size_t size, const char* format, va_list args) {
  if (!format) {
    out[0] = 0;
    return;
  }
  vsnprintf(out, size, format, args);
}
}  // namespace

CISSyncCommon::LogObserver CISSyncCommon::SetLogObserver(LogObserver fn) { return g_pfnLogObserver.exchange(fn); }

void CISSyncCommon::LoggerStatic(int level, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  FormatV(text, sizeof(text), format, args);
  va_end(args);
  if (LogObserver fn = g_pfnLogObserver.load()) fn(level, text);
  if ((level >= 0 && level <= 3) || level == 8 || level == 9) ::Tracer(eTracerAlways, "!%s", text);
}

void CISSyncCommon::Tracer(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  FormatV(text, sizeof(text), format, args);
  va_end(args);
  ::Tracer(eTracerAlways, "!%s", text);
}

const WCHAR* CISSyncCommon::GetSyncTypeText(ESyncType type) {
  switch (type) {
    case ESyncType_NotUsed: return L"Not Used";
    case ESyncType_NewChanged: return L"Sync New/Changed Sync";
    case ESyncType_Full: return L"Full Sync";
    case ESyncType_Broadcast: return L"Broadcast Sync";
    case ESyncType_Backup: return L"Backup";
    case ESyncType_MaxVal: return L"<MaxVal Sync Type>";
    default: return L"<unknown Sync Type>";
  }
}

void CISSyncCommon::TerminateProgramWithMessage(const char* message) {
  LoggerStatic(0, "%s\n", message != nullptr ? message : "");
  std::fflush(nullptr);
  std::_Exit(9999);
}
