// The update gate of a pair: an agent's update request waits at its header, unread, for the server's authorisation,
// goes to the cache once it is given, and the cache's answers come back through the requesters, each on the pair's
// strand.

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_parser.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/trace_frame.h"
#include "proxy/cache.h"
#include "proxy/cln_side_layer.h"
#include "proxy/download_context.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_layer.h"

// The cache's requester for one list the agent asked for. The cache holds it weakly; the connection owns it, so it
// goes with the connection and the cache then drops the request.
class proxy_connection_t::update_requester_t : public cache::cache_events_t,
                                               public boost::enable_shared_from_this<update_requester_t> {
 public:
  update_requester_t(const cache::repo_key_t& key, const boost::weak_ptr<proxy_connection_t>& connection)
      : key(key), connection_(connection) {}

  // From the cache's worker the answer goes on through the pair's strand, with the number of the request it
  // answers.
  void on_files_ready(std::uint32_t seq, const std::vector<mapping_t>& files) override {
    post([seq, files](proxy_connection_t& connection, update_requester_t& self) {
      self.answered = true;
      connection.on_files_ready(seq, files, std::exchange(self.answer_due, false));
    });
  }
  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) override {
    post([context](proxy_connection_t& connection, update_requester_t& self) {
      // Its files did not stay: no answer of the cache's is due any more.
      self.answer_due = false;
      connection.on_download_needed(context);
    });
  }
  download_stance may_download() const override {
    if (held_back.load(std::memory_order_acquire)) return download_stance::held_back;
    if (agent_holds_link.load(std::memory_order_acquire)) return download_stance::asks_again;
    if (after_others.load(std::memory_order_acquire)) return download_stance::after_others;
    return download_stance::now;
  }

  const cache::repo_key_t key;
  // On the strand: the number of the agent's latest request for this list, for the log, and whether it was answered.
  std::uint32_t seq = 0;
  bool answered = false;
  // On the strand: a download of this list ended on the server link with its whole answer, so the cache's answer
  // comes once the files are in place; the server's end waits for it.
  bool answer_due = false;
  // Set on the strand while a stalled answer holds the server link; the cache reads it from its threads.
  std::atomic<bool> held_back{false};
  // The same while the agent holds the server link (srv_side::layer_t::held_for_agent); once it no longer does, the
  // connection asks the cache to serve this request again.
  std::atomic<bool> agent_holds_link{false};
  // Set on the strand once the server let a download stall (srv_side::layer_t::let_download_stall): other links fetch
  // this requester's files first.
  std::atomic<bool> after_others{false};

 private:
  template <typename Work>
  void post(Work&& work) {
    boost::shared_ptr<proxy_connection_t> connection = connection_.lock();
    if (!connection) return;
    // Answered inside the request, on the strand: at once, before the agent's next command.
    const io::strand_ptr strand = connection->strand();
    if (strand->running_in_this_thread()) return work(*connection, *this);
    // The worker's hold goes to the strand with the answer: the pair may have let go meanwhile, and its teardown
    // runs there.
    io::post_holding(*strand, std::move(connection),
                     [self = shared_from_this(), work](proxy_connection_t& alive) mutable {
                       // The connection may have dropped this requester while the answer waited for the strand.
                       if (!alive.updates_) return;
                       const auto& requesters = alive.updates_->requesters;
                       if (std::find(requesters.begin(), requesters.end(), self) == requesters.end()) return;
                       work(alive, *self);
                     });
  }

  const boost::weak_ptr<proxy_connection_t> connection_;
};

cln_side::pair_events_iface::update_request_t proxy_connection_t::on_update_request_header() {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  if (!cache_ || updates_closed_ || !server_layer_ || !client_layer_ || client_layer_->text_layer->raw())
    return update_request_t::drop;
  switch (server_layer_->readiness()) {
    case srv_side::readiness_t::ready:
      return update_request_t::read;
    case srv_side::readiness_t::pending:
      // Behind an end already seen, a hold would keep that end from being read.
      return (ends_seen_ & end_bit(true)) != 0 ? update_request_t::drop : update_request_t::hold;
    case srv_side::readiness_t::lost:
      break;
  }
  return update_request_t::drop;
}

void proxy_connection_t::on_client_download(std::uint32_t seq, const std::string& list, std::uint64_t revision,
                                            std::int32_t, const std::vector<char>& mask) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  // Read only through an open gate; one that closed while the body arrived takes it no more.
  if (!cache_ || !updates_open()) return;
  request_update(seq, cache::repo_key_t{list, revision, updates().platform}, mask);
}

void proxy_connection_t::request_update(std::uint32_t seq, const cache::repo_key_t& key,
                                        const std::vector<char>& mask) {
  const boost::shared_ptr<update_requester_t> requester = requester_for(key);
  requester->seq = seq;
  requester->answered = false;
  cache_->request_update(key, mask, boost::weak_ptr<cache::cache_events_t>(requester), seq);
}

void proxy_connection_t::server_readiness(srv_side::readiness_t) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  switch (server_layer_->readiness()) {
    case srv_side::readiness_t::pending:
      return;
    case srv_side::readiness_t::lost:
      return close_updates();
    case srv_side::readiness_t::ready:
      break;
  }
  // A turn later: the "AUTHORIZE" answer that made the link ready, and the agent link's switch behind it, go first.
  boost::asio::post(*strand(),
                    io::detail::make_weak_binder(&proxy_connection_t::release_held_update, weak_from_this()));
}

void proxy_connection_t::release_held_update() {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  // Read as any request once the gate is open; dropped as it comes when it closed meanwhile.
  if (client_layer_) client_layer_->release_update_request(updates_open());
}

