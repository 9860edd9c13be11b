#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kern/noncopyable.h"
#include "kern/scm.h"
#include "kern/service_codes.h"

class control_dispatcher_t;

namespace base_n {

// The service body: argument count and arguments.
using service_body_t = std::function<void(uint32_t argc, char** argv)>;
// The control handler: a service_control number.
using service_handler_t = std::function<void(uint32_t control)>;

// Runs the program as a systemd service or as a console program, and installs and removes its unit.
class service_process_t : private noncopyable_t {
 public:
  // name: the service's name, also its unit's ("<name>.service"); the text must outlive the object.
  explicit service_process_t(const char* name);
  ~service_process_t();

  // Set by the application before go.
  bool run_as_service = false;

  // Runs body(argc, argv) on the calling thread, and returns 0 when it returns. As a service, the control
  // dispatcher runs beside it until it returns; when the dispatcher cannot start, that is logged at CRIT and the
  // result is 1 without running the body. Exceptions of the body pass through.
  int go(const service_body_t& body, int argc, char** argv);

  // Called by the body before its first set_status: controls reach handler on the dispatcher's thread.
  // Throws service_process_exception_shell_t when no dispatcher runs (console mode).
  void register_handler(service_handler_t handler);

  // Reports state to systemd: running as "READY=1", stop pending and stopped as "STOPPING=1". Once a stop is under
  // way (the stop control arrived, or a stopping state was reported) running reports "STOPPING=1" as well, and a
  // message equal to the last one sent is not sent again. False when no handler is registered, the state has no
  // message, or nothing could be sent. Any thread may call it.
  bool set_status(uint32_t state);
  // The state last given to set_status; 0 before the first.
  uint32_t current_state() const { return state_.load(); }

  // Writes the unit file (the program's own path, then every non-empty argument; with arguments_include_program
  // the first argument is the program), reloads systemd and enables the unit when auto_start. An installed
  // service is reconfigured the same way. Throws service_process_exception_shell_t with one line on failure.
  void install(const char* display_name, const char* description, const std::vector<std::string>& arguments,
               bool auto_start, bool arguments_include_program);
  // Stops the service (waiting up to a minute), disables it and deletes its unit; nothing to do when it is not
  // installed. Throws service_process_exception_shell_t with one line on failure.
  void remove();

  // Where install and remove act; the real system unless set.
  void set_host(scm::host_t host) { host_ = std::move(host); }

 private:
  scm::host_t host() const;
  // Sends message unless it was the last one sent; the caller holds status_lock_.
  bool notify_once(const char* message);
  // The dispatcher's stop control, before the application's handler sees it: systemd hears at once that the
  // service is stopping.
  void on_stop_requested();

  const char* name_;
  std::optional<scm::host_t> host_;
  // Guards dispatcher_, which go sets for the time the body runs.
  std::mutex dispatcher_lock_;
  control_dispatcher_t* dispatcher_ = nullptr;
  std::atomic<bool> handler_registered_{false};
  std::atomic<uint32_t> state_{0};
  // Guards stopping_ and last_message_, and keeps the messages in the order their states were decided, so no
  // "READY=1" can follow a "STOPPING=1" when the handler and the body report at the same time.
  std::mutex status_lock_;
  bool stopping_ = false;
  const char* last_message_ = nullptr;
};

// True when systemd started the process (INVOCATION_ID is set).
bool running_as_service();

}  // namespace base_n
