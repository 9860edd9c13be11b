/*
 * Tests the discovery layer on a real two-thread pool. Connect takes blank-separated address
 * entries, tries stream entries directly and probes datagram ones, and reports outcomes through
 * the shared events recorder. Helper classes supply ports that refuse connects or never answer,
 * and a log capture that can freeze whichever thread writes a chosen line, so a test can stop
 * connect or a completion at a known point. The fixture builds the layer with short or patient
 * probe options and can park every pool thread so no timer or answer is handled. Each test calls
 * make_layer before connect, attach or send; looping tests replace events_ first so each pass
 * starts with an empty record.
 */
#include "io/discovery/discovery_layer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "io/detail/spec_parse_error.h"
#include "io/log_capture.h"
#include "tests/io_discovery/layer_fixture.h"
#include "tests/io_discovery/scripted_responder.h"
#include "tests/support/run_on.h"

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using discovery_test::eventually;
using discovery_test::layer_events;
using discovery_test::listener;
using discovery_test::scripted_responder;

namespace {

// The outcome expected when every entry is used up and the probes found no server.
const boost::system::error_code no_server_found =
    boost::system::errc::make_error_code(boost::system::errc::host_unreachable);

// A port where nothing listens, held so that no one else takes it: connects to it are refused.
class refusing_port {
 public:
  // Bound to a loopback port the system picks but never listening, so connects to it are refused
  // while the bound socket keeps the port from being reused.
  refusing_port() : socket_(loop_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }
  // As text, ready to paste into address entries.
  std::string port() const { return std::to_string(socket_.local_endpoint().port()); }

 private:
  // Declared before socket_, so it is built before the socket that uses it and destroyed after it.
  boost::asio::io_context loop_;
  tcp::socket socket_;
};

// A datagram port where requests are heard and never answered.
class silent_port : public scripted_responder<udp> {
 public:
  // Bound to a loopback port chosen by the system; the script gives no answers, so requests are
  // only counted.
  silent_port() : scripted_responder(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), script{1, {}}) {}
  std::string port() const { return std::to_string(local_endpoint().port()); }
};

// Keeps every line; once armed, stops the first thread that writes a line holding the text right inside that write
// until the test releases it.
class held_line_log : public log_capture_t {
 public:
  // Frees a thread still held in write, so it does not sit out the whole bound after the test
  // ends.
  ~held_line_log() override { release(); }

  // Arms the hold for a new text and clears both flags, so a later hold can catch another line
  // after an earlier one was released.
  void hold(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    text_ = text;
    held_ = false;
    released_ = false;
  }

  // The line is stored before any hold, so a waiter scanning lines sees it while its writer is
  // stopped.
  void write(const char* line) override {
    log_capture_t::write(line);
    std::unique_lock<std::mutex> lock(mutex_);
    // Nothing is held while text_ is empty, as it is before the first hold, and only the first
    // matching line after each hold is held.
    if (text_.empty() || held_ || std::string(line).find(text_) == std::string::npos) return;
    held_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so release and wait_held can run; it ends at the generous bound
    // even if no one releases.
    changed_.wait_for(lock, discovery_test::generous, [this] { return released_; });
  }

  // False when no matching line was written within the bound.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, discovery_test::generous, [this] { return held_; });
  }

  // Also runs from the destructor; with nothing held it only sets the flag, which the next hold
  // clears.
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool held_ = false;
  bool released_ = false;
};

class discovery_layer_test : public ::testing::Test {
 protected:
  // Short probes, for servers that never answer: two requests, 100 ms apart.
  static io::discovery_layer_options short_probes() {
    // A probe to a silent port thus lasts about 2 × 100 ms = 200 ms before its outcome.
    io::discovery_layer_options options;
    options.timeout = boost::posix_time::milliseconds(100);
    options.retries = 2;
    return options;
  }

  // For servers that answer: the first answer ends the probe, so the long wait costs nothing.
  static io::discovery_layer_options patient_probes() {
    io::discovery_layer_options options = short_probes();
    options.timeout = boost::posix_time::milliseconds(discovery_test::answer_wait_ms);
    return options;
  }

  // Replaces any earlier layer with one on the pool that reports to the current events_, so tests
  // that loop swap events_ first.
  void make_layer(const io::discovery_layer_options& options = short_probes()) {
    layer_ = io::discovery_layer::create(pool_.io_service(), options);
    layer_->set_events(events_);
  }

  std::string port_text(const listener& server) const { return std::to_string(server.port()); }

