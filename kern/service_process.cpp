/*
 * Runs the program either directly or as a systemd notify service, and writes or deletes its unit
 * file. go keeps a control dispatcher alive while the body runs; register_handler routes its
 * controls, and set_status and the stop control turn states into READY=1 or STOPPING=1, serialised
 * by status_lock_ and never sent twice in a row. install renders the unit text, writes it
 * atomically, reloads and then enables or disables it, and puts the earlier state back on any
 * failure. remove stops, disables, deletes and reloads, in that order.
 */
#include "kern/service_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "kern/control_dispatcher.h"
#include "kern/exception.h"
#include "kern/last_error.h"
#include "kern/logger.h"
#include "kern/module_file_name.h"
#include "kern/service_notify.h"
#include "kern/service_unit.h"
#include "kern/text.h"
#include "kern/trace_frame.h"

namespace base_n {

namespace {

// How long removal waits for a running service to stop.
constexpr uint64_t stop_wait_seconds = 60;
constexpr mode_t unit_file_mode = 0644;

std::string write_failure(const std::string& path) {
  return "cannot write " + path + " because of " + get_last_error();
}

// Writes beside the unit and renames over it, so systemd never reads a half-written unit. Empty on success,
// else why not.
std::string write_unit_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the write never
  // lands somewhere else.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, unit_file_mode);
  if (fd == -1) return write_failure(temporary);
  // The creation mode is cut by the umask and is ignored for a file that already existed, so the
  // mode is set explicitly.
  bool written = ::fchmod(fd, unit_file_mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // fsync comes before rename so that after a crash the new name does not point at data that was
  // only in memory.
  written = written && ::fsync(fd) == 0;
  std::string failure = written ? std::string() : write_failure(temporary);
  if (::close(fd) != 0 && failure.empty()) failure = write_failure(temporary);
  if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) failure = write_failure(path);
  // Only a failed attempt leaves the temporary file behind; after a successful rename it no longer
  // exists under that name.
  if (!failure.empty()) ::unlink(temporary.c_str());
  return failure;
}

// The unit as it is, to be put back when an install over it fails; none when it cannot be read.
std::optional<std::string> read_unit_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error rejects the text; an empty unit file reads as an empty string.
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Empty when systemctl succeeded, else one line on what it said.
std::string run_systemctl(const scm::host_t& host, const std::vector<std::string>& arguments) {
  run_outcome_t outcome = scm::systemctl(host, arguments);
  return outcome.succeeded() ? std::string() : describe_failed_run("systemctl", arguments, outcome);
}

constexpr const char* ready_message = "READY=1";
constexpr const char* stopping_message = "STOPPING=1";

bool is_stopping_state(uint32_t state) {
  return state == service_state::stop_pending || state == service_state::stopped;
}

}  // namespace

service_process_t::service_process_t(const char* name) : name_(name) {}

service_process_t::~service_process_t() = default;

scm::host_t service_process_t::host() const {
  return host_ ? *host_ : scm::host_t::system();
}

int service_process_t::go(const service_body_t& body, int argc, char** argv) {
  TRACE_FRAME();
  // Console mode has no dispatcher, so register_handler throws and set_status returns false.
  if (!run_as_service) {
    body(static_cast<uint32_t>(argc), argv);
    return 0;
  }
  std::unique_ptr<control_dispatcher_t> dispatcher;
  try {
    dispatcher = std::make_unique<control_dispatcher_t>();
  } catch (const std::exception& e) {
    LOG_CRIT("Cannot start service [%s] control dispatcher because of %s", name_, e.what());
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(dispatcher_lock_);
    dispatcher_ = dispatcher.get();
  }
  {
    // Reset so that a second go sends READY=1 again and does not keep reporting a stop from the
    // previous run.
    std::lock_guard<std::mutex> guard(status_lock_);
    stopping_ = false;
    last_message_ = nullptr;
  }
  // Runs before the dispatcher is destroyed: set_status and register_handler stop reaching it first.
  struct detach_t {
    service_process_t& process;
    ~detach_t() {
      process.handler_registered_ = false;
      std::lock_guard<std::mutex> guard(process.dispatcher_lock_);
      process.dispatcher_ = nullptr;
    }
  } detach{*this};
  body(static_cast<uint32_t>(argc), argv);
  LOG_TRACE3("systemd service body successfully finished");
  return 0;
}

void service_process_t::register_handler(service_handler_t handler) {
  TRACE_FRAME();
  std::lock_guard<std::mutex> guard(dispatcher_lock_);
  if (!dispatcher_)
    THROW_D_EXCEPTION(service_process_exception, "cannot register service [%s] handler because of %s", name_,
                      "the service control dispatcher is not running");
  // Set first: a stop that waited for the handler is delivered at once, and its handler reports.
  handler_registered_ = true;
  dispatcher_->set_handler([this, handler = std::move(handler)](uint32_t control) {
    // The stop control first latches stopping_ and sends STOPPING=1, then the application handler
    // runs; a running report made after that still says STOPPING=1.
    if (control == service_control::stop) on_stop_requested();
    handler(control);
  });
}

