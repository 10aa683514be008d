// Runs a program as a separate process: with piped standard input, or on a pseudo-terminal.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace unlocker_test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int exitStatus = -1;      // exit code, or 128 + signal
  std::string output;       // standard output (on a terminal: everything the terminal showed)
  std::string unreadInput;  // piped input the program left unread
};

// Standard input is a pipe holding `input`, closed after it.
RunResult runPiped(const std::string& program, const std::vector<std::string>& args, const Env& env,
                   const std::string& input);

// Standard input and output are a new pseudo-terminal; `typed` and a line end are typed once the
// output shows `prompt`.
RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args, const Env& env,
                        const std::string& prompt, const std::string& typed);

}  // namespace unlocker_test
