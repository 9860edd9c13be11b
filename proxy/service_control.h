#pragma once

// How the program meets a service manager: whether it was started as a service, installing and removing itself,
// and running its service body. This build has no service manager support, so the program always runs in the
// console and the two control requests are refused.

#include <string>
#include <vector>

// The service body: its exit code for the process, 1 when it failed.
using service_body_t = int (*)(unsigned long argc, char** argv);

bool running_as_service();
// Each prints one line on standard error and returns the exit code 1.
int install_service(const std::vector<std::string>& arguments);
int remove_service();
// Runs body on the calling thread and returns its exit code.
int run_service_body(service_body_t body, int argc, char** argv);
// The lines on the host and the process that start every log.
void log_startup_info(int argc, char** argv);
