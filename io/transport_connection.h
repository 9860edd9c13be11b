#pragma once

// One stream socket's life inside a transport layer. Only the transport layer makes these.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <string>

#include "io/request_queue_cursor.h"
#include "io/transport_layer.h"

namespace io {

// How the layer holds its current connection, whatever its protocol.
class transport_layer::impl_iface {
 public:
  virtual ~impl_iface() = default;
  virtual void send(request_queue data, boost::function<void()> done) = 0;
  virtual std::string name() const = 0;
  virtual void set_idle_timeout(const boost::posix_time::time_duration& timeout) = 0;
};

// The same for tcp, spx and nbs. Every completion reaches it through a weak binder, so completions that arrive
// after the layer has released it do nothing; the one that releases it keeps it alive until it returns.
template <typename P>
class transport_layer::impl : public transport_layer::impl_iface,
                              public boost::enable_shared_from_this<transport_layer::impl<P>>,
                              boost::noncopyable {
 public:
  typedef boost::asio::basic_stream_socket<P> socket_type;
  typedef typename P::endpoint endpoint_type;

  explicit impl(const boost::shared_ptr<transport_layer>& owner);
  // Tears the connection down: posts on_disconnected when it was up, closes the socket.
  ~impl() override;

  // Each is called once, right after construction, with the layer's lock held.
  void connect(const endpoint_type& endpoint);
  void attach(const boost::shared_ptr<socket_type>& socket);

  void send(request_queue data, boost::function<void()> done) override;
  std::string name() const override { return name_; }
  void set_idle_timeout(const boost::posix_time::time_duration& timeout) override;

 private:
  void handle_connect(const boost::system::error_code& error);
  void start_read();
  void handle_read(boost::shared_ptr<char[]> buffer, const boost::system::error_code& error, std::size_t bytes);
  void write_some(const boost::function<void()>& done, const boost::shared_ptr<request_queue>& data,
                  const request_queue_cursor& cursor);
  void handle_write_some(boost::function<void()> done, boost::shared_ptr<request_queue> data,
                         request_queue_cursor cursor, const boost::system::error_code& error, std::size_t bytes);
  void handle_send(boost::function<void()> done, boost::shared_ptr<request_queue> data,
                   const boost::system::error_code& error, std::size_t bytes);
  void start_idle_timer();
  void handle_idle_timer(const boost::system::error_code& error);
  void do_set_idle_timeout(const boost::posix_time::time_duration& timeout);
  void disconnect_owner();

  boost::weak_ptr<transport_layer> owner_;
  boost::shared_ptr<socket_type> socket_;
  strand_ptr strand_;
  boost::weak_ptr<transport_layer_events> events_sink_;
  boost::shared_ptr<char[]> read_buffer_;
  std::size_t read_buffer_size_;
  boost::posix_time::time_duration idle_timeout_;
  bool send_via_strand_;
  // Set before any completion can run and never changed afterwards: handlers off the strand read it freely.
  std::string name_;
  boost::asio::deadline_timer idle_timer_;
  bool connected_ = false;
};

}  // namespace io
