#include "proxy/proxy_connection.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/progress_clock.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_parser.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/trace_frame.h"
#include "proxy/agent_name.h"
#include "proxy/cache.h"
#include "proxy/cln_side_layer.h"
#include "proxy/download_context.h"
#include "proxy/listener.h"
#include "proxy/splice_relay.h"
#include "proxy/srv_side_layer.h"

namespace {

// Every field with its length, so that no two different lists hash the same bytes.
std::array<unsigned char, md5_t::digest_size> digest_of(const std::vector<cache::file_info_t>& files) {
  md5_t hasher;
  const auto add_number = [&hasher](std::uint64_t number) {
    hasher.update(lstr_t(sizeof number, reinterpret_cast<const char*>(&number)));
  };
  const auto add_text = [&](const std::string& text) {
    add_number(text.size());
    hasher.update(lstr_t(text.size(), text.data()));
  };
  add_number(files.size());
  for (const cache::file_info_t& file : files) {
    add_text(file.name);
    add_number(file.size);
    add_text(file.md5);
  }
  hasher.finish();
  std::array<unsigned char, md5_t::digest_size> digest;
  std::copy(hasher.digest(), hasher.digest() + digest.size(), digest.begin());
  return digest;
}

bool same_announcement(const proxy_connection_t::snf_update_t& a, const proxy_connection_t::snf_update_t& b) {
  return a.revision == b.revision && a.name == b.name && a.files_digest == b.files_digest;
}

}  // namespace

// The loop is the agent socket's, taken at start: a reference kept here would cost every pair a word.
proxy_connection_t::proxy_connection_t([[maybe_unused]] boost::asio::io_context& io_service,
                                       const boost::weak_ptr<listener_t>& listener,
                                       const boost::shared_ptr<cache::cache_t>& cache)
    : listener_(listener), cache_(cache) {}

// The server stack goes first, then the agent stack; each closes its socket as it goes. The splice relay holds both.
proxy_connection_t::~proxy_connection_t() {
  // The last reference goes on the strand while its loop runs (stop, release_on); only a stopped loop drops it
  // elsewhere.
  IO_ON_STRAND_IF(on_strand() || strand()->get_inner_executor().context().stopped());
  splice_.reset();
  server_layer_.reset();
  client_layer_.reset();
}

void proxy_connection_t::start(io::stream_socket_variant socket, const std::string& forward,
                               const io::proto::text_protocol_layer_options& options) {
  TRACE_FRAME();
  // The pair runs on the loop of its agent's socket. One strand for both links: the pair's events, the server side's
  // machine included, run one at a time.
  boost::asio::io_context& loop =
      *boost::apply_visitor([](const auto& accepted) { return &accepted->get_executor().context(); }, socket);
  const io::strand_ptr strand = io::make_strand(loop);
  const boost::weak_ptr<proxy_connection_t> self(shared_from_this());
  io::proto::text_protocol_layer_options pair_options = options;
  // A peer's end is drained into the other link before that link's write side goes down.
  pair_options.half_close = true;
  // The listener's schedule keeps the agent link's keep-alive; a pair without a listener has one of its own.
  const boost::shared_ptr<listener_t> listener = listener_.lock();
  client_layer_ =
      cln_side::layer_t::create(loop, self, pair_options, strand,
                                listener ? listener->ping_schedule() : boost::shared_ptr<cln_side::ping_schedule_t>());
  server_layer_ = srv_side::layer_t::create(loop, self, pair_options, strand);
  opening_.reset(new opening_t{std::move(socket), forward});
  wire();
  server_layer_->text_layer->connect(forward);
}

void proxy_connection_t::set_linger_time(std::chrono::steady_clock::duration linger) {
  const std::uint32_t bounded = io::watch_milliseconds(linger);
  if (!client_layer_) {
    linger_ms_ = bounded;
    return;
  }
  boost::asio::dispatch(*strand(), [self = shared_from_this(), bounded] { self->linger_ms_ = bounded; });
}

void proxy_connection_t::set_download_stall_time(std::chrono::steady_clock::duration stall_time) {
  const boost::shared_ptr<srv_side::layer_t> server = server_layer_;
  boost::asio::dispatch(*server->text_layer->strand(),
                        [server, stall_time] { server->set_download_stall_time(stall_time); });
}

// Both layers hold the pair weakly: an event raised after the pair is gone reaches nothing.
void proxy_connection_t::wire() {
  const boost::shared_ptr<proxy_connection_t> self = shared_from_this();
  client_layer_->set_events(boost::weak_ptr<cln_side::pair_events_iface>(self));
  server_layer_->set_events(boost::weak_ptr<srv_side::pair_events_iface>(self));
}

