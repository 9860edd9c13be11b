/*
 * Tests explorer::explore directly, against scripted responders on loopback UDP, IPX and NetBIOS
 * datagram carriers and against a real discovery server. A probe sends one request per retry, one
 * timeout apart, reports each answer through the found handler as the matching stream endpoint,
 * and ends through the done handler. Each test builds settings with probe_settings, starts the
 * probe through the fixture's probe template, which opens a datagram socket of the target's
 * protocol, then reads the recorder's answers and events, the responder's request counts and the
 * explorer's log lines.
 */
#include "io/discovery/explorer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/get.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/detail/ipx.h"
#include "io/detail/loop_sockets.h"
#include "io/detail/netbios.h"
#include "io/detail/spec_parser.h"
#include "io/discovery/server.h"
#include "io/log_capture.h"
#include "io/pool.h"
#include "kern/exception.h"
#include "tests/io_discovery/explore_recorder.h"
#include "tests/io_discovery/scripted_responder.h"

namespace explorer = io::discovery::explorer;
namespace ipx = io::detail::ipx;
namespace netbios = io::detail::netbios;
using boost::asio::ip::udp;
using discovery_test::answer_wait_ms;
using discovery_test::eventually;
using discovery_test::explore_recorder;
using discovery_test::scripted_responder;

namespace {

// stop_on_first_answer is true unless a test asks otherwise.
explorer::settings probe_settings(std::uint32_t retries, int timeout_ms, bool stop_on_first_answer = true) {
  explorer::settings settings;
  settings.retries = retries;
  settings.timeout = boost::posix_time::milliseconds(timeout_ms);
  settings.stop_on_first_answer = stop_on_first_answer;
  return settings;
}

// Each answered request gets every text in answers, each as its own datagram; from is the request,
// counted from 1, at which answering begins, so 2 leaves the first unanswered.
scripted_responder<udp>::script answering(std::vector<std::string> answers, unsigned from = 1) {
  scripted_responder<udp>::script plan;
  plan.answers = std::move(answers);
  plan.answer_from = from;
  return plan;
}

// Port 0: the system picks a free port.
const udp::endpoint loopback_any_port(boost::asio::ip::address_v4::loopback(), 0);

// As a listen element that asks for discovery configures it.
boost::shared_ptr<io::discovery::server> udp_responder(io::pool& pool, const std::string& name) {
  const io::server_descriptor_variant listen =
      io::parse_server_spec(pool.io_service(), "ip(127.0.0.1),port(0),discovery(),name(" + name + ")");
  // boost::get throws if the spec yields another kind of descriptor.
  const io::ip_server_descriptor& ip = boost::get<io::ip_server_descriptor>(listen);
  return io::discovery::server::create(pool.io_service(), *ip.discovery, ip.name.c_str());
}

class explorer_test : public ::testing::Test {
 protected:
  template <typename Protocol>
  void probe(const explorer::settings& settings, const typename Protocol::endpoint& target) {
    // A new socket per probe, opened for the target's protocol.
    auto socket = boost::make_shared<io::datagram_socket_t<Protocol>>(pool_.io_service(), target.protocol());
    explorer::explore(pool_.io_service(), settings, socket, target, recorder_->on_found(recorder_),
                      recorder_->on_done(recorder_));
  }

