#include <malloc.h>
#include <signal.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "io/transport_layer.h"
#include "kern/descriptor_limit.h"
#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/service_codes.h"
#include "kern/service_process.h"
#include "kern/startup_log.h"
#include "kern/trace_frame.h"
#include "kern/version.h"
#include "kern/windows_info.h"
#include "proxy/app_loop.h"
#include "proxy/settings.h"
#include "proxy/start_loggers.h"

namespace {

std::string make_banner() {
  return std::string("Tarvex Corvane Proxy velmod-proxy ") + software_version();
}

const std::string banner = make_banner();

// Relayed bytes travel in the blocks a link reads into (up to transport_layer::max_read_size), which the other link
// frees once written. glibc hands a freed block's pages back to the kernel as soon as its trim threshold (which
// follows the largest block freed so far) allows, so the next read faults fresh, zeroed pages in: that cost a relayed
// connection up to 40 % of its throughput. A fixed threshold of a few MiB keeps the freed blocks for the next reads.
constexpr int mmap_threshold = 1 << 20;
constexpr int trim_threshold = 8 << 20;
static_assert(io::transport_layer::max_read_size < static_cast<std::size_t>(mmap_threshold),
              "read blocks come from the heap, never from mappings of their own");

void keep_freed_read_blocks() {
  mallopt(M_MMAP_THRESHOLD, mmap_threshold);
  mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

// A console log piped into a reader that has gone would otherwise end the process at its next line; the write fails
// with EPIPE instead, which the loggers pass over.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// The suite's firewall has no device on this system; there is nothing to open and nothing to say.
void exclude_from_firewall() {}

// The exit code of the process: 1 when the body failed, so that systemd restarts it.
int service_main(unsigned long, char**) {
  TRACE_FRAME();
  int exit_code = 1;
  try {
    raise_descriptor_limit();
    app_loop_t loop;
    exclude_from_firewall();
    loop.run();
    exit_code = 0;
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "Service failed")
  if (is_service) service_process.set_status(service_state::stopped);
  return exit_code;
}

// A failed install or uninstall: one line on standard error (and in the log beside it), exit code 1.
template <typename Control>
int control_service(Control control) {
  try {
    control();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "velmod-proxy: " << error.what() << std::endl;
    g_logger->log_beside_stderr(log_level::crit, "%s", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  TRACE_FRAME();
  ignore_broken_pipes();
  keep_freed_read_blocks();
  command_line_parser_t parser(&settings);
  if (const std::optional<int> exit_code = parse_or_exit_code(parser, argc, argv, std::cout)) return *exit_code;
  exception_engine::on = settings.trace;
  is_service = is_nt_family(windows_info.word) && base_n::running_as_service();

  init_loggers();
  LOG_TRACE("%s is rising", banner.c_str());
  log_startup_info(windows_info, argc, argv);
  LOG_DEBUG("Successfully has parsed command line and initialized loggers");
  LOG_TRACE("%s", is_service ? "Run as systemd service" : "Run as interactive application");
  dump_settings();

  switch (settings.control) {
    case 1:
      return control_service([] {
        service_process.install("Tarvex Corvane Proxy",
                                "Tarvex Corvane Suite Proxy allows to cache files for installing and updating the "
                                "Corvane antivirus.",
                                installed_arguments(settings), true, false);
      });
    case 2:
      return control_service([] { service_process.remove(); });
    default: {
      service_process.run_as_service = is_service;
      int exit_code = 1;
      const auto body = [&exit_code](uint32_t body_argc, char** body_argv) {
        exit_code = service_main(body_argc, body_argv);
      };
      if (service_process.go(body, argc, argv) == 1) return 1;
      return exit_code;
    }
  }
}
