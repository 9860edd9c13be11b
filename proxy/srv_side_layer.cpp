#include "proxy/srv_side_layer.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/mpl/empty.hpp>
#include <utility>

#include "io/proto/zlib_filters.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"
#include "proxy/download_context.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_stall_watch.h"

namespace srv_side {

boost::shared_ptr<layer_t> layer_t::create(boost::asio::io_context& io_service,
                                           const boost::weak_ptr<proxy_connection_t>& owner,
                                           const io::proto::text_protocol_layer_options& options,
                                           const io::strand_ptr& strand) {
  TRACE_FRAME();
  return create_layer<with_machine_t>(io_service, owner, options, strand);
}

// The machine holds its layer by reference and runs its states' exits as it goes: a member of the derived class, it
// goes before anything of the layer that those exits reach.
struct layer_t::with_machine_t final : layer_t {
  with_machine_t(make_key key, boost::asio::io_context& io_service, const boost::weak_ptr<proxy_connection_t>& owner,
                 const io::proto::text_protocol_layer_options& options, const io::strand_ptr& strand)
      : layer_t(key, io_service, owner, options, strand), machine(*this) {
    machine.initiate();
  }

  machine_t machine;
};

layer_t::machine_t& layer_t::machine() {
  return static_cast<with_machine_t&>(*this).machine;
}

const layer_t::machine_t& layer_t::machine() const {
  return static_cast<const with_machine_t&>(*this).machine;
}

layer_t::layer_t(make_key, boost::asio::io_context& io_service, const boost::weak_ptr<proxy_connection_t>& owner,
                 const io::proto::text_protocol_layer_options& options, const io::strand_ptr& strand)
    : app_layer_base(io::proto::text_protocol_layer::create(io_service, options, strand)),
      weak_owner_(owner),
      download_alive_period_(options.download_alive_period) {}

// A download still running ends here with done(false), in the destroying thread, as the machine goes.
layer_t::~layer_t() = default;

boost::shared_ptr<proxy_connection_t> layer_t::owner() const {
  return weak_owner_.lock();
}

layer_t::forward_kind layer_t::process_event(const boost::statechart::event_base& event) {
  if (processing_) {
    // Raised while the machine takes another event: it processes this one behind the event under way.
    machine().queue_event(event);
    return machine().current_forward;
  }
  io::proto::retired_async_cmds retired;
  forward_kind selected = forward_kind::plain;
  {
    processing_ = true;
    struct release_t {
      bool& processing;
      ~release_t() { processing = false; }
    } release{processing_};
    retired = machine().process_event_holding(event);
    selected = machine().current_forward;
  }
  // Raised before the retired downloads hear done: a connection that lost the link lets go of its requests first,
  // so the cache hands no retry back to it.
  const readiness_t now = readiness();
  if (now != readiness_) {
    readiness_ = now;
    if (const auto listener = events()) listener->server_readiness(now);
  }
  // Only an event ends a given-back download's answer, and only a stream starts a hold.
  if (agent_hold_) raise_agent_hold();
  io::proto::finish_async_cmds(std::move(retired));
  return selected;
}

bool layer_t::process_agent_raw(boost::function<void()> switched) {
  TRACE_FRAME();
  if (agent_raw_pending_) return false;
  // Inside a server command, or once its first bytes are in, the parser must finish it first, or its tail would pass
  // as raw bytes. The answer to a download request sent before the installation comes first as well: the server
  // reads the installation only behind that request.
  if ((current_handler || !text_layer->between_commands() || !switch_due()) && !text_layer->raw()) {
    agent_raw_pending_ = true;
    agent_raw_wait_.reset(new agent_raw_wait_t{io::request_queue(), std::move(switched)});
    // From here the download's requester is done with it, whatever the server does next.
    if (const boost::shared_ptr<download_context_t> download = running_download()) download->install_asked = true;
    // Those waiting behind it will never be sent: they go now, not once the answer in flight has ended.
    settle_downloads();
    return false;
  }
  process_event(ev_agent_raw_t());
  return true;
}

void layer_t::take_agent_raw() {
  TRACE_FRAME();
  agent_raw_pending_ = false;
  process_event(ev_agent_raw_t());
  // Gone when the link went down meanwhile.
  const std::unique_ptr<agent_raw_wait_t> wait = std::move(agent_raw_wait_);
  if (!wait) return;
  if (!wait->held.empty()) text_layer->send_raw(std::move(wait->held));
  if (wait->taken) wait->taken();
}

void layer_t::on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const params_range& params, std::vector<char>& body) {
  try {
    app_layer_base::on_command(seq, name, body_size, params, body);
  } catch (...) {
    if (agent_raw_pending_) take_agent_raw();
    throw;
  }
  if (agent_raw_pending_ && switch_due()) take_agent_raw();
}

bool layer_t::switch_due() const {
  const boost::shared_ptr<download_context_t> download = running_download();
  return !download || download->ends_at_switch;
}

