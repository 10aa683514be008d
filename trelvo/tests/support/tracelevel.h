// Sets the process trace level while alive.
#pragma once

#include "tracer.h"

class CTraceLevel {
 public:
  explicit CTraceLevel(int level) : m_nSaved(CTracer::ms_nLogLevel) { CTracer::ms_nLogLevel = level; }
  ~CTraceLevel() { CTracer::ms_nLogLevel = m_nSaved; }
  CTraceLevel(const CTraceLevel&) = delete;
  CTraceLevel& operator=(const CTraceLevel&) = delete;

 private:
  int m_nSaved;
};