void proxy_connection_t::to_server(io::request_queue&& command) {
  IO_ON_STRAND_IF(on_strand());
  server_layer_->forward(std::move(command));
}

void proxy_connection_t::to_agent(srv_side::forward_kind kind, const std::string& name, bool has_body,
                                  const io::proto::params_range& params, std::vector<char>&& body,
                                  io::proto::body_charge_t charge) {
  IO_ON_STRAND_IF(on_strand());
  switch (kind) {
    case srv_side::forward_kind::plain:
      return client_layer_->forward(name, has_body, params, std::move(body), std::move(charge));
    case srv_side::forward_kind::disable_parser:
      return client_layer_->forward_disable_parser(name, has_body, params, std::move(body), std::move(charge));
    case srv_side::forward_kind::enable_filters:
      return client_layer_->forward_enable_filters(name, has_body, params, std::move(body), std::move(charge));
  }
}

void proxy_connection_t::to_agent_built(srv_side::forward_kind kind, io::request_queue&& command) {
  IO_ON_STRAND_IF(on_strand());
  switch (kind) {
    case srv_side::forward_kind::plain:
      return client_layer_->forward_relayed(std::move(command));
    case srv_side::forward_kind::disable_parser:
      return client_layer_->forward_built_disable_parser(std::move(command));
    case srv_side::forward_kind::enable_filters:
      return client_layer_->forward_built_enable_filters(std::move(command));
  }
}

void proxy_connection_t::agent_raw(io::request_queue&& data) {
  IO_ON_STRAND_IF(on_strand());
  relay_raw(true, std::move(data));
}

void proxy_connection_t::server_raw(io::request_queue&& data) {
  IO_ON_STRAND_IF(on_strand());
  relay_raw(false, std::move(data));
}

void proxy_connection_t::agent_end(io::proto::link_end end) {
  IO_ON_STRAND_IF(on_strand());
  on_link_end(true, end);
}

void proxy_connection_t::server_end(io::proto::link_end end) {
  IO_ON_STRAND_IF(on_strand());
  on_link_end(false, end);
}

io::strand_ptr proxy_connection_t::strand() const {
  return client_layer_ ? client_layer_->text_layer->strand() : io::strand_ptr();
}

void proxy_connection_t::stop(boost::shared_ptr<proxy_connection_t>&& connection) {
  if (!connection) return;
  const io::strand_ptr strand = connection->strand();
  if (!strand) return connection.reset();
  boost::asio::dispatch(*strand, [held = std::move(connection)]() mutable {
    if (held->server_layer_) held->end_pair();
    held.reset();
  });
}

// Before start nothing of the pair runs anywhere, and its owner may set it up from any thread.
bool proxy_connection_t::on_strand() const {
  return !client_layer_ || client_layer_->text_layer->strand()->running_in_this_thread();
}

// Made when asked, from the names the links keep after their ends: an idle pair holds no copy of them.
std::string proxy_connection_t::pair_name() const {
  if (!named_) return "<noname>";
  return std::string(client_layer_->text_layer->peer_name()) + "-" + server_layer_->text_layer->peer_name();
}

void proxy_connection_t::server_connected(const boost::system::error_code& code) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  // Closed or taken over by the transport here rather than with the connection, which someone else may still hold.
  const std::unique_ptr<opening_t> opening = std::move(opening_);
  if (code) {
    LOG_WARNING("[Proxy] Agent %s dropped: cannot open its server link to %s because of %s",
                opening ? agent_name_of(opening->client_socket).c_str() : "<gone>",
                opening ? log_escaped(opening->forward).c_str() : "", code.message().c_str());
    remove_from_listener();
    return;
  }
  try {
    if (!opening) throw std::runtime_error("no agent socket to attach");
    client_layer_->text_layer->attach(std::move(opening->client_socket));
  } catch (const std::exception& error) {
    // The agent left while its server link was being opened.
    LOG_DEBUG("[Proxy] Agent connection lost before its server link was up: %s", error.what());
    server_layer_->text_layer->disconnect();
    remove_from_listener();
    return;
  }
  named_ = true;
}

