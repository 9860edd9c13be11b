#include "proxy/cln_side_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/pool.h"
#include "io_proto/stack_fixture.h"
#include "proxy/proxy_connection.h"
#include "support/eventually.h"
#include "support/fd_reads.h"
#include "support/run_on.h"

namespace {

using boost::asio::ip::tcp;
using std::chrono::milliseconds;
typedef std::chrono::steady_clock clock_type;

using test_support::read_for;

std::vector<char> bytes(const std::string& text) {
  return std::vector<char>(text.begin(), text.end());
}

io::proto::params_range range_of(const std::string& text) {
  return io::proto::params_range(text.data(), text.data() + text.size());
}

// The agent end is a plain socket the test reads; the layer takes the accepted end, as the listener hands it over.
class cln_side_fixture : public ::testing::Test {
 protected:
  void start(
      const io::proto::text_protocol_layer_options& options = io::proto::text_protocol_layer_options(),
      const boost::shared_ptr<cln_side::ping_schedule_t>& pings = boost::shared_ptr<cln_side::ping_schedule_t>()) {
    layer = cln_side::layer_t::create(pool.io_service(), connection, options, io::strand_ptr(), pings);
    tcp::acceptor listener(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    agent.connect(listener.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    listener.accept(*accepted);
    layer->text_layer->attach(accepted);
  }

  std::string read(std::size_t size) { return read_for(agent.native_handle(), stack_test::generous, size); }

  // The layer is the strand's alone: the test drives it there, as the pair does.
  template <typename Work>
  void on_strand(Work&& work) {
    test_support::run_on(layer->text_layer->strand(), std::forward<Work>(work));
  }

  io::proto::text_protocol_layer_options pinging(milliseconds period) {
    io::proto::text_protocol_layer_options options;
    options.agent_ping_period = boost::posix_time::milliseconds(period.count());
    return options;
  }

  log_capture_t log;
  boost::asio::io_context test_loop;
  tcp::socket agent{test_loop};
  io::pool pool{2, "thr"};
  boost::shared_ptr<proxy_connection_t> connection = boost::make_shared<proxy_connection_t>(pool.io_service());
  boost::shared_ptr<cln_side::layer_t> layer;
};

TEST_F(cln_side_fixture, relayed_commands_keep_name_markers_parameters_and_body_and_take_the_links_numbers) {
  struct forward_case {
    std::string name;
    bool has_body;
    std::string params;
    std::string body;
    std::string wire;
  };
  const std::vector<forward_case> cases = {
      // A body marker with nothing behind it (" T0" or " N" as received) goes out as " N".
      {"CHALLENGE", true, "abc", "", "0 CHALLENGE N abc\r\n"},
      {"GOTIT", false, "x", "", "1 GOTIT x\r\n"},
      // Parameter text byte for byte: blanks in a row and escapes are not touched.
      {"SIGNATURE", true, "p  q   r%20s", "body", "2 SIGNATURE T4 p  q   r%20s\r\nbody\r\n"},
      {"PROTOCOL", false, "", "", "3 PROTOCOL\r\n"},
  };
  start();
  std::string expected;
  for (const forward_case& c : cases) {
    on_strand([&] { layer->forward(c.name, c.has_body, range_of(c.params), bytes(c.body)); });
    expected += c.wire;
  }
  EXPECT_EQ(expected, read(expected.size()));
}

// A relayed body goes on as the buffer the parser received it in: a body of many MiB is held once, not twice.
TEST(format_cmd, takes_the_received_body_over_without_a_copy) {
  std::vector<char> body(4 * 1024 * 1024, 'b');
  const char* const received_at = body.data();
  const std::string params = "list";
  io::request_queue command =
      cln_side::format_cmd("SRS_UPDATE", true, range_of(params), std::move(body), boost::function<void(bool)>());
  bool found = false;
  for (const io::request_queue::request* at = command.head(); at; at = at->next())
    found = found || at->const_buffer().data() == received_at;
  EXPECT_TRUE(found);
  EXPECT_EQ(4u * 1024 * 1024 + std::string("SRS_UPDATE T4194304 list\r\n\r\n").size(), command.size());
}

// The switching answer goes out plain behind a large command still being written; every byte after it is compressed.
TEST_F(cln_side_fixture, the_compression_switch_leaves_the_answer_plain_and_compresses_everything_after_it) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "compression allowed" : "compression not allowed");
    connection = boost::make_shared<proxy_connection_t>(pool.io_service());
    connection->comp_allowed = allowed;
    agent = tcp::socket(test_loop);
    start();
    const std::string big(4 * 1024 * 1024, 'b');
    on_strand([&] {
      layer->forward("BIG", true, range_of(""), bytes(big));
      layer->forward_enable_filters("AUTHORIZE", false, range_of("OK"), {});
      // A second positive answer passes through the filters already there.
      layer->forward_enable_filters("AUTHORIZE", false, range_of("OK"), {});
      layer->forward("AFTER", false, range_of("z"), {});
    });
    const std::string plain = "0 BIG T" + std::to_string(big.size()) + "\r\n" + big + "\r\n1 AUTHORIZE OK\r\n";
    const std::string got = read(plain.size());
    ASSERT_TRUE(got.compare(0, plain.size(), plain) == 0) << "got " << got.size() << " bytes";
    std::string rest = got.substr(plain.size());
    const std::string after = "2 AUTHORIZE OK\r\n3 AFTER z\r\n";
    if (!allowed) {
      EXPECT_EQ(after, rest + read(after.size() - rest.size()));
      continue;
    }
    stack_test::zlib_peer_codec_t codec;
    std::string inflated;
    ASSERT_TRUE(codec.inflate_some(rest, inflated));
    while (inflated.size() < after.size()) {
      const std::string compressed = read_for(agent.native_handle(), stack_test::generous, 1);
      ASSERT_FALSE(compressed.empty());
      ASSERT_TRUE(codec.inflate_some(compressed, inflated));
    }
    EXPECT_EQ(after, inflated);
  }
}