  // Holds every thread of the pool inside a handler until unparked: no timer or answer is handled meanwhile.
  void park_io_threads() {
    // The lock is held until the wait at the end, which gives it up so the posted handlers can
    // take it.
    std::unique_lock<std::mutex> lock(park_mutex_);
    parked_ = 0;
    unparked_ = false;
    // One blocking handler per pool thread; parked_ reaching io_threads proves that every thread
    // is inside one at the same time.
    for (int i = 0; i < io_threads; ++i)
      boost::asio::post(pool_.io_service(), [this] {
        std::unique_lock<std::mutex> held(park_mutex_);
        ++parked_;
        park_changed_.notify_all();
        // Bounded, so a test that never unparks frees its threads after the generous wait.
        park_changed_.wait_for(held, discovery_test::generous, [this] { return unparked_; });
      });
    // A fatal failure here returns only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(park_changed_.wait_for(lock, discovery_test::generous, [this] { return parked_ == io_threads; }));
  }
  void unpark_io_threads() {
    std::lock_guard<std::mutex> lock(park_mutex_);
    unparked_ = true;
    park_changed_.notify_all();
  }
  // Runs before the members are destroyed, so threads left parked by a failed test are freed
  // before the pool goes.
  ~discovery_layer_test() override { unpark_io_threads(); }

  // Both the pool's thread count and the number of handlers park_io_threads must see parked.
  static constexpr int io_threads = 2;

  // Installed before the pool starts and removed after it stopped, so no I/O thread ever sees the swap.
  held_line_log log_;
  std::mutex park_mutex_;
  std::condition_variable park_changed_;
  int parked_ = 0;
  bool unparked_ = false;
  // Declared after the log and park state, so it is destroyed before them and its threads never
  // outlive what they use.
  io::pool pool_{io_threads, "thr"};
  boost::shared_ptr<layer_events> events_ = boost::make_shared<layer_events>();
  boost::shared_ptr<io::discovery_layer> layer_;
};

TEST_F(discovery_layer_test, a_refusing_stream_endpoint_is_skipped_for_the_next_one) {
  make_layer();
  refusing_port refused;
  listener server(pool_, "ip(127.0.0.1),port(0)");
  const std::string accepting = port_text(server);
  // Two blank-separated entries: the first is refused, and the second, written without a prefix,
  // is still connected over tcp, as the name check shows.
  layer_->connect("tcp/127.0.0.1:" + refused.port() + " 127.0.0.1:" + accepting);

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();
  EXPECT_EQ("tcp/127.0.0.1:" + accepting, layer_->name());
  EXPECT_GE(log_.find_ending("[Layer/Discovery] Got stream endpoint <tcp/127.0.0.1:" + refused.port() + ">"), 0);
  EXPECT_GE(log_.find_ending("[Layer/Discovery] Got stream endpoint <tcp/127.0.0.1:" + accepting + ">"), 0);

  // Connected, the layer only passes through: bytes both ways.
  auto accepted = server.wait_accepted();
  ASSERT_TRUE(accepted);
  // The accepted socket comes in a variant; boost::get throws if it holds another kind.
  io::stream_socket_t<tcp>& peer = *boost::get<boost::shared_ptr<io::stream_socket_t<tcp>>>(*accepted);
  boost::asio::write(peer, boost::asio::buffer(std::string("hello")));
  EXPECT_TRUE(events_->wait_text("hello"));
  // Send is called on the layer's strand, where the layer's calls run.
  test_support::run_on(layer_->strand(), [&] { layer_->send(io::request_queue::from_const_data("ping", {}), {}); });
  char received[4];
  boost::asio::read(peer, boost::asio::buffer(received));
  EXPECT_EQ("ping", std::string(received, 4));

  // The refused entry adds no outcome of its own: one connected event in all.
  EXPECT_EQ(1u, events_->connected().size());
}

TEST_F(discovery_layer_test, every_blank_ends_an_entry_and_an_empty_entry_is_the_default_address) {
  make_layer();
  listener server(pool_, "ip(127.0.0.1),port(0)");
  const std::string accepting = "127.0.0.1:" + port_text(server);
  // The trailing blank ends the named entry and leaves an empty one after it.
  layer_->connect(accepting + " ");

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  const int named = log_.find_ending("[Layer/Discovery] Got stream endpoint <tcp/" + accepting + ">");
  // The empty entry is logged as a stream endpoint at the layer's default address, after the named
  // entry.
  const int empty = log_.find_ending("[Layer/Discovery] Got stream endpoint <tcp/127.0.0.1:2193>");
  EXPECT_GE(named, 0);
  EXPECT_GT(empty, named);
}