void layer_t::post_download_update_request(const boost::shared_ptr<io::proto::async_cmd>& cmd) {
  TRACE_FRAME();
  const auto event = boost::make_shared<const ev_download_update_request_t>(cmd);
  const boost::weak_ptr<layer_t> weak = weak_from_this();
  boost::asio::post(*text_layer->strand(), [weak, event] {
    // The layer may be gone before the strand runs this; the command then goes without done.
    const boost::shared_ptr<layer_t> layer = weak.lock();
    if (!layer) return;
    layer->process_event(*event);
  });
}

boost::shared_ptr<download_context_t> layer_t::running_download() const {
  return machine().find_async_cmd<download_context_t>();
}

layer_t::readiness_t layer_t::readiness() const {
  // Asked after every event: the active leaf's type is compared, since a cast per state cost more than the rest of
  // a relayed command. That holds while each state named here is a leaf.
  static_assert(boost::mpl::empty<st_ready_init_t::inner_initial_list>::value &&
                    boost::mpl::empty<st_ready_t::inner_initial_list>::value &&
                    boost::mpl::empty<st_ready_update_in_progress_t::inner_initial_list>::value &&
                    boost::mpl::empty<st_ready_raw_t::inner_initial_list>::value &&
                    boost::mpl::empty<st_disconnected_t::inner_initial_list>::value,
                "readiness compares leaf states");
  const machine_t& states = machine();
  if (states.state_begin() == states.state_end()) return readiness_t::pending;
  const auto leaf = states.state_begin()->dynamic_type();
  if (leaf == st_ready_init_t::static_type() || leaf == st_ready_t::static_type() ||
      leaf == st_ready_update_in_progress_t::static_type())
    return readiness_t::ready;
  if (leaf == st_ready_raw_t::static_type()) return readiness_t::lost;
  if (leaf == st_disconnected_t::static_type() && states.was_connected) return readiness_t::lost;
  return readiness_t::pending;
}

void layer_t::forward(io::request_queue&& command) {
  TRACE_FRAME();
  text_layer->send(std::move(command));
}

void layer_t::forward_raw(io::request_queue&& data) {
  TRACE_FRAME();
  if (agent_raw_pending_) return agent_raw_wait_->held.append(std::move(data));
  text_layer->send_raw(std::move(data));
}

// Behind the agent's installation the link's output is the agent's stream, and behind the agent's end it has none:
// no keep-alive goes into it.
void layer_t::send(access_tag_t, io::request_queue data) {
  if (agent_raw_pending_ || !requests_can_leave()) {
    LOG_DEBUG3("[Srv] %s: Keep-alive of a download answer not sent: the link's output is no longer ours",
               name().c_str());
    return;
  }
  text_layer->send(std::move(data));
}

void layer_t::enable_filters() {
  TRACE_FRAME();
  const boost::shared_ptr<proxy_connection_t> connection = owner();
  if (!connection || !connection->comp_allowed) return;
  text_layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>());
  text_layer->add_outcoming_filter(boost::make_shared<io::zlib_deflate_filter>());
}

void layer_t::on_connected(const boost::system::error_code& code) {
  TRACE_FRAME();
  // A failed connect is the proxy connection's to handle; the machine stays disconnected.
  if (!code) process_event(ev_connected_t());
  if (const auto listener = events()) listener->server_connected(code);
}

void layer_t::on_disconnected() {
  TRACE_FRAME();
  agent_raw_pending_ = false;
  agent_raw_wait_.reset();
  process_event(ev_disconnected_t());
  pass_end(link_end::disconnected);
}

void layer_t::pass_raw(io::request_queue&& data) {
  if (const auto listener = events()) listener->server_raw(std::move(data));
}

void layer_t::pass_backlog(bool over) {
  if (const auto listener = events()) listener->server_backlog(over);
}

void layer_t::pass_end(link_end end) {
  // The server ended inside the command an agent's switch waits for, whose end never comes: the switch is taken
  // here, so the agent's bytes held for it reach the server, and the agent is read again, before the end goes on.
  if (end == link_end::input_ended && agent_raw_pending_) take_agent_raw();
  if (end == link_end::input_ended) input_ended_ = true;
  // The listener may end the pair; this layer stays for what follows.
  const boost::shared_ptr<layer_t> self = weak_from_this().lock();
  if (const auto listener = events()) listener->server_end(end);
  // Heard after the pair, which tells the running download whose end this is.
  if (end == link_end::input_ended) settle_downloads();
}

void layer_t::forward_to_agent(forward_kind kind, const std::string& name, bool has_body, const params_range& params,
                               std::vector<char>&& body, io::proto::body_charge_t charge) {
  if (const auto listener = events())
    listener->to_agent(kind, name, has_body, params, std::move(body), std::move(charge));
}

void layer_t::forward_built_to_agent(forward_kind kind, io::request_queue&& command) {
  if (const auto listener = events()) listener->to_agent_built(kind, std::move(command));
}

}  // namespace srv_side
