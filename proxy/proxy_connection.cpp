#include "proxy/proxy_connection.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <memory>
#include <utility>

#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"
#include "proxy/cache.h"
#include "proxy/cln_side_layer.h"
#include "proxy/download_context.h"
#include "proxy/listener.h"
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

// The cache's requester for one list the agent asked for. The cache holds it weakly; the connection owns it, so it
// goes with the connection and the cache then drops the request.
class proxy_connection_t::update_requester_t : public cache::cache_events_t {
 public:
  update_requester_t(const cache::repo_key_t& key, const boost::weak_ptr<proxy_connection_t>& connection)
      : key(key), connection_(connection) {}

  void on_files_ready(const std::vector<mapping_t>& files) override {
    if (const auto connection = connection_.lock()) connection->on_files_ready(seq.load(), files);
  }
  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) override {
    if (const auto connection = connection_.lock()) connection->on_download_needed(context);
  }

  const cache::repo_key_t key;
  // The agent's latest request for this list: its answer carries this number.
  std::atomic<std::uint32_t> seq{0};

 private:
  const boost::weak_ptr<proxy_connection_t> connection_;
};

proxy_connection_t::proxy_connection_t(boost::asio::io_context& io_service, const boost::weak_ptr<listener_t>& listener,
                                       const boost::shared_ptr<cache::cache_t>& cache)
    : io_service_(io_service), listener_(listener), cache_(cache) {}

// The server stack goes first, then the agent stack; each closes its socket as it goes.
proxy_connection_t::~proxy_connection_t() {
  server_layer_.reset();
  client_layer_.reset();
}

void proxy_connection_t::start(const io::stream_socket_variant& socket, const std::string& forward,
                               const io::proto::text_protocol_layer_options& options) {
  TRACE_FRAME();
  // One strand for both links: the pair's events, the server side's machine included, run one at a time.
  const io::strand_ptr strand = io::make_strand(io_service_);
  const boost::weak_ptr<proxy_connection_t> self(shared_from_this());
  client_layer_ = cln_side::layer_t::create(io_service_, self, options, strand);
  server_layer_ = srv_side::layer_t::create(io_service_, self, options, strand);
  client_socket_ = socket;
  wire();
  server_layer_->text_layer->connect(forward);
}

// Every slot holds its target weakly: an event raised after the target is gone reaches nothing.
void proxy_connection_t::wire() {
  const boost::weak_ptr<proxy_connection_t> self(shared_from_this());
  const boost::weak_ptr<cln_side::layer_t> agent(client_layer_);
  const boost::weak_ptr<srv_side::layer_t> server(server_layer_);
  typedef io::proto::params_range params_range;

  server_layer_->forward_signal = [agent](const std::string& name, bool has_body, const params_range& params,
                                          const std::vector<char>& body) {
    if (const auto layer = agent.lock()) layer->forward(name, has_body, params, body);
  };
  server_layer_->forward_disable_parser_signal = [agent](const std::string& name, bool has_body,
                                                         const params_range& params, const std::vector<char>& body) {
    if (const auto layer = agent.lock()) layer->forward_disable_parser(name, has_body, params, body);
  };
  server_layer_->forward_enable_filters_signal = [agent](const std::string& name, bool has_body,
                                                         const params_range& params, const std::vector<char>& body) {
    if (const auto layer = agent.lock()) layer->forward_enable_filters(name, has_body, params, body);
  };
  client_layer_->forward_signal = [server](io::request_queue& command) {
    if (const auto layer = server.lock()) layer->forward(command);
  };
  server_layer_->raw_data_signal = [agent](io::request_queue& data) {
    if (const auto layer = agent.lock()) layer->forward_raw(data);
  };
  client_layer_->raw_data_signal = [server](io::request_queue& data) {
    if (const auto layer = server.lock()) layer->forward_raw(data);
  };
  server_layer_->snf_update_signal = [self](const std::string& list, std::uint64_t revision, std::int32_t list_number,
                                            std::vector<cache::file_info_t> files, const params_range& params,
                                            const std::vector<char>& body) {
    if (const auto connection = self.lock())
      connection->on_snf_update(list, revision, list_number, std::move(files), params, body);
  };
  client_layer_->anf_state_signal = [self](const std::string& first, const std::vector<std::string>& params) {
    if (const auto connection = self.lock()) connection->on_anf_state(first, params);
  };
  client_layer_->download_request_signal = [self](std::uint32_t seq, const std::string& list, std::uint64_t revision,
                                                  int index, const std::vector<char>& mask) {
    if (const auto connection = self.lock()) connection->on_client_download(seq, list, revision, index, mask);
  };
  server_layer_->connected_signal = [self](const boost::system::error_code& code) {
    if (const auto connection = self.lock()) connection->on_server_connected(code);
  };
  server_layer_->disconnected_signal = [self] {
    if (const auto connection = self.lock()) connection->on_disconnected();
  };
  client_layer_->disconnected_signal = [self] {
    if (const auto connection = self.lock()) connection->on_disconnected();
  };
  client_layer_->output_backlog_signal = [self](bool over) {
    if (const auto connection = self.lock()) connection->on_agent_backlog(over);
  };
  server_layer_->output_backlog_signal = [self](bool over) {
    if (const auto connection = self.lock()) connection->on_server_backlog(over);
  };
}

