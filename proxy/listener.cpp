#include "proxy/listener.h"

#include <boost/make_shared.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <cstdint>
#include <exception>
#include <utility>

#include "io/detail/endpoint_variant.h"
#include "io/detail/weak_binder.h"
#include "io/proto/text_protocol_layer_options.h"
#include "kern/exception.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"
#include "proxy/agent_name.h"
#include "proxy/cln_side_layer.h"
#include "proxy/proxy_connection.h"

namespace {

struct local_endpoint_text : boost::static_visitor<std::string> {
  template <typename Descriptor>
  std::string operator()(const Descriptor& descriptor) const {
    return io::detail::to_string(descriptor.local);
  }
};

// A failure to listen names where and which listen element: the system's text alone names neither.
boost::shared_ptr<io::server> listening_server(boost::asio::io_context& io_service, const config_t::listen_t& listen) {
  try {
    return io::server::create(io_service, listen.server, false);
  } catch (const std::exception& error) {
    THROW_D_EXCEPTION(d_exception_t, "cannot listen on %s (spec %s) because of %s",
                      boost::apply_visitor(local_endpoint_text(), listen.server).c_str(),
                      log_escaped(listen.spec).c_str(), error.what());
  }
}

}  // namespace

listener_t::listener_t(boost::asio::io_context& io_service, const config_t::listen_t& listen,
                       const boost::shared_ptr<cache::cache_t>& cache,
                       const boost::shared_ptr<io::splice_pipe_pool>& pipes)
    : io_service_(io_service),
      server_(listening_server(io_service, listen)),
      cache_(cache),
      pipe_pool_(pipes ? pipes : boost::make_shared<io::splice_pipe_pool>()),
      ping_schedule_(cln_side::ping_schedule_t::create(
          io_service,
          cln_side::ping_schedule_t::period_of(io::proto::text_protocol_layer_options().agent_ping_period))),
      listen_(listen) {}

// The connections go first, outside any lock, each closing both its links on its strand, where its last reference
// goes too. The schedule stops before them: a pair that outlives its listener for a moment schedules nothing more.
listener_t::~listener_t() {
  stop();
}

std::vector<boost::weak_ptr<proxy_connection_t>> listener_t::stop() {
  ping_schedule_->stop();
  std::vector<boost::shared_ptr<proxy_connection_t>> leaving;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    leaving.swap(connections_);
  }
  std::vector<boost::weak_ptr<proxy_connection_t>> stopped(leaving.begin(), leaving.end());
  {
    // A pair whose start still runs on the accept thread has no strand to stop it on yet: that thread stops it.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (boost::shared_ptr<proxy_connection_t>& connection : leaving) {
      if (!connection->listener_starting_) continue;
      connection->listener_stop_due_ = true;
      connection.reset();
    }
  }
  for (boost::shared_ptr<proxy_connection_t>& connection : leaving) proxy_connection_t::stop(std::move(connection));
  return stopped;
}

void listener_t::start_accept() {
  TRACE_FRAME();
  // An accept completing after the listener is gone reaches nothing and the socket closes.
  server_->start(io::detail::make_weak_binder(&listener_t::on_accept, weak_from_this()));
}

void listener_t::on_accept(io::stream_socket_variant& socket) {
  TRACE_FRAME();
  boost::shared_ptr<proxy_connection_t> connection =
      boost::make_shared<proxy_connection_t>(io_service_, weak_from_this(), cache_);
  std::string forward;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    forward = listen_.forwards.front();
    if (listen_.forwards.size() > 1) listen_.forwards.rotate(listen_.forwards.begin() + 1);
    connection->listener_slot_ = static_cast<std::uint32_t>(connections_.size());
    connection->listener_starting_ = true;
    connections_.push_back(connection);
  }
  const std::string agent = agent_name_of(socket);
  // Listed before it starts, so that a pair that ends at once leaves the list; stopped only once it has started.
  const auto started = [this, &connection] {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connection->listener_starting_ = false;
    return !connection->listener_stop_due_;
  };
  try {
    connection->start(std::move(socket), forward, layer_options_);
  } catch (const std::exception& error) {
    started();
    // A forward that does not parse was named at start; each agent it would take is dropped, nothing else ends. What
    // start made runs on the pair's strand, and goes there.
    remove(connection);
    proxy_connection_t::stop(std::move(connection));
    LOG_WARNING("[Proxy] Agent %s dropped: cannot open its server link to %s because of %s", agent.c_str(),
                log_escaped(forward).c_str(), log_escaped(error.what()).c_str());
    return;
  }
  // The listener stopped while the pair started: it goes the way the others went.
  if (!started()) return proxy_connection_t::stop(std::move(connection));
  // The pair may have ended on its strand already, its list entry gone with it: this hold would be its last.
  io::release_on(*connection->strand(), std::move(connection));
}

void listener_t::remove(const boost::shared_ptr<proxy_connection_t>& connection) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  const std::uint32_t slot = connection->listener_slot_;
  if (slot >= connections_.size() || connections_[slot] != connection) return;
  connection->listener_slot_ = UINT32_MAX;
  // The last one takes the slot; the caller's reference keeps the leaving one alive past the lock.
  if (slot + 1 != connections_.size()) {
    connections_[slot] = std::move(connections_.back());
    connections_[slot]->listener_slot_ = slot;
  }
  connections_.pop_back();
  // After a crowd has left, its slots go too.
  if (connections_.capacity() > 64 && connections_.size() < connections_.capacity() / 4) connections_.shrink_to_fit();
}

std::size_t listener_t::connection_count() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return connections_.size();
}

io::stream_endpoint_variant listener_t::local_endpoint() const {
  return server_->local_endpoint();
}
