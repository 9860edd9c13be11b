/*
 * Tests the text protocol layer end to end over loopback TCP, mostly with two joined layers, agent
 * and server, each feeding a recorder of the events it raises. Work that must run on a link's
 * strand goes through run_on, which runs the lambda there and hands back its result; other threads
 * post to the strand. Each wait_ call on a recorder is asserted true before its recorded lines are
 * compared. A recorded command line reads number, name, body length or "-" when there is no body,
 * the quoted parameters, then the body in brackets. The tests cover numbering per connection, peer
 * names in log lines, framing violations and the header limit, raw mode, the idle timeout,
 * streamed bodies and a released sink.
 */
#include "io/proto/text_protocol_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/cmd_builder.h"
#include "kern/quoting.h"
#include "stack_fixture.h"
#include "support/run_on.h"
#include "text_protocol_layer_test_access.h"

namespace {

using io::proto::cmd_builder_t;
using io::proto::text_protocol_layer_test_access;
using namespace stack_test;
using test_support::run_on;

// Every byte value, the blank and "%" among them, so every escape of the quoting is needed.
std::string every_byte() {
  // Values 0 through 255 in order, NUL included, which the std::string keeps because it tracks its
  // own length.
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

TEST_F(stack_fixture, commands_cross_a_link_both_ways_numbered_with_their_parameters_and_bodies) {
  join_stacks();
  const std::string nasty = every_byte();
  const std::string tricky_body("0 FAKE\r\n\r\n1 X T3\r\n");
  // The expected wire form of nasty inside a recorded command line; params() holds it decoded.
  const std::string q = quoted(nasty);

  // On the strands, where each send returns its number.
  const std::vector<std::uint32_t> agent_numbers = run_on(agent->strand(), [&] {
    // A braced list evaluates its elements left to right, so the four sends run in this order and
    // must get 0, 1, 2 and 3.
    return std::vector<std::uint32_t>{
        agent->send(cmd_builder_t("PROTOCOL", false).param("2.9").param("COMP,CRYPT").finish()),
        agent->send(cmd_builder_t("CONFIG", true).param(nasty).param("").finish()),
        agent->send(cmd_builder_t("SRS_UPDATE", true).param(nasty).body(tricky_body).finish()),
        agent->send(cmd_builder_t("PING", false).finish())};
  });
  // Each link numbers its own sends, so the server's first command is 0 whatever the agent has
  // sent.
  EXPECT_EQ((std::vector<std::uint32_t>{0, 1, 2, 3}), agent_numbers);
  EXPECT_EQ(0u, run_on(server->strand(),
                       [&] { return server->send(cmd_builder_t("GOTIT", true).param(nasty).body(nasty).finish()); }));

  ASSERT_TRUE(server_events.wait_commands(4));
  // CONFIG has the body flag but no body, so its length reads 0, and its empty parameter is
  // recorded as %Z. PING has no parameters, which leaves two blanks between "-" and "[]".
  EXPECT_EQ((lines_t{"0 PROTOCOL - 2.9 COMP,CRYPT []", "1 CONFIG 0 " + q + " %Z []",
                     "2 SRS_UPDATE " + std::to_string(tricky_body.size()) + " " + q + " [" + tricky_body + "]",
                     "3 PING -  []"}),
            server_events.commands());
  // The decoded parameters match the sent ones, so all 256 byte values and the empty string
  // survive the quoting.
  EXPECT_EQ((std::vector<lines_t>{{"2.9", "COMP,CRYPT"}, {nasty, ""}, {nasty}, {}}), server_events.params());

  ASSERT_TRUE(agent_events.wait_commands(1));
  // 256 is nasty's size, sent as GOTIT's body.
  EXPECT_EQ(lines_t{"0 GOTIT 256 " + q + " [" + nasty + "]"}, agent_events.commands());
  EXPECT_TRUE(server_events.violations().empty());
  EXPECT_TRUE(agent_events.violations().empty());
}

TEST_F(stack_fixture, both_directions_count_from_zero_again_on_a_new_connection) {
  join_stacks();
  run_on(agent->strand(), [&] { agent->send(cmd_builder_t("A", false).finish()); });
  run_on(server->strand(), [&] { server->send(cmd_builder_t("B", false).finish()); });
  ASSERT_TRUE(server_events.wait_commands(1));
  ASSERT_TRUE(agent_events.wait_commands(1));

  // Ending the connection from the server side must reach both recorders before the reconnect
  // starts.
  run_on(server->strand(), [&] { server->disconnect(); });
  ASSERT_TRUE(server_events.wait_disconnected());
  ASSERT_TRUE(agent_events.wait_disconnected());
  // Both links ran a connection already, so their next one starts on their strands.
  run_on(server->strand(), [&] { server->connect("127.0.0.1:" + std::to_string(listener.port())); });
  // The listener hands the accepted socket to the pool, and the agent attaches to it as it did to
  // its first one.
  auto accepted = listener.accept_onto(pool.io_service());
  ASSERT_TRUE(accepted);
  run_on(agent->strand(), [&] { agent->attach(accepted); });
  // A send before the new connection is up would be dropped.
  ASSERT_TRUE(server_events.wait_connected(2));

  EXPECT_EQ(0u, run_on(agent->strand(), [&] { return agent->send(cmd_builder_t("C", false).finish()); }));
  EXPECT_EQ(0u, run_on(server->strand(), [&] { return server->send(cmd_builder_t("D", false).finish()); }));
  ASSERT_TRUE(server_events.wait_commands(2));
  ASSERT_TRUE(agent_events.wait_commands(2));
  // Both ends see 0 twice: numbering restarts with each connection in both directions, or the
  // receiving parser would refuse the second 0.
  EXPECT_EQ((lines_t{"0 A -  []", "0 C -  []"}), server_events.commands());
  EXPECT_EQ((lines_t{"0 B -  []", "0 D -  []"}), agent_events.commands());
}

// A send before the connection exists finds nothing to write on: the command is released unsent, and the connection
// that follows writes from its first command on, numbered from zero.
TEST_F(stack_fixture, a_command_sent_before_the_connection_is_up_does_not_stop_the_output_that_follows) {
  // No join_stacks here: the layers exist but have no connection yet.
  server = make_layer(server_events);
  agent = make_layer(agent_events);
  std::atomic<int> early_unsent{0};
  request_queue early = cmd_builder_t("EARLY", false).finish();
  // An empty request with a callback, appended behind EARLY, reports through its flag whether the
  // queue was sent.
  early.append(request_queue::from_const_data("", [&](bool sent) {
    if (!sent) ++early_unsent;
  }));
  // Inside the call when made on the strand.
  run_on(server->strand(), [&] { server->send(std::move(early)); });
  // Read at once after run_on, with no wait, since the release happens inside send.
  EXPECT_EQ(1, early_unsent.load());

  // This first connection is made without run_on, as in the other tests' first connections.
  server->connect("127.0.0.1:" + std::to_string(listener.port()));
  auto accepted = listener.accept_onto(pool.io_service());
  ASSERT_TRUE(accepted);
  agent->attach(accepted);
  ASSERT_TRUE(server_events.wait_connected());
  // Each entry of connects() tells whether on_connected got an error; false here means the connect
  // succeeded.
  ASSERT_FALSE(server_events.connects().front());

  // FIRST gets number 0, so the dropped EARLY used up no number.
  EXPECT_EQ(0u, run_on(server->strand(), [&] { return server->send(cmd_builder_t("FIRST", false).finish()); }));
  ASSERT_TRUE(agent_events.wait_commands(1));
  EXPECT_EQ(lines_t{"0 FIRST -  []"}, agent_events.commands());
  EXPECT_TRUE(agent_events.violations().empty());
}

// Both ends, the connecting one (name taken at on_connected) and the attached one (taken at attach), and again after
// a reconnect, when the attached end has a new peer port.
TEST_F(stack_fixture, snd_and_rcv_lines_carry_the_peer_name_of_the_current_connection) {
  join_stacks();
  std::string first_agent_name;
  // Round 0 checks the first connection, round 1 the one after a disconnect and reconnect.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      run_on(server->strand(), [&] { server->disconnect(); });
      ASSERT_TRUE(server_events.wait_disconnected(round));
      ASSERT_TRUE(agent_events.wait_disconnected(round));
      // Between connections the name reads "<unbounded>".
      EXPECT_EQ("<unbounded>", run_on(server->strand(), [&] { return server->name(); }));
      // Both links ran a connection already, so their next one starts on their strands.
      run_on(server->strand(), [&] { server->connect("127.0.0.1:" + std::to_string(listener.port())); });
      auto accepted = listener.accept_onto(pool.io_service());
      ASSERT_TRUE(accepted);
      run_on(agent->strand(), [&] { agent->attach(accepted); });
      ASSERT_TRUE(server_events.wait_connected(2));
    }
    const std::string agent_name = run_on(agent->strand(), [&] { return agent->name(); });
    const std::string server_name = run_on(server->strand(), [&] { return server->name(); });
    // The server connected to the listener, so its name is the listener's address; the agent's
    // name ends in the server's local port, so only its prefix is checked.
    EXPECT_EQ("tcp/127.0.0.1:" + std::to_string(listener.port()), server_name);
    EXPECT_EQ(0u, agent_name.find("tcp/127.0.0.1:"));
    if (round == 0) {
      first_agent_name = agent_name;
    } else {
      // The reconnect uses a new local port, so the agent's name must change.
      EXPECT_NE(first_agent_name, agent_name);
    }

    const std::string r = std::to_string(round);
    run_on(agent->strand(), [&] { agent->send(cmd_builder_t("HELLO", false).param(r).finish()); });
    run_on(server->strand(), [&] { server->send(cmd_builder_t("WORLD", false).param(r).finish()); });
    ASSERT_TRUE(server_events.wait_commands(round + 1));
    ASSERT_TRUE(agent_events.wait_commands(round + 1));
    // find_ending gives a non-negative result when a log line ends with the text. Each sender logs
    // snd and each receiver rcv under its own current name, and every round numbers from 0 again.
    EXPECT_GE(log.find_ending("[Layer/TextProto] " + agent_name + ": snd <0 HELLO " + r + ">"), 0) << round;
    EXPECT_GE(log.find_ending("[Layer/TextProto] " + server_name + ": rcv <0 HELLO " + r + ">"), 0) << round;
    EXPECT_GE(log.find_ending("[Layer/TextProto] " + server_name + ": snd <0 WORLD " + r + ">"), 0) << round;
    EXPECT_GE(log.find_ending("[Layer/TextProto] " + agent_name + ": rcv <0 WORLD " + r + ">"), 0) << round;
  }
}

