#include "io/transport_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <limits>
#include <utility>

#include "io/close_on_exec.h"
#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/netbios.h"
#include "io/detail/strand_hop.h"
#include "io/detail/weak_binder.h"
#include "io/kernel_copy.h"
#include "io/request_queue_cursor.h"
#include "io/served_file.h"
#include "io/sigpipe_guard.h"
#include "io/socket_reset.h"
#include "kern/logger.h"

namespace io {

using boost::placeholders::_1;
using detail::make_weak_binder;

namespace {

// A file span goes out in pieces of this size where sendfile is refused; one buffer per write in flight.
constexpr std::size_t file_piece_size = 64 * 1024;

}  // namespace

// One send's whole write, moved from each gather write's completion into the next: the requests travel with it,
// so nothing is allocated per step beyond the operation itself, and a write that outlives its connection still
// releases its requests and tells the sender.
template <typename P>
class transport_layer::impl<P>::write_op {
 public:
  write_op(boost::weak_ptr<impl> connection, request_queue&& data, send_done_type&& done)
      : connection_(std::move(connection)), data_(std::move(data)), cursor_(data_), done_(std::move(done)) {}
  // The cursor points into the requests, which stay where they are when the queue moves.
  write_op(write_op&&) = default;

  request_queue_cursor::batch_type next_batch(bool stop_at_files) const { return cursor_.next_batch(stop_at_files); }
  const request_from_file* file_at_head() const { return cursor_.file_at_head(); }
  std::size_t offset() const { return cursor_.offset(); }
  bool done() const { return cursor_.done(); }
  // Moves past bytes sent by other means than a gather write; true once every byte is out.
  bool advance(std::size_t bytes) {
    cursor_.consume(bytes);
    return cursor_.done();
  }
  // Room for a piece of a file read before it is written; kept while the op lives, made on first use.
  char* staging() {
    if (!staging_) staging_.reset(new char[file_piece_size]);
    return staging_.get();
  }
  // A send of this op's own failed: the connection goes as on a failed gather write.
  void fail(impl& connection, const boost::system::error_code& error) {
    connection.write_ended();
    connection.on_write_failed(error);
    drop_unsent(std::move(data_), done_);
  }

  // On the strand, like the write's start.
  void operator()(const boost::system::error_code& error, std::size_t bytes) {
    // The connection may be gone (its socket closed, the write aborted) or let go meanwhile: the write ends here.
    boost::shared_ptr<impl> alive = connection_.lock();
    if (!error) {
      cursor_.consume(bytes);
      if (cursor_.done()) {
        if (alive) alive->write_ended();
        data_.mark_sent();
        data_.clear();
        if (done_) done_(true);
        return;
      }
    }
    if (alive && !error && !alive->retired_) {
      if (bytes != 0) alive->tell_write_progress();
      alive->write_some(std::move(*this));
      return;
    }
    if (alive) alive->write_ended();
    if (alive && error) alive->on_write_failed(error);
    drop_unsent(std::move(data_), done_);
  }