class srs_update_fixture : public cln_side_fixture {
 protected:
  boost::shared_ptr<const io::served_file> mapped(const std::string& content) {
    const boost::filesystem::path path = dir / std::to_string(files_made++);
    std::ofstream(path.string(), std::ios::binary) << content;
    return boost::make_shared<io::served_file>(path.string());
  }
  void TearDown() override { boost::filesystem::remove_all(dir); }

  boost::filesystem::path dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  int files_made = 0;
};

TEST_F(srs_update_fixture, update_answers_carry_the_files_back_to_back_with_the_header_of_the_negotiated_version) {
  ASSERT_TRUE(boost::filesystem::create_directories(dir));
  struct srs_case {
    const char* what;
    std::vector<std::pair<int, int>> versions;
    std::vector<std::string> files;
    std::string wire;
  };
  const std::vector<srs_case> cases = {
      {"before any PROTOCOL", {}, {"hello", "world!"}, "0 SRS_UPDATE T11 7 R0:11 S11\r\nhelloworld!\r\n"},
      {"2.9", {{3, 0}, {2, 9}}, {"hello", "world!"}, "0 SRS_UPDATE T11 7 R0:11 S11\r\nhelloworld!\r\n"},
      {"below 2.9", {{2, 4}}, {"hello", "world!"}, "0 SRS_UPDATE T11 7\r\nhelloworld!\r\n"},
      {"no files", {}, {}, "0 SRS_UPDATE N 7 R0:0 S0\r\n"},
      {"no files below 2.9", {{2, 8}}, {}, "0 SRS_UPDATE N 7\r\n"},
  };
  for (const srs_case& c : cases) {
    SCOPED_TRACE(c.what);
    connection = boost::make_shared<proxy_connection_t>(pool.io_service());
    for (const auto& v : c.versions) connection->lower_version(v.first, v.second);
    agent = tcp::socket(test_loop);
    start();
    cln_side::layer_t::files_t files;
    for (const std::string& content : c.files) files.push_back(mapped(content));
    on_strand([&] { layer->send_srs_update(7, files); });
    EXPECT_EQ(c.wire, read(c.wire.size()));
  }
}

TEST_F(srs_update_fixture, no_update_answer_goes_out_for_a_connection_that_is_gone) {
  ASSERT_TRUE(boost::filesystem::create_directories(dir));
  start();
  connection.reset();
  on_strand([&] {
    layer->send_srs_update(7, {mapped("hello")});
    layer->forward("NEXT", false, range_of(""), {});
  });
  EXPECT_EQ("0 NEXT\r\n", read(8));
}

// The layer takes its pings from a schedule it shares, as with a listener; the other fixtures' layers make their own.
class ping_fixture : public cln_side_fixture {
 protected:
  static constexpr milliseconds period{300};

  void SetUp() override {
    connection->comp_allowed = false;
    start(pinging(period), pings);
  }

  const boost::shared_ptr<cln_side::ping_schedule_t> pings =
      cln_side::ping_schedule_t::create(pool.io_service(), period);

