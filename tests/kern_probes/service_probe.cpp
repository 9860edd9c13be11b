#include <cstdio>
#include <cstring>
#include <thread>

#include "kern/event.h"
#include "kern/service_process.h"

namespace {

base_n::service_process_t service_process("velmod-probe");
event_t stop_event(false);

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

}  // namespace

// Test probe of service hosting, run by the kern tests as a subprocess. Its body does what the application's does:
// registers a handler that stops it on the stop control, reports running, waits for the stop and reports stopped.
// It prints "body" when the body starts and "running" once it has reported running.
//   service_probe         registers its handler at once
//   service_probe late    registers it only after a while, so a stop request can arrive before it
int main(int argc, char** argv) {
  const bool late = argc > 1 && std::strcmp(argv[1], "late") == 0;
  service_process.run_as_service = base_n::running_as_service();
  return service_process.go(
      [late](uint32_t, char**) {
        say("body");
        if (late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service_process.register_handler([](uint32_t control) {
          if (control == service_control::stop) stop_event.signal();
          service_process.set_status(service_process.current_state());
        });
        service_process.set_status(service_state::running);
        say("running");
        stop_event.wait(event_t::infinite);
        service_process.set_status(service_state::stopped);
      },
      argc, argv);
}