 private:
  boost::weak_ptr<impl> connection_;
  request_queue data_;
  request_queue_cursor cursor_;
  send_done_type done_;
  std::unique_ptr<char[]> staging_;
};

template <typename P>
transport_layer::impl<P>::impl(const boost::shared_ptr<transport_layer>& owner)
    : owner_(owner),
      strand_(owner->strand_),
      events_sink_(owner->events_sink_),
      socket_(owner->io_service()),
      idle_(idle_watch_for(owner->io_service(), owner->idle_timeout_)),
      read_buffer_size_(owner->read_buffer_size_),
      half_close_(owner->half_close_),
      end_watched_(false),
      end_seen_(false),
      idle_armed_(false),
      sendfile_refused_(false),
      reset_on_close_(false),
      reading_paused_(owner->reading_paused_) {}

template <typename P>
transport_layer::impl<P>::~impl() {
  if (open()) {
    // Posted, so the layer above hears of it after the socket is closed and never inside a transport call.
    if (connected_)
      boost::asio::post(*strand_, make_weak_binder(&transport_layer_events::on_disconnected, events_sink_));
    boost::system::error_code ignored;
    if (idle_) idle_->timer.cancel(ignored);
    forget_end();
    forget_ready();
    close_socket();
  }
  LOG_DEBUG3("[Layer/Transport] %s: dead", name_text());
}

template <typename P>
void transport_layer::impl<P>::retire() {
  if (retired_) return;
  retired_ = true;
  // Held until it has run: the end of this connection reaches the layer above before the outcome of the next one,
  // whichever handler of this one still runs meanwhile.
  const boost::shared_ptr<impl> self = this->shared_from_this();
  boost::asio::post(*strand_, [self] { self->close_and_report(); });
}

template <typename P>
void transport_layer::impl<P>::close_and_report() {
  IO_ON_STRAND(*strand_);
  if (!open()) return;
  boost::system::error_code ignored;
  if (idle_) idle_->timer.cancel(ignored);
  forget_end();
  forget_ready();
  close_socket();
  if (connected_) make_weak_binder(&transport_layer_events::on_disconnected, events_sink_)();
}

template <typename P>
void transport_layer::impl<P>::connect(const endpoint_type& endpoint) {
  name_ = shared_text_t(detail::to_string(endpoint));
  auto on_connect =
      boost::asio::bind_executor(*strand_, make_weak_binder(&impl::handle_connect, this->shared_from_this()));
  boost::system::error_code error;
  open_close_on_exec(socket_, endpoint.protocol(), error);
  if (error) {
    // A failed open is reported like any failed connect: later, on the strand.
    boost::asio::post(*strand_, boost::bind(on_connect, error));
    return;
  }
  socket_.async_connect(endpoint, on_connect);
}

template <typename P>
void transport_layer::impl<P>::handle_connect(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  // Replaced while the connect was under way: its outcome belongs to no one, and close_and_report ends it.
  if (retired_) return;
  boost::system::error_code outcome = error;
  // The socket is read by non-blocking reads; setting the mode only fails on a socket that is already broken.
  if (!outcome) socket_.non_blocking(true, outcome);
  if (outcome) {
    LOG_DEBUG3("[Layer/Transport] %s: Async connect failed because of %s", name_text(), outcome.message().c_str());
  } else {
    // Both on the strand before the event below, so no chunk can overtake on_connected.
    start_idle_timer();
    start_reading();
  }
  make_weak_binder(&transport_layer_events::on_connected, events_sink_)(outcome);
}

template <typename P>
void transport_layer::impl<P>::attach(boost::shared_ptr<socket_type> socket, shared_text_t name) {
  if (!socket) throw boost::system::system_error(boost::asio::error::bad_descriptor);
  // Taken over, not shared: the accepted socket's own block goes with the caller's last reference.
  socket_ = std::move(*socket);
  boost::system::error_code error;
  const endpoint_type peer = socket_.remote_endpoint(error);
  if (!error) socket_.non_blocking(true, error);
  if (error) throw boost::system::system_error(error);
  // The acceptor's accept leaves the flag off; the socket is open, so setting it cannot fail.
  set_close_on_exec(native_handle(), error);
  name_ = name.empty() ? shared_text_t(detail::to_string(peer)) : std::move(name);
  start_idle_timer();
  start_reading();
}

template <typename P>
void transport_layer::impl<P>::start_reading() {
  // An urgent byte is read as the byte it is, where it stands: the bytes relayed are the bytes sent, and a splice
  // that meets it is not stopped for good. A socket kind that refuses the option has no urgent data.
  const int in_line = 1;
  ::setsockopt(native_handle(), SOL_SOCKET, SO_OOBINLINE, &in_line, sizeof in_line);
  // Only now: a send that sees it finds the socket in its final mode.
  connected_ = true;
  if (reading_paused_)
    watch_end();
  else
    start_wait();
}

template <typename P>
void transport_layer::impl<P>::start_wait() {
  read_pending_ = true;
  socket_.async_wait(boost::asio::socket_base::wait_read,
                     detail::strand_hop<impl, &impl::on_readable>(this->weak_from_this()));
}

template <typename P>
void transport_layer::impl<P>::on_readable(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  read_pending_ = false;
  // Let go by the layer while the wait was queued: the holder that is left only closes it.
  if (retired_) return;
  if (error) {
    LOG_DEBUG3("[Layer/Transport] %s: Read operation failed because of %s", name_text(), error.message().c_str());
    disconnect_owner();
    return;
  }
  if (!reading_paused_) read_burst();
}

template <typename P>
void transport_layer::impl<P>::on_continue() {
  IO_ON_STRAND(*strand_);
  read_pending_ = false;
  // Paused or let go after the continuation was posted: resume_reading starts a new wait.
  if (retired_ || reading_paused_) return;
  read_burst();
}

template <typename P>
void transport_layer::impl<P>::read_burst() {
  // Room for the next read. Given away with a read that fills a quarter of it or more; after a smaller read it
  // stays for the next one, and it goes with this call, so an idle connection holds none.
  request_queue room;
  struct burst_end {
    bool& in_burst;
    ~burst_end() { in_burst = false; }
  };
  in_burst_ = true;
  const burst_end end{in_burst_};
  const read_window_iface* const window = read_window();
  for (int read = 0; read < reads_per_wakeup; ++read) {
    // The layer above may have paused reading or dropped the link from on_data_arrived.
    if (reading_paused_ || retired_) return;
    // Room kept from a small read may be wider than the window has become since.
    if (!room.empty() && window && room.head()->mutable_buffer().size() > window->read_window()) room.clear();
    if (room.empty()) room = request_queue::uninitialised(read_size(window), request_queue::callback_type());
    const boost::asio::mutable_buffer space = room.head()->mutable_buffer();
    boost::system::error_code error;
    const std::size_t bytes = socket_.read_some(space, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      start_wait();
      return;
    }
    if (error == boost::asio::error::interrupted) continue;
    if (error == boost::asio::error::eof) {
      on_input_end();
      return;
    }
    if (error) {
      LOG_DEBUG3("[Layer/Transport] %s: Read operation failed because of %s", name_text(), error.message().c_str());
      disconnect_owner();
      return;
    }
    request_queue chunk;
    if (bytes < space.size() / 4) {
      // Small chunks (commands) get a block of their own size instead of pinning the large one.
      chunk = request_queue::from_cloned_data(space.data(), bytes, request_queue::callback_type());
    } else {
      // Only this reader makes the room, so its request is the cloned kind.
      static_cast<request_from_cloned_data*>(room.head())->shrink(bytes);
      chunk = std::move(room);
    }
    deliver(chunk);
  }
  // More may be waiting: the strand's other handlers, the relayed peer's among them, get their turn first.
  read_pending_ = true;
  boost::asio::post(*strand_, make_weak_binder(&impl::on_continue, this->shared_from_this()));
}

template <typename P>
const read_window_iface* transport_layer::impl<P>::read_window() const {
  // The window outlives the connections; the owner may not, and a connection it let go reads no more anyway.
  const boost::shared_ptr<transport_layer> owner = owner_.lock();
  return owner ? owner->read_window_ : nullptr;
}

template <typename P>
std::size_t transport_layer::impl<P>::read_size(const read_window_iface* window) {
  // Without a count (an error shows at the read itself) the configured size is read.
  boost::system::error_code ignored;
  const std::size_t waiting = socket_.available(ignored);
  const std::size_t size = std::max<std::size_t>(read_buffer_size_, std::min(waiting, max_read_size));
  return window ? std::min(size, std::max<std::size_t>(window->read_window(), 1)) : size;
}

template <typename P>
void transport_layer::impl<P>::deliver(request_queue& chunk) {
  note_activity();
  try {
    if (boost::shared_ptr<transport_layer_events> sink = events_sink_.lock()) sink->on_data_arrived(chunk);
  } catch (...) {
    LOG_TRACE3("[Layer/Transport] %s: Init disconnect because user`s on_data_arrived handler raised exception",
               name_text());
    disconnect_owner();
    throw;
  }
}

template <typename P>
void transport_layer::impl<P>::on_input_end() {
  // The end is read: nothing is left to watch for.
  forget_end();
  LOG_DEBUG3("[Layer/Transport] %s: Read operation failed because of %s", name_text(),
             boost::system::error_code(boost::asio::error::eof).message().c_str());
  if (!half_close_) {
    disconnect_owner();
    return;
  }
  // No wait is armed again: a socket at its end is readable for ever.
  input_ended_ = true;
  make_weak_binder(&transport_layer_events::on_input_ended, events_sink_)();
}

// A paused link reads nothing, so its peer's end or reset would wait in the socket until the reads resume: the loop's
// end watch sees either at once.
template <typename P>
void transport_layer::impl<P>::watch_end() {
  if (end_watched_ || !connected_ || retired_ || input_ended_) return;
  end_watched_ = arm_end_watch();
}

template <typename P>
bool transport_layer::impl<P>::arm_end_watch() {
  // Once reported, the end would wake the watch at once and for ever: from then on only a reset or error does.
  if (end_watch_service().watch(native_handle(), *this, !end_seen_)) return true;
  LOG_DEBUG3("[Layer/Transport] %s: The end watch refused the socket because of %s", name_text(),
             boost::system::error_code(errno, boost::system::system_category()).message().c_str());
  return false;
}

template <typename P>
void transport_layer::impl<P>::forget_end() {
  if (!end_watched_) return;
  end_watched_ = false;
  end_watch_service().forget(native_handle());
}

template <typename P>
void transport_layer::impl<P>::post_wake(std::uint32_t events) {
  post_wake_to(&impl::on_end_wake, events);
}

template <typename P>
void transport_layer::impl<P>::post_wake_to(void (impl::*handler)(std::uint32_t), std::uint32_t events) {
  boost::asio::post(*strand_, [connection = this->weak_from_this(), handler, events] {
    if (const boost::shared_ptr<impl> alive = connection.lock()) ((*alive).*handler)(events);
  });
}

template <typename P>
void transport_layer::impl<P>::on_end_wake(std::uint32_t events) {
  IO_ON_STRAND(*strand_);
  // Resumed, ended or let go since the wake was handed on: the watch was forgotten with it.
  if (!end_watched_ || retired_) return;
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
    LOG_DEBUG3("[Layer/Transport] %s: Read operation failed because of %s", name_text(),
               boost::system::error_code(pending, boost::system::system_category()).message().c_str());
    disconnect_owner();
    return;
  }
  const bool peer_ended = (events & (EPOLLRDHUP | EPOLLHUP)) != 0;
  const bool report = peer_ended && !end_seen_;
  if (peer_ended) end_seen_ = true;
  // Both ways shut, or an error that someone else took: nothing more to learn before the reads resume. Anything else
  // (a wake without error or end) is armed again.
  if ((events & (EPOLLHUP | EPOLLERR)) != 0)
    forget_end();
  else
    end_watched_ = arm_end_watch();
  // Bytes may still wait unread before the end: on_input_ended comes when the reads reach it.
  if (report) make_weak_binder(&transport_layer_events::on_input_end_seen, events_sink_)();
}