TEST_F(discovery_layer_test, every_stream_endpoint_refusing_reports_the_last_error_once) {
  make_layer();
  refusing_port first, second;
  layer_->connect("127.0.0.1:" + first.port() + " 127.0.0.1:" + second.port());

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  // With both refused, the error of the last attempt is the outcome.
  EXPECT_EQ(boost::asio::error::connection_refused, *outcome);
  // A silence, in which a second outcome would come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, events_->connected().size());
}

struct probe_case {
  const char* server_spec;
  // The listener's port is pasted in by fill below, as it is only known once the listener exists.
  const char* address;  // "%u" stands for the listener's port
  const char* connected_to;
};

TEST_F(discovery_layer_test, a_probed_server_is_connected_on_the_port_it_answers_from) {
  const probe_case cases[] = {
      {"ip(127.0.0.1),port(%u),discovery()", "udp/127.0.0.1:%u", "tcp/127.0.0.1:%u"},
      {"ipx(),port(%u),discovery()", "ipx/00000000.FFFFFFFFFFFF:%u", "spx/00000000.000000000001:%u"},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(c.server_spec);
    // Fresh events for each case, so the outcome waited for is this case's.
    events_ = boost::make_shared<layer_events>();
    make_layer(patient_probes());
    boost::shared_ptr<listener> server = listener::on_shared_port(pool_, c.server_spec);
    // Replaces the first %u with the listener's port; the text is taken by value, so the case
    // strings stay unchanged.
    const auto fill = [&](std::string text) { return text.replace(text.find("%u"), 2, port_text(*server)); };
    layer_->connect(fill(c.address));

    auto outcome = events_->wait_connected();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << outcome->message();
    EXPECT_EQ(fill(c.connected_to), layer_->name());
    // Exactly one stream connection reached the probed server.
    EXPECT_TRUE(eventually([&] { return server->accepted() == 1; }));
  }
}

TEST_F(discovery_layer_test, a_server_found_while_connect_still_runs_is_connected) {
  make_layer(patient_probes());
  boost::shared_ptr<listener> server = listener::on_shared_port(pool_, "ip(127.0.0.1),port(%u),discovery()");
  silent_port silent;
  const std::string second = "udp/127.0.0.1:" + silent.port();
  // Connect stops at its second entry, with the first probe under way and its lock held.
  log_.hold("[Layer/Discovery] Got datagram endpoint <" + second + ">");
  // Connect runs on another thread because it will stop inside the held log line while this thread
  // goes on.
  std::future<void> connecting =
      std::async(std::launch::async, [&] { layer_->connect("udp/127.0.0.1:" + port_text(*server) + " " + second); });
  ASSERT_TRUE(log_.wait_held());
  // The answer reaches the strand, where it waits for the lock, before connect has finished.
  ASSERT_TRUE(eventually(
      [&] { return log_.find_ending("[Discovery/Explorer] Stopped listening because server has found") >= 0; }));
  // Gives the answer's handler time to reach the point where it waits, so the release below comes
  // after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log_.release();
  // Rethrows anything connect threw on its thread.
  connecting.get();

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();
  EXPECT_EQ("tcp/127.0.0.1:" + port_text(*server), layer_->name());
}

TEST_F(discovery_layer_test, a_probed_netbios_name_is_connected_as_a_session_on_the_lana_probed) {
  make_layer(patient_probes());
  // The name picks the carrier port: one of this process alone.
  const std::string name = "n" + std::to_string(getpid());
  listener server(pool_, "netbios(" + name + "),lana(2),discovery()");
  // An nbd probe for the name on lana 2.
  layer_->connect("nbd/" + name + "::2");

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();
  // The session endpoint keeps the probed name and lana 2.
  EXPECT_EQ("nbs/" + name + ":23:2", layer_->name());
}

TEST_F(discovery_layer_test, a_refused_stream_endpoint_then_a_probe_connects_to_the_server_found) {
  make_layer(patient_probes());
  refusing_port refused;
  boost::shared_ptr<listener> server = listener::on_shared_port(pool_, "ip(127.0.0.1),port(%u),discovery()");
  // A refused stream entry, then a probe on the same port the server listens on.
  layer_->connect("tcp/127.0.0.1:" + refused.port() + " udp/127.0.0.1:" + port_text(*server));

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();
  EXPECT_EQ("tcp/127.0.0.1:" + port_text(*server), layer_->name());
}

