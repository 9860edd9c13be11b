/*
 * Runs a program as a child process with its input on /dev/null and its standard output and error
 * sharing one pipe. The parent reads that pipe to its end under a size cap, then reaps the child
 * and sorts the result into exec failure, exit code or death by signal. A second close-on-exec
 * pipe carries errno back from a failed execv. That pipe closes unwritten when exec succeeds, so
 * bytes on it mean the program never ran. The failure text uses the last nonblank output line.
 */
#include "kern/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kern/last_error.h"
#include "kern/text.h"

namespace {

constexpr const char* systemctl_places[] = {"/usr/bin/systemctl", "/bin/systemctl"};

class descriptor_t {
 public:
  explicit descriptor_t(int fd = -1) : fd_(fd) {}
  ~descriptor_t() { reset(); }
  descriptor_t(const descriptor_t&) = delete;
  descriptor_t& operator=(const descriptor_t&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads until end of file; keeps the first limit bytes and drops the rest so the child never blocks on a full pipe.
void drain(int fd, std::string& kept, size_t limit) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Example: limit 65536, kept holds 65000 and a read returns 4096; room is 536, so 536 bytes
    // are kept, and this read's remainder and every later read are dropped while reading goes on.
    size_t room = limit > kept.size() ? limit - kept.size() : 0;
    kept.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
}

std::string last_line(const std::string& output) {
  // Example: for "ok\nerr: x\n\n" the trailing newlines are skipped to the x, and the line starts
  // after the newline before it, giving "err: x".
  size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::string();
  size_t start = output.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return output.substr(start, end - start + 1);
}

}  // namespace

run_outcome_t program_runner_t::run(const std::vector<std::string>& arguments) {
  run_outcome_t outcome;
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls are allowed.
  std::vector<std::string> words{program_};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings in words, so words must stay unchanged until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int output_pipe[2];
  int exec_error_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the program the child runs; only the copies dup2
  // makes on 0, 1 and 2 stay open across exec.
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    outcome.failure = "cannot run " + program_ + ": " + errno_text(errno);
    return outcome;
  }
  descriptor_t output_read(output_pipe[0]), output_write(output_pipe[1]);
  if (::pipe2(exec_error_pipe, O_CLOEXEC) != 0) {
    outcome.failure = "cannot run " + program_ + ": " + errno_text(errno);
    return outcome;
  }
  descriptor_t error_read(exec_error_pipe[0]), error_write(exec_error_pipe[1]);
  descriptor_t null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  pid_t pid = ::fork();
  if (pid == 0) {
    // The caller may block signals (the service dispatcher does); the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // If /dev/null could not be opened, the child keeps the caller's standard input.
    if (null_input.get() != -1) dup2(null_input.get(), 0);
    dup2(output_write.get(), 1);
    dup2(output_write.get(), 2);
    execv(argv[0], argv.data());
    int error = errno;
    ssize_t ignored = write(error_write.get(), &error, sizeof error);
    static_cast<void>(ignored);
    _exit(127);
  }
  if (pid < 0) {
    outcome.failure = "cannot run " + program_ + ": " + errno_text(errno);
    return outcome;
  }
  // The parent must close its write ends first: while it still holds a writer, neither pipe
  // reaches end of file and the reads below would never return.
  output_write.reset();
  error_write.reset();

  // The pipe is drained before waitpid, so a child that fills the pipe is never left blocked while
  // the parent waits for it to exit.
  drain(output_read.get(), outcome.output, output_limit);
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A whole errno on the pipe means execv failed, so the status from the child's _exit is not
  // used.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    outcome.failure = "cannot run " + program_ + ": " + errno_text(exec_error);
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.failure = string_printf("%s ended by signal %d", program_.c_str(), WTERMSIG(status));
  }
  return outcome;
}

std::string systemctl_path() {
  for (const char* place : systemctl_places) {
    if (::access(place, X_OK) == 0) return place;
  }
  // When neither place is executable, the first one is returned, and the later run fails with a
  // message that names it.
  return systemctl_places[0];
}

std::string describe_failed_run(const char* command, const std::vector<std::string>& arguments,
                                const run_outcome_t& outcome) {
  if (!outcome.failure.empty()) return outcome.failure;
  std::string text = command;
  for (const std::string& argument : arguments) text += " " + argument;
  text += string_printf(" exited with code %d", outcome.exit_code);
  std::string last = last_line(outcome.output);
  if (!last.empty()) text += ": " + last;
  return text;
}
