// Switches the tracer to plain console mode and captures standard output.
#pragma once

#include <string>

// The end of a trace line, a literal that joins the literals beside it: CR LF on the Windows build,
// LF elsewhere.
#if TRELVO_WINDOWS_FLAVOUR
#define TRACE_EOL "\r\n"
#else
#define TRACE_EOL "\n"
#endif

class CQuietTracer {
 public:
  CQuietTracer();
  ~CQuietTracer();
  std::string Output();

 private:
  int m_nSaved;
  bool m_bTaken = false;
  std::string m_sOut;
};
