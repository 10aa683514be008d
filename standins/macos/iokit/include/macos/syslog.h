// The system log of the Mac layer: short lines without a level prefix, kept for readers.
#pragma once

#include <string>
#include <vector>

namespace macos {

void systemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> systemLogLines();
void clearSystemLog();

}  // namespace macos
