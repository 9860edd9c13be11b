#include "proxy/listener.h"

#include <boost/make_shared.hpp>
#include <exception>
#include <utility>

#include "io/detail/weak_binder.h"
#include "kern/trace_frame.h"
#include "proxy/proxy_connection.h"

listener_t::listener_t(boost::asio::io_context& io_service, const config_t::listen_t& listen,
                       const boost::shared_ptr<cache::cache_t>& cache)
    : io_service_(io_service),
      server_(io::server::create(io_service, listen.server, false)),
      cache_(cache),
      listen_(listen) {}

// The connections go first, outside any lock, each closing both its links.
listener_t::~listener_t() {
  std::set<boost::shared_ptr<proxy_connection_t>> leaving;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    leaving.swap(connections_);
  }
}

void listener_t::start_accept() {
  TRACE_FRAME();
  // An accept completing after the listener is gone reaches nothing and the socket closes.
  server_->start(io::detail::make_weak_binder(&listener_t::on_accept, weak_from_this()));
}

void listener_t::on_accept(io::stream_socket_variant& socket) {
  TRACE_FRAME();
  const auto connection = boost::make_shared<proxy_connection_t>(io_service_, weak_from_this(), cache_);
  std::string forward;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    forward = listen_.forwards.front();
    if (listen_.forwards.size() > 1) listen_.forwards.rotate(listen_.forwards.begin() + 1);
    connections_.insert(connection);
  }
  try {
    connection->start(std::move(socket), forward);
  } catch (...) {
    remove(connection);
    throw;
  }
}

void listener_t::remove(const boost::shared_ptr<proxy_connection_t>& connection) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.erase(connection);
}

std::size_t listener_t::connection_count() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_.size();
}

io::stream_endpoint_variant listener_t::local_endpoint() const {
  return server_->local_endpoint();
}
