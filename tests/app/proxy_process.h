#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"

// The whole file, empty when it does not exist.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The built program run as a child process, its standard output and error both going to one file. A child still
// running when the object goes (a failed test) is killed and reaped, so no test leaves a proxy behind.
class proxy_process {
 public:
  // environment: "NAME=value" entries that replace or add to the test's own; working_dir: where the child starts,
  // the test's own when empty.
  proxy_process(const std::filesystem::path& output, std::vector<std::string> arguments,
                const std::vector<std::string>& environment = {}, const std::filesystem::path& working_dir = {})
      : output_(output) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    start(out, std::move(arguments), environment, working_dir);
    ::close(out);
  }

  // Standard output and error both go to out, which the caller keeps and closes; output() is then empty.
  proxy_process(int out, std::vector<std::string> arguments) { start(out, std::move(arguments), {}, {}); }

  ~proxy_process() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }

  proxy_process(const proxy_process&) = delete;
  proxy_process& operator=(const proxy_process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int signal_number) const { ::kill(pid_, signal_number); }

  // True once the child has ended within limit.
  bool wait_exit(std::chrono::milliseconds limit = test_support::generous) {
    return test_support::eventually([this] { return !running(); }, limit);
  }
  bool exited_with(int code) const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }

  std::string output() const { return output_.empty() ? std::string() : read_text(output_); }
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = test_support::generous) const {
    return test_support::eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }

 private:
  void start(int out, std::vector<std::string> arguments, const std::vector<std::string>& environment,
             const std::filesystem::path& working_dir) {
    std::vector<std::string> words{VELMOD_PROXY_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = merged_environment(environment);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) _exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  static std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable(*entry);
      const std::string name = variable.substr(0, variable.find('=') + 1);
      bool replaced = false;
      for (const std::string& given : overrides) replaced = replaced || given.compare(0, name.size(), name) == 0;
      if (!replaced) merged.push_back(variable);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
  }

  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};
