#pragma once

// One end of a connection the fake agents or the fake server hold: it reads and parses the commands that arrive,
// numbers and writes the ones it sends, and compresses both ways from the moment its owner says so. Everything runs
// on the link's strand; sends may come from any thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/agents_wire.h"

namespace bench::agents {

class link;

// What a link reports to its owner, on the link's strand. A handler that throws wire_error fails the link.
class link_handler {
 public:
  virtual void on_header(link& from, const command_view& command);
  virtual void on_body(link& from, const char* data, std::size_t size);
  virtual void on_command(link& from, const command_view& command) = 0;
  // Once, when the peer closed, a read or write failed or a wire_error ended the link.
  virtual void on_closed(link& from, const std::string& why) = 0;

 protected:
  ~link_handler() = default;
};

// Bytes to send that live elsewhere, kept alive by owner until written.
struct shared_piece {
  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  std::size_t size = 0;
};

// What one send puts on the wire, in order; the link numbers each command as it is appended.
class outbox : boost::noncopyable {
 public:
  void command(std::string_view name, std::string_view params = std::string_view(),
               std::string_view body = std::string_view());
  // A command whose body lies elsewhere: its header, the body as it is, and the body's end.
  void command_with_shared_body(std::string_view name, std::string_view params, const shared_piece& body);
  // A command whose body follows piece by piece, in this send or later ones, ending with "\r\n": its header.
  void header(std::string_view name, std::uint64_t body_size);
  // Bytes as they are: a piece of a body begun with header(), or its closing "\r\n".
  void bytes(const shared_piece& piece);
  void text(std::string_view bytes) { text_.append(bytes); }
  // The number the next command goes out with.
  std::uint32_t next_seq() const { return seq_; }

 private:
  friend class link;
  outbox(std::uint32_t& seq) : seq_(seq) {}
  void close_text();

  std::uint32_t& seq_;
  std::string text_;
  std::vector<shared_piece> pieces_;
};

class link : public std::enable_shared_from_this<link>, parser_events, boost::noncopyable {
 public:
  // Reading holds at most this much before the parser has seen it.
  static constexpr std::size_t read_size = 256 * 1024;

  explicit link(boost::asio::io_context& loop);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The handler must outlive every activity of the link (see loop_threads.h for the order).
  void set_handler(link_handler* handler) { handler_ = handler; }
  // Once connected or accepted.
  void start_reading();

  // Any thread; fill runs on the strand (at once when already there) and numbers the link's commands. written, when
  // given, runs on the strand once the socket has taken every byte of this send (never when the link fails first).
  void send(std::function<void(outbox&)> fill, std::function<void()> written = nullptr);
  // From a handler on the strand: the bytes after the current command are inflated, and what is sent after this
  // call is deflated.
  void start_inflating();
  void start_deflating();
  // Any thread; the handler hears on_closed.
  void close();
  // Any thread: closes once everything sent so far is written; the handler hears on_closed with finished_text.
  void finish();
  static constexpr const char* finished_text = "finished";

  template <typename Handler>
  void post(Handler&& handler) {
    boost::asio::post(strand_, std::forward<Handler>(handler));
  }

  bool closed() const { return closed_; }

 private:
  void do_read();
  void on_read(const boost::system::error_code& error, std::size_t size);
  void feed(const char* data, std::size_t size);
  void feed_plain(const char* data, std::size_t size);
  void queue(outbox& box, std::function<void()> written);
  void do_write();
  void fail(const std::string& why);

  // parser_events
  void on_header(const command_view& command) override;
  void on_body(const char* data, std::size_t size) override;
  void on_end(const command_view& command) override;

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::socket socket_;
  link_handler* handler_ = nullptr;
  command_parser parser_{*this};
  std::unique_ptr<char[]> area_;
  std::unique_ptr<inflater> inflater_;
  bool inflate_pending_ = false;
  std::unique_ptr<deflater> deflater_;
  std::uint32_t next_seq_ = 0;
  // Pieces waiting or being written; a write takes at most max_gather of them. The modes bound what waits: a window
  // of commands or of body bytes, or one answer to one request.
  struct queued {
    shared_piece piece;
    // Runs once this piece, the last of its send, is written.
    std::function<void()> written;
  };
  std::deque<queued> queue_;
  std::size_t in_flight_ = 0;
  bool finishing_ = false;
  std::atomic<bool> closed_{false};
};

typedef std::shared_ptr<link> link_ptr;

}  // namespace bench::agents
