/*
 * Accepts loopback connections for the load bench and serves each one according to its first line.
 * Each connection gets its negotiation prologue if there is one, then a header line: "U <rate>"
 * makes it read an upload, "D [<budget>]" makes it stream a download, and "I" makes it answer one
 * byte and wait. An upload is answered with one zero byte per tick_size bytes received, optionally
 * paced to a byte rate, and after the client's end of stream with a report line carrying the
 * total. Each connection lives only as long as one of its handlers holds shared_from_this, all on
 * its own strand. run_sink prints the port and keeps the loop running for max-seconds.
 */
#include "bench/load_sink.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_wire.h"
#include "bench/loop_threads.h"

namespace bench {

namespace {

using boost::asio::ip::tcp;
// Built once by the listener and shared by every connection; being const, many strands can write
// from it at once.
typedef std::shared_ptr<const std::vector<char>> shared_bytes;

// One client's connection, all of its handlers on the socket's strand.
class sink_connection : public std::enable_shared_from_this<sink_connection> {
 public:
  sink_connection(tcp::socket socket, shared_bytes stream_bytes, negotiation kind, std::string prologue)
      : socket_(std::move(socket)),
        stream_bytes_(std::move(stream_bytes)),
        kind_(kind),
        prologue_(std::move(prologue)) {}

  void start() {
    // Without a negotiation the header is the first thing read.
    if (kind_ == negotiation::none) return do_read_header();
    boost::asio::async_write(socket_, boost::asio::buffer(prologue_),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               // A client that left during the negotiation gets nothing more.
                               if (error) return;
                               // After a plain negotiation the link is framed, so no header can be
                               // read: the connection only waits for the close.
                               if (self->kind_ == negotiation::plain) return self->do_wait_close();
                               self->do_read_header();
                             });
  }

 private:
  void do_read_header() {
    // The buffer is capped at max_header_size, so a longer line fails the read and on_header drops
    // the connection.
    boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(header_, max_header_size), '\n',
                                  [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                                    self->on_header(error, n);
                                  });
  }

  void on_header(const boost::system::error_code& error, std::size_t size) {
    // A client that closed or babbled before saying what it wants gets nothing.
    if (error) return;
    // size runs up to and including the newline; bytes behind it stay in header_. For example, "U
    // 1000\nxyz" gives size 7, line "U 1000" and header_ "xyz".
    const std::string line = header_.substr(0, size - 1);
    header_.erase(0, size);
    if (line.compare(0, 2, "U ") == 0) {
      rate_ = std::stoull(line.substr(2));
      // Bytes that came with the header count as the first ones read.
      received_ = header_.size();
      area_.resize(transfer_size);
      since_ = std::chrono::steady_clock::now();
      do_read();
    } else if (line == "D" || line.compare(0, 2, "D ") == 0) {
      // A bare "D" leaves the budget at 0, so the stream has no end.
      if (line.size() > 2) budget_ = std::stoull(line.substr(2));
      do_stream();
    } else if (line == "I") {
      // Any other line starts nothing, so no handler holds the connection and it is released,
      // closing the socket.
      do_answer_idle();
    }
  }

  void do_read() {
    socket_.async_read_some(boost::asio::buffer(area_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                              self->on_read(error, n);
                            });
  }

