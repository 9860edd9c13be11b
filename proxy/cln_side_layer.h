#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "io/proto/app_layer_base.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/request_queue.h"
#include "io/served_file.h"
#include "io/strand.h"
#include "proxy/cln_side_events.h"
#include "proxy/ping_schedule.h"

class proxy_connection_t;

struct cln_side_layer_test_access;

namespace cln_side {

class layer_t;

// A received command rebuilt for another link: its name, its parameter text byte for byte and its body, taken over
// as it was received (a body of many MiB is never copied); the link it is sent on numbers it. on_done runs once the
// command was written (or dropped), with the sent flag. The body's charge goes with the body's bytes: it is given
// back once they are written or dropped.
io::request_queue format_cmd(const std::string& name, bool has_body, const io::proto::params_range& params,
                             std::vector<char>&& body, boost::function<void(bool)> on_done,
                             io::proto::body_charge_t charge = io::proto::body_charge_t());

// The top of an agent link's stack: the agent's commands go to the handlers of this side, and what the server side
// relays, the update files and the keep-alive "PING" go out to the agent.
class layer_t : public io::proto::app_layer_base<layer_t>, public boost::enable_shared_from_this<layer_t> {
 public:
  typedef io::proto::params_range params_range;
  typedef std::vector<boost::shared_ptr<const io::served_file>> files_t;

  // The agent link has no idle timeout, whatever the options say. Without a ping schedule the layer makes one of
  // its own.
  static boost::shared_ptr<layer_t> create(
      boost::asio::io_context& io_service, const boost::weak_ptr<proxy_connection_t>& owner,
      const io::proto::text_protocol_layer_options& options, const io::strand_ptr& strand = io::strand_ptr(),
      const boost::shared_ptr<ping_schedule_t>& pings = boost::shared_ptr<ping_schedule_t>());
  ~layer_t() override;
  // Made by create only: the key is the base's.
  layer_t(make_key, boost::asio::io_context& io_service, const boost::weak_ptr<proxy_connection_t>& owner,
          const io::proto::text_protocol_layer_options& options, const io::strand_ptr& strand,
          const boost::shared_ptr<ping_schedule_t>& pings);

  static constexpr const char* log_tag = "[Layer/ClnSide]";

  // Empty once the proxy connection is gone.
  boost::shared_ptr<proxy_connection_t> owner() const;

  // From the server side. A relayed command as it came; once the keep-alive is on, its write restarts the "PING"
  // timer. The body stays charged until it is written.
  void forward(const std::string& name, bool has_body, const params_range& params, std::vector<char>&& body,
               io::proto::body_charge_t charge = io::proto::body_charge_t());
  // The last command the agent link frames: everything after it is relayed raw both ways, without "PING".
  void forward_disable_parser(const std::string& name, bool has_body, const params_range& params,
                              std::vector<char>&& body, io::proto::body_charge_t charge = io::proto::body_charge_t());
  // The last plain command (the positive "AUTHORIZE" answer): when compression is allowed, everything sent after it
  // is compressed, and so is what the agent sends once it can have read it (everything it sent before the answer was
  // written is read plain). Its write starts the "PING" keep-alive. A second call relays its command only.
  void forward_enable_filters(const std::string& name, bool has_body, const params_range& params,
                              std::vector<char>&& body, io::proto::body_charge_t charge = io::proto::body_charge_t());
  // The same for a command already built.
  void forward_built_disable_parser(io::request_queue&& command);
  // forward and forward_enable_filters for what is left of a relayed command whose body streamed (the whole command
  // when none of it went yet).
  void forward_relayed(io::request_queue&& command);
  void forward_built_enable_filters(io::request_queue&& command);
  // A whole command built by the server side; the link numbers it.
  void forward_built(io::request_queue&& command);
  // Bytes for the agent as they are (raw relaying); from the first of them on, nothing sent is numbered.
  void forward_raw(io::request_queue&& data);
  // Raw relaying after an agent "INSTALL" or "INSTALLEX" was relayed.
  void disable_parser();
  // The files of one answer back to back, as file spans: sent from their descriptors on a link without an outgoing
  // filter, encoded from pieces read through their descriptors on one with; nothing on a raw link.
  void send_srs_update(std::uint32_t request_number, const files_t& files);

  // The "ARQ_UPDATE" held at its header until the pair may take update requests: read as any other body (read), or
  // dropped as it comes. Nothing when no body is held.
  void release_update_request(bool read);

  // Before any traffic: where this side's handlers and the link's own events go; none drops them.
  void set_events(const boost::weak_ptr<pair_events_iface>& events) { events_ = events; }
  // Empty once the listener is gone.
  boost::shared_ptr<pair_events_iface> events() const { return events_.lock(); }
  void on_connected(const boost::system::error_code& code) override;
  void on_command_header(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const params_range& params) override;

  // The most an agent link holds in bodies the proxy reads itself: the longest update request an honest agent
  // sends. One at a time: a request is taken up as it completes.
  static const std::uint64_t max_held_body_bytes;

 private:
  friend class io::proto::app_layer_base<layer_t>;
  friend class io::detail::deadline_schedule<layer_t>;
  friend struct ::cln_side_layer_test_access;
  typedef std::chrono::steady_clock clock_type;

  void pass_raw(io::request_queue&& data) override;
  void pass_backlog(bool over) override;
  void pass_end(link_end end) override;

  // Every body the agent sends streams on, is dropped as it comes, or is read in memory within what the link may
  // still hold, whatever its handler did; a handler only narrows that.
  void settle_body(const boost::optional<std::uint64_t>& body_size);
  boost::function<void(bool)> restart_ping();
  // A write completion: the next "PING" goes out one period after it.
  void start_timer(bool sent);
  static std::uint32_t now_ms();
  void schedule_ping(ping_schedule_t::period_type after);
  // From the schedule, on any thread, with its hold on the layer, which goes to the strand.
  static void on_deadline(boost::shared_ptr<layer_t>&& layer);
  void on_ping_timer();

  const boost::weak_ptr<proxy_connection_t> owner_;
  boost::weak_ptr<pair_events_iface> events_;
  const boost::shared_ptr<ping_schedule_t> pings_;
  // On the strand, like every write completion that sets it: the end of the last write that restarts the period.
  std::uint32_t last_write_ = 0;
  // Set once the positive "AUTHORIZE" answer was relayed; never cleared.
  bool ping_enabled_ = false;
  // Strand only: the schedule holds an entry for this link. One at a time, so a busy link only notes the time.
  bool ping_scheduled_ = false;
};

}  // namespace cln_side
