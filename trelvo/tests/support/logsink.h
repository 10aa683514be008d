// Captures the engine's static log lines and the tracer's lines while alive.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CLogSink {
 public:
  CLogSink();
  ~CLogSink();
  std::vector<std::pair<int, std::string>> LogLines() const;
  std::vector<std::string> TraceLines() const;
};
