#pragma once

// The application loop: everything the proxy runs between its start and a stop request.

#include <signal.h>

#include "kern/event.h"
#include "kern/service_process.h"

// Signalled by the stop handlers (also from a signal context), waited for by the loop alone.
extern event_t stop_event;

// Decided by main before anything logs; read by the logger set-up and the service body.
extern bool is_service;

// The process's service hosting: its status reports and its stop control when systemd runs it.
extern base_n::service_process_t service_process;

class app_loop_t {
 public:
  // Installs the stop handlers: SIGINT, SIGQUIT, SIGTERM and SIGHUP signal stop_event, and as a service so does the
  // stop control. Throws when a handler cannot be installed. The stop signals are blocked in the calling thread, so
  // that every thread started later blocks them too, and run takes them from a signal descriptor: no handler has to
  // run on whichever thread the signal lands, and a signal sent during the start waits for the loop.
  app_loop_t();
  // Gives the calling thread its signal mask back.
  ~app_loop_t();
  app_loop_t(const app_loop_t&) = delete;
  app_loop_t& operator=(const app_loop_t&) = delete;

  // Starts the I/O pool, the configuration, the update cache and the listeners (as a service, then reports it
  // running), waits for stop_event, then tears everything down and returns. A failing start throws, after it has
  // released what it had made.
  void run();

 private:
  // Waits for stop_event or a stop signal.
  void wait_for_stop();

  sigset_t previous_mask_;
  // The stop signals the loop blocked (as a service, SIGTERM was already the stop control's); -1 when none.
  int stop_signal_fd_ = -1;
};
