// Records the library's assertion reports while alive: how many, from which functions, and the last one.
#pragma once

#include <string>

#include "tracer.h"

class CAssertProbe {
 public:
  CAssertProbe();
  ~CAssertProbe();
  CAssertProbe(const CAssertProbe&) = delete;
  CAssertProbe& operator=(const CAssertProbe&) = delete;

  int Count() const;
  void Reset();
  int LastLine() const;
  std::string LastFile() const;
  std::string LastFunction() const;
  // True when a report came from the given signature (blanks ignored).
  bool Saw(const std::string& signature) const;

 private:
  TracerAssertObserver m_pfnPrevious;
};
