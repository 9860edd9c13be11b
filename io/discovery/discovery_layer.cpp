#include "io/discovery/discovery_layer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "io/close_on_exec.h"
#include "io/detail/spec_parser.h"
#include "io/detail/weak_binder.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"

namespace io {

namespace {

// Every blank ends an entry, so blanks in a row, or at either end, give empty entries (the default address);
// only an empty text gives none.
std::vector<std::string> split_at_blanks(const std::string& text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  std::string::size_type start = 0;
  for (std::string::size_type blank; (blank = text.find(' ', start)) != std::string::npos; start = blank + 1)
    entries.push_back(text.substr(start, blank - start));
  entries.push_back(text.substr(start));
  return entries;
}

// What the system reports when discovery found no server to connect to.
boost::system::error_code no_server_found() {
  return boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
}

}  // namespace

// The transport's event sink for one connect or attach. The transport copies its sink into each connection when it
// makes it, so every event comes with the ticket of the attempt that made its connection: the outcome of a replaced
// connect, whose completion may already be running when connect or attach starts again, is told apart and dropped.
class discovery_layer::ticket : public transport_layer_events {
 public:
  explicit ticket(const boost::weak_ptr<discovery_layer>& layer) : layer_(layer) {}

  void on_connected(const boost::system::error_code& error) override {
    if (boost::shared_ptr<discovery_layer> layer = layer_.lock()) layer->on_connected(*this, error);
  }
  void on_disconnected() override {
    if (boost::shared_ptr<discovery_layer> layer = layer_.lock()) layer->on_disconnected(*this);
  }
  void on_data_arrived(request_queue& data) override {
    if (boost::shared_ptr<discovery_layer> layer = layer_.lock()) layer->on_data_arrived(data);
  }
  void on_input_ended() override {
    if (boost::shared_ptr<discovery_layer> layer = layer_.lock()) layer->on_input_ended();
  }

  // The layer above heard that this connection is up and has not yet heard that it is gone. Guarded by the
  // layer's mutex_.
  bool up = false;

 private:
  const boost::weak_ptr<discovery_layer> layer_;
};

struct discovery_layer::endpoint_visitor : boost::static_visitor<> {
  discovery_layer& layer;
  explicit endpoint_visitor(discovery_layer& of) : layer(of) {}