std::string proxy_connection_t::name() const {
  std::lock_guard<small_mutex_t> lock(state_mutex_);
  return name_;
}

void proxy_connection_t::on_server_connected(const boost::system::error_code& code) {
  TRACE_FRAME();
  if (code) {
    remove_from_listener();
    return;
  }
  // The transport takes the socket over; this reference would keep the emptied socket's block for the pair's life.
  const io::stream_socket_variant agent_socket = std::move(client_socket_);
  client_socket_ = io::stream_socket_variant();
  try {
    client_layer_->text_layer->attach(agent_socket);
  } catch (const std::exception& error) {
    // The agent left while its server link was being opened.
    LOG_DEBUG("[Proxy] Agent connection lost before its server link was up: %s", error.what());
    server_layer_->text_layer->disconnect();
    remove_from_listener();
    return;
  }
  std::string joined = client_layer_->name() + "-" + server_layer_->name();
  std::lock_guard<small_mutex_t> lock(state_mutex_);
  name_ = std::move(joined);
}

// Either link lost: the other goes with it, and the pair leaves its listener.
void proxy_connection_t::on_disconnected() {
  TRACE_FRAME();
  client_layer_->text_layer->disconnect();
  server_layer_->text_layer->disconnect();
  remove_from_listener();
}

void proxy_connection_t::on_agent_backlog(bool over) {
  if (over)
    server_layer_->text_layer->pause_reading();
  else
    server_layer_->text_layer->resume_reading();
}

void proxy_connection_t::on_server_backlog(bool over) {
  if (over)
    client_layer_->text_layer->pause_reading();
  else
    client_layer_->text_layer->resume_reading();
}

void proxy_connection_t::remove_from_listener() {
  if (removed_.exchange(true)) return;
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
  const std::uint64_t announced = pack(major, minor);
  std::uint64_t kept = version_.load();
  // Both links may announce at once; the lower pair wins whatever the order.
  while (announced < kept && !version_.compare_exchange_weak(kept, announced)) {
  }
}

bool proxy_connection_t::version_at_least(std::int32_t major, std::int32_t minor) const {
  return pack(major, minor) <= version_.load();
}

void proxy_connection_t::put_pending_request(std::int32_t value, std::uint32_t key) {
  std::lock_guard<small_mutex_t> lock(pending_mutex_);
  for (auto& pending : pending_requests_) {
    if (pending.first != key) continue;
    pending.second = value;
    return;
  }
  if (pending_requests_.size() >= max_pending_requests) pending_requests_.erase(pending_requests_.begin());
  pending_requests_.emplace_back(key, value);
}

std::int32_t proxy_connection_t::take_pending_request(std::uint32_t key) {
  std::lock_guard<small_mutex_t> lock(pending_mutex_);
  const auto found =
      std::find_if(pending_requests_.begin(), pending_requests_.end(),
                   [key](const std::pair<std::uint32_t, std::int32_t>& pending) { return pending.first == key; });
  if (found == pending_requests_.end()) return -1;
  const std::int32_t value = found->second;
  pending_requests_.erase(found);
  return value;
}