template <typename P>
boost::shared_ptr<native_link> transport_layer::impl<P>::native() {
  if (!alive()) return boost::shared_ptr<native_link>();
  return this->shared_from_this();
}

// One reader and one writer: the relay of each direction waits on a socket for one of them.
template <typename P>
struct transport_layer::impl<P>::ready_waits_t final : oneshot_client {
  explicit ready_waits_t(impl& connection) : owner(connection) {}
  void post_wake(std::uint32_t events) override { owner.post_wake_to(&impl::on_ready_wake, events); }
  std::uint32_t wanted() const { return (reader.expired() ? 0u : EPOLLIN) | (writer.expired() ? 0u : EPOLLOUT); }
  boost::weak_ptr<ready_listener>& waiter(boost::asio::socket_base::wait_type what) {
    return what == boost::asio::socket_base::wait_write ? writer : reader;
  }

  impl& owner;
  boost::weak_ptr<ready_listener> reader;
  boost::weak_ptr<ready_listener> writer;
  bool registered = false;
  // The socket and its protocol while it is out of the loop (leave_loop); -1 while socket_ holds it.
  int detached = -1;
  boost::optional<P> protocol;
};

template <typename P>
int transport_layer::impl<P>::detached() const {
  return ready_ ? ready_->detached : -1;
}

