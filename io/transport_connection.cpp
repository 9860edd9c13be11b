#include "io/transport_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/make_shared.hpp>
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
#include "io/file_span_send.h"
#include "io/request_queue_cursor.h"
#include "io/served_file.h"
#include "io/transport_write_op.h"
#include "io/write_gather.h"
#include "kern/last_error.h"
#include "kern/logger.h"

namespace io {

using boost::placeholders::_1;
using detail::make_weak_binder;

template <typename P>
transport_layer::impl<P>::impl(const boost::shared_ptr<transport_layer>& owner)
    : socket_interest<impl, P>(owner->io_service()),
      half_close_(owner->half_close_),
      input_ended_(false),
      output_shut_(false),
      sendfile_refused_(false),
      reset_on_close_(false),
      reading_paused_(owner->reading_paused_),
      read_buffer_size_(owner->read_buffer_size_),
      owner_(owner),
      strand_(owner->strand_),
      events_sink_(owner->events_sink_),
      idle_(idle_timer::for_timeout(owner->io_service(), owner->idle_timeout_)) {}

template <typename P>
transport_layer::impl<P>::~impl() {
  if (open()) {
    // Posted, so the layer above hears of it after the socket is closed and never inside a transport call.
    if (connected_)
      boost::asio::post(*strand_, make_weak_binder(&transport_layer_events::on_disconnected, events_sink_));
    if (idle_) idle_->cancel();
    interest().close(reset_on_close_);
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
  if (idle_) idle_->cancel();
  interest().close(reset_on_close_);
  if (connected_) make_weak_binder(&transport_layer_events::on_disconnected, events_sink_)();
}

template <typename P>
void transport_layer::impl<P>::connect(const endpoint_type& endpoint) {
  name_ = shared_text_t(detail::to_string(endpoint));
  auto on_connect =
      boost::asio::bind_executor(*strand_, make_weak_binder(&impl::handle_connect, this->shared_from_this()));
  boost::system::error_code error;
  open_close_on_exec(socket(), endpoint.protocol(), error);
  if (error) {
    // A failed open is reported like any failed connect: later, on the strand.
    boost::asio::post(*strand_, boost::bind(on_connect, error));
    return;
  }
  socket().async_connect(endpoint, on_connect);
}

template <typename P>
void transport_layer::impl<P>::handle_connect(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  // Replaced while the connect was under way: its outcome belongs to no one, and close_and_report ends it.
  if (retired_) return;
  boost::system::error_code outcome = error;
  // The socket is read by non-blocking reads; setting the mode only fails on a socket that is already broken.
  if (!outcome) socket().non_blocking(true, outcome);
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
void transport_layer::impl<P>::attach(boost::shared_ptr<socket_type> accepted, shared_text_t name) {
  if (!accepted) throw boost::system::system_error(boost::asio::error::bad_descriptor);
  // Taken over, not shared: the accepted socket's own block goes with the caller's last reference.
  socket() = std::move(*accepted);
  boost::system::error_code error;
  const endpoint_type peer = socket().remote_endpoint(error);
  if (!error) socket().non_blocking(true, error);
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
  // A small write leaves at once rather than behind the peer's delayed acknowledgement of the one before. What a burst
  // of reads makes ready is gathered into one write per link (io/write_gather.h), and runs of small commands into
  // one buffer, so this costs no packet per command. Every stream kind here runs over TCP.
  const int no_delay = 1;
  if (::setsockopt(native_handle(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) != 0)
    LOG_DEBUG("[Layer/Transport] %s: Writes may wait for acknowledgements, because of %s", name_text(),
              errno_text(errno).c_str());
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
  socket().async_wait(boost::asio::socket_base::wait_read,
                      detail::strand_hop<impl, &impl::on_readable>(this->weak_from_this()));
}

template <typename P>
void transport_layer::impl<P>::on_readable(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  read_pending_ = false;
  // Let go by the layer while the wait was queued: the holder that is left only closes it.
  if (retired_) return;
  if (error) {
    fail(error, true);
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
  // Whatever the burst's reads make ready, on either link of the strand, leaves in one write per link as it ends.
  const write_gather gather;
  const boost::shared_ptr<transport_layer> owner = owner_.lock();
  for (int read = 0; read < reads_per_wakeup; ++read) {
    // The layer above may have paused reading or dropped the link from on_data_arrived.
    if (reading_paused_ || retired_) return;
    const std::size_t limit = read_limit(owner.get());
    // Room kept from a small read may be wider than the window has become since.
    if (!room.empty() && room.head()->mutable_buffer().size() > limit) room.clear();
    if (room.empty()) room = request_queue::uninitialised(read_size(limit), request_queue::callback_type());
    const boost::asio::mutable_buffer space = room.head()->mutable_buffer();
    boost::system::error_code error;
    const std::size_t bytes = socket().read_some(space, error);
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
      fail(error, true);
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
std::size_t transport_layer::impl<P>::read_limit(const transport_layer* owner) {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (!owner) return limit;
  if (owner->read_cap_ != 0) limit = owner->read_cap_;
  // The window outlives the connections.
  if (owner->read_window_) limit = std::min(limit, owner->read_window_->read_window());
  return std::max<std::size_t>(limit, 1);
}

template <typename P>
std::size_t transport_layer::impl<P>::read_size(std::size_t limit) {
  // Without a count (an error shows at the read itself) the configured size is read.
  boost::system::error_code ignored;
  const std::size_t waiting = socket().available(ignored);
  const std::size_t size = std::max<std::size_t>(read_buffer_size_, std::min(waiting, max_read_size));
  return std::min(size, limit);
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
  interest().watch_end(false);
  log_failure("Read", boost::asio::error::eof);
  if (!half_close_) {
    disconnect_owner();
    return;
  }
  // No wait is armed again: a socket at its end is readable for ever.
  input_ended_ = true;
  make_weak_binder(&transport_layer_events::on_input_ended, events_sink_)();
}

// A paused link reads nothing, so its peer's end or reset would wait in the socket until the reads resume.
template <typename P>
void transport_layer::impl<P>::watch_end() {
  if (connected_ && !retired_ && !input_ended_) interest().watch_end(true);
}

template <typename P>
void transport_layer::impl<P>::peer_end_seen() {
  IO_ON_STRAND(*strand_);
  if (retired_) return;
  make_weak_binder(&transport_layer_events::on_input_end_seen, events_sink_)();
}

template <typename P>
bool transport_layer::impl<P>::uses_loop() const {
  return !reading_paused_ || read_pending_ || in_burst_ || writes_in_flight_ != 0 || !connected_ || retired_;
}

template <typename P>
boost::shared_ptr<native_link> transport_layer::impl<P>::native() {
  if (!alive()) return boost::shared_ptr<native_link>();
  return this->shared_from_this();
}

template <typename P>
int transport_layer::impl<P>::native_handle() {
  return interest().native_handle();
}

// The relay's waits hold its listener alone, as an idle relayed link keeps them: the listener checks the link itself.
template <typename P>
void transport_layer::impl<P>::async_wait(boost::asio::socket_base::wait_type what,
                                          const boost::weak_ptr<ready_listener>& listener) {
  IO_ON_STRAND(*strand_);
  interest().wait(what, listener);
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
  log_failure(reading ? "Read" : "Send", error);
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
    interest().watch_end(false);
  // A wait or continuation still queued reads when it runs; a connect in flight starts reading once it is up.
  if (!paused && connected_ && !read_pending_ && !in_burst_ && !retired_ && !input_ended_ && interest().join_loop()) {
    // Bytes are most often waiting already (a relayed body resumes as soon as its destination wrote): tried on this
    // strand at once, on this thread while the link's state is still in its cache, before any wait for readiness.
    read_pending_ = true;
    boost::asio::post(*strand_, make_weak_binder(&impl::on_continue, this->shared_from_this()));
  }
}

template <typename P>
void transport_layer::impl<P>::send(request_queue&& data, send_done_type&& done) {
  IO_ON_STRAND(*strand_);
  // Bytes written before the connect completes would go to a socket that may never connect: dropped like those
  // sent without any connection, or after the write side was ended.
  if (!connected_ || retired_ || output_shut_ || !interest().join_loop()) {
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
  socket().async_write_some(batch, boost::asio::bind_executor(*strand_, std::move(op)));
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
  socket().async_write_some(boost::asio::buffer(piece, count), boost::asio::bind_executor(*strand_, std::move(op)));
}

// A bounded number of sends in a row, like a read burst; each goes on where the last one stopped. The op's end, like
// whatever follows the span, runs in a handler of its own, so a long run of answers never nests.
template <typename P>
void transport_layer::impl<P>::send_file(write_op&& op) {
  typedef file_send_step::outcome outcome;
  // The layer's stand-in for sendfile(2), if any; asked here rather than kept, which would cost every link a field.
  const boost::shared_ptr<transport_layer> layer = owner_.lock();
  sendfile_call* const stand_in = layer ? layer->sendfile_ : nullptr;
  bool moved = false;
  for (int step = 0; step < reads_per_wakeup; ++step) {
    const request_from_file* const file = op.file_at_head();
    // Ordinary bytes follow the span: a gather write, whose completion comes in a handler of its own.
    if (file == nullptr) return write_some(std::move(op));
    const file_send_step sent = file_sends_.step(native_handle(), *file, op.offset(), stand_in);
    if (sent.what == outcome::sent) {
      moved = true;
      if (op.advance(sent.bytes)) break;
      continue;
    }
    if (sent.what == outcome::interrupted) continue;
    if (sent.what == outcome::would_block) {
      if (moved) tell_write_progress();
      socket().async_wait(
          boost::asio::socket_base::wait_write,
          boost::asio::bind_executor(
              *strand_, [op = std::move(op)](const boost::system::error_code& failure) mutable { op(failure, 0); }));
      return;
    }
    if (sent.what == outcome::refused) {
      LOG_DEBUG3("[Layer/Transport] %s: sendfile refused (%s); files go by ordinary writes", name_text(),
                 boost::system::error_code(sent.error, boost::system::system_category()).message().c_str());
      sendfile_refused_ = true;
      write_some(std::move(op));
      return;
    }
    op.fail(*this, boost::system::error_code(sent.error, boost::system::system_category()));
    return;
  }
  if (moved && !op.done()) tell_write_progress();
  boost::asio::post(*strand_, [op = std::move(op)]() mutable { op(boost::system::error_code(), 0); });
}

// Told after the step, never inside the sink's own call: the write goes on either way.
template <typename P>
void transport_layer::impl<P>::tell_write_progress() {
  make_weak_binder(&transport_layer_events::on_write_progress, events_sink_)();
}

template <typename P>
void transport_layer::impl<P>::on_write_failed(const boost::system::error_code& error) {
  log_failure("Send", error);
  disconnect_owner();
}

template <typename P>
auto transport_layer::impl<P>::idle_timer_end() {
  return boost::asio::bind_executor(*strand_, make_weak_binder(&impl::handle_idle_timer, this->shared_from_this()));
}

template <typename P>
void transport_layer::impl<P>::start_idle_timer() {
  if (times_out()) idle_->start(idle_timer_end());
}

template <typename P>
void transport_layer::impl<P>::note_activity() {
  if (times_out() && !idle_->note_activity()) start_idle_timer();
}

template <typename P>
void transport_layer::impl<P>::handle_idle_timer(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  // Every re-arm and every cancel ends the previous wait this way; the re-arm has its own wait.
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    idle_->failed();
    log_failure("Timer", error);
    disconnect_owner();
    return;
  }
  // Data came in meanwhile: the wait goes on until the timeout has passed since the last chunk.
  if (!times_out() || !idle_->due(idle_timer_end())) return;
  LOG_DEBUG3("[Layer/Transport] %s: Timeout occurred, disconnect", name_text());
  disconnect_owner();
}

template <typename P>
void transport_layer::impl<P>::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  // A connection that never had a timer starts one with its next chunk, not now.
  const bool ran = times_out();
  const std::size_t cancelled = idle_ ? idle_->reset(timeout) : 0;
  if (!idle_) idle_ = idle_timer::for_timeout(socket().get_executor().context(), timeout);
  if (cancelled > 0 || ran) start_idle_timer();
  LOG_TRACE3("[Layer/Transport] %s: New idle timeout set to %s", name_text(),
             boost::posix_time::to_simple_string(timeout).c_str());
}

template <typename P>
void transport_layer::impl<P>::log_failure(const char* operation, const boost::system::error_code& error) const {
  LOG_DEBUG3("[Layer/Transport] %s: %s operation failed because of %s", name_text(), operation,
             error.message().c_str());
}

template <typename P>
void transport_layer::impl<P>::disconnect_owner() {
  if (boost::shared_ptr<transport_layer> layer = owner_.lock()) layer->disconnect_connection(this);
}

template class transport_layer::impl<boost::asio::ip::tcp>;
template class transport_layer::impl<detail::ipx::spx>;
template class transport_layer::impl<detail::netbios::nbs>;

}  // namespace io
