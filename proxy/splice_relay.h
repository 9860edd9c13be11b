#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "io/proto/text_protocol_layer.h"
#include "io/request_queue.h"
#include "io/splice_pump.h"

// Moves the raw bytes of a relayed pair from socket to socket with splice(2) (io/splice_pump.h), each direction on
// its own. A direction is taken over only when the order of its bytes cannot suffer: both links relay plain raw
// bytes (no filter either way, no command left to finish), nothing waits between them, and the destination has
// written everything queued for it; its source is not read through its layers from the offer on. Until then, and
// for good once a socket refuses splice, the bytes pass through the layers. A spliced destination that writes nothing
// for its link's output stall time is dropped as its layers would drop it. Everything on the pair's strand.
class splice_relay_t : public boost::enable_shared_from_this<splice_relay_t>, boost::noncopyable {
 public:
  typedef boost::shared_ptr<io::proto::text_protocol_layer> link_ptr;

  // nothing_held: no bytes of either link wait between the links (the server side may hold the agent's).
  // pipes may be empty: each direction then keeps a pipe of its own while it is spliced.
  splice_relay_t(const link_ptr& agent, const link_ptr& server, io::splice_call call,
                 boost::function<bool()> nothing_held, const boost::shared_ptr<io::splice_pipe_pool>& pipes);
  // From any thread, as the pair's owner lets go: a pump still at work on the strand stops once its links are gone,
  // and its pipe closes with it.
  ~splice_relay_t() = default;

  // Raw bytes from one link have just been relayed through the layers: the direction is taken over as soon as it
  // may be.
  void offer(bool from_agent);
  // The pair ends: the pumps stop for good and their pipes close; what they moved stays counted. On the strand.
  void close();
  // Bytes relayed by splice from one link to the other.
  std::uint64_t moved(bool from_agent) const;
  // Bytes of one link wait in a pipe for the other.
  bool holds(bool from_agent) const;

 private:
  enum class mode { layered, taking_over, spliced };

  struct direction_t {
    mode now = mode::layered;
    boost::shared_ptr<io::splice_pump> pump;
    std::uint64_t moved_before = 0;
  };

  direction_t& direction(bool from_agent) { return from_agent ? from_agent_ : from_server_; }
  const link_ptr& source(bool from_agent) const { return from_agent ? agent_ : server_; }
  const link_ptr& destination(bool from_agent) const { return from_agent ? server_ : agent_; }
  bool may_splice() const;
  void on_output_idle(bool from_agent);
  void on_refused(bool from_agent, io::request_queue& leftover);
  // The direction goes back to its layers: leftover is written first, then the source is read again.
  void hand_back(bool from_agent, io::request_queue&& leftover);
  void release(direction_t& direction);

  const link_ptr agent_;
  const link_ptr server_;
  const io::splice_call call_;
  const boost::shared_ptr<io::splice_pipe_pool> pipes_;
  const boost::function<bool()> nothing_held_;
  direction_t from_agent_;
  direction_t from_server_;
  bool refused_ = false;
  bool closed_ = false;
};
