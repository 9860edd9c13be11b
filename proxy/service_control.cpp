/*
 * Service control for a build without a service manager: the process is never a service, install
 * and remove print one error line and return 1, and the body runs on the caller.
 */
#include "proxy/service_control.h"

#include <iostream>

namespace {

int refuse_service_control() {
  std::cerr << "velmod-proxy: service control is not available in this build" << std::endl;
  return 1;
}

}  // namespace

bool running_as_service() {
  return false;
}

int install_service(const std::vector<std::string>&) {
  return refuse_service_control();
}

int remove_service() {
  return refuse_service_control();
}

int run_service_body(service_body_t body, int argc, char** argv) {
  // argc goes to the body unchanged, cast to the unsigned type the body takes.
  return body(static_cast<unsigned long>(argc), argv);
}

void log_startup_info(int, char**) {}
