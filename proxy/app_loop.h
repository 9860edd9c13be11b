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
  // stop control. Throws when a handler cannot be installed. The stop signals stay blocked in the calling thread
  // until run waits, so that every thread started meanwhile blocks them and only the waiting thread takes them; a
  // signal sent before that waits for it.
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
  sigset_t previous_mask_;
};
