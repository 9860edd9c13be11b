/*
 * Drives command dispatch through app_layer_base: bytes handed to a real text_protocol_layer are
 * parsed, and each command goes to the handler type for its name. That handler's on_begin,
 * on_complete and destructor append to the layer's log. The handlers below name served_layer as
 * their layer; bare_layer has none. Each test compares the log with what the wire should produce.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "io/proto/app_layer_base.h"
#include "io/proto/cmd_handler_base.h"
#include "io/proto/text_protocol_layer.h"
#include "text_protocol_layer_test_access.h"

namespace {

using io::request_queue;
using io::proto::text_protocol_layer;
using io::proto::text_protocol_layer_test_access;
typedef std::vector<std::string> lines_t;

// A side layer with a registry of its own; what its handlers see goes to log.
template <typename Self>
class recording_layer : public io::proto::app_layer_base<Self>, public boost::enable_shared_from_this<Self> {
 public:
  static constexpr const char* log_tag = "[Layer/Test]";

  // The text layer is built first and given to the constructor; events are set afterwards, as a
  // weak pointer, because only then does a shared_ptr to the layer exist, and the text layer then
  // holds no owning reference back.
  static boost::shared_ptr<Self> create(boost::asio::io_context& loop) {
    boost::shared_ptr<Self> layer(
        new Self(text_protocol_layer::create(loop, io::proto::text_protocol_layer_options())));
    layer->text_layer->set_events(boost::weak_ptr<io::proto::text_protocol_layer_events>(layer));
    return layer;
  }

  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override {}
  void on_raw_data(request_queue&) override {}
  void on_violation(const char* text) override { log.push_back(std::string("violation: ") + text); }

  // Handed up on the link's strand, as the transport hands a chunk; the test's loop runs it on this thread.
  void arrive(const std::string& bytes) {
    const io::strand_ptr strand = this->text_layer->strand();
    boost::asio::post(*strand, [this, bytes] {
      request_queue chunk = request_queue::from_cloned_data(bytes.data(), bytes.size(), request_queue::callback_type());
      text_protocol_layer_test_access::arrive(*this->text_layer, chunk);
    });
    boost::asio::io_context& loop = strand->get_inner_executor().context();
    // poll leaves the context stopped once it runs out of work; without restart, a second arrive
    // would run nothing.
    loop.restart();
    loop.poll();
  }

  lines_t log;

 protected:
  explicit recording_layer(const boost::shared_ptr<text_protocol_layer>& text)
      : io::proto::app_layer_base<Self>(text) {}
};

// With its own handlers and a default handler.
class served_layer : public recording_layer<served_layer> {
 public:
  explicit served_layer(const boost::shared_ptr<text_protocol_layer>& text) : recording_layer(text) {}
};

// With no handler at all: every command meets the dummy.
class bare_layer : public recording_layer<bare_layer> {
 public:
  explicit bare_layer(const boost::shared_ptr<text_protocol_layer>& text) : recording_layer(text) {}
};

class received_watcher : public io::proto::progress_watcher_iface {
 public:
  explicit received_watcher(lines_t& log) : log_(log) {}
  void set_received(std::uint64_t value) override { log_.push_back("received " + std::to_string(value)); }

 private:
  lines_t& log_;
};

// Logs the sequence number and the body size (absent without a marker), and adds one watcher per
// command that logs each received count.
struct cmd_upload_t : io::proto::cmd_handler_base<cmd_upload_t, served_layer, 0> {
  static std::string name() { return "UPLOAD"; }
  void on_begin() {
    layer->log.push_back("begin UPLOAD " + std::to_string(seq) + (body_size ? " " + std::to_string(*body_size) : ""));
    watchers.push_back(boost::make_shared<received_watcher>(layer->log));
  }
  void on_complete() {
    layer->log.push_back("complete UPLOAD [" + std::string(params.begin(), params.end()) + "] [" +
                         std::string(body.begin(), body.end()) + "]");
  }
  ~cmd_upload_t() override;
};
// Logging the release shows when the layer drops the handler relative to complete.
cmd_upload_t::~cmd_upload_t() {
  layer->log.push_back("released UPLOAD");
}

struct cmd_ping_t : io::proto::cmd_handler_base<cmd_ping_t, served_layer, 0> {
  static std::string name() { return "PING"; }
  void on_complete() { layer->log.push_back("complete PING"); }
  ~cmd_ping_t() override;
};
cmd_ping_t::~cmd_ping_t() = default;

// Given 1 where the named handlers use 0, it takes the commands no named handler matches, reading
// the name from its member. Its params are the raw text after the name, so a%20b stays as sent.
struct cmd_unknown_t : io::proto::cmd_handler_base<cmd_unknown_t, served_layer, 1> {
  void on_complete() {
    layer->log.push_back("default " + name + " [" + std::string(params.begin(), params.end()) + "]");
  }
  ~cmd_unknown_t() override;
};
cmd_unknown_t::~cmd_unknown_t() = default;

struct handler_fixture : ::testing::Test {
  boost::asio::io_context loop;
};

TEST_F(handler_fixture, each_command_goes_to_the_handler_of_its_exact_name_else_to_the_default_one) {
  struct dispatch_case {
    std::string wire;
    lines_t log;
  };
  const std::vector<dispatch_case> cases = {
      {"0 PING\r\n", {"complete PING"}},
      {"0 FOO a%20b c\r\n", {"default FOO [a%20b c]"}},
      // The name is compared exactly: another case is another name.
      {"0 ping\r\n", {"default ping []"}},
      {"0 Ping x\r\n", {"default Ping [x]"}},
  };
  for (const dispatch_case& c : cases) {
    // Each case gets a fresh layer so logs do not mix.
    const boost::shared_ptr<served_layer> layer = served_layer::create(loop);
    layer->arrive(c.wire);
    EXPECT_EQ(c.log, layer->log) << c.wire;
    EXPECT_FALSE(layer->current_handler) << "released after its command";
  }
}

TEST_F(handler_fixture, a_name_nobody_serves_is_reported_unknown_at_its_end) {
  // With no handler, each command is reported unknown only at its end, after WHAT's three-byte
  // body has been read.
  const boost::shared_ptr<bare_layer> layer = bare_layer::create(loop);
  layer->arrive("0 PING\r\n1 WHAT T3\r\nabc\r\n");
  EXPECT_EQ((lines_t{"violation: unknown command PING", "violation: unknown command WHAT"}), layer->log);
}

// Every cut of the body into chunks: one progress per chunk with a growing count, then one complete with the body.
TEST_F(handler_fixture, a_body_reaches_the_handler_chunk_by_chunk_and_whole_at_its_end) {
  const std::string header = "0 UPLOAD T10 p q\r\n";
  const std::string body = "0123456789";
  // Chunk sizes 1 to 12 cut inside the body, at its end and inside the closing line end. With
  // chunk 11, the first arrival logs 10 and the lone "\n" logs nothing, because progress counts
  // body bytes only.
  for (std::size_t chunk = 1; chunk <= body.size() + 2; ++chunk) {
    const boost::shared_ptr<served_layer> layer = served_layer::create(loop);
    layer->arrive(header);
    const std::string rest = body + "\r\n";
    lines_t expected{"begin UPLOAD 0 10"};
    for (std::size_t at = 0; at < rest.size(); at += chunk) {
      layer->arrive(rest.substr(at, chunk));
      const std::size_t received = std::min(at + chunk, body.size());
      if (at < body.size()) expected.push_back("received " + std::to_string(received));
    }
    expected.push_back("complete UPLOAD [p q] [0123456789]");
    expected.push_back("released UPLOAD");
    EXPECT_EQ(expected, layer->log) << "chunks of " << chunk;
  }
}

TEST_F(handler_fixture, markers_without_a_body_give_no_progress_and_an_empty_body) {
  for (const std::string& wire : {std::string("0 UPLOAD x\r\n"), std::string("0 UPLOAD N x\r\n")}) {
    const boost::shared_ptr<served_layer> layer = served_layer::create(loop);
    layer->arrive(wire);
    // Without a marker body_size is empty, so begin carries no size; with "N" it is 0.
    const std::string begin = wire.find(" N") != std::string::npos ? "begin UPLOAD 0 0" : "begin UPLOAD 0";
    EXPECT_EQ((lines_t{begin, "complete UPLOAD [x] []", "released UPLOAD"}), layer->log) << wire;
  }
}

// The text layer raises a new header while a command is still open only after it lost the frame (a violation in
// the middle of a body); the open command's handler then goes without complete.
TEST_F(handler_fixture, a_handler_whose_command_never_completes_goes_without_complete_at_the_next_header) {
  // Calls the layer's events directly, bypassing the parser, to stand for a lost frame: the second
  // header releases UPLOAD before PING completes.
  const boost::shared_ptr<served_layer> layer = served_layer::create(loop);
  const std::string params = "x";
  const io::proto::params_range range(params.data(), params.data() + params.size());
  layer->on_command_header(0, "UPLOAD", std::uint64_t{10}, range);
  layer->on_command_header(1, "PING", boost::none, range);
  std::vector<char> body;
  layer->on_command(1, "PING", boost::none, range, body);
  EXPECT_EQ((lines_t{"begin UPLOAD 0 10", "released UPLOAD", "complete PING"}), layer->log);
}

}  // namespace
