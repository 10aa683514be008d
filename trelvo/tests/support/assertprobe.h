// Counts assertion reports of the library while alive and keeps the last one.
#pragma once

#include <string>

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
};