// Log lines on other threads may hold a name the layer published after its connection is gone. The name is the
// connection's own block, so a new connection's name would take the place a freed one left, and read differently.
TEST_F(stack_fixture, a_published_name_outlives_the_connection_whose_block_it_shares) {
  join_stacks();
  // peer_name is read here without run_on, as a log line on another thread would read it.
  const char* const agent_first = agent->peer_name();
  const char* const server_first = server->peer_name();
  const std::string agent_text = run_on(agent->strand(), [&] { return agent->name(); });
  const std::string server_text = run_on(server->strand(), [&] { return server->name(); });
  EXPECT_EQ(agent_text, agent_first);
  EXPECT_EQ(server_text, server_first);
  for (const auto& layer : {agent, server}) {
    // Pointer equality, not text equality: the name below is the very block that peer_name
    // published.
    const char* const below =
        run_on(layer->strand(), [&] { return text_protocol_layer_test_access::connection_name(*layer).c_str(); });
    EXPECT_EQ(layer->peer_name(), below) << "one block for both";
  }

  run_on(server->strand(), [&] { server->disconnect(); });
  ASSERT_TRUE(server_events.wait_disconnected());
  ASSERT_TRUE(agent_events.wait_disconnected());
  // Once the connection is gone the name below reads empty.
  EXPECT_TRUE(
      run_on(agent->strand(), [&] { return text_protocol_layer_test_access::connection_name(*agent).empty(); }));
  run_on(server->strand(), [&] { server->connect("127.0.0.1:" + std::to_string(listener.port())); });
  auto accepted = listener.accept_onto(pool.io_service());
  ASSERT_TRUE(accepted);
  run_on(agent->strand(), [&] { agent->attach(accepted); });
  ASSERT_TRUE(server_events.wait_connected(2));

  // The first pointers still read the first names after a new connection took over, so the
  // published blocks were kept alive.
  EXPECT_STREQ(agent_text.c_str(), agent_first);
  EXPECT_STREQ(server_text.c_str(), server_first);
  const std::string agent_second = run_on(agent->strand(), [&] { return agent->name(); });
  EXPECT_NE(agent_text, agent_second);
  // After the reconnect peer_name points at the new name again.
  EXPECT_EQ(agent_second, agent->peer_name());
}

