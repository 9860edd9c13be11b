/*
 * Outgoing, a send runs its fill on the strand into an outbox that numbers commands from the
 * link's counter and gathers text and shared pieces; queue turns them into queued pieces, or one
 * deflated piece, and do_write writes up to 64 at a time, running each send's written callback
 * once its last piece is out. Incoming, each read passes through the inflater when there is one
 * into the parser, whose events reach the handler; a switching command halts the parser so the
 * rest of the read goes to a new inflater. fail closes the socket once and tells the handler.
 */
#include "bench/agents_link.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace bench::agents {

namespace {

// One gather write takes at most this many pieces.
constexpr std::size_t max_gather = 64;

}  // namespace

void link_handler::on_header(link&, const command_view&) {}
void link_handler::on_body(link&, const char*, std::size_t) {}

void outbox::command(std::string_view name, std::string_view params, std::string_view body) {
  // seq_ refers to the link's counter, so numbers keep rising across sends instead of restarting
  // per outbox.
  append_command(text_, seq_++, name, params, body);
}

void outbox::command_with_shared_body(std::string_view name, std::string_view params, const shared_piece& body) {
  if (body.size == 0) return command(name, params);
  // The header's parameters start with T and the body's size, then the caller's own: size 10 and
  // params "a" give "T10 a".
  std::string marked = "T" + std::to_string(body.size);
  if (!params.empty()) marked.append(" ").append(params);
  append_command(text_, seq_++, name, marked);
  // Text so far becomes its own piece before the body so the wire order stays header, body, end;
  // the "\r\n" stays pending and joins any text that follows.
  close_text();
  pieces_.push_back(body);
  text_ = "\r\n";
}

void outbox::header(std::string_view name, std::uint64_t body_size) {
  append_command(text_, seq_++, name, "T" + std::to_string(body_size));
}

void outbox::bytes(const shared_piece& piece) {
  close_text();
  pieces_.push_back(piece);
}

void outbox::close_text() {
  if (text_.empty()) return;
  // The text moves into a shared string that owns its bytes until written; text_ is cleared
  // because a moved-from string's contents are unspecified.
  auto text = std::make_shared<const std::string>(std::move(text_));
  text_.clear();
  pieces_.push_back(shared_piece{text, text->data(), text->size()});
}

link::link(boost::asio::io_context& loop)
    : strand_(boost::asio::make_strand(loop)), socket_(strand_), area_(new char[read_size]) {}

void link::start_reading() {
  boost::asio::dispatch(strand_, [self = shared_from_this()] { self->do_read(); });
}

void link::send(std::function<void(outbox&)> fill, std::function<void()> written) {
  boost::asio::dispatch(strand_, [self = shared_from_this(), fill = std::move(fill), written = std::move(written)] {
    // Numbering happens only on the strand, so command numbers follow the order sends reach the
    // queue.
    outbox box(self->next_seq_);
    fill(box);
    self->queue(box, written);
  });
}

void link::start_inflating() {
  // The parser stops after the current command so feed_plain can hand the bytes behind it to a new
  // inflater.
  inflate_pending_ = true;
  parser_.stop_after_command();
}

void link::start_deflating() {
  deflater_.reset(new deflater);
}

void link::close() {
  boost::asio::dispatch(strand_, [self = shared_from_this()] { self->fail("closed by its own end"); });
}

void link::finish() {
  boost::asio::dispatch(strand_, [self = shared_from_this()] {
    // With nothing in flight and an empty queue, do_write closes at once; otherwise the write
    // completion's do_write closes once the queue drains.
    self->finishing_ = true;
    if (self->in_flight_ == 0) self->do_write();
  });
}

void link::do_read() {
  socket_.async_read_some(boost::asio::buffer(area_.get(), read_size),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                            self->on_read(error, size);
                          });
}

