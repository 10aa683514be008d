// Figures of this process from /proc/self/status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace procstatus {

// The number after "<name>:" (e.g. "VmRSS" in KiB, "Threads"); -1 when absent.
inline long Field(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  const size_t n = strlen(name);
  char line[256];
  long value = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, name, n) == 0 && line[n] == ':') value = atol(line + n + 1);
  fclose(f);
  return value;
}

// Resident size of the process in KiB.
inline long ResidentKiB() { return Field("VmRSS"); }
// Threads of the process, the main thread included.
inline long ThreadCount() { return Field("Threads"); }

}  // namespace procstatus
