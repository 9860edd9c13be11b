#pragma once

// Timers bound to the io_context's own executor, for the same saving as io/detail/loop_sockets.h: each
// connection keeps its timers, and their waits, for its whole life.

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io/detail/loop_sockets.h"

namespace io {

using deadline_timer_t = boost::asio::deadline_timer::rebind_executor<loop_executor>::other;
using steady_timer_t = boost::asio::steady_timer::rebind_executor<loop_executor>::other;

}  // namespace io