  // Lines of the probes, in order, without their prefixes.
  std::vector<std::string> explorer_lines() const {
    std::vector<std::string> found;
    for (const std::string& line : log_.lines()) {
      const std::size_t at = line.find("[Discovery/Explorer] ");
      // Cut at the prefix, so the comparisons ignore whatever the log puts before it.
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

  // left counts the requests still to come after this one: with 3 retries the lines read 2, 1, 0.
  static std::string request_line(const udp::endpoint& to, unsigned left) {
    return "[Discovery/Explorer] Send request to " + io::detail::to_string(to) + ", " + std::to_string(left) +
           " attemps left";
  }

  log_capture_t log_;
  io::pool pool_{2, "thr"};
  boost::shared_ptr<explore_recorder> recorder_ = explore_recorder::create();
};

TEST_F(explorer_test, first_answer_reports_the_tcp_endpoint_on_the_answering_port_and_ends_the_probe) {
  scripted_responder<udp> responder(loopback_any_port, answering({"velmo"}));
  const udp::endpoint target = responder.local_endpoint();
  // Three requests allowed, 10 s apart; the first answer ends the probe long before.
  probe<udp>(probe_settings(3, 10000), target);

  auto done = recorder_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done) << done->message();
  ASSERT_EQ(1u, recorder_->found().size());
  const explorer::record answer = recorder_->found()[0];
  EXPECT_EQ(boost::asio::ip::tcp::endpoint(target.address(), target.port()),
            boost::get<boost::asio::ip::tcp::endpoint>(answer.endpoint));
  EXPECT_EQ("velmo", answer.answer);
  EXPECT_GE(answer.elapsed, boost::posix_time::time_duration(0, 0, 0));
  EXPECT_EQ((std::vector<std::string>{"found", "done"}), recorder_->events());

  EXPECT_EQ(1u, responder.requests());
  // The default request is empty text.
  EXPECT_EQ(std::vector<std::string>{""}, responder.request_texts());
  const std::vector<std::string> lines = explorer_lines();
  ASSERT_GE(lines.size(), 3u);
  // The first of three requests reports 2 left.
  EXPECT_EQ(request_line(target, 2), lines[0]);
  EXPECT_EQ("[Discovery/Explorer] Recieved answer from " + io::detail::to_string(target), lines[1]);
  EXPECT_EQ("[Discovery/Explorer] Stopped listening because server has found", lines[2]);
}

TEST_F(explorer_test, sends_the_configured_request_bytes) {
  scripted_responder<udp> responder(loopback_any_port, answering({"velmo"}));
  explorer::settings settings = probe_settings(3, 10000);
  settings.request = "Velmo";
  probe<udp>(settings, responder.local_endpoint());

  ASSERT_TRUE(recorder_->wait_done());
  EXPECT_EQ(std::vector<std::string>{"Velmo"}, responder.request_texts());
}

TEST_F(explorer_test, without_answer_sends_every_request_one_timeout_apart_then_ends_with_success) {
  for (std::uint32_t retries : {1u, 3u}) {
    SCOPED_TRACE(retries);
    recorder_ = explore_recorder::create();
    scripted_responder<udp> silent(loopback_any_port, answering({}));
    const int timeout_ms = 100;
    const auto started = std::chrono::steady_clock::now();
    probe<udp>(probe_settings(retries, timeout_ms), silent.local_endpoint());

    auto done = recorder_->wait_done();
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done) << done->message();
    // For 3 retries of 100 ms the probe lasts at least 3 × 100 − 20 = 280 ms, 20 ms being slack
    // for timers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(retries * timeout_ms - 20));
    EXPECT_TRUE(recorder_->found().empty());
    // Counted on the responder's own thread, so the last request may show a little after done.
    EXPECT_TRUE(eventually([&] { return silent.requests() == retries; }));

    std::vector<std::string> sent;
    for (const std::string& line : explorer_lines())
      if (line.find("Send request to " + io::detail::to_string(silent.local_endpoint()) + ",") != std::string::npos)
        sent.push_back(line);
    ASSERT_EQ(retries, sent.size());
    for (std::uint32_t i = 0; i < retries; ++i)
      EXPECT_EQ(request_line(silent.local_endpoint(), retries - 1 - i), sent[i]);
  }
}

TEST_F(explorer_test, answer_to_the_second_request_stops_before_the_third) {
  scripted_responder<udp> responder(loopback_any_port, answering({"velmo"}, 2));
  probe<udp>(probe_settings(3, answer_wait_ms), responder.local_endpoint());

  auto done = recorder_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(1u, recorder_->found().size());
  EXPECT_EQ(2u, responder.requests());
  // No request line with zero left, so the third request never went out.
  for (const std::string& line : explorer_lines()) EXPECT_EQ(std::string::npos, line.find("0 attemps left"));
}

TEST_F(explorer_test, without_stop_on_first_answer_every_answer_is_reported_until_the_end) {
  scripted_responder<udp> responder(loopback_any_port, answering({"a", "", "a"}));
  probe<udp>(probe_settings(2, answer_wait_ms, false), responder.local_endpoint());

  auto done = recorder_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  std::vector<std::string> answers;
  for (const explorer::record& answer : recorder_->found()) answers.push_back(answer.answer);
  // A repeated answer counts again, and so does an empty one.
  EXPECT_EQ((std::vector<std::string>{"a", "", "a", "a", "", "a"}), answers);
  EXPECT_EQ("done", recorder_->events().back());
  EXPECT_EQ(2u, responder.requests());
}

TEST_F(explorer_test, an_answer_longer_than_256_bytes_ends_the_listening_but_not_the_requests) {
  // 257 bytes overflow the 256-byte read; the velmo after it goes unreported too, as listening has
  // stopped.
  scripted_responder<udp> responder(loopback_any_port, answering({std::string(257, 'x'), "velmo"}));
  probe<udp>(probe_settings(2, answer_wait_ms, false), responder.local_endpoint());

  auto done = recorder_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(recorder_->found().empty());
  EXPECT_EQ(2u, responder.requests());
  // The overflow shows as message_size, yet done still reports success.
  EXPECT_GE(log_.find_ending("[Discovery/Explorer] Stopped listening because of " +
                             boost::system::error_code(boost::asio::error::message_size).message()),
            0);
}

TEST_F(explorer_test, an_answer_of_exactly_256_bytes_is_read_whole) {
  scripted_responder<udp> responder(loopback_any_port, answering({std::string(256, 'y')}));
  probe<udp>(probe_settings(2, 5000), responder.local_endpoint());

  ASSERT_TRUE(recorder_->wait_done());
  ASSERT_EQ(1u, recorder_->found().size());
  EXPECT_EQ(std::string(256, 'y'), recorder_->found()[0].answer);
}

TEST_F(explorer_test, zero_retries_are_refused_before_anything_is_sent) {
  scripted_responder<udp> responder(loopback_any_port, answering({"velmo"}));
  try {
    // Zero retries throw before any request is sent.
    probe<udp>(probe_settings(0, 100), responder.local_endpoint());
    FAIL() << "no exception";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ("retries count in settings cannot be zero", e.what());
  }
  // A silence, in which a request would reach the responder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, responder.requests());
  // No handler ran: neither found nor done.
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(explorer_test, ipx_broadcast_to_this_host_finds_the_spx_endpoint_of_the_answering_socket) {
  const ipx::ipx::endpoint this_host;  // node 0: the carrier's broadcast address
  ipx::ipx::endpoint bind_at = this_host;
  bind_at.set_socket_number(0);
  scripted_responder<ipx::ipx> responder(bind_at, {});
  ipx::ipx::endpoint target = this_host;
  // The responder's actual socket number, read from its bound endpoint.
  target.set_socket_number(responder.local_endpoint().socket_number());
  probe<ipx::ipx>(probe_settings(3, 10000), target);

  auto done = recorder_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_EQ(1u, recorder_->found().size());
  // The sender is not the target: the answer comes from the responder's own address, not the broadcast one.
  EXPECT_EQ("spx/00000000.000000000001:" + std::to_string(target.socket_number()),
            io::detail::to_string(recorder_->found()[0].endpoint));
}

TEST_F(explorer_test, nbd_answer_becomes_the_nbs_endpoint_with_the_name_and_lana_probed) {
  io::detail::win::sockaddr_nb_t address = netbios::default_address();
  const std::string name = "x" + std::to_string(getpid());
  // The name field is padded with blanks to 15 bytes before the name is copied in; the pid keeps
  // the name to this process.
  std::memset(address.snb_name, ' ', 15);
  std::memcpy(address.snb_name, name.data(), name.size());
  scripted_responder<netbios::nbd> responder(netbios::nbd::endpoint(address, 0), {});
  const netbios::nbd::endpoint target(address, -3);
  probe<netbios::nbd>(probe_settings(3, 10000), target);

  ASSERT_TRUE(recorder_->wait_done());
  ASSERT_EQ(1u, recorder_->found().size());
  EXPECT_EQ("nbs/" + name + ":23:3", io::detail::to_string(recorder_->found()[0].endpoint));
  // The found endpoint is the session endpoint converted from the probed target.
  EXPECT_EQ(netbios::nbs::endpoint(target), boost::get<netbios::nbs::endpoint>(recorder_->found()[0].endpoint));
}

TEST_F(explorer_test, the_responder_answers_a_request_that_names_it_and_not_another) {
  boost::shared_ptr<io::discovery::server> responder = udp_responder(pool_, "Proxy-7");
  const udp::endpoint target = boost::get<udp::endpoint>(responder->local_endpoint());

  for (const char* request : {"PROXY-7", "other"}) {
    SCOPED_TRACE(request);
    recorder_ = explore_recorder::create();
    // Only the request naming the server, written in other case, is answered; the other gets
    // silence.
    const bool answered = std::string(request) != "other";
    // the answered probe ends with its answer; the other one waits its short time in vain
    explorer::settings settings = probe_settings(1, answered ? answer_wait_ms : 300);
    settings.request = request;
    probe<udp>(settings, target);
    ASSERT_TRUE(recorder_->wait_done());
    ASSERT_EQ(answered ? 1u : 0u, recorder_->found().size());
    if (answered) {
      // The answer carries the server's name as configured, not as the request spelled it.
      EXPECT_EQ("Proxy-7", recorder_->found()[0].answer);
    }
  }
}

}  // namespace