// The bytes are in the socket before it is attached, so the first read may complete at once on another thread.
TEST_F(stack_fixture, the_first_rcv_line_of_an_attached_socket_already_carries_its_peer) {
  link_recorder_t& events = recorder();
  auto layer = make_layer(events);
  tcp_peer_t peer;
  // The bytes are written before attach, so they wait in the socket when the layer takes it.
  auto socket = peer.connect_and_hand_over(pool.io_service());
  ASSERT_TRUE(peer.write("0 EARLY\r\n"));
  layer->attach(socket);
  ASSERT_TRUE(events.wait_commands(1));
  const std::string name = run_on(layer->strand(), [&] { return layer->name(); });
  // The rcv line already carries the name, so attach set the name before the first read could
  // complete.
  EXPECT_GE(log.find_ending("[Layer/TextProto] " + name + ": rcv <0 EARLY>"), 0);
}

// Counts what reaches it in a counter that outlives it.
class counting_sink_t : public io::proto::text_protocol_layer_events {
 public:
  // Holds only a reference, so the count can still be read after the sink is destroyed.
  explicit counting_sink_t(std::atomic<int>& events) : events_(events) {}
  void on_connected(const boost::system::error_code&) override { ++events_; }
  void on_disconnected() override { ++events_; }
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {
    ++events_;
  }
  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range&, std::vector<char>&) override {
    ++events_;
  }
  void on_body_progress(std::uint64_t, std::uint64_t) override { ++events_; }
  void on_raw_data(request_queue&) override { ++events_; }
  void on_violation(const char*) override { ++events_; }

 private:
  std::atomic<int>& events_;
};

