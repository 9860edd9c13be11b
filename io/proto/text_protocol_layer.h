#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "io/detail/stream_socket_variant.h"
#include "io/proto/body_writer.h"
#include "io/proto/params.h"
#include "io/proto/signals.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/proto/text_protocol_parser.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "io/transformation_layer.h"

namespace io {
namespace proto {

// The top of a connection side's generic stack: numbers and frames outgoing commands, parses arriving bytes into
// commands reported through signals, streams bodies into a buffer or a body writer, and can be switched for good to
// raw relaying. A switch asked for from a slot of the link's own commands (raw mode, a new incoming filter) takes
// effect right behind the command under way, even in the middle of an arriving chunk.
class text_protocol_layer : public transformation_layer_events,
                            public boost::enable_shared_from_this<text_protocol_layer>,
                            private text_protocol_parser_events,
                            boost::noncopyable {
 public:
  typedef body_writer_iface writer_iface;
  typedef text_protocol_parser::internal_parser_violation internal_parser_violation;
  typedef io::strand_ptr strand_ptr;

  // Raised on the link's strand; slots run right there.
  boost::signals2::signal<void(const boost::system::error_code&)> connected_signal;
  boost::signals2::signal<void()> disconnected_signal;
  // params stays valid from this signal until command_signal of the same command has returned.
  boost::signals2::signal<void(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                               const params_range&)>
      command_header_signal;
  // The body is valid during the call only and may be taken; empty when a custom writer took the bytes.
  boost::signals2::signal<void(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                               const params_range&, std::vector<char>&)>
      command_signal;
  boost::signals2::signal<void(std::uint64_t body_length, std::uint64_t received)> body_progress_signal;
  boost::signals2::signal<void(request_queue&)> raw_data_signal;
  boost::signals2::signal<void(const char*)> violation_signal;

  static boost::shared_ptr<text_protocol_layer> create(boost::asio::io_service& io_service,
                                                       const text_protocol_layer_options& options);
  ~text_protocol_layer() override;

  // The server link: a blank-separated list of client specs; the outcome comes as on_connected.
  void connect(const std::string& addresses);
  // The agent link: an accepted socket is read at once; no on_connected follows.
  void attach(const stream_socket_variant& socket);
  void disconnect();

  std::string name() const;
  strand_ptr strand() const;
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  const boost::shared_ptr<transformation_layer>& lower() const { return lower_; }

  // Any thread. Each returns the number the command went out with (0 when raw or unnumbered); commands reach the
  // wire in the order of their numbers.
  std::uint32_t send(request_queue data);
  // The command is the last one framed: everything after it, both ways, is relayed raw.
  std::uint32_t send_and_disable_parser(request_queue data);
  // The command goes out as it is; the filter encodes every byte sent after it.
  std::uint32_t send_and_add_outcoming_filter(request_queue data,
                                              const transformation_layer::outcoming_filter_ptr& filter);
  void add_outcoming_filter(const transformation_layer::outcoming_filter_ptr& filter);
  // From a slot of this link's command: decodes the bytes right behind that command. Elsewhere: decodes the chunks
  // that arrive after the call.
  void add_incoming_filter(const transformation_layer::incoming_filter_ptr& filter);
  // Raw mode for good. From a slot of this link's command the bytes right behind it are the first relayed raw.
  void disable_parser();
  bool raw() const { return raw_; }

  // From a command_header_signal slot: the body of that command goes to writer.
  void set_custom_writer(const boost::shared_ptr<writer_iface>& writer);

  void on_connected(const boost::system::error_code& code) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& data) override;
  void on_error(const char* what) override;

 private:
  text_protocol_layer(boost::asio::io_service& io_service, const text_protocol_layer_options& options);

  // text_protocol_parser_events
  void on_command_header(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const params_range& params) override;
  void on_body_progress(std::uint64_t body_length, std::uint64_t received) override;
  void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                  const params_range& params, std::vector<char>& body) override;
  void on_violation(const char* text) override;
  std::string connection_name() const override { return name(); }

  // With send_mutex_ held: puts the next number in front of data and logs it.
  std::uint32_t number(request_queue& data);
  // True inside on_data_arrived on its own thread, where a switch must wait for the end of the command under way.
  bool parsing_here() const;
  void ask_switch();
  void log_raw_mode() const;
  // The parser stopped behind the switching command; rest holds the bytes after it.
  void take_switch(request_queue& data, request_queue& rest);

  text_protocol_layer_options options_;
  boost::shared_ptr<transformation_layer> lower_;
  text_protocol_parser parser_;
  // Numbering and hand-over are one step, so the wire order is the order of the numbers; recursive because a
  // completion dropped on the way down may send again.
  boost::recursive_mutex send_mutex_;
  std::atomic<std::uint32_t> outgoing_{0};
  std::atomic<bool> raw_{false};
  // The thread in on_data_arrived, if any.
  std::atomic<std::thread::id> parsing_thread_{std::thread::id()};
  // Strand only: a switch asked for while parsing, and the incoming filters that join with it.
  bool switch_pending_ = false;
  std::vector<transformation_layer::incoming_filter_ptr> joining_filters_;
};

}  // namespace proto
}  // namespace io
