#pragma once

// The one place where the relay meets the layer API: a relayed connection made of two text protocol stacks in raw
// mode on one strand, the agent side on the accepted socket and the server side connected to the target. While one
// side's output is over its mark, the other side is not read. A peer's orderly end is passed on once everything it
// sent before has been written to the other side; the pair closes when both directions have ended.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <string>
#include <unordered_map>

#include "io/detail/loop_sockets.h"
#include "io/strand.h"

namespace io::proto {
class text_protocol_layer;
}

namespace bench {

// As the proxy's server accepts it: on the loop's own executor.
using accepted_socket = io::stream_socket_t<boost::asio::ip::tcp>;

class relay_pairs;

class relay_pair : public boost::enable_shared_from_this<relay_pair>, boost::noncopyable {
 public:
  // Connects the server side to target ("host:port"); the accepted socket is read once that side is up, so no byte
  // arrives before it has somewhere to go. The pair stays in pairs until either side goes down.
  static void start(boost::asio::io_context& loop, boost::shared_ptr<accepted_socket> accepted,
                    const std::string& target, relay_pairs& pairs);
  ~relay_pair();

 private:
  relay_pair(boost::asio::io_context& loop, boost::shared_ptr<accepted_socket> accepted, relay_pairs& pairs);

  class side;
  friend class side;

  void wire();
  void on_server_connected();
  // On the strand: the output of one side is over its mark (stop reading the other side) or below half of it.
  void on_backlog(bool agent_output, bool over);
  // On the strand: a peer shut down its write side; the other side ends its output behind what it still holds.
  void on_input_ended(bool from_agent);
  // On the strand: one side's output drained behind such an end, and its write side is down.
  void on_output_ended();
  // Either side down takes the other one down too; the first call wins.
  void close();

  relay_pairs& pairs_;
  boost::shared_ptr<accepted_socket> accepted_;
  io::strand_ptr strand_;
  boost::shared_ptr<side> agent_events_;
  boost::shared_ptr<side> server_events_;
  boost::shared_ptr<io::proto::text_protocol_layer> agent_;
  boost::shared_ptr<io::proto::text_protocol_layer> server_;
  std::atomic<bool> closed_{false};
  // Only on the strand.
  int ended_outputs_ = 0;
};

// Owns every live pair; a pair leaves when it closes.
class relay_pairs : boost::noncopyable {
 public:
  void add(const boost::shared_ptr<relay_pair>& pair);
  // The pair may be released right here; callers hold their own reference while they still use it.
  void remove(const relay_pair* pair);

 private:
  // Guards live_; taken by the accept path and by whichever I/O thread sees a side go down.
  std::mutex mutex_;
  std::unordered_map<const relay_pair*, boost::shared_ptr<relay_pair>> live_;
};

}  // namespace bench
