// The library's version and build date.
#pragma once

class CXVersion {
 public:
  static int GetMajorVersion() { return 2; }
  static int GetMinorVersion() { return 4; }
  // "<compiler date> - <compiler time>", formatted once.
  static const char* GetBuildDate();
};
