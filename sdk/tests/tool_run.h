// Runs a command line (standard error joined to its output) and keeps its exit code and output.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

struct ToolRun {
  int exitCode = -1;
  std::string out;
};

inline ToolRun run(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