TEST_F(discovery_layer_test, probes_that_find_nothing_report_host_unreachable_after_their_time) {
  for (bool with_stream_candidate : {false, true}) {
    SCOPED_TRACE(with_stream_candidate);
    events_ = boost::make_shared<layer_events>();
    make_layer();
    silent_port silent;
    refusing_port refused;
    const std::string probe = "udp/127.0.0.1:" + silent.port();
    const auto started = std::chrono::steady_clock::now();
    // With the stream candidate, its refusal comes first, yet the outcome is still the probe's
    // no_server_found.
    layer_->connect(with_stream_candidate ? "127.0.0.1:" + refused.port() + " " + probe : probe);

    auto outcome = events_->wait_connected();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(no_server_found, *outcome) << outcome->message();
    // Two requests 100 ms apart take about 200 ms; 180 leaves 20 ms for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(180));
    // Both went out before the outcome; the port's own thread may count the second a little later.
    EXPECT_TRUE(eventually([&] { return silent.requests() >= 2; }));
    // The outcome is checked after the count settles: exactly the two requests of the options, no
    // more.
    EXPECT_EQ(2u, silent.requests());
    EXPECT_GE(log_.find_ending("[Layer/Discovery] Got datagram endpoint <" + probe + ">"), 0);
  }
}

TEST_F(discovery_layer_test, an_empty_address_text_fails_at_once) {
  io::discovery_layer_options slow = short_probes();
  // A 60 s probe would outlast the wait below, so an outcome there shows no probe was waiting.
  slow.timeout = boost::posix_time::seconds(60);
  make_layer(slow);
  layer_->connect("");

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(no_server_found, *outcome);
  // Unlike a trailing blank, empty text yields no entry at the default address.
  EXPECT_LT(log_.find_ending("[Layer/Discovery] Got stream endpoint <tcp/127.0.0.1:2193>"), 0);
}

TEST_F(discovery_layer_test, an_entry_that_does_not_parse_throws_and_nothing_is_reported) {
  make_layer();
  boost::shared_ptr<listener> server = listener::on_shared_port(pool_, "ip(127.0.0.1),port(%u),discovery()");
  const std::string port = port_text(*server);
  // The stream entry and the probe both start before the third entry fails to parse and connect
  // throws.
  EXPECT_THROW(layer_->connect("127.0.0.1:" + port + " udp/127.0.0.1:" + port + " bogus/1"),
               io::spec_parse_error_shell_t);

  // The probe already started gets its answer, and no one hears it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(events_->connected().empty());
  // Neither the direct stream entry nor the probe's answer led to a connection.
  EXPECT_EQ(0u, server->accepted());
}

TEST_F(discovery_layer_test, a_new_connect_silences_the_attempt_before_it) {
  make_layer();
  silent_port silent;
  listener server(pool_, "ip(127.0.0.1),port(0)");
  layer_->connect("udp/127.0.0.1:" + silent.port());
  // The second connect comes while the first probe is still sending.
  layer_->connect("127.0.0.1:" + port_text(server));

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();
  // The first probe ends without a server and changes nothing.
  EXPECT_TRUE(eventually([&] { return silent.requests() == 2; }));
  // A silence, in which a second outcome would come.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, events_->connected().size());
}

