#include "proxy/app_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/pool.h"
#include "kern/exception.h"
#include "kern/last_error.h"
#include "kern/logger.h"
#include "kern/temp_dir.h"
#include "kern/trace_frame.h"
#include "proxy/cache.h"
#include "proxy/config.h"
#include "proxy/default_paths.h"
#include "proxy/listener.h"
#include "proxy/proxy_connection.h"
#include "proxy/settings.h"

event_t stop_event(false);
bool is_service = false;
base_n::service_process_t service_process("velmod-proxy");

namespace {

constexpr std::chrono::seconds unload_period{600};
// How long the stop waits for the pairs to end on their strands before the pool goes, and drops what is left with
// it.
constexpr std::chrono::seconds pairs_end_time{5};
constexpr std::chrono::seconds clean_period{3600};

// Ctrl+C, Ctrl+\, kill and a closed terminal.
constexpr int stop_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void console_ctrl_handler(int) {
  // The interrupted code may read errno right after the handler returns.
  const int saved_errno = errno;
  stop_event.signal();
  errno = saved_errno;
}

// The stop control signals the loop; every control has the current state reported again.
void service_ctrl_handler(uint32_t control) {
  if (control == service_control::stop) stop_event.signal();
  service_process.set_status(service_process.current_state());
}

// What the loop starts on the pool. Torn down before the pool, on every path: the cache first (its timers and
// worker stop), then the listeners in the order of the configuration, each with its connections, which end on their
// strands while the pool still runs them.
struct started_t {
  boost::shared_ptr<cache::cache_t> cache;
  std::vector<boost::shared_ptr<listener_t>> listeners;

  started_t() = default;
  started_t(const started_t&) = delete;
  started_t& operator=(const started_t&) = delete;

  ~started_t() {
    if (cache) cache->stop();
    cache.reset();
    std::vector<boost::weak_ptr<proxy_connection_t>> stopped;
    for (boost::shared_ptr<listener_t>& listener : listeners) {
      for (boost::weak_ptr<proxy_connection_t>& pair : listener->stop()) stopped.push_back(std::move(pair));
      listener.reset();
    }
    const auto until = std::chrono::steady_clock::now() + pairs_end_time;
    for (const boost::weak_ptr<proxy_connection_t>& pair : stopped) {
      while (!pair.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

boost::filesystem::path repository_root() {
  // The same directory however it is spelt, and for every later use too.
  if (!config.cache_root.empty()) return tarvex::absolute_path_of(config.cache_root);
  return boost::filesystem::path(get_temp_dir()) / "velmod-proxy-cache";
}

}  // namespace

app_loop_t::app_loop_t() {
  TRACE_FRAME();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = console_ctrl_handler;
  sigemptyset(&action.sa_mask);
  // The I/O threads' system calls go on undisturbed.
  action.sa_flags = SA_RESTART;
  for (int signal_number : stop_signals) {
    if (sigaction(signal_number, &action, nullptr) != 0)
      THROW_D_EXCEPTION(sync_exception, "cannot install the stop handler of signal %d because of %s", signal_number,
                        get_last_error().c_str());
  }
  // The console's signals, minus any another part of the process already takes through a mask of its own.
  sigset_t current;
  pthread_sigmask(SIG_SETMASK, nullptr, &current);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : stop_signals)
    if (!sigismember(&current, signal_number)) sigaddset(&blocked, signal_number);
  const int rc = pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
  if (rc != 0) THROW_D_EXCEPTION(sync_exception, "cannot block the stop signals because of %s", errno_text(rc).c_str());
  stop_signal_fd_ = ::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_signal_fd_ == -1) {
    const std::string why = get_last_error();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    THROW_D_EXCEPTION(sync_exception, "cannot watch the stop signals because of %s", why.c_str());
  }
  if (is_service) service_process.register_handler(service_ctrl_handler);
}

app_loop_t::~app_loop_t() {
  ::close(stop_signal_fd_);
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void app_loop_t::wait_for_stop() {
  for (;;) {
    pollfd watched[2] = {{stop_event.descriptor(), POLLIN, 0}, {stop_signal_fd_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR)
      THROW_D_EXCEPTION(sync_exception, "cannot wait for a stop because of %s", get_last_error().c_str());
    signalfd_siginfo info;
    if ((watched[1].revents & POLLIN) && ::read(stop_signal_fd_, &info, sizeof info) == sizeof info) return;
    if (stop_event.wait(0)) return;
  }
}

void app_loop_t::run() {
  TRACE_FRAME();
  io::pool pool(settings.pool_size, "thr");
  started_t started;

  config.reload(pool.io_service(), settings.conf);
  if (config.listens.empty()) THROW_BUG("there is no valid listeners in config");

  started.cache = cache::cache_t::create(pool.io_service(), repository_root(), unload_period, clean_period);
  // One pool for every listener's pairs: grown pipes count against one user's pipe pages, whichever listener holds
  // them.
  const auto pipes = boost::make_shared<io::splice_pipe_pool>();
  for (const config_t::listen_t& listen : config.listens) {
    started.listeners.push_back(boost::make_shared<listener_t>(pool.io_service(), listen, started.cache, pipes));
    started.listeners.back()->start_accept();
  }

  LOG_INFO("Proxy started, wait for client connections");
  // Only now: systemd takes the service as started, so a start that fails must never have reported it.
  if (is_service) service_process.set_status(service_state::running);
  wait_for_stop();
}