  std::string ping_in(milliseconds wait) {
    const std::string got = read_for(agent.native_handle(), wait);
    return got;
  }
};

TEST_F(ping_fixture, no_ping_before_the_keep_alive_is_switched_on) {
  on_strand([&] { layer->forward("GOTIT", false, range_of(""), {}); });
  EXPECT_EQ("0 GOTIT\r\n", ping_in(period * 3));
}

TEST_F(ping_fixture, a_ping_follows_a_period_of_silence_after_the_answer_and_after_each_ping) {
  const auto switched = clock_type::now();
  on_strand([&] { layer->forward_enable_filters("AUTHORIZE", false, range_of("OK"), {}); });
  EXPECT_EQ("0 AUTHORIZE OK\r\n", read(16));
  const std::string first = read(std::string("1 PING 12345678901234567890\r\n").size() - 3);
  EXPECT_GE(clock_type::now() - switched, period - milliseconds(50));
  ASSERT_EQ(0u, first.find("1 PING ")) << first;
  // The parameter is a time stamp in 10-ns ticks: far beyond 2020's.
  const std::string stamp = first.substr(7, first.find('\r', 7) - 7);
  EXPECT_GT(std::stoull(stamp), 637134336000000000ull) << first;
  const std::string more = read_for(agent.native_handle(), period * 3);
  EXPECT_NE(std::string::npos, more.find("2 PING ")) << "and again one period after the last";
}

}  // namespace

// The keep-alive's clock of a layer, so that a test ages a link and calls the schedule's moment itself instead of
// waiting for periods to pass.
struct cln_side_layer_test_access {
  // As if the link's last write was a whole period ago. On the strand.
  static void age(cln_side::layer_t& layer) {
    layer.last_write_ -= static_cast<std::uint32_t>(layer.pings_->period().count());
  }
  // What the schedule does when the link's moment comes, from any thread.
  static void moment_came(cln_side::layer_t& layer) { cln_side::layer_t::on_deadline(layer.shared_from_this()); }
};

namespace {

// A period no run of a test reaches: the schedule never fires by itself, and the test says when a moment comes.
class held_ping_fixture : public cln_side_fixture {
 protected:
  void SetUp() override {
    connection->comp_allowed = false;
    start(pinging(std::chrono::hours(1)), cln_side::ping_schedule_t::create(pool.io_service(), std::chrono::hours(1)));
    on_strand([&] { layer->forward_enable_filters("AUTHORIZE", false, range_of("OK"), {}); });
    ASSERT_EQ("0 AUTHORIZE OK\r\n", read(16));
  }

  // The link is aged, written to, then its moment comes; a marker command sent behind the moment shows, by what
  // comes before it, whether the moment sent a "PING". Everything from the write to the marker.
  std::string after_a_write_of(const std::function<void()>& write) {
    const auto& text = layer->text_layer;
    // Each completion of what went before has run, so none moves the time of the last write after the aging.
    const auto written = [&] {
      return test_support::eventually(
          [&] { return test_support::run_on(text->strand(), [&] { return text->output_idle(); }); });
    };
    EXPECT_TRUE(written());
    test_support::run_on(text->strand(), [&] { cln_side_layer_test_access::age(*layer); });
    test_support::run_on(text->strand(), write);
    EXPECT_TRUE(written());
    cln_side_layer_test_access::moment_came(*layer);
    // Posted behind the moment's own hop onto the strand.
    test_support::run_on(text->strand(), [&] { layer->forward("MARK", false, range_of(""), {}); });
    std::string seen;
    while (seen.find(" MARK\r\n") == std::string::npos) {
      const std::string more = read_for(agent.native_handle(), stack_test::generous, 1);
      if (more.empty()) break;
      seen += more;
    }
    return seen;
  }
};

// Relayed commands restart the silence period; update answers do not.
TEST_F(held_ping_fixture, relayed_commands_hold_the_ping_back_and_update_answers_do_not) {
  EXPECT_EQ("1 GOTIT\r\n2 MARK\r\n", after_a_write_of([&] { layer->forward("GOTIT", false, range_of(""), {}); }))
      << "a ping right after a relayed command";

  const std::string answered = after_a_write_of([&] { layer->send_srs_update(1, {}); });
  const std::size_t answer = answered.find(" SRS_UPDATE "), ping = answered.find(" PING ");
  EXPECT_NE(std::string::npos, answer) << answered;
  EXPECT_TRUE(ping != std::string::npos && ping > answer)
      << "no ping after a period with only an update answer: " << answered;
}

}  // namespace
