#pragma once
// A second process for tests: started with an argument vector (no shell),
// its standard input and output joined to the test by pipes.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "commonlibs_test/program.h"

namespace commonlibs_test {

class ChildProcess : public Program {
 public:
  explicit ChildProcess(std::vector<std::string> arguments) : Program(setupOf(std::move(arguments))) {}

  void killNow() { kill(); }
  // The exit status (as waitpid gives it), or -1 when nothing runs.
  int wait() {
    if (!started()) return -1;
    Program::wait();
    return status();
  }

 private:
  static ProgramSetup setupOf(std::vector<std::string> arguments) {
    ProgramSetup setup;
    setup.argv = std::move(arguments);
    setup.interactive = true;
    return setup;
  }
};

}  // namespace commonlibs_test
