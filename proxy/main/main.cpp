#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"
#include "proxy/app_loop.h"
#include "proxy/service_control.h"
#include "proxy/settings.h"
#include "proxy/start_loggers.h"

namespace {

std::string make_banner() {
  return "Tarvex Corvane Proxy velmod-proxy " VELMOD_VERSION;
}

const std::string banner = make_banner();

// The suite's firewall has no device on this system; there is nothing to open and nothing to say.
void exclude_from_firewall() {}

int service_main(unsigned long, char**) {
  TRACE_FRAME();
  try {
    app_loop_t loop;
    exclude_from_firewall();
    loop.run();
    return 0;
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "Service failed")
  return 1;
}

std::vector<std::string> installed_arguments() {
  return {"--verbosity=" + settings.verbosity, settings.conf != settings.cfg ? "--conf=" + settings.conf : "",
          "--pool-size=" + std::to_string(settings.pool_size)};
}

}  // namespace

int main(int argc, char* argv[]) {
  TRACE_FRAME();
  command_line_parser_t parser(&settings);
  if (const std::optional<int> exit_code = parse_or_exit_code(parser, argc, argv, std::cout)) return *exit_code;
  exception_engine::on = settings.trace;
  is_service = running_as_service();

  init_loggers();
  LOG_TRACE("%s is rising", banner.c_str());
  log_startup_info(argc, argv);
  LOG_DEBUG("Successfully has parsed command line and initialized loggers");
  LOG_TRACE("%s", is_service ? "Run as nt service" : "Run as interactive application");
  dump_settings();

  switch (settings.control) {
    case 1:
      return install_service(installed_arguments());
    case 2:
      return remove_service();
    default:
      return run_service_body(service_main, argc, argv);
  }
}
