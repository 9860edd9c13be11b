#pragma once

// The application loop: everything the proxy runs between its start and a stop request.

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
  // stop control. Throws when a handler cannot be installed.
  app_loop_t();
  app_loop_t(const app_loop_t&) = delete;
  app_loop_t& operator=(const app_loop_t&) = delete;

  // Starts the I/O pool, the configuration, the update cache and the listeners (as a service, then reports it
  // running), waits for stop_event, then tears everything down and returns. A failing start throws, after it has
  // released what it had made.
  void run();
};
