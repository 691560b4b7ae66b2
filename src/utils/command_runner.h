#pragma once
// Runs an outside program for a short question (machine identifiers and the like):
// an absolute path and an argument list, never a shell, never a search of PATH, and a
// time-out after which the child is killed. Standard input is empty and standard error is
// discarded.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubelia {

struct CommandResult {
  int exit_status = -1;  // the program's exit status; -1 when it ended by a signal
  std::string output;    // standard output, line breaks normalised to "\n"
};

// The program could not be started or did not end in time.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// argv[0] must be an absolute path. Throws CommandError when the program cannot be
// started or outlasts the time-out (it is then killed).
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace nubelia