void link::on_read(const boost::system::error_code& error, std::size_t size) {
  // A link failed meanwhile has closed its socket: the read ends aborted.
  if (closed_) return;
  if (error) return fail(error == boost::asio::error::eof ? "closed by the peer" : error.message());
  try {
    feed(area_.get(), size);
  } catch (const wire_error& failure) {
    return fail(failure.what());
  }
  if (!closed_) do_read();
}

void link::feed(const char* data, std::size_t size) {
  if (inflater_)
    inflater_->decompress(data, size, [this](const char* plain, std::size_t n) { feed_plain(plain, n); });
  else
    feed_plain(data, size);
}

void link::feed_plain(const char* data, std::size_t size) {
  while (size != 0 && !closed_) {
    const std::size_t taken = parser_.parse(data, size);
    data += taken;
    size -= taken;
    if (!inflate_pending_) continue;
    // The bytes behind the switching command are the first of the peer's compressed stream.
    inflate_pending_ = false;
    inflater_.reset(new inflater);
    if (size != 0)
      inflater_->decompress(data, size, [this](const char* plain, std::size_t n) { feed_plain(plain, n); });
    return;
  }
}

void link::queue(outbox& box, std::function<void()> written) {
  box.close_text();
  // A closed link drops the send, so its written never runs.
  if (closed_) return;
  const std::size_t before = queue_.size();
  if (deflater_) {
    auto compressed = std::make_shared<std::string>();
    for (const shared_piece& piece : box.pieces_)
      deflater_->compress(std::string_view(piece.data, piece.size), *compressed);
    queue_.push_back(queued{shared_piece{compressed, compressed->data(), compressed->size()}, nullptr});
  } else {
    for (shared_piece& piece : box.pieces_) queue_.push_back(queued{std::move(piece), nullptr});
  }
  // An empty send is written at once.
  if (queue_.size() == before) {
    if (written) written();
    return;
  }
  // written rides on the send's last piece, so it runs only after all of them are written.
  queue_.back().written = std::move(written);
  if (in_flight_ == 0) do_write();
}

void link::do_write() {
  if (closed_) return;
  if (queue_.empty()) {
    if (finishing_) fail(finished_text);
    return;
  }
  std::vector<boost::asio::const_buffer> buffers;
  // Example: 100 queued pieces go out as a write of 64, then one of 36.
  in_flight_ = std::min(queue_.size(), max_gather);
  for (std::size_t i = 0; i < in_flight_; ++i) buffers.emplace_back(queue_[i].piece.data, queue_[i].piece.size);
  boost::asio::async_write(socket_, buffers,
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                             // A link failed meanwhile has closed its socket: the write ended aborted.
                             if (self->closed_) return;
                             if (error) return self->fail(error.message());
                             // Callbacks are moved out before the erase destroys their entries.
                             std::vector<std::function<void()>> written;
                             for (std::size_t i = 0; i < self->in_flight_; ++i)
                               if (self->queue_[i].written) written.push_back(std::move(self->queue_[i].written));
                             self->queue_.erase(self->queue_.begin(), self->queue_.begin() + self->in_flight_);
                             self->in_flight_ = 0;
                             self->do_write();
                             // Sends these make join the write just started, or start one.
                             for (const std::function<void()>& each : written) each();
                           });
}

void link::fail(const std::string& why) {
  // exchange lets only the first failure close the socket and call on_closed, whichever path gets
  // here first.
  if (closed_.exchange(true)) return;
  boost::system::error_code ignored;
  // Errors are ignored; closing aborts pending reads and writes, whose handlers then return on
  // closed_.
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (handler_) handler_->on_closed(*this, why);
}

void link::on_header(const command_view& command) {
  if (handler_) handler_->on_header(*this, command);
}

void link::on_body(const char* data, std::size_t size) {
  if (handler_) handler_->on_body(*this, data, size);
}

void link::on_end(const command_view& command) {
  if (handler_) handler_->on_command(*this, command);
}

}  // namespace bench::agents