TEST_F(stack_fixture, a_sink_that_is_gone_hears_nothing_and_the_link_still_frames_and_fails) {
  std::atomic<int> events{0};
  // The only strong reference; set_events must not keep the sink alive, which expired() confirms
  // after the reset.
  auto sink = boost::make_shared<counting_sink_t>(events);
  const boost::weak_ptr<counting_sink_t> watched = sink;
  auto layer = text_protocol_layer::create(pool.io_service(), io::proto::text_protocol_layer_options());
  layer->set_events(sink);
  sink.reset();
  EXPECT_TRUE(watched.expired());

  tcp_peer_t peer;
  layer->attach(peer.connect_and_hand_over(pool.io_service()));
  // The first command is framed; the second breaks the numbering, which drops the link without anyone listening.
  ASSERT_TRUE(peer.write("0 A T3\r\nabc\r\n5 B\r\n"));
  // The link closes the socket although no sink hears the violation.
  EXPECT_TRUE(peer.read_until_closed());
  // Zero: none of the sink's handlers ran, not even on_connected.
  EXPECT_EQ(0, events);
}

TEST_F(stack_fixture, a_refused_connect_reaches_on_connected_as_its_error) {
  link_recorder_t& events = recorder();
  auto layer = make_layer(events);
  unsigned short closed_port;
  {
    tcp_peer_t gone;
    closed_port = gone.port();
  }
  layer->connect("127.0.0.1:" + std::to_string(closed_port));
  ASSERT_TRUE(events.wait_connected());
  // true here: the refusal arrives at on_connected as an error.
  EXPECT_TRUE(events.connects().front());
}

TEST_F(stack_fixture, the_idle_timeout_set_on_the_stack_drops_a_silent_link) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  EXPECT_EQ(0u, run_on(layer->strand(), [&] { return layer->name(); }).find("tcp/127.0.0.1:"));
  // Set on the strand with 100 ms; the write below starts the timer.
  run_on(layer->strand(), [&] { layer->set_idle_timeout(boost::posix_time::milliseconds(100)); });
  // The timer runs from the next chunk on.
  ASSERT_TRUE(peer.write("0 PING\r\n"));
  // The peer sees the link close once it stays silent after PING.
  EXPECT_TRUE(peer.read_until_closed());
  EXPECT_TRUE(events.wait_disconnected());
}

