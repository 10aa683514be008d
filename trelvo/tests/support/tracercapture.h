// Log lines with their level, trace lines and assertion reports while alive.
#pragma once

#include <string>

#include "assertprobe.h"
#include "logsink.h"

class TracerCapture : public CLogSink {
 public:
  int Assertions() const { return m_xProbe.Count(); }
  // A line with exactly this text was logged at this level.
  bool Logged(int level, const std::string& text) const {
    for (const auto& line : LogLines())
      if (line.first == level && line.second == text) return true;
    return false;
  }

 private:
  CAssertProbe m_xProbe;
};
