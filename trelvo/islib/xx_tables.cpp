/*
 * Stamps table changes and sends dump lines to the logger.
 */
#include "xx_tables.h"

#include "istime.h"

void __TableNextChange(int32_t &counter, __int64 &time) {
  const __int64 now = ISTime::ISGetSystemTime();
  counter = int32_t(uint32_t(counter) + 1u);
  // Held 100, clock 90: the result is 101.
  time = (time > now ? time : now) + 1;
}

void __TableDumpLine(const char *line) { CISSyncCommon::LoggerStatic(4, "%s\n", line); }
