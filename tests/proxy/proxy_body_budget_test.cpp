// Bodies through the real proxy and the body budget: a body that stops ends its pair after the stall time, and a
// relayed body stays charged until the other link has written it.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <thread>

#include "io/proto/body_budget.h"
#include "proxy/proxy_fixture.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;
using io::proto::body_budget_t;

// Lines of the log that hold text.
std::vector<std::string> lines_with(const log_capture_t& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// Either peer may stop inside a body; the pair ends with one error line that names the link and the command.
TEST_F(proxy_fixture, a_body_that_receives_nothing_for_the_stall_time_ends_its_pair_with_one_error_line) {
  start();
  io::proto::text_protocol_layer_options options;
  options.body_stall_time = boost::posix_time::milliseconds(300);
  for (const bool from_agent : {true, false}) {
    SCOPED_TRACE(from_agent ? "the agent stops" : "the server stops");
    const auto pair = join_with(options);
    peer_t& sender = from_agent ? pair->agent : pair->server;
    const std::string link =
        from_agent ? ":" + std::to_string(pair->agent.socket.local_endpoint().port()) : server_address();
    const std::size_t before = lines_with(log, "body received no byte").size();
    sender.sends("BLOB T1000\r\n" + std::string(100, 'b'));
    EXPECT_TRUE(pair->agent.closed());
    EXPECT_TRUE(pair->server.closed());
    const std::vector<std::string> errors = lines_with(log, "body received no byte");
    ASSERT_EQ(before + 1, errors.size());
    EXPECT_TRUE(
        log_capture_t::ends_with(errors.back(), link + ": Violation: command BLOB body received no byte for 300 ms"))
        << errors.back();
    EXPECT_NE(std::string::npos, errors.back().find(" ERR ")) << errors.back();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

// A body relayed to a peer that does not read waits in front of it, still counted against the budget; it is given
// back once it is written, or dropped with the pair.
TEST_F(proxy_fixture, a_relayed_body_stays_charged_until_the_other_link_has_written_it) {
  start();
  struct parked_case {
    const char* what;
    bool to_server;
    bool peer_reads;
  };
  const parked_case cases[] = {
      {"to the server, which then reads it", true, true},
      {"to the server, which then goes away", true, false},
      {"to the agent, which then reads it", false, true},
      {"to the agent, which then goes away", false, false},
  };
  // Far more than the socket buffers on the way hold, so the body waits for the peer.
  const std::string body = stack_test::pattern(12 << 20, 4);
  for (const parked_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept to the program's end: it must outlive the connections that read through it, as the process-wide one does.
    static const auto budget = std::make_shared<body_budget_t>(body_budget_t::process_limit);
    io::proto::text_protocol_layer_options options;
    options.body_budget = budget;
    const auto pair = join_with(options);
    authorise(*pair);
    peer_t& sender = c.to_server ? pair->agent : pair->server;
    peer_t& receiver = c.to_server ? pair->server : pair->agent;
    // Kept small, so the socket buffers on the way take a few MiB of the body at most.
    receiver.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
    sender.sends(with_body("BLOB", body));
    const std::string header = receiver.line();
    ASSERT_NE(std::string::npos, header.find(" BLOB T" + std::to_string(body.size()) + "\r\n")) << header;
    // The command was handed on whole, and waits to be written.
    EXPECT_EQ(body.size(), budget->used());
    // A silence, in which the budget must keep what waits to be written.
    std::this_thread::sleep_for(quiet);
    EXPECT_EQ(body.size(), budget->used());
    if (c.peer_reads) {
      const std::string rest = receiver.reads(body.size() + 2);
      EXPECT_EQ(body.size() + 2, rest.size());
      EXPECT_TRUE(rest == body + "\r\n");
    } else {
      receiver.socket.close();
    }
    EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

}  // namespace