void proxy_connection_t::on_link_end(bool agent_link, io::proto::link_end end) {
  // Whose end it was decides whether a download cut short by it counts against the server for the back-off.
  if (end != io::proto::link_end::output_ended && server_layer_) {
    if (const boost::shared_ptr<srv_side::download_context_t> download = server_layer_->running_download()) {
      if (agent_link)
        download->requester_left = true;
      else
        download->note_server_lost();
    }
  }
  switch (end) {
    case io::proto::link_end::input_ended:
      return on_input_ended(agent_link);
    case io::proto::link_end::input_end_seen:
      return on_input_end_seen(agent_link);
    case io::proto::link_end::output_ended:
      return on_output_ended(agent_link);
    case io::proto::link_end::disconnected:
      return on_link_lost(agent_link);
  }
}

// No link of a pair is ever dropped alone in order: the pair's own end drops both at once, and a link that goes
// first was lost or given up.
void proxy_connection_t::on_link_lost(bool agent_link) {
  // The pair's own end, coming back from the link it dropped.
  if (removed_) return;
  LOG_DEBUG3("[Proxy] %s: The %s link is gone; the %s link is reset", pair_name().c_str(),
             agent_link ? "agent" : "server", agent_link ? "server" : "agent");
  end_pair(!agent_link, agent_link);
}

void proxy_connection_t::end_pair(bool cut_agent, bool cut_server) {
  TRACE_FRAME();
  // An end held for an answer is not passed on now: the links go as they are.
  if (updates_) updates_->server_end_held = false;
  // First: a download the cache hands back now goes to a connection that stays.
  close_updates();
  server_layer_->pair_ends();
  if (drains_) drains_->timer().cancel();
  // Asked before the splice relay lets its pipes go.
  const bool reset_agent = cut_agent || gives_up_on(true);
  const bool reset_server = cut_server || gives_up_on(false);
  if (splice_) splice_->close();
  const auto end_link = [](io::proto::text_protocol_layer& link, bool reset) {
    if (reset)
      link.reset();
    else
      link.disconnect();
  };
  end_link(*client_layer_->text_layer, reset_agent);
  end_link(*server_layer_->text_layer, reset_server);
  remove_from_listener();
}

boost::shared_ptr<io::proto::text_protocol_layer> proxy_connection_t::link(bool agent_link) const {
  if (!client_layer_ || !server_layer_) return boost::shared_ptr<io::proto::text_protocol_layer>();
  return link_of(agent_link);
}

const boost::shared_ptr<io::proto::text_protocol_layer>& proxy_connection_t::link_of(bool agent_link) const {
  return agent_link ? client_layer_->text_layer : server_layer_->text_layer;
}

bool proxy_connection_t::gives_up_on(bool agent_link) const {
  // The other peer's end, behind which this link's output ends.
  const std::uint8_t behind = end_bit(!agent_link);
  if ((ends_drained_ & behind) != 0) return false;
  if ((ends_seen_ & behind) != 0) return true;
  const io::proto::text_protocol_layer& link = *link_of(agent_link);
  // Inside a command streamed from the other link: what was relayed of it is a cut command.
  if (link.streaming_in() || !link.output_idle()) return true;
  if (splice_ && splice_->holds(!agent_link)) return true;
  if (!agent_link && server_layer_->agent_raw_pending()) return true;
  const std::optional<std::uint64_t> unread = link_of(!agent_link)->socket_unread();
  return unread && *unread > 0;
}

void proxy_connection_t::on_input_ended(bool from_agent) {
  TRACE_FRAME();
  // Every byte the peer sent has been parsed by now, so a command still under way will never end: passing the end on
  // would make what was relayed of it, or what came before, look complete.
  if (link_of(from_agent)->inside_command()) {
    LOG_WARNING("[Proxy] %s: The %s ended its side in the middle of a command; the %s link is reset",
                pair_name().c_str(), from_agent ? "agent" : "server", from_agent ? "server" : "agent");
    return end_pair(!from_agent, from_agent);
  }
  LOG_DEBUG3("[Proxy] %s: The %s ended its side; the other link ends once its output is written", pair_name().c_str(),
             from_agent ? "agent" : "server");
  // An ending pair takes up no more update work: a download it ran could outlast it. Only the answers due to the
  // agent for downloads its server finished before its end are still taken, and that end waits behind them.
  close_updates(!from_agent);
  note_end(from_agent);
  if (from_agent)
    server_layer_->end_output();
  else if (answers_due())
    updates_->server_end_held = true;
  else
    client_layer_->text_layer->end_output();
}

void proxy_connection_t::on_input_end_seen(bool from_agent) {
  TRACE_FRAME();
  LOG_DEBUG3("[Proxy] %s: The %s ended its side while its link was held back", pair_name().c_str(),
             from_agent ? "agent" : "server");
  note_end(from_agent);
  // A request held for the authorisation would keep the end, and what came before it, behind it for as long as the
  // server waits: an ending pair takes no update work, so its body goes as it comes and the end is read behind it.
  if (from_agent && client_layer_->text_layer->body_held()) close_updates();
}