template <typename P>
int transport_layer::impl<P>::native_handle() {
  const int out_of_loop = detached();
  return out_of_loop >= 0 ? out_of_loop : socket_.native_handle();
}

template <typename P>
bool transport_layer::impl<P>::open() const {
  return detached() >= 0 || socket_.is_open();
}

// The relay's waits hold its listener alone, as an idle relayed link keeps them: the listener checks the link itself.
template <typename P>
void transport_layer::impl<P>::async_wait(boost::asio::socket_base::wait_type what,
                                          const boost::weak_ptr<ready_listener>& listener) {
  IO_ON_STRAND(*strand_);
  if (what != boost::asio::socket_base::wait_read && what != boost::asio::socket_base::wait_write) {
    if (join_loop()) socket_.async_wait(what, detail::strand_hop<ready_listener, &ready_listener::on_ready>(listener));
    return;
  }
  if (!ready_) ready_ = std::make_unique<ready_waits_t>(*this);
  ready_->waiter(what) = listener;
  arm_ready_watch();
  leave_loop();
}

template <typename P>
void transport_layer::impl<P>::leave_loop() {
  if (!ready_ || ready_->detached >= 0 || !ready_->registered || !reading_paused_ || read_pending_ || in_burst_ ||
      writes_in_flight_ != 0 || !connected_ || retired_)
    return;
  boost::system::error_code error;
  const endpoint_type local = socket_.local_endpoint(error);
  if (error) return;
  const int socket = socket_.release(error);
  if (error) return;
  ready_->detached = socket;
  ready_->protocol = local.protocol();
}