TEST_F(stack_fixture, each_framing_violation_is_reported_with_its_text_and_drops_the_link) {
  struct case_t {
    std::string bytes;
    std::string violation;
  };
  const std::vector<case_t> cases = {
      {"1 PING\r\n", "invalid sequence number 1, must be 0"},
      {"0 A\r\n0 B\r\n", "invalid sequence number 0, must be 1"},
      {"x1 PING\r\n", "cannot convert sequence number \"x1\" to uint"},
      {"0  \t \r\n", "empty request without even command name"},
      {"0 PING\rX", "didn`t got \\n symbol after \\r"},
      {"0 A T2\r\nxyZ", "didn`t got \\r after command body"},
      {"0 A T2\r\nxy\rZ", "didn`t got \\n after command body"},
      {"0 " + std::string(16385, 'H') + "\r\n", "command header exceed maximum header size"},
  };
  for (const case_t& c : cases) {
    link_recorder_t& events = recorder();
    tcp_peer_t peer;
    auto layer = attach_to_peer(events, peer);
    // A valid "0 NEVER" follows each bad input; it must never reach the recorder, since the link
    // drops at the first violation.
    ASSERT_TRUE(peer.write(c.bytes + "0 NEVER\r\n"));
    ASSERT_TRUE(events.wait_violation()) << c.violation;
    EXPECT_EQ(lines_t{c.violation}, events.violations());
    EXPECT_TRUE(peer.read_until_closed()) << c.violation;
    ASSERT_TRUE(events.wait_disconnected());
    for (const std::string& line : events.commands()) EXPECT_EQ(std::string::npos, line.find("NEVER")) << line;
  }
}

TEST_F(stack_fixture, a_header_of_the_largest_size_is_taken) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  // "LONG " is 5 bytes, so the header text is exactly 16384 bytes.
  const std::string header = "LONG " + std::string(16384 - 5, 'p');
  ASSERT_TRUE(peer.write("0 " + header + "\r\n1 NEXT\r\n"));
  ASSERT_TRUE(events.wait_commands(2));
  // NEXT still follows, so the largest header left the framing intact.
  EXPECT_EQ("1 NEXT -  []", events.commands().back());
  EXPECT_TRUE(events.violations().empty());
}

TEST_F(stack_fixture, raw_mode_relays_bytes_unnumbered_and_unparsed_both_ways) {
  join_stacks();
  // The agent turns raw from the handler of the switching command, as the server side does.
  agent_events.command_hook = [](text_protocol_layer& layer, const std::string& name) {
    if (name == "AUTHORIZE") layer.disable_parser();
  };
  // A command-shaped prefix of 16 bytes then 70000 pattern bytes, 70016 in all, none of them
  // parsed as commands.
  const std::string looks_like_commands = "7 FAKE T3\r\nabc\r\n" + pattern(70000, 1);
  run_on(server->strand(), [&] {
    // AUTHORIZE takes number 0 and turns the server raw; the raw send after it also returns 0.
    EXPECT_EQ(0u, server->send_and_disable_parser(cmd_builder_t("AUTHORIZE", false).param("OK").finish()));
    EXPECT_TRUE(server->raw());
    EXPECT_EQ(0u, server->send(chunk_of(looks_like_commands)));
  });
  ASSERT_TRUE(agent_events.wait_raw(looks_like_commands.size()));
  EXPECT_EQ(lines_t{"0 AUTHORIZE - OK []"}, agent_events.commands());
  EXPECT_EQ(looks_like_commands, agent_events.raw());

  EXPECT_EQ(0u, run_on(agent->strand(), [&] { return agent->send(chunk_of("0 NOT A COMMAND")); }));
  // 15 is the length of "0 NOT A COMMAND".
  ASSERT_TRUE(server_events.wait_raw(15));
  EXPECT_EQ("0 NOT A COMMAND", server_events.raw());
  // The server went raw as it sent AUTHORIZE, so the agent's text is not parsed as a command
  // either.
  EXPECT_TRUE(server_events.commands().empty());
}

