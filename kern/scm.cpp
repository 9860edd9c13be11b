/*
 * Maps the service manager onto a unit directory and systemctl: open_scm checks that the directory
 * can be written, open_service finds a unit file in it, and query_state, stop and wait_stop drive
 * systemctl through the host's command runner. manager_t and service_t each hold a copy of the
 * host, so a test host given to open_scm reaches every later systemctl run.
 */
#include "kern/scm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kern/exception.h"
#include "kern/last_error.h"
#include "kern/service_codes.h"
#include "kern/trace_frame.h"

namespace scm {

namespace {

constexpr const char* system_unit_directory = "/etc/systemd/system";

struct active_state_t {
  const char* word;
  uint32_t state;
};

// systemctl is-active prints one of these words; "failed" is as stopped as "inactive".
constexpr active_state_t active_states[] = {
    {"active", service_state::running},
    {"reloading", service_state::running},
    {"refreshing", service_state::running},
    {"activating", service_state::start_pending},
    {"deactivating", service_state::stop_pending},
    {"inactive", service_state::stopped},
    {"failed", service_state::stopped},
};

// The first blank-separated word of systemctl's output, with the trailing newline dropped; output
// made only of blanks gives an empty word, which matches no known state.
std::string first_word(const std::string& output) {
  size_t start = output.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::string();
  size_t end = output.find_first_of(" \t\r\n", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

host_t host_t::system() {
  host_t host;
  host.unit_directory = system_unit_directory;
  host.systemctl = std::make_shared<program_runner_t>(systemctl_path());
  return host;
}

run_outcome_t systemctl(const host_t& host, const std::vector<std::string>& arguments) {
  return host.systemctl->run(arguments);
}

manager_t open_scm(const host_t& host) {
  TRACE_FRAME();
  struct stat status {};
  // stat succeeding on something that is not a directory leaves errno untouched, so it is set here
  // for the message; when stat fails, the zeroed status is not a directory either and errno is
  // stat's own.
  if (::stat(host.unit_directory.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) errno = ENOTDIR;
  if (!S_ISDIR(status.st_mode) || ::faccessat(AT_FDCWD, host.unit_directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    THROW_D_EXCEPTION(service_process_exception, "cannot open service manager because of %s", get_last_error().c_str());
  return manager_t{host};
}

std::optional<service_t> open_service(const manager_t& manager, const char* name, bool must_exist) {
  TRACE_FRAME();
  service_t service{manager.host, name, std::string(name) + ".service", std::string()};
  service.unit_path = manager.host.unit_directory + "/" + service.unit;
  struct stat status {};
  if (::lstat(service.unit_path.c_str(), &status) == 0) return service;
  if (errno == ENOENT && !must_exist) return std::nullopt;
  THROW_D_EXCEPTION(service_process_exception, "cannot open service [%s] because of %s", name,
                    get_last_error().c_str());
}

uint32_t query_state(const service_t& service) {
  TRACE_FRAME();
  // is-active exits non-zero for every state but active; the word it prints is the answer.
  run_outcome_t outcome = systemctl(service.host, {"is-active", service.unit});
  // A run that reports a failure gives no state to read, so the result is 0, as it is for an
  // unknown word.
  if (!outcome.failure.empty()) return 0;
  const std::string word = first_word(outcome.output);
  for (const active_state_t& known : active_states) {
    if (word == known.word) return known.state;
  }
  return 0;
}

void stop(const service_t& service, bool wait, uint64_t seconds) {
  TRACE_FRAME();
  if (query_state(service) == service_state::stopped) return;
  // Without --no-block systemctl would wait for the stop job itself, with its own time limit instead of ours.
  if (!systemctl(service.host, {"stop", "--no-block", service.unit}).succeeded()) return;
  if (wait && seconds != 0) wait_stop(service, seconds);
}

void wait_stop(const service_t& service, uint64_t seconds) {
  TRACE_FRAME();
  if (seconds == 0) return;
  // The limit counts polls, so the wait lasts about 2 * seconds poll intervals: 60 seconds at the
  // default 500 ms interval allows 120 polls, about a minute.
  const uint64_t poll_limit = 2 * seconds;
  uint64_t polls = 0;
  uint32_t state = 0;
  for (;;) {
    std::this_thread::sleep_for(service.host.poll_interval);
    // The last poll only sleeps. With seconds = 1 the limit is 2, so the state is queried once; if
    // it is still pending, the loop ends on the second sleep and keeps that state.
    if (++polls >= poll_limit) break;
    state = query_state(service);
    if (state != service_state::stop_pending && state != service_state::running) break;
  }
  if (state == service_state::stopped) return;
  // A loop that ended early with a state other than stopped, such as 0 or start_pending, is an
  // unexpected status; a loop that used up all its polls has timed out.
  if (polls < poll_limit)
    THROW_D_EXCEPTION(service_process_exception,
                      "cannot stop service [%s] because of service reported unexpected status code #%lu",
                      service.name.c_str(), static_cast<unsigned long>(state));
  THROW_D_EXCEPTION(service_process_exception,
                    "cannot stop service [%s] because of conventional time was elapsed without any favorable "
                    "reaction (code #%lu)",
                    service.name.c_str(), static_cast<unsigned long>(state));
}

}  // namespace scm
