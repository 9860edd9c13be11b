#include "bench/relay_pair.h"

#include <boost/system/system_error.hpp>
#include <boost/weak_ptr.hpp>
#include <utility>

#include "io/proto/text_protocol_layer.h"

namespace bench {

using io::proto::text_protocol_layer;

void relay_pair::start(boost::asio::io_service& loop, boost::shared_ptr<boost::asio::ip::tcp::socket> accepted,
                       const std::string& target, relay_pairs& pairs) {
  boost::shared_ptr<relay_pair> pair(new relay_pair(loop, std::move(accepted), pairs));
  pair->wire();
  // Listed before the connect, whose outcome may close the pair on another thread at once.
  pairs.add(pair);
  try {
    pair->server_->connect(target);
  } catch (...) {
    pairs.remove(pair.get());
    throw;
  }
}

relay_pair::relay_pair(boost::asio::io_service& loop, boost::shared_ptr<boost::asio::ip::tcp::socket> accepted,
                       relay_pairs& pairs)
    : pairs_(pairs),
      accepted_(std::move(accepted)),
      agent_(text_protocol_layer::create(loop, io::proto::text_protocol_layer_options())),
      server_(text_protocol_layer::create(loop, io::proto::text_protocol_layer_options())) {}

relay_pair::~relay_pair() = default;

// Slots hold the pair weakly: the layers keep their signals, and the pair keeps the layers.
void relay_pair::wire() {
  boost::weak_ptr<relay_pair> weak = shared_from_this();
  agent_->raw_data_signal.connect([weak](io::request_queue& data) {
    if (boost::shared_ptr<relay_pair> pair = weak.lock()) pair->server_->send(std::move(data));
  });
  server_->raw_data_signal.connect([weak](io::request_queue& data) {
    if (boost::shared_ptr<relay_pair> pair = weak.lock()) pair->agent_->send(std::move(data));
  });
  server_->connected_signal.connect([weak](const boost::system::error_code& code) {
    boost::shared_ptr<relay_pair> pair = weak.lock();
    if (!pair) return;
    if (code)
      pair->close();
    else
      pair->on_server_connected();
  });
  auto close_on_down = [weak] {
    if (boost::shared_ptr<relay_pair> pair = weak.lock()) pair->close();
  };
  agent_->disconnected_signal.connect(close_on_down);
  server_->disconnected_signal.connect(close_on_down);
  agent_->disable_parser();
  server_->disable_parser();
}

// On the server side's strand. The socket leaves the pair here, so a close on the agent's strand never meets it.
void relay_pair::on_server_connected() {
  if (closed_) return;
  const boost::shared_ptr<boost::asio::ip::tcp::socket> accepted = std::move(accepted_);
  try {
    agent_->attach(accepted);
  } catch (const boost::system::system_error&) {
    // The client left before its server side came up.
    close();
  }
}

void relay_pair::close() {
  if (closed_.exchange(true)) return;
  agent_->disconnect();
  server_->disconnect();
  pairs_.remove(this);
}

void relay_pairs::add(const boost::shared_ptr<relay_pair>& pair) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_.emplace(pair.get(), pair);
}

void relay_pairs::remove(const relay_pair* pair) {
  boost::shared_ptr<relay_pair> leaving;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = live_.find(pair);
    if (found == live_.end()) return;
    leaving = std::move(found->second);
    live_.erase(found);
  }
  // Released outside the lock: the pair's layers go with it.
}

}  // namespace bench