void proxy_connection_t::forward_raw_to_client(io::request_queue& data) {
  if (client_layer_) client_layer_->forward_raw(data);
}

void proxy_connection_t::disable_parser() {
  TRACE_FRAME();
  if (!client_layer_ || !server_layer_) return;
  client_layer_->disable_parser();
  server_layer_->process_agent_raw();
}

void proxy_connection_t::on_snf_update(const std::string& list, std::uint64_t revision, std::int32_t list_number,
                                       std::vector<cache::file_info_t> files, const io::proto::params_range& params,
                                       const std::vector<char>& body) {
  TRACE_FRAME();
  auto announced = std::make_unique<snf_update_t>(snf_update_t{list, revision, list_number, digest_of(files)});
  std::string platform;
  {
    std::lock_guard<small_mutex_t> lock(state_mutex_);
    if (last_snf_update_ && same_announcement(*announced, *last_snf_update_)) {
      LOG_TRACE3("[Proxy] %s: Ignore same SNF_UPDATE from server", name_.c_str());
      return;
    }
    last_snf_update_ = std::move(announced);
    platform = platform_;
  }
  // Merged before the agent sees it, so the agent's request for the new list always finds it.
  if (cache_) cache_->merge(cache::repo_key_t{list, revision, platform}, std::move(files));
  if (client_layer_) client_layer_->forward("SNF_UPDATE", true, params, body);
}

void proxy_connection_t::on_anf_state(const std::string& first, const std::vector<std::string>& params) {
  TRACE_FRAME();
  {
    std::lock_guard<small_mutex_t> lock(state_mutex_);
    platform_ = first;
    if (last_snf_update_) last_snf_update_->revision = 0;
  }
  io::proto::cmd_builder_t command("ANF_STATE", false);
  for (const std::string& param : params) command.param(param);
  io::request_queue data = command.finish();
  if (server_layer_) server_layer_->forward(data);
}

void proxy_connection_t::on_client_download(std::uint32_t seq, const std::string& list, std::uint64_t revision,
                                            std::int32_t, const std::vector<char>& mask) {
  TRACE_FRAME();
  if (!cache_) return;
  cache::repo_key_t key{list, revision, std::string()};
  {
    std::lock_guard<small_mutex_t> lock(state_mutex_);
    key.platform = platform_;
  }
  const boost::shared_ptr<update_requester_t> requester = requester_for(key);
  requester->seq = seq;
  cache_->request_update(key, mask, boost::weak_ptr<cache::cache_events_t>(requester));
}

boost::shared_ptr<proxy_connection_t::update_requester_t> proxy_connection_t::requester_for(
    const cache::repo_key_t& key) {
  std::lock_guard<small_mutex_t> lock(state_mutex_);
  for (auto it = requesters_.begin(); it != requesters_.end(); ++it) {
    if ((*it)->key != key) continue;
    requesters_.splice(requesters_.end(), requesters_, it);
    return requesters_.back();
  }
  if (requesters_.size() >= max_update_requesters) requesters_.pop_front();
  requesters_.push_back(boost::make_shared<update_requester_t>(key, shared_from_this()));
  return requesters_.back();
}

void proxy_connection_t::on_files_ready(std::uint32_t seq, const std::vector<cache::cache_events_t::mapping_t>& files) {
  TRACE_FRAME();
  if (client_layer_) client_layer_->send_srs_update(seq, files);
}

void proxy_connection_t::on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) {
  TRACE_FRAME();
  if (!server_layer_) return;
  if (server_layer_->text_layer->raw()) {
    // A raw server link runs no download: without its requesters the cache stops handing this link new ones.
    std::lock_guard<small_mutex_t> lock(state_mutex_);
    requesters_.clear();
    return;
  }
  {
    std::lock_guard<small_mutex_t> lock(state_mutex_);
    context->list_number = last_snf_update_ ? last_snf_update_->list_number : 0;
  }
  server_layer_->post_download_update_request(context);
}
