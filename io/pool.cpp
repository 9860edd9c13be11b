#include "io/pool.h"

#include <boost/bind/bind.hpp>
#include <string>

#include "io/oneshot_epoll.h"
#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/runnable.h"

namespace io {

pool::pool(std::uint32_t count, const char* name) : work_(io_service_.get_executor()) {
  // What every loop needs is made before anything runs on it: a start without it fails here, not a link later.
  boost::asio::use_service<oneshot_epoll>(io_service_);
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string thread_name = std::string(name) + ":" + std::to_string(i);
      threads_.create_thread(kern_n::make_named_thread_body(boost::bind(&pool::run, this), thread_name.c_str()));
    }
  } catch (...) {
    // The threads already running use this pool: they must end before the failure leaves the constructor.
    stop_and_join();
    throw;
  }
}

pool::~pool() {
  stop_and_join();
}

void pool::stop_and_join() {
  io_service_.stop();
  threads_.join_all();
}

void pool::run() {
  for (;;) {
    try {
      io_service_.run();
      return;
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Pool] Thread failed")
  }
}

}  // namespace io