void proxy_connection_t::note_end(bool from_agent) {
  if ((ends_seen_ & end_bit(from_agent)) != 0) return;
  ends_seen_ |= end_bit(from_agent);
  watch_drain(!from_agent);
}

void proxy_connection_t::on_output_ended(bool agent_link) {
  TRACE_FRAME();
  // The agent link's output ends behind the server's end, and the other way round.
  ends_drained_ |= end_bit(!agent_link);
  if (drains_) {
    drains_->end(agent_link);
    // Nothing left to drain: the direction still open may run as long as its peers like.
    if (!drains_->watching()) drains_->timer().cancel();
  }
  if (ends_drained_ != (end_bit(true) | end_bit(false))) return;
  // Both directions are done: what is left is the ordinary end of both links.
  end_pair();
}

void proxy_connection_t::watch_drain(bool into_agent) {
  const bool looking = drains_ && drains_->watching();
  if (!drains_) drains_ = std::make_unique<drain_watch_t>(strand()->get_inner_executor().context());
  // Each end gives the output behind it the whole linger time from here.
  const auto first_look = drains_->begin(into_agent, sight_of(into_agent), std::chrono::milliseconds(linger_ms_));
  if (!looking) arm_linger(first_look);
}

drain_watch_t::sight_t proxy_connection_t::sight_of(bool agent_link) const {
  const io::proto::text_protocol_layer& link = *link_of(agent_link);
  drain_watch_t::sight_t sight;
  if (const boost::shared_ptr<io::native_link> native = link.native_connection())
    sight.socket = native->native_handle();
  sight.queued = link.output_backlog();
  if (splice_) sight.spliced = splice_->moved(!agent_link);
  sight.source_held = link_of(!agent_link)->budget_wait();
  return sight;
}

void proxy_connection_t::arm_linger(std::chrono::steady_clock::duration after) {
  drains_->timer().expires_after(after);
  drains_->timer().async_wait(boost::asio::bind_executor(
      *strand(), io::detail::make_weak_binder(&proxy_connection_t::on_linger_timeout, weak_from_this())));
}

void proxy_connection_t::on_linger_timeout(const boost::system::error_code& error) {
  IO_ON_STRAND_IF(on_strand());
  // Cancelled by the drains it watched or by the end of the pair; drains that ended as it expired leave nothing to
  // look at either.
  if (error || !drains_ || !drains_->watching()) return;
  if (const auto next = drains_->look([this](bool agent_link) { return sight_of(agent_link); }))
    return arm_linger(*next);
  LOG_WARNING("[Proxy] %s: Output behind a peer's end took nothing for %g s, connection dropped", pair_name().c_str(),
              static_cast<double>(linger_ms_) / 1000);
  end_pair();
}

void proxy_connection_t::agent_backlog(bool over) {
  IO_ON_STRAND_IF(on_strand());
  if (over)
    server_layer_->text_layer->pause_reading();
  else
    server_layer_->text_layer->resume_reading();
}

void proxy_connection_t::server_backlog(bool over) {
  IO_ON_STRAND_IF(on_strand());
  server_backlog_over_ = over;
  if (over)
    client_layer_->text_layer->pause_reading();
  else if (!server_layer_->agent_raw_pending())
    client_layer_->text_layer->resume_reading();
}

void proxy_connection_t::remove_from_listener() {
  if (removed_) return;
  removed_ = true;
  const boost::shared_ptr<listener_t> listener = listener_.lock();
  if (!listener) return;
  // Held past the listener's lock, so the connection is never destroyed under it.
  const boost::shared_ptr<proxy_connection_t> self(shared_from_this());
  listener->remove(self);
}

std::uint64_t proxy_connection_t::pack(std::int32_t major, std::int32_t minor) {
  const auto biased = [](std::int32_t part) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(part) ^ 0x80000000u);
  };
  return biased(major) << 32 | biased(minor);
}

void proxy_connection_t::lower_version(std::int32_t major, std::int32_t minor) {
  IO_ON_STRAND_IF(on_strand());
  version_ = std::min(version_, pack(major, minor));
}

bool proxy_connection_t::version_at_least(std::int32_t major, std::int32_t minor) const {
  return pack(major, minor) <= version_;
}

proxy_connection_t::updates_t& proxy_connection_t::updates() {
  if (!updates_) updates_ = std::make_unique<updates_t>();
  return *updates_;
}