bool proxy_connection_t::updates_open() const {
  return !updates_closed_ && server_layer_ && client_layer_ &&
         server_layer_->readiness() == srv_side::readiness_t::ready && !client_layer_->text_layer->raw();
}

void proxy_connection_t::close_updates(bool keep_answers_due) {
  updates_closed_ = true;
  if (client_layer_) client_layer_->release_update_request(false);
  // The cache holds the requesters weakly: with them go its records of this connection's requests.
  if (!updates_) return;
  updates_->requesters.remove_if([keep_answers_due](const boost::shared_ptr<update_requester_t>& requester) {
    return !keep_answers_due || !requester->answer_due;
  });
  pass_held_server_end();
}

bool proxy_connection_t::answers_due() const {
  if (!updates_) return false;
  const auto& requesters = updates_->requesters;
  return std::any_of(requesters.begin(), requesters.end(),
                     [](const boost::shared_ptr<update_requester_t>& requester) { return requester->answer_due; });
}

void proxy_connection_t::pass_held_server_end() {
  if (!updates_ || !updates_->server_end_held || answers_due()) return;
  updates_->server_end_held = false;
  client_layer_->text_layer->end_output();
}

void proxy_connection_t::server_download_done(const cache::repo_key_t& key) {
  IO_ON_STRAND_IF(on_strand());
  if (!updates_ || updates_closed_) return;
  for (const boost::shared_ptr<update_requester_t>& requester : updates_->requesters)
    if (requester->key == key && !requester->answered) requester->answer_due = true;
}

boost::shared_ptr<proxy_connection_t::update_requester_t> proxy_connection_t::requester_for(
    const cache::repo_key_t& key) {
  std::list<boost::shared_ptr<update_requester_t>>& requesters = updates().requesters;
  for (auto it = requesters.begin(); it != requesters.end(); ++it) {
    if ((*it)->key != key) continue;
    requesters.splice(requesters.end(), requesters, it);
    return requesters.back();
  }
  if (requesters.size() >= max_update_requesters) {
    // An answered list makes room; with every one still waiting, another would cost an answer the agent expects.
    const auto answered =
        std::find_if(requesters.begin(), requesters.end(),
                     [](const boost::shared_ptr<update_requester_t>& held) { return held->answered; });
    if (answered == requesters.end()) refuse_another_list(key);
    requesters.erase(answered);
  }
  requesters.push_back(boost::make_shared<update_requester_t>(key, shared_from_this()));
  requesters.back()->held_back.store(server_layer_ && server_layer_->answer_stalled(), std::memory_order_release);
  requesters.back()->agent_holds_link.store(server_layer_ && server_layer_->held_for_agent(),
                                            std::memory_order_release);
  requesters.back()->after_others.store(server_layer_ && server_layer_->let_download_stall(),
                                        std::memory_order_release);
  return requesters.back();
}

void proxy_connection_t::refuse_another_list(const cache::repo_key_t& key) const {
  // Thrown through the agent's "ARQ_UPDATE" handler: the agent link logs the violation and ends.
  throw io::proto::text_protocol_parser::internal_parser_violation(
      string_printf("ARQ_UPDATE for list %s while %d lists wait for an answer", log_escaped(key.name).c_str(),
                    static_cast<int>(max_update_requesters)));
}

void proxy_connection_t::on_files_ready(std::uint32_t seq, const std::vector<cache::cache_events_t::mapping_t>& files,
                                        bool answer_due) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  // What the server sent before its end reaches the agent before that end: the answer made of it goes first.
  const bool ahead_of_end = answer_due && updates_ && updates_->server_end_held;
  // The links may have changed mode while the answer waited: nothing of the cache's may land in relayed bytes.
  if (!updates_open() && !ahead_of_end) return close_updates(true);
  client_layer_->send_srs_update(seq, files);
  if (ahead_of_end) pass_held_server_end();
}

void proxy_connection_t::hold_back_downloads(bool held) {
  IO_ON_STRAND_IF(on_strand());
  if (!updates_) return;
  for (const boost::shared_ptr<update_requester_t>& requester : updates_->requesters)
    requester->held_back.store(held, std::memory_order_release);
}

void proxy_connection_t::server_download_stalled() {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  if (!updates_) return;
  for (const boost::shared_ptr<update_requester_t>& requester : updates_->requesters)
    requester->after_others.store(true, std::memory_order_release);
}

void proxy_connection_t::server_agent_hold(bool held) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  if (!updates_) return;
  for (const boost::shared_ptr<update_requester_t>& requester : updates_->requesters)
    requester->agent_holds_link.store(held, std::memory_order_release);
  // An installation behind the command takes the link over: nothing of the cache's is due on it any more.
  if (held || !cache_ || !updates_open() || !server_layer_->carries_downloads()) return;
  // The link is free: a request the cache kept from a download meanwhile, or whose download was given back, is
  // served again, and gets its files, a download, or waits as any request does. Asked after the flags went down, so
  // a look the cache took before that is followed by one that sees the link free.
  for (const boost::shared_ptr<update_requester_t>& requester : updates_->requesters)
    if (!requester->answered) cache_->serve_again(requester->key);
}

void proxy_connection_t::on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) {
  TRACE_FRAME();
  IO_ON_STRAND_IF(on_strand());
  if (!updates_open()) {
    // Dropped unused: its files are missing again, and without this connection's requesters the cache hands the
    // next download to another.
    return close_updates(true);
  }
  context->list_number = updates_ && updates_->last_snf_update ? updates_->last_snf_update->list_number : 0;
  server_layer_->post_download_update_request(context);
}
