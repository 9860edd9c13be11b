#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kern/command_runner.h"

// The service manager as service installation and removal see it: unit files in a unit directory and systemctl.
namespace scm {

// Where unit files live and how systemctl runs; the real system unless a test supplies its own.
struct host_t {
  std::string unit_directory;
  std::shared_ptr<if_command_runner_t> systemctl;
  std::chrono::milliseconds poll_interval{500};

  static host_t system();
};

// The opened manager: a host whose unit directory may be written.
struct manager_t {
  host_t host;
};

// A service known to the manager: its unit file exists.
struct service_t {
  host_t host;
  std::string name;
  // name + ".service", the word systemctl takes.
  std::string unit;
  std::string unit_path;
};

// Throws service_process_exception_shell_t when the unit directory cannot be written (as when not run as root).
manager_t open_scm(const host_t& host);

// The service's unit, or nothing when it does not exist and must_exist is false; throws otherwise.
std::optional<service_t> open_service(const manager_t& manager, const char* name, bool must_exist);

// The service's state as a service_state number; 0 when systemctl cannot tell.
uint32_t query_state(const service_t& service);

// Asks a service that is not stopped to stop and, with wait and seconds > 0, waits until it has (wait_stop).
// A refused request is not reported and not waited for.
void stop(const service_t& service, bool wait, uint64_t seconds);

// Polls every poll interval, at most 2 * seconds times, until the service is stopped; throws when it reports another
// state than running or stopping, or when the polls run out.
void wait_stop(const service_t& service, uint64_t seconds);

// Runs systemctl on the host with arguments.
run_outcome_t systemctl(const host_t& host, const std::vector<std::string>& arguments);

}  // namespace scm
