// Makes GetModuleFileNameW answer the given program path while alive, so that
// files placed "beside the program" land in a test folder.
#pragma once

#include <string>

#include "defines.h"

class CProgramPath {
 public:
  explicit CProgramPath(const std::string& path);
  ~CProgramPath();
  CProgramPath(const CProgramPath&) = delete;
  CProgramPath& operator=(const CProgramPath&) = delete;

 private:
  ModuleFileNameProvider m_pPrevious;
};