template <typename P>
bool transport_layer::impl<P>::join_loop() {
  if (detached() < 0) return true;
  boost::system::error_code error;
  socket_.assign(*ready_->protocol, ready_->detached, error);
  if (!error) {
    ready_->detached = -1;
    ready_->protocol = boost::none;
    // The loop's waits and reads expect what attach and connect set: reads that never block.
    socket_.non_blocking(true, error);
  }
  if (!error) return true;
  LOG_DEBUG3("[Layer/Transport] %s: The loop refused the socket back because of %s", name_text(),
             error.message().c_str());
  fail(error, false);
  return false;
}

template <typename P>
void transport_layer::impl<P>::close_socket() {
  // A shutdown would send the end ahead of the reset.
  if (reset_on_close_ && open() && io::reset_on_close(native_handle())) {
    if (detached() >= 0) {
      ::close(ready_->detached);
      ready_->detached = -1;
      return;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    return;
  }
  boost::system::error_code ignored;
  if (detached() >= 0) {
    ::shutdown(ready_->detached, SHUT_RDWR);
    ::close(ready_->detached);
    ready_->detached = -1;
    return;
  }
  socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

template <typename P>
void transport_layer::impl<P>::arm_ready_watch() {
  const std::uint32_t wanted = ready_->wanted();
  if (wanted == 0) return;
  try {
    ready_->registered = ready_watch_service().watch(native_handle(), *ready_, wanted);
  } catch (const boost::system::system_error& error) {
    // The loop's first ready watch found no descriptor for its epoll instance.
    ready_->registered = false;
    errno = error.code().value();
  }
  if (ready_->registered) return;
  LOG_DEBUG3("[Layer/Transport] %s: The ready watch refused the socket because of %s", name_text(),
             boost::system::error_code(errno, boost::system::system_category()).message().c_str());
  if (!join_loop()) return;
  for (const auto what : {boost::asio::socket_base::wait_read, boost::asio::socket_base::wait_write}) {
    boost::weak_ptr<ready_listener> listener;
    listener.swap(ready_->waiter(what));
    if (!listener.expired())
      socket_.async_wait(what, detail::strand_hop<ready_listener, &ready_listener::on_ready>(listener));
  }
}

template <typename P>
void transport_layer::impl<P>::forget_ready() {
  if (!ready_ || !ready_->registered) return;
  ready_->registered = false;
  ready_watch_service().forget(native_handle());
}

template <typename P>
void transport_layer::impl<P>::on_ready_wake(std::uint32_t events) {
  IO_ON_STRAND(*strand_);
  // Closed since: the socket's waits are over, as the loop's own would end.
  if (!ready_ || !ready_->registered) return;
  // As the loop's own waits: errors and hang-ups end both.
  const std::uint32_t failed = EPOLLERR | EPOLLHUP;
  boost::weak_ptr<ready_listener> woken[2];
  if ((events & (EPOLLIN | failed)) != 0) woken[0].swap(ready_->reader);
  if ((events & (EPOLLOUT | failed)) != 0) woken[1].swap(ready_->writer);
  // The wake disarmed the registration: what still waits is armed again.
  arm_ready_watch();
  // On the listener's strand: at once where that is this one.
  for (const boost::weak_ptr<ready_listener>& waiter : woken) {
    const detail::strand_hop<ready_listener, &ready_listener::on_ready> hop(waiter);
    hop(boost::system::error_code());
  }
}

template <typename P>
void transport_layer::impl<P>::end_input() {
  IO_ON_STRAND(*strand_);
  boost::asio::post(*strand_, make_weak_binder(&impl::on_relayed_input_end, this->shared_from_this()));
}

template <typename P>
void transport_layer::impl<P>::on_relayed_input_end() {
  IO_ON_STRAND(*strand_);
  if (retired_ || input_ended_) return;
  on_input_end();
}

template <typename P>
void transport_layer::impl<P>::fail(const boost::system::error_code& error, bool reading) {
  IO_ON_STRAND(*strand_);
  if (retired_) return;
  LOG_DEBUG3("[Layer/Transport] %s: %s operation failed because of %s", name_text(), reading ? "Read" : "Send",
             error.message().c_str());
  // What the relay still held for the peer is lost with the link.
  reset_on_close_ = true;
  disconnect_owner();
}

template <typename P>
void transport_layer::impl<P>::shutdown_output() {
  IO_ON_STRAND(*strand_);
  if (!connected_ || retired_ || output_shut_) return;
  output_shut_ = true;
  ::shutdown(native_handle(), SHUT_WR);
}

template <typename P>
void transport_layer::impl<P>::set_reading_paused(bool paused) {
  IO_ON_STRAND(*strand_);
  reading_paused_ = paused;
  if (paused)
    watch_end();
  else
    forget_end();
  // A wait or continuation still queued reads when it runs; a connect in flight starts reading once it is up.
  if (!paused && connected_ && !read_pending_ && !in_burst_ && !retired_ && !input_ended_ && join_loop()) start_wait();
}

template <typename P>
void transport_layer::impl<P>::send(request_queue&& data, send_done_type&& done) {
  IO_ON_STRAND(*strand_);
  // Bytes written before the connect completes would go to a socket that may never connect: dropped like those
  // sent without any connection, or after the write side was ended.
  if (!connected_ || retired_ || output_shut_ || !join_loop()) {
    drop_unsent(std::move(data), done);
    return;
  }
  ++writes_in_flight_;
  write_some(write_op(this->weak_from_this(), std::move(data), std::move(done)));
}

// The whole queue goes out by as many gather writes as it takes, each started from the previous one's completion
// while the connection lives: a composed write that outlived the connection would go on using its freed socket.
template <typename P>
void transport_layer::impl<P>::write_some(write_op&& op) {
  if (op.file_at_head() != nullptr)
    return sendfile_refused_ ? write_file_piece(std::move(op)) : send_file(std::move(op));
  // File spans carry no bytes in memory: a gather write stops before each.
  const request_queue_cursor::batch_type batch = op.next_batch(true);
  socket_.async_write_some(batch, boost::asio::bind_executor(*strand_, std::move(op)));
}

template <typename P>
void transport_layer::impl<P>::write_file_piece(write_op&& op) {
  const request_from_file* const file = op.file_at_head();
  const std::size_t done = op.offset();
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(file->length() - done, file_piece_size));
  char* const piece = op.staging();
  if (!file->read(done, piece, count)) {
    op.fail(*this, boost::system::error_code(EIO, boost::system::system_category()));
    return;
  }
  socket_.async_write_some(boost::asio::buffer(piece, count), boost::asio::bind_executor(*strand_, std::move(op)));
}

// A bounded number of sends in a row, like a read burst; each goes on where the last one stopped. The op's end, like
// whatever follows the span, runs in a handler of its own, so a long run of answers never nests.
template <typename P>
void transport_layer::impl<P>::send_file(write_op&& op) {
  bool moved = false;
  for (int step = 0; step < reads_per_wakeup; ++step) {
    const request_from_file* const file = op.file_at_head();
    // Ordinary bytes follow the span: a gather write, whose completion comes in a handler of its own.
    if (file == nullptr) return write_some(std::move(op));
    const std::size_t done = op.offset();
    off_t offset = static_cast<off_t>(file->offset() + done);
    // sendfile moves at most this much in one call anyway.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(file->length() - done, 0x7ffff000));
    // A send that may end the span is checked first: once the span's last byte is out, the answer is whole.
    if (done + count == file->length() && !file->file().unchanged()) {
      file->file().report_changed();
      op.fail(*this, boost::system::error_code(EIO, boost::system::system_category()));
      return;
    }
    const ssize_t sent = call_sendfile(file->descriptor(), &offset, count);
    const int error = errno;
    if (sent > 0) {
      moved = true;
      // A file rewritten in place sends its new bytes without a fault: one rewritten during the last send still
      // fails the link.
      if (done + static_cast<std::size_t>(sent) == file->length() && !file->file().unchanged()) {
        file->file().report_changed();
        op.fail(*this, boost::system::error_code(EIO, boost::system::system_category()));
        return;
      }
      if (op.advance(static_cast<std::size_t>(sent))) break;
      continue;
    }
    if (sent < 0 && error == EINTR) continue;
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      if (moved) tell_write_progress();
      socket_.async_wait(
          boost::asio::socket_base::wait_write,
          boost::asio::bind_executor(
              *strand_, [op = std::move(op)](const boost::system::error_code& failure) mutable { op(failure, 0); }));
      return;
    }
    if (sent < 0 && kernel_copy_refused(error)) {
      LOG_DEBUG3("[Layer/Transport] %s: sendfile refused (%s); files go by ordinary writes", name_text(),
                 boost::system::error_code(error, boost::system::system_category()).message().c_str());
      sendfile_refused_ = true;
      write_some(std::move(op));
      return;
    }
    // Nothing sent from a span that still has bytes: the file is shorter than when it was opened.
    if (sent == 0) file->file().report_changed();
    op.fail(*this, boost::system::error_code(sent == 0 ? EIO : error, boost::system::system_category()));
    return;
  }
  if (moved && !op.done()) tell_write_progress();
  boost::asio::post(*strand_, [op = std::move(op)]() mutable { op(boost::system::error_code(), 0); });
}

