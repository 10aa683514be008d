// Log lines with their level, trace lines and assertion reports while alive.
#pragma once

#include "assertprobe.h"
#include "logsink.h"

class TracerCapture : public CLogSink {
 public:
  int Assertions() const { return m_xProbe.Count(); }

 private:
  CAssertProbe m_xProbe;
};