TEST_F(discovery_layer_test, a_refusal_whose_completion_already_runs_when_the_layer_starts_again_is_dropped) {
  refusing_port refused;
  const std::string replaced_dead = "[Layer/Transport] tcp/127.0.0.1:" + refused.port() + ": dead";
  // log_ keeps lines across passes, so the count of dead lines expected grows by one each pass: 1,
  // then 2.
  int replaced = 0;
  for (const bool again_by_attach : {false, true}) {
    SCOPED_TRACE(again_by_attach ? "attach" : "connect");
    events_ = boost::make_shared<layer_events>();
    make_layer();
    listener server(pool_, "ip(127.0.0.1),port(0)");
    tcp::acceptor acceptor(pool_.io_service(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(pool_.io_service());
    // Holds whichever thread logs the connect failure to the refusing port.
    log_.hold("Async connect failed because of ");
    layer_->connect("127.0.0.1:" + refused.port());

    // The refusal's completion now stands inside its log line, past any look the transport takes at whether its
    // connection was replaced, and reports as soon as it goes on.
    ASSERT_TRUE(log_.wait_held());
    // The layer starts again either by attaching a socket or by a new connect while the refusal is
    // held.
    if (again_by_attach) {
      client.connect(acceptor.local_endpoint());
      auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool_.io_service());
      acceptor.accept(*accepted);
      layer_->attach(io::stream_socket_variant(accepted));
    } else {
      layer_->connect("127.0.0.1:" + port_text(server));
    }
    log_.release();
    // The replaced connection goes with the end of that completion.
    ++replaced;
    // Waits until this pass's replaced connection has logged its end.
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> lines = log_.lines();
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
               return log_capture_t::ends_with(line, replaced_dead);
             }) == replaced;
    }));

    if (again_by_attach) {
      boost::asio::write(client, boost::asio::buffer(std::string("abc")));
      EXPECT_TRUE(events_->wait_text("abc"));
      // Attach gives no connected event, and the held refusal added no failed outcome.
      EXPECT_TRUE(events_->connected().empty());
    } else {
      auto outcome = events_->wait_connected();
      ASSERT_TRUE(outcome);
      EXPECT_FALSE(*outcome) << outcome->message();
      EXPECT_EQ("tcp/127.0.0.1:" + port_text(server), layer_->name());
      // The new connect's success is the only outcome; the dropped refusal is not reported.
      EXPECT_EQ(1u, events_->connected().size());
    }
  }
}

TEST_F(discovery_layer_test, a_connection_goes_down_once_for_the_layer_above_when_replaced_or_closed) {
  make_layer();
  listener first(pool_, "ip(127.0.0.1),port(0)");
  listener second(pool_, "ip(127.0.0.1),port(0)");
  layer_->connect("127.0.0.1:" + port_text(first));
  // The first connect's event must come before the second connect, so the disconnect that follows
  // belongs to it.
  ASSERT_EQ(1u, events_->wait_events(1).size());
  // the end of the replaced connection comes before the new outcome
  layer_->connect("127.0.0.1:" + port_text(second));
  EXPECT_EQ((std::vector<std::string>{"connected", "disconnected", "connected"}), events_->wait_events(3));

  auto accepted = second.wait_accepted();
  ASSERT_TRUE(accepted);
  // Closing the server's side ends the live connection, which reports one disconnected.
  boost::get<boost::shared_ptr<io::stream_socket_t<tcp>>>(*accepted)->close();
  EXPECT_EQ((std::vector<std::string>{"connected", "disconnected", "connected", "disconnected"}),
            events_->wait_events(4));
}

TEST_F(discovery_layer_test, a_connect_that_only_probes_drops_the_connection_there_is) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "a server answers" : "no server answers");
    events_ = boost::make_shared<layer_events>();
    // Patient options when a server answers; short ones let the silent probe end in about 200 ms.
    make_layer(answered ? patient_probes() : short_probes());
    listener first(pool_, "ip(127.0.0.1),port(0)");
    boost::shared_ptr<listener> probed = listener::on_shared_port(pool_, "ip(127.0.0.1),port(%u),discovery()");
    silent_port silent;
    layer_->connect("127.0.0.1:" + port_text(first));
    // A live connection exists before the probe-only connect.
    ASSERT_EQ(1u, events_->wait_events(1).size());
    auto accepted = first.wait_accepted();
    ASSERT_TRUE(accepted);

    layer_->connect("udp/127.0.0.1:" + (answered ? port_text(*probed) : silent.port()));
    // The live connection goes down first, then the probe's success or failure.
    const std::vector<std::string> expected{"connected", "disconnected", answered ? "connected" : "failed"};
    ASSERT_EQ(expected, events_->wait_events(3));
    // The first server sees its connection end.
    char byte;
    boost::system::error_code end;
    boost::asio::read(*boost::get<boost::shared_ptr<io::stream_socket_t<tcp>>>(*accepted),
                      boost::asio::buffer(&byte, 1), end);
    // The layer closed the first connection, so the server's read ends at eof.
    EXPECT_EQ(boost::asio::error::eof, end);
    if (answered) {
      EXPECT_EQ("tcp/127.0.0.1:" + port_text(*probed), layer_->name());
    }
  }
}

