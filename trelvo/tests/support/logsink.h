// Captures the engine's static log lines and the tracer's lines while alive.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "issynccommon.h"
#include "tracer.h"

class CLogSink {
 public:
  CLogSink();
  ~CLogSink();
  CLogSink(const CLogSink&) = delete;
  CLogSink& operator=(const CLogSink&) = delete;

  std::vector<std::pair<int, std::string>> LogLines() const;
  std::vector<std::string> TraceLines() const;
  // True when a trace line contains the text.
  bool SawTrace(const std::string& part) const;
  // True when a log line with exactly this text was logged at this level.
  bool Logged(int level, const std::string& text) const;
  void Reset();

 private:
  CISSyncCommon::LogObserver m_pfnPreviousLog;
  TracerLineObserver m_pfnPreviousTrace;
};