bool service_process_t::set_status(uint32_t state) {
  if (!handler_registered_) return false;
  // Stored even for states that have no message, so current_state follows every report.
  state_ = state;
  std::lock_guard<std::mutex> guard(status_lock_);
  if (is_stopping_state(state)) stopping_ = true;
  // start_pending, 0 and any other value send nothing. Example: after a stop arrives,
  // set_status(running) picks STOPPING=1, which equals last_message_, so nothing is sent and the
  // result is true.
  if (state != service_state::running && !is_stopping_state(state)) return false;
  return notify_once(stopping_ ? stopping_message : ready_message);
}

void service_process_t::on_stop_requested() {
  std::lock_guard<std::mutex> guard(status_lock_);
  stopping_ = true;
  notify_once(stopping_message);
}

bool service_process_t::notify_once(const char* message) {
  if (message == last_message_) return true;
  if (!notify_service_manager(message)) return false;
  // Updated only after a successful send, so a failed message is tried again on the next report.
  last_message_ = message;
  return true;
}

void service_process_t::install(const char* display_name, const char* description,
                                const std::vector<std::string>& arguments, bool auto_start,
                                bool arguments_include_program) {
  TRACE_FRAME();
  std::vector<std::string> rest = arguments;
  std::string program;
  if (arguments_include_program && !rest.empty()) {
    program = rest.front();
    rest.erase(rest.begin());
  } else {
    program = get_module_file_name();
    if (program.empty())
      THROW_D_EXCEPTION(service_process_exception, "cannot get module file name because of %s",
                        get_last_error().c_str());
  }
  const std::string unit_text = service_unit_text(display_name, description, systemd_exec_line(program, rest));

  const scm::manager_t manager = scm::open_scm(host());
  const bool exists = scm::open_service(manager, name_, false).has_value();
  const std::string unit = std::string(name_) + ".service";
  const std::string unit_path = manager.host.unit_directory + "/" + unit;
  // Read before anything is written, for the rollback below; a unit that exists but cannot be read
  // leaves nothing to restore, and the rollback deletes the file.
  const std::optional<std::string> previous_text = exists ? read_unit_file(unit_path) : std::nullopt;
  std::string failure;
  bool written = false;
  bool reloaded = false;
  // Checked before writing, so a path systemd would reject leaves no trace.
  if (!systemd_accepts_program(program))
    failure = "the program path " + program + " holds a quote, a backslash or a control character";
  if (failure.empty()) failure = write_unit_file(unit_path, unit_text);
  written = failure.empty();
  if (failure.empty()) failure = run_systemctl(manager.host, {"daemon-reload"});
  reloaded = failure.empty();
  // Enabled is systemd's automatic start; a reconfigured service that is no longer automatic is disabled.
  if (failure.empty() && auto_start) failure = run_systemctl(manager.host, {"enable", unit});
  if (failure.empty() && !auto_start && exists) failure = run_systemctl(manager.host, {"disable", unit});
  if (failure.empty()) return;
  // A failed install leaves what was there before: no unit, or the earlier one. Best effort: the failure reported
  // is the first one.
  if (written) {
    if (previous_text)
      write_unit_file(unit_path, *previous_text);
    else
      ::unlink(unit_path.c_str());
    // Reloads again only when the first reload succeeded, so systemd drops the unit it loaded from
    // the failed install.
    if (reloaded) run_systemctl(manager.host, {"daemon-reload"});
  }
  if (exists)
    THROW_D_EXCEPTION(service_process_exception, "cannot change service [%s] configuration because of %s", name_,
                      failure.c_str());
  THROW_D_EXCEPTION(service_process_exception, "cannot create service [%s] because of %s", name_, failure.c_str());
}

void service_process_t::remove() {
  TRACE_FRAME();
  const scm::manager_t manager = scm::open_scm(host());
  const std::optional<scm::service_t> service = scm::open_service(manager, name_, false);
  if (!service) return;
  // A stop that times out or ends in an unexpected state throws here, before anything is disabled
  // or deleted.
  scm::stop(*service, true, stop_wait_seconds);
  std::string failure = run_systemctl(manager.host, {"disable", service->unit});
  // ENOENT is accepted: a unit file that is already gone counts as deleted.
  if (failure.empty() && ::unlink(service->unit_path.c_str()) != 0 && errno != ENOENT)
    failure = "cannot delete " + service->unit_path + " because of " + get_last_error();
  if (failure.empty()) failure = run_systemctl(manager.host, {"daemon-reload"});
  if (!failure.empty())
    THROW_D_EXCEPTION(service_process_exception, "cannot remove service [%s] because of %s", name_, failure.c_str());
}

bool running_as_service() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation && *invocation;
}

}  // namespace base_n