TEST_F(stack_fixture, commands_sent_from_many_threads_reach_the_wire_in_the_order_of_their_numbers) {
  join_stacks();
  constexpr int threads = 4;
  constexpr int per_thread = 300;
  std::vector<std::thread> senders;
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t) {
    // All threads spin on go so their posts interleave on the strand.
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Posted, as every thread but the strand's reaches the link; numbered there.
      for (int i = 0; i < per_thread; ++i)
        boost::asio::post(*agent->strand(),
                          [layer = agent, cmd = cmd_builder_t("CMD", true)
                                                    .param(std::to_string(t))
                                                    .param(std::to_string(i))
                                                    .body(pattern(static_cast<std::size_t>(i % 7) * 1500, i))
                                                    .finish()]() mutable { layer->send(std::move(cmd)); });
    });
  }
  // 4 threads × 300 posts make the 1200 commands awaited below; bodies vary from 0 to 9000 bytes.
  go = true;
  for (std::thread& s : senders) s.join();
  // The receiving parser refuses any number out of order.
  ASSERT_TRUE(server_events.wait_commands(threads * per_thread));
  EXPECT_TRUE(server_events.violations().empty());
  // Posts from one thread run on the strand in posting order, so each thread's i values must reach
  // the server rising by one.
  std::vector<int> next(threads, 0);
  for (const lines_t& p : server_events.params()) {
    ASSERT_EQ(2u, p.size());
    const int t = std::stoi(p[0]);
    EXPECT_EQ(next[t]++, std::stoi(p[1])) << "thread " << t;
  }
}

// Collects a streamed body by checking it against the pattern it was made from, without keeping it.
class checking_writer_t : public text_protocol_layer::writer_iface {
 public:
  explicit checking_writer_t(unsigned seed) : seed_(seed) {}
  // Each byte is checked against pattern_byte at its absolute offset, so chunk boundaries make no
  // difference.
  void append_impl(const char* data, std::uint64_t size) override {
    for (std::uint64_t i = 0; i < size; ++i)
      if (data[i] != pattern_byte(offset_ + i, seed_)) mismatch_ = true;
    offset_ += size;
    // Counts the appends, so the test can tell the body came in more than one piece.
    ++chunks_;
  }
  std::uint64_t offset() const { return offset_; }
  bool mismatch() const { return mismatch_; }
  int chunks() const { return chunks_; }

 private:
  unsigned seed_;
  std::uint64_t offset_ = 0;
  bool mismatch_ = false;
  int chunks_ = 0;
};

TEST_F(stack_fixture, a_large_body_streams_into_a_writer_and_the_next_body_is_buffered_again) {
  join_stacks();
  // 3145745 bytes, streamed past the parser's buffer into the writer.
  constexpr std::size_t big = 3 * 1024 * 1024 + 17;
  auto writer = boost::make_shared<checking_writer_t>(5);
  // Set from the header handler, before any body byte arrives.
  server_events.header_hook = [writer](text_protocol_layer& layer, const std::string& name) {
    if (name == "SRS_UPDATE") layer.set_custom_writer(writer);
  };
  run_on(agent->strand(),
         [&] { agent->send(cmd_builder_t("SRS_UPDATE", true).param("1").body(pattern(big, 5)).finish()); });
  run_on(agent->strand(), [&] { agent->send(cmd_builder_t("AFTER", true).body(std::string("tail")).finish()); });
  ASSERT_TRUE(server_events.wait_commands(2));
  // SRS_UPDATE shows an empty body because the writer took it; AFTER shows "tail", so the next
  // body was buffered again.
  EXPECT_EQ((lines_t{"0 SRS_UPDATE " + std::to_string(big) + " 1 []", "1 AFTER 4  [tail]"}), server_events.commands());
  EXPECT_EQ(big, writer->offset());
  EXPECT_FALSE(writer->mismatch());
  EXPECT_GT(writer->chunks(), 1);
  // The body progress reports came in order.
  EXPECT_TRUE(server_events.progress_in_order());
}

}  // namespace
