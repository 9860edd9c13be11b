#pragma once

#include <string>
#include <vector>

// What one run of a program gave.
struct run_outcome_t {
  // Empty when the program ran and exited; otherwise why not.
  std::string failure;
  int exit_code = 0;
  // Standard output and standard error together, cut at the runner's bound.
  std::string output;

  bool succeeded() const { return failure.empty() && exit_code == 0; }
};

// Runs one program with a fixed argument vector. Tests put a recorder in its place.
class if_command_runner_t {
 public:
  virtual ~if_command_runner_t() = default;
  virtual run_outcome_t run(const std::vector<std::string>& arguments) = 0;
};

// Runs its program by fork and exec, never through a shell, so no argument is ever read as shell syntax.
class program_runner_t : public if_command_runner_t {
 public:
  // Output beyond this is read and dropped: only a failure's last words are ever used.
  static constexpr size_t output_limit = 64 * 1024;

  explicit program_runner_t(std::string program) : program_(std::move(program)) {}

  run_outcome_t run(const std::vector<std::string>& arguments) override;

 private:
  std::string program_;
};

// The systemctl program of this machine: the first usual place that holds one.
std::string systemctl_path();

// One line on a failed run: "<command> <arguments> exited with code N: <its last output line>", or why it did not run.
std::string describe_failed_run(const char* command, const std::vector<std::string>& arguments,
                                const run_outcome_t& outcome);
