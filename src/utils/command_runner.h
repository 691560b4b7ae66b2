#pragma once
// Runs an outside program for a short question (machine identifiers and the like):
// an absolute path and an argument list, never a shell, never a search of PATH, and a
// time-out after which the child is killed. Standard input is empty; standard error is
// discarded unless the caller asks for it.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubelia {

struct CommandResult {
  int exit_status = -1;      // the program's exit status; -1 when it ended by a signal
  std::string output;        // standard output, line breaks normalised to "\n"
  std::string error_output;  // standard error, when asked for (same normalisation)
};

struct CommandOptions {
  bool capture_error_output = false;
};

// The program could not be started or did not end in time.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program outlasted its time-out and was killed.
class CommandTimeout : public CommandError {
 public:
  using CommandError::CommandError;
};

// argv[0] must be an absolute path. Throws CommandError when the program cannot be
// started, CommandTimeout when it outlasts the time-out (it is then killed).
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const CommandOptions& options = {});

}  // namespace nubelia