template <typename P>
ssize_t transport_layer::impl<P>::call_sendfile(int file, off_t* offset, std::size_t count) {
  if (sigpipe_ == sigpipe_state::unknown)
    sigpipe_ = sigpipe_ignored() ? sigpipe_state::ignored : sigpipe_state::guarded;
  const int socket = native_handle();
  // The layer's stand-in for sendfile(2), if any; asked here rather than kept, which would cost every link a field.
  const boost::shared_ptr<transport_layer> layer = owner_.lock();
  sendfile_call* const stand_in = layer ? layer->sendfile_ : nullptr;
  const auto send = [&] {
    return stand_in ? stand_in->send(socket, file, offset, count) : system_sendfile(socket, file, offset, count);
  };
  if (sigpipe_ == sigpipe_state::ignored) return send();
  const sigpipe_guard guard;
  return send();
}

// Told after the step, never inside the sink's own call: the write goes on either way.
template <typename P>
void transport_layer::impl<P>::tell_write_progress() {
  make_weak_binder(&transport_layer_events::on_write_progress, events_sink_)();
}

template <typename P>
void transport_layer::impl<P>::on_write_failed(const boost::system::error_code& error) {
  LOG_DEBUG3("[Layer/Transport] %s: Send operation failed because of %s", name_text(), error.message().c_str());
  disconnect_owner();
}