void proxy_connection_t::put_pending_request(std::int32_t value, std::uint32_t key) {
  IO_ON_STRAND_IF(on_strand());
  auto& pending_requests = updates().pending_requests;
  for (auto& pending : pending_requests) {
    if (pending.first != key) continue;
    pending.second = value;
    return;
  }
  if (pending_requests.size() >= max_pending_requests) pending_requests.erase(pending_requests.begin());
  pending_requests.emplace_back(key, value);
}

std::int32_t proxy_connection_t::take_pending_request(std::uint32_t key) {
  IO_ON_STRAND_IF(on_strand());
  if (!updates_) return -1;
  auto& pending_requests = updates_->pending_requests;
  const auto found =
      std::find_if(pending_requests.begin(), pending_requests.end(),
                   [key](const std::pair<std::uint32_t, std::int32_t>& pending) { return pending.first == key; });
  if (found == pending_requests.end()) return -1;
  const std::int32_t value = found->second;
  pending_requests.erase(found);
  return value;
}

void proxy_connection_t::forward_built_to_client(io::request_queue&& command) {
  IO_ON_STRAND_IF(on_strand());
  if (client_layer_) client_layer_->forward_built(std::move(command));
}

void proxy_connection_t::forward_last_framed_to_client(io::request_queue&& command) {
  IO_ON_STRAND_IF(on_strand());
  if (client_layer_) client_layer_->forward_built_disable_parser(std::move(command));
}

void proxy_connection_t::disable_parser() {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  if (!client_layer_ || !server_layer_) return;
  // Before the switch: nothing of the cache's may follow the agent's raw bytes.
  close_updates();
  client_layer_->disable_parser();
  if (server_layer_->process_agent_raw(
          io::detail::make_weak_binder(&proxy_connection_t::on_server_raw, weak_from_this())))
    return;
  // The server's command under way ends first; what the agent sent so far waits in the server side, and the agent
  // is not read until then.
  client_layer_->text_layer->pause_reading();
}

void proxy_connection_t::installation_begins() {
  IO_ON_STRAND_IF(on_strand());
  if (server_layer_) server_layer_->announce_installation();
}

void proxy_connection_t::on_server_raw() {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  if (!server_backlog_over_) client_layer_->text_layer->resume_reading();
}

void proxy_connection_t::relay_raw(bool from_agent, io::request_queue&& data) {
  TRACE_FRAME();
  if (from_agent)
    server_layer_->forward_raw(std::move(data));
  else
    client_layer_->forward_raw(std::move(data));
  if (!splice_call_) return;
  if (!splice_) {
    const boost::weak_ptr<srv_side::layer_t> server(server_layer_);
    const boost::shared_ptr<listener_t> listener = listener_.lock();
    splice_ = boost::make_shared<splice_relay_t>(
        client_layer_->text_layer, server_layer_->text_layer, splice_call_,
        [server] {
          const auto layer = server.lock();
          return layer && !layer->agent_raw_pending();
        },
        listener ? listener->pipe_pool() : boost::shared_ptr<io::splice_pipe_pool>());
  }
  splice_->offer(from_agent);
}

void proxy_connection_t::on_snf_update(const std::string& list, std::uint64_t revision, std::int32_t list_number,
                                       std::vector<cache::file_info_t> files, const io::proto::params_range& params,
                                       std::vector<char>&& body, io::proto::body_charge_t charge) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  auto announced = std::make_unique<snf_update_t>(snf_update_t{list, revision, list_number, digest_of(files)});
  updates_t& state = updates();
  if (state.last_snf_update && same_announcement(*announced, *state.last_snf_update)) {
    LOG_TRACE3("[Proxy] %s: Ignore same SNF_UPDATE from server", pair_name().c_str());
    return;
  }
  state.last_snf_update = std::move(announced);
  // Merged before the agent sees it, so the agent's request for the new list always finds it.
  if (cache_) cache_->merge(cache::repo_key_t{list, revision, state.platform}, std::move(files));
  if (client_layer_) client_layer_->forward("SNF_UPDATE", true, params, std::move(body), std::move(charge));
}

void proxy_connection_t::on_anf_state(const std::string& first, const std::vector<std::string>& params) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  updates_t& state = updates();
  state.platform = first;
  if (state.last_snf_update) state.last_snf_update->revision = 0;
  io::proto::cmd_builder_t command("ANF_STATE", false);
  for (const std::string& param : params) command.param(param);
  if (server_layer_) server_layer_->forward(command.finish());
}