  void operator()(const boost::asio::ip::tcp::endpoint& endpoint) const { layer.on_stream_endpoint(endpoint); }
  void operator()(const detail::ipx::spx::endpoint& endpoint) const { layer.on_stream_endpoint(endpoint); }
  void operator()(const detail::netbios::nbs::endpoint& endpoint) const { layer.on_stream_endpoint(endpoint); }
  void operator()(const boost::asio::ip::udp::endpoint& endpoint) const {
    layer.on_datagram_endpoint<datagram_socket_t<boost::asio::ip::udp>>(endpoint);
  }
  void operator()(const detail::ipx::ipx::endpoint& endpoint) const {
    layer.on_datagram_endpoint<datagram_socket_t<detail::ipx::ipx>>(endpoint);
  }
  void operator()(const detail::netbios::nbd::endpoint& endpoint) const {
    layer.on_datagram_endpoint<datagram_socket_t<detail::netbios::nbd>>(endpoint);
  }
};

boost::shared_ptr<discovery_layer> discovery_layer::create(boost::asio::io_context& loop,
                                                           const discovery_layer_options& options,
                                                           const strand_ptr& strand) {
  return create(transport_layer::create(loop, options, strand), options);
}

boost::shared_ptr<discovery_layer> discovery_layer::create(const boost::shared_ptr<transport_layer>& transport,
                                                           const discovery::explorer::settings& settings) {
  return boost::shared_ptr<discovery_layer>(new discovery_layer(transport, settings));
}

discovery_layer::discovery_layer(const boost::shared_ptr<transport_layer>& transport,
                                 const discovery::explorer::settings& settings)
    : loop_(transport->io_service()), settings_(settings), transport_(transport) {}

// Probes still running are left to end on their own; their callbacks find no layer.
discovery_layer::~discovery_layer() = default;

void discovery_layer::set_events(const boost::weak_ptr<discovery_layer_events>& sink) {
  events_sink_ = sink;
}

void discovery_layer::reset() {
  connecting_.reset();
}

void discovery_layer::connect(const std::string& addresses) {
  TRACE_FRAME();
  std::uint64_t attempt;
  {
    std::lock_guard<small_mutex_t> guard(mutex_);
    reset();
    retire_ticket();
    attempt = ++attempt_;
    connecting_.reset(new connect_state);
    connecting_->waiting = true;
    try {
      for (const std::string& entry : split_at_blanks(addresses)) {
        for (const endpoint_variant& endpoint : parse_client_spec(loop_, entry))
          boost::apply_visitor(endpoint_visitor(*this), endpoint);
      }
      if (!connecting_->candidates.empty()) {
        connecting_->current = connecting_->candidates.begin();
        connecting_->waiting = false;
        // Replaces the connection there is.
        connect_transport(*connecting_->current);
        return;
      }
      // The probes already run, so what they find may reach the strand ahead of this drop.
      post_drop(attempt);
      if (!connecting_->explorers.empty()) return;
      // Nothing to try and nothing to wait for: without an answer here the layer above would wait for ever.
      reset();
    } catch (...) {
      reset();
      throw;
    }
  }
  post_failure(attempt, no_server_found());
}

void discovery_layer::on_stream_endpoint(const stream_endpoint_variant& endpoint) {
  connecting_->candidates.push_back(endpoint);
  LOG_DEBUG3("[Layer/Discovery] Got stream endpoint <%s>", detail::to_string(endpoint).c_str());
}

template <typename S>
void discovery_layer::on_datagram_endpoint(const typename S::endpoint_type& endpoint) {
  using namespace boost::placeholders;
  LOG_DEBUG3("[Layer/Discovery] Got datagram endpoint <%s>", detail::to_string(endpoint).c_str());
  // Unbound: the first request binds it, and answers come back to that address.
  boost::shared_ptr<S> socket = boost::make_shared<S>(loop_);
  boost::system::error_code error;
  open_close_on_exec(*socket, endpoint.protocol(), error);
  if (error) throw boost::system::system_error(error);
  const datagram_socket_variant probe(socket);
  connecting_->explorers.push_back(probe);
  const boost::weak_ptr<discovery_layer> self = shared_from_this();
  const strand_ptr strand = transport_->strand();
  // The probes answer on their own threads; what they found is taken up on the link's strand.
  discovery::explorer::explore(
      loop_, settings_, socket, endpoint,
      [self, strand, probe](const discovery::explorer::record& answer) {
        boost::asio::post(
            *strand, boost::bind(detail::make_weak_binder(&discovery_layer::on_server_found, self), probe, answer));
      },
      [self, strand, probe](const boost::system::error_code& code) {
        boost::asio::post(*strand,
                          boost::bind(detail::make_weak_binder(&discovery_layer::on_explore_done, self), probe, code));
      });
}

bool discovery_layer::connect_current(boost::system::error_code& failure) {
  try {
    connect_transport(*connecting_->current);
    return true;
  } catch (const boost::system::system_error& e) {
    reset();
    failure = e.code();
    return false;
  }
}

void discovery_layer::connect_transport(const stream_endpoint_variant& endpoint) {
  retire_ticket();
  ticket_ = boost::make_shared<ticket>(shared_from_this());
  transport_->set_events(ticket_);
  transport_->connect(endpoint);
}

void discovery_layer::retire_ticket() {
  // A connection the layer above holds for up still owes it its end, which the transport posts when it drops it.
  if (ticket_ && ticket_->up) draining_.push_back(ticket_);
  ticket_.reset();
}

void discovery_layer::attach(stream_socket_variant socket) {
  TRACE_FRAME();
  std::lock_guard<small_mutex_t> guard(mutex_);
  reset();
  retire_ticket();
  ++attempt_;
  // Held across the transport's attach, so that no transport connect takes the transport's sink meanwhile.
  const boost::shared_ptr<ticket> attached = boost::make_shared<ticket>(shared_from_this());
  ticket_ = attached;
  transport_->set_events(attached);
  transport_->attach(std::move(socket));
  attached->up = true;
}

void discovery_layer::on_connected(ticket& from, const boost::system::error_code& error) {
  TRACE_FRAME();
  boost::system::error_code outcome = error;
  {
    std::lock_guard<small_mutex_t> guard(mutex_);
    // A connect that connect or attach replaced while its completion was already running: its outcome belongs to
    // no one, and its connection goes with that completion.
    if (&from != ticket_.get()) return;
    if (!error) from.up = true;
    if (!error || !connecting_ || connecting_->current == connecting_->candidates.end()) {
      reset();
    } else if (++connecting_->current != connecting_->candidates.end()) {
      connecting_->waiting = false;
      if (connect_current(outcome)) return;
    } else if (!connecting_->explorers.empty()) {
      connecting_->waiting = true;
      return;
    } else {
      reset();
    }
  }
  raise_connected(outcome);
}

void discovery_layer::on_server_found(datagram_socket_variant socket, const discovery::explorer::record& answer) {
  TRACE_FRAME();
  boost::system::error_code failure;
  std::uint64_t attempt;
  {
    std::lock_guard<small_mutex_t> guard(mutex_);
    // A probe of an earlier attempt, or of one already decided: its answers change nothing.
    if (!connecting_) return;
    connect_state& state = *connecting_;
    if (std::find(state.explorers.begin(), state.explorers.end(), socket) == state.explorers.end()) return;
    const bool none_in_flight = state.current == state.candidates.end();
    state.candidates.push_back(answer.endpoint);
    if (none_in_flight) state.current = std::prev(state.candidates.end());
    // While another candidate's connect is in flight, the server only waits in the list.
    if (!state.waiting) return;
    state.waiting = false;
    if (connect_current(failure)) return;
    attempt = attempt_;
  }
  post_failure(attempt, failure);
}

void discovery_layer::on_explore_done(datagram_socket_variant socket, const boost::system::error_code&) {
  TRACE_FRAME();
  std::uint64_t attempt;
  {
    std::lock_guard<small_mutex_t> guard(mutex_);
    if (!connecting_) return;
    connect_state& state = *connecting_;
    state.explorers.remove(socket);
    if (!state.waiting || !state.explorers.empty() || state.current != state.candidates.end()) return;
    reset();
    attempt = attempt_;
  }
  post_failure(attempt, no_server_found());
}

void discovery_layer::post_failure(std::uint64_t attempt, const boost::system::error_code& code) {
  boost::asio::post(
      *transport_->strand(),
      boost::bind(detail::make_weak_binder(&discovery_layer::on_posted_failure, shared_from_this()), attempt, code));
}

void discovery_layer::post_drop(std::uint64_t attempt) {
  boost::asio::post(
      *transport_->strand(),
      boost::bind(detail::make_weak_binder(&discovery_layer::on_posted_drop, shared_from_this()), attempt));
}

void discovery_layer::on_posted_drop(std::uint64_t attempt) {
  // Under the lock, like every connect and attach: one begun meanwhile on another thread replaced the connection by
  // itself, and this drop would take its successor. So would a drop after a server this attempt found: its connect
  // has replaced the old connection already, and the ticket it holds marks that.
  std::lock_guard<small_mutex_t> guard(mutex_);
  if (attempt == attempt_ && !ticket_) transport_->disconnect();
}

void discovery_layer::on_posted_failure(std::uint64_t attempt, boost::system::error_code code) {
  {
    std::lock_guard<small_mutex_t> guard(mutex_);
    // A newer connect or attach has begun: this outcome belongs to no one.
    if (attempt != attempt_) return;
  }
  raise_connected(code);
}

void discovery_layer::raise_connected(const boost::system::error_code& code) {
  if (boost::shared_ptr<discovery_layer_events> sink = events_sink_.lock()) sink->on_connected(code);
}

void discovery_layer::on_disconnected(ticket& from) {
  {
    std::lock_guard<small_mutex_t> guard(mutex_);
    // Only a connection the layer above heard of goes down for it.
    if (!from.up) return;
    from.up = false;
    draining_.remove_if([&](const boost::shared_ptr<ticket>& retired) { return retired.get() == &from; });
  }
  if (boost::shared_ptr<discovery_layer_events> sink = events_sink_.lock()) sink->on_disconnected();
}

void discovery_layer::on_data_arrived(request_queue& data) {
  if (boost::shared_ptr<discovery_layer_events> sink = events_sink_.lock()) sink->on_data_arrived(data);
}

void discovery_layer::on_input_ended() {
  if (boost::shared_ptr<discovery_layer_events> sink = events_sink_.lock()) sink->on_input_ended();
}

void discovery_layer::send(request_queue&& data, send_done_type done) {
  transport_->send(std::move(data), std::move(done));
}

void discovery_layer::shutdown_output() {
  transport_->shutdown_output();
}

void discovery_layer::pause_reading() {
  transport_->pause_reading();
}

void discovery_layer::resume_reading() {
  transport_->resume_reading();
}

std::string discovery_layer::name() const {
  return transport_->name();
}

void discovery_layer::disconnect() {
  transport_->disconnect();
}

discovery_layer::strand_ptr discovery_layer::strand() const {
  return transport_->strand();
}

}  // namespace io