template <typename P>
std::unique_ptr<typename transport_layer::impl<P>::idle_watch_t> transport_layer::impl<P>::idle_watch_for(
    boost::asio::io_context& loop, const boost::posix_time::time_duration& timeout) {
  if (timeout.is_pos_infinity()) return nullptr;
  return std::make_unique<idle_watch_t>(loop, timeout);
}

template <typename P>
void transport_layer::impl<P>::start_idle_timer() {
  if (!times_out()) return;
  idle_->last_activity = std::chrono::steady_clock::now();
  arm_idle_timer(idle_->timeout);
}

template <typename P>
void transport_layer::impl<P>::arm_idle_timer(const boost::posix_time::time_duration& after) {
  // Re-arming cancels the pending wait, which then completes as aborted.
  idle_->timer.expires_from_now(after);
  idle_armed_ = true;
  idle_->timer.async_wait(
      boost::asio::bind_executor(*strand_, make_weak_binder(&impl::handle_idle_timer, this->shared_from_this())));
}

// Each chunk only notes the time: re-arming the timer per chunk would cost a timer update, and a handler, each time.
template <typename P>
void transport_layer::impl<P>::note_activity() {
  if (!times_out()) return;
  if (!idle_armed_) return start_idle_timer();
  idle_->last_activity = std::chrono::steady_clock::now();
}