TEST_F(discovery_layer_test, a_server_found_after_success_changes_nothing) {
  make_layer(patient_probes());
  boost::shared_ptr<listener> probed = listener::on_shared_port(pool_, "ip(127.0.0.1),port(%u),discovery()");
  listener direct(pool_, "ip(127.0.0.1),port(0)");
  // The direct entry connects while the probe to the other server still runs.
  layer_->connect("127.0.0.1:" + port_text(direct) + " udp/127.0.0.1:" + port_text(*probed));

  auto outcome = events_->wait_connected();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  // A silence, in which a second outcome would come.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, events_->connected().size());
  EXPECT_EQ("tcp/127.0.0.1:" + port_text(direct), layer_->name());
  // The probe's answer came after success and opened no connection.
  EXPECT_EQ(0u, probed->accepted());
}

TEST_F(discovery_layer_test, the_layer_dies_cleanly_while_a_probe_runs) {
  make_layer();
  silent_port silent;
  // The I/O threads stand still until the layer went, so the probe cannot end first, however long this thread waits.
  ASSERT_NO_FATAL_FAILURE(park_io_threads());
  layer_->connect("udp/127.0.0.1:" + silent.port());
  // The first request went out while the threads stood still, so the probe is mid-way when the
  // layer is dropped.
  ASSERT_TRUE(eventually([&] { return silent.requests() == 1; }));
  layer_.reset();
  unpark_io_threads();

  // The probe runs to its end and finds no layer.
  EXPECT_TRUE(eventually([&] { return silent.requests() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(events_->connected().empty());
}

TEST_F(discovery_layer_test, layer_and_pool_may_go_while_a_probe_waits) {
  io::discovery_layer_options slow = short_probes();
  slow.timeout = boost::posix_time::seconds(60);
  make_layer(slow);
  silent_port silent;
  layer_->connect("udp/127.0.0.1:" + silent.port());
  // The fixture then destroys the pool with the probe's 60 s wait still pending; the test passes
  // if teardown completes.
  layer_.reset();
  EXPECT_TRUE(events_->connected().empty());
}

TEST_F(discovery_layer_test, an_attached_socket_passes_data_up_without_a_connected_event) {
  make_layer();
  tcp::acceptor acceptor(pool_.io_service(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(pool_.io_service());
  client.connect(acceptor.local_endpoint());
  auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool_.io_service());
  acceptor.accept(*accepted);
  layer_->attach(io::stream_socket_variant(accepted));

  // The attached socket's remote end, which is the client's local endpoint, becomes the name.
  EXPECT_EQ(io::detail::to_string(client.local_endpoint()), layer_->name());
  boost::asio::write(client, boost::asio::buffer(std::string("abc")));
  EXPECT_TRUE(events_->wait_text("abc"));
  EXPECT_TRUE(events_->connected().empty());
}

TEST_F(discovery_layer_test, the_layer_runs_on_the_strand_it_is_given_and_passes_sends_and_pauses_through) {
  const io::strand_ptr strand = io::make_strand(pool_.io_service());
  // Built on a strand given by the test instead of one the layer makes.
  layer_ = io::discovery_layer::create(pool_.io_service(), short_probes(), strand);
  layer_->set_events(events_);
  EXPECT_EQ(strand, layer_->strand());
  // The transport below shares the same strand.
  EXPECT_EQ(strand, layer_->transport()->strand());

  std::mutex mutex;
  std::vector<bool> outcomes;
  const auto done = [&](bool written) {
    std::lock_guard<std::mutex> guard(mutex);
    outcomes.push_back(written);
  };
  // Dropped inside the call.
  test_support::run_on(strand, [&] { layer_->send(io::request_queue::from_const_data("nowhere", {}), done); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return outcomes == std::vector<bool>{false};
  }));

  // Paused before the socket comes: the attached link starts paused.
  test_support::run_on(strand, [&] { layer_->pause_reading(); });
  tcp::acceptor acceptor(pool_.io_service(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(pool_.io_service());
  client.connect(acceptor.local_endpoint());
  auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool_.io_service());
  acceptor.accept(*accepted);
  layer_->attach(io::stream_socket_variant(accepted));
  boost::asio::write(client, boost::asio::buffer(std::string("abc")));
  // A silence, in which a paused link would be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ("", events_->text());
  test_support::run_on(strand, [&] { layer_->resume_reading(); });
  EXPECT_TRUE(events_->wait_text("abc"));

  test_support::run_on(strand, [&] { layer_->send(io::request_queue::from_const_data("ping", {}), done); });
  char received[4];
  boost::asio::read(client, boost::asio::buffer(received));
  EXPECT_EQ("ping", std::string(received, 4));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    // The second send is written, so outcomes gain true after the earlier false.
    return outcomes == std::vector<bool>{false, true};
  }));
}

}  // namespace
