/*
 * Gives the loop's ready watch its service key and builds its one-shot epoll set.
 */
#include "io/ready_watch.h"

namespace io {

boost::asio::io_context::id ready_watch::id;

ready_watch::ready_watch(boost::asio::io_context& loop)
    : boost::asio::io_context::service(loop), set_(loop, "ready watch") {}

ready_watch::~ready_watch() = default;

}  // namespace io