template <typename P>
void transport_layer::impl<P>::handle_idle_timer(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  // Every re-arm and every cancel ends the previous wait this way; the re-arm has its own wait.
  if (error == boost::asio::error::operation_aborted) return;
  idle_armed_ = false;
  if (error) {
    LOG_DEBUG3("[Layer/Transport] %s: Timer operation failed because of %s", name_text(), error.message().c_str());
    disconnect_owner();
    return;
  }
  if (!times_out()) return;
  // Data came in meanwhile: the wait goes on until the timeout has passed since the last chunk.
  const std::chrono::microseconds timeout(idle_->timeout.total_microseconds());
  const auto silent =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - idle_->last_activity);
  if (silent < timeout) {
    arm_idle_timer(boost::posix_time::microseconds((timeout - silent).count()));
    return;
  }
  LOG_DEBUG3("[Layer/Transport] %s: Timeout occurred, disconnect", name_text());
  disconnect_owner();
}

template <typename P>
void transport_layer::impl<P>::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  boost::system::error_code ignored;
  const std::size_t cancelled = idle_ ? idle_->timer.cancel(ignored) : 0;
  // A connection that never had a timer starts one with its next chunk, not now.
  const bool restart = cancelled > 0 || times_out();
  if (idle_)
    idle_->timeout = timeout;
  else
    idle_ = idle_watch_for(socket_.get_executor().context(), timeout);
  idle_armed_ = false;
  if (restart) start_idle_timer();
  LOG_TRACE3("[Layer/Transport] %s: New idle timeout set to %s", name_text(),
             boost::posix_time::to_simple_string(timeout).c_str());
}

template <typename P>
void transport_layer::impl<P>::disconnect_owner() {
  if (boost::shared_ptr<transport_layer> layer = owner_.lock()) layer->disconnect_connection(this);
}

template class transport_layer::impl<boost::asio::ip::tcp>;
template class transport_layer::impl<detail::ipx::spx>;
template class transport_layer::impl<detail::netbios::nbs>;

}  // namespace io