  void on_read(const boost::system::error_code& error, std::size_t n) {
    // An orderly end is reported back; anything else means the client is gone.
    if (error == boost::asio::error::eof) {
      ended_ = true;
      return do_tick();
    }
    if (error) return;
    received_ += n;
    do_tick();
    if (rate_ == 0) return do_read();
    const auto due = since_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(received_) / rate_));
    // Reading resumes once received_ / rate_ seconds have passed since the header. With rate
    // 1000000 and 500000 bytes received, that is 0.5 s; until then the timer holds the read back,
    // and the unread bytes slow the client.
    if (due <= std::chrono::steady_clock::now()) return do_read();
    pace_.expires_at(due);
    pace_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      // Only the loop's end cancels the timer.
      if (!error) self->do_read();
    });
  }

  // One tick write in flight at a time; ticks owed meanwhile go out together, and after the end the report follows.
  void do_tick() {
    // Ticks are owed for every whole tick_size of received_ not yet sent. With 2.5 tick_sizes
    // received and one tick sent, one more is owed.
    const std::uint64_t owed = received_ / tick_size - ticks_sent_;
    if (ticking_) return;
    if (owed == 0) {
      // The report waits until no tick write is in flight and none is owed, so it lands behind
      // every tick.
      if (ended_) do_report();
      return;
    }
    // At most the 256 bytes of ticks_ go out per write; any remainder follows from on_tick.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(owed, sizeof ticks_));
    ticking_ = true;
    boost::asio::async_write(socket_, boost::asio::buffer(ticks_, count),
                             [self = shared_from_this(), count](const boost::system::error_code& error, std::size_t) {
                               self->on_tick(error, count);
                             });
  }

  void on_tick(const boost::system::error_code& error, std::size_t count) {
    // A failed tick means the client is gone; the read side sees the same.
    if (error) return;
    ticks_sent_ += count;
    ticking_ = false;
    do_tick();
  }

  void do_report() {
    // Stays set for good, so no tick can be written after the report.
    ticking_ = true;
    report_ = report_mark + std::to_string(received_) + "\n";
    boost::asio::async_write(socket_, boost::asio::buffer(report_),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               if (!error) self->end_output();
                             });
  }

  void end_output() {
    boost::system::error_code ignored;
    // The client reads this as the end of stream, right behind the report or the last download
    // byte.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void do_stream() {
    std::size_t size = stream_bytes_->size();
    if (budget_ != 0) {
      // The last write is cut to what the budget has left. With a budget of 100000 and 98000
      // streamed, only 2000 bytes go out.
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, budget_ - streamed_));
      if (size == 0) {
        end_output();
        // Reading on until the client closes keeps the connection alive after its output has
        // ended.
        return do_wait_close();
      }
    }
    boost::asio::async_write(socket_, boost::asio::buffer(stream_bytes_->data(), size),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                               // Without a budget, the client's close ends the download.
                               if (error) return;
                               self->streamed_ += n;
                               self->do_stream();
                             });
  }

  void do_answer_idle() {
    boost::asio::async_write(socket_, boost::asio::buffer(ticks_, 1),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               if (!error) self->do_wait_close();
                             });
  }

  void do_wait_close() {
    // Read bytes are thrown away; eof or any error ends the chain and releases the connection.
    socket_.async_read_some(boost::asio::buffer(ignored_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              if (!error) self->do_wait_close();
                            });
  }

  tcp::socket socket_;
  shared_bytes stream_bytes_;
  const negotiation kind_;
  const std::string prologue_;
  std::string header_;
  std::vector<char> area_;
  // Placed after socket_, so the socket's strand exists when the timer is built; its handler runs
  // in series with the socket's.
  boost::asio::steady_timer pace_{socket_.get_executor()};
  std::chrono::steady_clock::time_point since_;
  std::uint64_t rate_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t ticks_sent_ = 0;
  // The download's length; 0: no end.
  std::uint64_t budget_ = 0;
  std::uint64_t streamed_ = 0;
  bool ticking_ = false;
  // The client has shut down its write side.
  bool ended_ = false;
  std::string report_;
  // Only ever sent, never read into: each zero byte is one tick.
  const char ticks_[256] = {};
  char ignored_[256];
};

class sink_listener {
 public:
  sink_listener(boost::asio::io_context& loop, negotiation kind)
      : loop_(loop), kind_(kind), stream_bytes_(std::make_shared<const std::vector<char>>(transfer_size, 'd')) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, which port() reads back.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void do_accept() {
    // Each accepted socket gets a strand of its own, so different connections run in parallel on
    // the loop threads.
    acceptor_.async_accept(boost::asio::make_strand(loop_),
                           [this](const boost::system::error_code& error, tcp::socket socket) {
                             // Out of descriptors: that client fails, the sink keeps accepting.
                             if (!error)
                               std::make_shared<sink_connection>(std::move(socket), stream_bytes_, kind_,
                                                                 negotiation_prologue(kind_, ++accepted_))
                                   ->start();
                             // The listener accepts again whether or not this accept failed.
                             do_accept();
                           });
  }

 private:
  boost::asio::io_context& loop_;
  const negotiation kind_;
  shared_bytes stream_bytes_;
  tcp::acceptor acceptor_{loop_};
  // Only the accept handler counts; accepts run one at a time.
  unsigned long accepted_ = 0;
};

}  // namespace

int run_sink(const options& options) {
  loop_threads threads(static_cast<unsigned>(options.number("threads", 2)));
  sink_listener listener(threads.loop(), negotiation_named(options.text("negotiate", "none")));
  listener.do_accept();
  std::printf("port %u\n", listener.port());
  std::fflush(stdout);
  // Connections stay open only for this long; after it the loop stops, whatever is still running.
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds("max-seconds", 900)));
  threads.stop();
  return 0;
}

}  // namespace bench
