/*
 * Captures standard output from construction until the first Output call, which ends the capture
 * and keeps the text for later calls.
 */
#include "quiettracer.h"

#include <gtest/gtest.h>

#include "tracer.h"

CQuietTracer::CQuietTracer() : m_nSaved(CTracer::ms_nLogToStdOut) {
  CTracer::ms_nLogToStdOut = 2;
  testing::internal::CaptureStdout();
}
CQuietTracer::~CQuietTracer() {
  Output();
  CTracer::ms_nLogToStdOut = m_nSaved;
}
std::string CQuietTracer::Output() {
  if (!m_bTaken) {
    m_sOut = testing::internal::GetCapturedStdout();
    m_bTaken = true;
  }
  return m_sOut;
}
