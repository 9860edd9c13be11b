#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/eventually.h"

struct probe_result {
  int status = -1;
  // Standard output and standard error as one stream.
  std::string output;
  bool timed_out = false;

  bool killed_by(int signal_number) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal_number; }
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs the probe program with arguments, its output captured; it starts with the descriptors in closed closed.
// A probe still running after the generous limit is killed: a hang fails the test instead of stalling it.
inline probe_result run_probe(const std::vector<std::string>& arguments, const std::vector<int>& closed = {}) {
  std::vector<std::string> words{KERN_PROBE_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  probe_result result;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], 1);
    dup2(output[1], 2);
    for (int fd : closed) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  if (pid < 0) {
    close(output[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + test_support::generous;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{output[0], POLLIN, 0};
    int ready = left.count() > 0 ? poll(&entry, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(output[0]);
  waitpid(pid, &result.status, 0);
  return result;
}
