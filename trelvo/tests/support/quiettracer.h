// Switches the tracer to plain console mode and captures standard output.
#pragma once

#include <string>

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
