/*
 * Collects log and trace lines in two lists that belong to the process, not to a sink, because the
 * observers are plain functions without an object. One mutex guards both lists, and the getters
 * return copies, so a test can walk them while lines still arrive.
 */
#include "logsink.h"

#include <algorithm>
#include <mutex>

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
  // Clears what an earlier sink left before the observers go in, so that no line of this sink's
  // time is lost.
  Reset();
  m_pfnPreviousLog = CISSyncCommon::SetLogObserver(&OnLog);
  m_pfnPreviousTrace = Tracer_SetLineObserver(&OnTrace);
}

CLogSink::~CLogSink() {
  CISSyncCommon::SetLogObserver(m_pfnPreviousLog);
  Tracer_SetLineObserver(m_pfnPreviousTrace);
}

void CLogSink::Reset() {
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_aLog.clear();
  g_aTrace.clear();
}

std::vector<std::pair<int, std::string>> CLogSink::LogLines() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_aLog;
}

std::vector<std::string> CLogSink::TraceLines() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_aTrace;
}

bool CLogSink::Logged(int level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return std::any_of(g_aLog.begin(), g_aLog.end(), [&](const std::pair<int, std::string>& line) {
    return line.first == level && line.second == text;
  });
}

// An empty part matches as soon as one line exists; without lines the answer is false.
bool CLogSink::SawTrace(const std::string& part) const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return std::any_of(g_aTrace.begin(), g_aTrace.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}
