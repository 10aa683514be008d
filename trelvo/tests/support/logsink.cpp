#include "logsink.h"

#include <mutex>

#include "issynccommon.h"
#include "tracer.h"

namespace {
std::mutex g_xMutex;
std::vector<std::pair<int, std::string>> g_aLog;
std::vector<std::string> g_aTrace;

void OnLog(int level, const char* text) {
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_aLog.emplace_back(level, text);
}
void OnTrace(uint32_t, const char* text) {
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_aTrace.emplace_back(text);
}
}  // namespace

CLogSink::CLogSink() {
  {
    std::lock_guard<std::mutex> lock(g_xMutex);
    g_aLog.clear();
    g_aTrace.clear();
  }
  CISSyncCommon::SetLogObserver(&OnLog);
  Tracer_SetLineObserver(&OnTrace);
}

CLogSink::~CLogSink() {
  CISSyncCommon::SetLogObserver(nullptr);
  Tracer_SetLineObserver(nullptr);
}

std::vector<std::pair<int, std::string>> CLogSink::LogLines() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_aLog;
}

std::vector<std::string> CLogSink::TraceLines() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_aTrace;
}
