#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/zlib_filters.h"
#include "stack_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"
#include "text_protocol_layer_test_access.h"

namespace {

using io::proto::cmd_builder_t;
using io::proto::text_protocol_layer_test_access;
using namespace stack_test;
using test_support::run_on;

request_queue command(const char* name, const std::string& param = std::string(), const std::string& body = "") {
  cmd_builder_t builder(name, !body.empty());
  if (!param.empty()) builder.param(param);
  if (!body.empty()) builder.body(body);
  return builder.finish();
}

// Hands the bytes to the stack as the transport would, on its strand, cut into two chunks at cut.
void arrive_in_two(text_protocol_layer& layer, const std::string& wire, std::size_t cut) {
  run_on(layer.strand(), [&] {
    request_queue first = chunk_of(wire.substr(0, cut));
    text_protocol_layer_test_access::arrive(layer, first);
    if (cut == wire.size()) return;
    request_queue second = chunk_of(wire.substr(cut));
    text_protocol_layer_test_access::arrive(layer, second);
  });
}

// Sends a command of 8 MiB (its body made from seed), then asks for the switch through switch_after, which sends the
// switching answer and the next command and gives their numbers. Both in one run on the strand, so the numbers are
// known and the long write is surely still in flight. Gives the numbers and the plain bytes the peer reads up to the
// switch.
template <typename Switch>
auto switch_behind_a_write_in_flight(text_protocol_layer& layer, int seed, Switch switch_after) {
  const std::string big = pattern(8 * 1024 * 1024, seed);
  const std::pair<std::uint32_t, std::uint32_t> numbers = run_on(layer.strand(), [&] {
    layer.send(command("SRS_UPDATE", "1", big));
    return switch_after();
  });
  return std::make_pair(numbers,
                        "0 SRS_UPDATE T" + std::to_string(big.size()) + " 1\r\n" + big + "\r\n" + "1 AUTHORIZE OK\r\n");
}

enum class asked_from { on_command, on_command_header };

// The switching command and what follows it, wherever the arriving chunk ends, and whether the switch is asked for
// when the command is complete or already at its header (with its body still to come).
TEST_F(stack_fixture, a_switch_to_compression_takes_effect_right_behind_the_switching_command) {
  zlib_peer_codec_t codec;
  const std::string after = "1 PING 5\r\n2 SRS_UPDATE T3 7\r\nabc\r\n3 PONG\r\n";
  const std::string compressed = codec.deflate_sync(after);
  const lines_t expected{"0 AUTHORIZE 2  [OK]", "1 PING - 5 []", "2 SRS_UPDATE 3 7 [abc]", "3 PONG -  []"};
  const std::string wire = "0 AUTHORIZE T2\r\nOK\r\n" + compressed;
  for (asked_from where : {asked_from::on_command, asked_from::on_command_header}) {
    for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
      link_recorder_t& events = recorder();
      auto layer = make_layer(events);
      auto& hook = where == asked_from::on_command ? events.command_hook : events.header_hook;
      hook = [](text_protocol_layer& l, const std::string& name) {
        if (name == "AUTHORIZE") l.add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>());
      };
      arrive_in_two(*layer, wire, cut);
      EXPECT_EQ(expected, events.commands()) << "cut at " << cut;
      EXPECT_TRUE(events.violations().empty()) << "cut at " << cut;
    }
  }
}

TEST_F(stack_fixture, a_switch_to_raw_relays_every_byte_right_behind_the_switching_command) {
  const std::string after = "1 LOOKS T3\r\nabc\r\n2 LIKE\r\nCOMMANDS";
  const std::string wire = "0 AUTHORIZE T2\r\nOK\r\n" + after;
  for (asked_from where : {asked_from::on_command, asked_from::on_command_header}) {
    for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
      link_recorder_t& events = recorder();
      auto layer = make_layer(events);
      auto& hook = where == asked_from::on_command ? events.command_hook : events.header_hook;
      hook = [](text_protocol_layer& l, const std::string& name) {
        if (name == "AUTHORIZE") l.disable_parser();
      };
      arrive_in_two(*layer, wire, cut);
      EXPECT_EQ(lines_t{"0 AUTHORIZE 2  [OK]"}, events.commands()) << "cut at " << cut;
      EXPECT_EQ(after, events.raw()) << "cut at " << cut;
    }
  }
}

// The server link's switch: the server's answer and its first compressed bytes come in one write; both ends are
// independent zlib streams set up the same way.
TEST_F(stack_fixture, a_compressed_link_interoperates_with_an_independent_zlib_peer) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  events.command_hook = [](text_protocol_layer& l, const std::string& name) {
    if (name != "AUTHORIZE") return;
    l.add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>());
    l.add_outcoming_filter(boost::make_shared<io::zlib_deflate_filter>());
  };
  zlib_peer_codec_t codec;
  const std::string incoming_body = pattern(100000, 3);
  ASSERT_TRUE(peer.write("0 AUTHORIZE OK\r\n" +
                         codec.deflate_sync("1 PING 5\r\n2 ARQ_UPDATE T100000\r\n" + incoming_body + "\r\n")));
  ASSERT_TRUE(events.wait_commands(3));
  EXPECT_EQ((lines_t{"0 AUTHORIZE - OK []", "1 PING - 5 []", "2 ARQ_UPDATE 100000  [" + incoming_body + "]"}),
            events.commands());

  const std::string outgoing_body = pattern(300000, 4);
  run_on(layer->strand(), [&] { layer->send(command("PONG", "5")); });
  run_on(layer->strand(), [&] { layer->send(command("SRS_UPDATE", "1", outgoing_body)); });
  const std::string expected = "0 PONG 5\r\n1 SRS_UPDATE T300000 1\r\n" + outgoing_body + "\r\n";
  std::string plain;
  ASSERT_TRUE(peer.read_inflated(codec, expected.size(), plain));
  EXPECT_EQ(expected, plain);
  EXPECT_TRUE(events.violations().empty());
  EXPECT_EQ(0, events.disconnects());
}

// The agent link's switch: the answer is queued behind a long write still in flight; it goes out plain, every later
// byte compressed, and the link stays up.
TEST_F(stack_fixture, a_switch_queued_behind_a_write_in_flight_splits_the_output_exactly_and_keeps_the_link) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  const auto [numbers, plain_part] = switch_behind_a_write_in_flight(*layer, 6, [&] {
    layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>());
    const std::uint32_t first =
        layer->send_and_add_outcoming_filter(command("AUTHORIZE", "OK"), boost::make_shared<io::zlib_deflate_filter>());
    return std::make_pair(first, layer->send(command("PING", "7")));
  });
  EXPECT_EQ(1u, numbers.first);
  EXPECT_EQ(2u, numbers.second);

  EXPECT_TRUE(peer.read(plain_part.size()) == plain_part);
  zlib_peer_codec_t codec;
  std::string inflated;
  ASSERT_TRUE(peer.read_inflated(codec, 9, inflated));
  EXPECT_EQ("2 PING 7\r\n", inflated);

  ASSERT_TRUE(peer.write(codec.deflate_sync("0 ARQ_UPDATE x\r\n")));
  ASSERT_TRUE(events.wait_commands(1));
  EXPECT_EQ(lines_t{"0 ARQ_UPDATE - x []"}, events.commands());
  EXPECT_TRUE(events.violations().empty());
  EXPECT_EQ(0, events.disconnects());
}

// The same switch as the agent link's peer sees it: it reads the answer only once that is written, behind the long
// write, so what it sends meanwhile is read plain, and what it sends once it has read the answer is decompressed.
TEST_F(stack_fixture, what_the_peer_sent_before_the_switching_command_was_written_is_read_plain) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  const auto [numbers, plain_part] = switch_behind_a_write_in_flight(*layer, 7, [&] {
    const std::uint32_t first =
        layer->send_and_add_filters(command("AUTHORIZE", "OK"), boost::make_shared<io::zlib_deflate_filter>(),
                                    boost::make_shared<io::zlib_inflate_filter>());
    return std::make_pair(first, layer->send(command("PING", "7")));
  });
  EXPECT_EQ(1u, numbers.first);
  ASSERT_TRUE(peer.write("0 NOTE plain\r\n1 ARQ_UPDATE T3 x\r\nabc\r\n"));

  EXPECT_TRUE(peer.read(plain_part.size()) == plain_part);
  zlib_peer_codec_t codec;
  std::string inflated;
  ASSERT_TRUE(peer.read_inflated(codec, 10, inflated));
  EXPECT_EQ("2 PING 7\r\n", inflated);
  ASSERT_TRUE(peer.write(codec.deflate_sync("2 NOTE compressed\r\n")));
  ASSERT_TRUE(events.wait_commands(3));
  EXPECT_EQ((lines_t{"0 NOTE - plain []", "1 ARQ_UPDATE 3 x [abc]", "2 NOTE - compressed []"}), events.commands());
  EXPECT_TRUE(events.violations().empty());
  EXPECT_EQ(0, events.disconnects());
}

// A link held at a body's header when the switching command is written: the bytes it held, or had in its socket, by
// then are read plain, up to the end of the command they are in, whether compressed bytes follow them in the same
// read or the body still goes on.
TEST_F(stack_fixture, a_switch_written_while_a_body_is_held_joins_behind_the_bytes_sent_before_it) {
  struct case_t {
    const char* name;
    // Sent once the body is held, before the switch; then, once the peer has read the answer, plain and compressed.
    std::string before;
    std::string plain_after;
    std::string compressed_after;
    lines_t commands;
  };
  const std::vector<case_t> cases = {
      {"the compressed bytes come in the same read as the plain ones",
       "abcde\r\n1 NOTE plain\r\n",
       "",
       "2 NOTE compressed\r\n",
       {"0 ARQ_UPDATE 5 x [abcde]", "1 NOTE - plain []", "2 NOTE - compressed []"}},
      {"the held body goes on after the write",
       "ab",
       "cde\r\n",
       "1 NOTE compressed\r\n",
       {"0 ARQ_UPDATE 5 x [abcde]", "1 NOTE - compressed []"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    link_recorder_t& events = recorder();
    tcp_peer_t peer;
    auto layer = attach_to_peer(events, peer);
    std::atomic<bool> held{false};
    events.header_hook = [&held](text_protocol_layer& l, const std::string&) {
      l.hold_body(true);
      held = true;
    };
    ASSERT_TRUE(peer.write("0 ARQ_UPDATE T5 x\r\n"));
    ASSERT_TRUE(test_support::eventually([&] { return held.load(); }));
    ASSERT_TRUE(peer.write(c.before));
    // Not the header's arrival: the bytes behind it wait, unread, in the socket.
    ASSERT_TRUE(test_support::eventually([&] {
      return run_on(layer->strand(), [&] { return layer->socket_unread().value_or(0); }) == c.before.size();
    }));
    run_on(layer->strand(), [&] {
      layer->send_and_add_filters(command("AUTHORIZE", "OK"), boost::make_shared<io::zlib_deflate_filter>(),
                                  boost::make_shared<io::zlib_inflate_filter>());
    });
    EXPECT_EQ("0 AUTHORIZE OK\r\n", peer.read(16));
    zlib_peer_codec_t codec;
    ASSERT_TRUE(peer.write(c.plain_after + codec.deflate_sync(c.compressed_after)));
    run_on(layer->strand(), [&] { layer->hold_body(false); });
    ASSERT_TRUE(events.wait_commands(c.commands.size()));
    EXPECT_EQ(c.commands, events.commands());
    EXPECT_TRUE(events.violations().empty());
    EXPECT_EQ(0, events.disconnects());
  }
}

TEST_F(stack_fixture, a_switch_to_raw_behind_a_write_in_flight_numbers_only_what_came_before) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  const auto [numbers, plain_part] = switch_behind_a_write_in_flight(*layer, 8, [&] {
    const std::uint32_t first = layer->send_and_disable_parser(command("AUTHORIZE", "OK"));
    return std::make_pair(first, layer->send(chunk_of("opaque bytes")));
  });
  EXPECT_EQ(1u, numbers.first);
  EXPECT_EQ(0u, numbers.second);
  const std::string expected = plain_part + "opaque bytes";
  EXPECT_TRUE(peer.read(expected.size()) == expected);
  ASSERT_TRUE(peer.write("0 NOT PARSED\r\n"));
  ASSERT_TRUE(events.wait_raw(14));
  EXPECT_EQ("0 NOT PARSED\r\n", events.raw());
  EXPECT_EQ(0, events.disconnects());
}

TEST_F(stack_fixture, corrupt_compressed_input_is_a_violation_that_drops_the_link) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  run_on(layer->strand(), [&] { layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>()); });
  ASSERT_TRUE(peer.write("this is no zlib stream"));
  ASSERT_TRUE(events.wait_violation());
  EXPECT_EQ(0u, events.violations().front().find("cannot inflate incoming data because of ")) << events.violations()[0];
  EXPECT_TRUE(peer.read_until_closed());
  EXPECT_TRUE(events.wait_disconnected());
}

// What ends a compressed link while its inflate filter still holds input beyond the step it decodes at once.
enum class link_ended_by {
  // Input that does not inflate, met by the first of two resumes posted before it.
  inflate_error_behind_two_resumes,
  // A command that breaks the framing, with more decoded input still to come.
  framing_violation,
};

void PrintTo(link_ended_by end, std::ostream* out) {
  *out << (end == link_ended_by::inflate_error_behind_two_resumes ? "inflate_error_behind_two_resumes"
                                                                  : "framing_violation");
}

class ended_link_test : public stack_fixture, public ::testing::WithParamInterface<link_ended_by> {};

// One violation ends the link, and nothing of its input is inflated or parsed after it: neither what the filter
// still holds nor what a resume posted earlier would hand up.
TEST_P(ended_link_test, nothing_of_the_input_is_parsed_after_the_violation_that_ended_the_link) {
  const link_ended_by end = GetParam();
  link_recorder_t& events = recorder();
  io::proto::text_protocol_layer_options options;
  options.decode_step = 64;
  tcp_peer_t peer;
  const auto layer = make_layer(events, options);
  layer->attach(peer.connect_and_hand_over(pool.io_service()));
  run_on(layer->strand(), [&] { layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>()); });
  // Far more than the filter's output area, so that it stops long before the end of its input.
  const std::string body(64 * 1024, 'x');
  zlib_peer_codec_t codec;
  std::string wire;
  const lines_t first{"0 FIRST -  []"};
  if (end == link_ended_by::inflate_error_behind_two_resumes) {
    wire = codec.deflate_sync("0 FIRST\r\n1 BULK T" + std::to_string(body.size()) + "\r\n" + body + "\r\n");
    // A final block of a type that does not exist.
    wire += "\xff\xff\xff\xff";
    // The link pauses behind its first command, with nearly all of its input still in the filter.
    events.command_hook = [](text_protocol_layer& link, const std::string& name) {
      if (name == "FIRST") link.pause_reading();
    };
  } else {
    wire = codec.deflate_sync("0 FIRST\r\n7 WRONG_NUMBER\r\n2 BULK T" + std::to_string(body.size()) + "\r\n" + body +
                              "\r\n");
  }
  run_on(layer->strand(), [&] {
    request_queue chunk = chunk_of(wire);
    text_protocol_layer_test_access::arrive(*layer, chunk);
  });
  if (end == link_ended_by::inflate_error_behind_two_resumes) {
    ASSERT_EQ(0, events.disconnects());
    // Two resumes in a row post two continuations; the first meets the bad input and ends the link.
    run_on(layer->strand(), [&] {
      layer->resume_reading();
      layer->pause_reading();
      layer->resume_reading();
    });
  }
  ASSERT_TRUE(events.wait_disconnected());
  EXPECT_TRUE(peer.read_until_closed());
  // Whatever was posted to the link before its end has run by now.
  run_on(layer->strand(), [] {});
  EXPECT_EQ(1u, events.violations().size()) << ::testing::PrintToString(events.violations());
  const lines_t commands = events.commands();
  if (end == link_ended_by::framing_violation)
    EXPECT_EQ(first, commands);
  else
    // The bad block may cost the decoded bytes ahead of it, so the command before it may not complete.
    EXPECT_EQ(first, lines_t(commands.begin(), commands.begin() + std::min<std::size_t>(1, commands.size())));
}

INSTANTIATE_TEST_SUITE_P(ends, ended_link_test,
                         ::testing::Values(link_ended_by::inflate_error_behind_two_resumes,
                                           link_ended_by::framing_violation));

TEST_F(stack_fixture, a_new_connection_starts_without_the_filters_of_the_last_one) {
  link_recorder_t& events = recorder();
  auto layer = make_layer(events);
  {
    tcp_peer_t first;
    layer->attach(first.connect_and_hand_over(pool.io_service()));
    run_on(layer->strand(), [&] { layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>()); });
    run_on(layer->strand(), [&] { layer->add_outcoming_filter(boost::make_shared<io::zlib_deflate_filter>()); });
  }
  ASSERT_TRUE(events.wait_disconnected());
  tcp_peer_t second;
  // The first connection's handlers ran, so the next attach belongs on the strand.
  auto handed_over = second.connect_and_hand_over(pool.io_service());
  run_on(layer->strand(), [&] { layer->attach(std::move(handed_over)); });
  ASSERT_TRUE(second.write("0 PLAIN\r\n"));
  ASSERT_TRUE(events.wait_commands(1));
  EXPECT_EQ(lines_t{"0 PLAIN -  []"}, events.commands());
  run_on(layer->strand(), [&] { layer->send(command("ALSO_PLAIN")); });
  EXPECT_EQ("0 ALSO_PLAIN\r\n", second.read(14));
}

// Senders on several threads post onto the strand while the switch is queued: every command numbered before the
// switching one leaves plain, every later one compressed, and the numbers run on without a gap across the boundary.
TEST_F(stack_fixture, a_switch_among_concurrent_senders_falls_exactly_between_two_numbers) {
  link_recorder_t& events = recorder();
  tcp_peer_t peer;
  auto layer = attach_to_peer(events, peer);
  constexpr int threads = 3;
  constexpr int per_thread = 400;
  std::atomic<bool> go{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        // Posted, as every thread but the strand's reaches the link.
        boost::asio::post(*layer->strand(),
                          [layer, cmd = command("CMD", std::to_string(t) + "." + std::to_string(i))]() mutable {
                            layer->send(std::move(cmd));
                          });
        ++sent;
      }
    });
  }
  go = true;
  // The switch comes while every sender is in its loop.
  ASSERT_TRUE(test_support::eventually([&] { return sent >= threads * 16; }));
  // On the strand, where the number it goes out with is known.
  const std::uint32_t switched = run_on(layer->strand(), [&] {
    return layer->send_and_add_outcoming_filter(command("AUTHORIZE", "OK"),
                                                boost::make_shared<io::zlib_deflate_filter>());
  });
  for (std::thread& s : senders) s.join();

  const std::string marker = std::to_string(switched) + " AUTHORIZE OK\r\n";
  std::string plain;
  std::size_t at;
  while ((at = plain.find(marker)) == std::string::npos) {
    const std::string more = peer.read_some();
    ASSERT_FALSE(more.empty()) << "the switching command never came";
    plain += more;
  }
  zlib_peer_codec_t codec;
  std::string after;
  ASSERT_TRUE(codec.inflate_some(plain.substr(at + marker.size()), after));
  plain.resize(at + marker.size());
  const std::size_t total = threads * per_thread + 1;
  // Each command is one line; count the lines the plain part and the compressed part hold.
  auto lines_in = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  while (lines_in(plain) + lines_in(after) < total) {
    const std::string more = peer.read_some();
    ASSERT_FALSE(more.empty()) << "only " << lines_in(plain) + lines_in(after) << " commands came";
    ASSERT_TRUE(codec.inflate_some(more, after));
  }
  EXPECT_EQ(switched + 1, lines_in(plain));
  std::uint32_t expected = 0;
  std::vector<int> next(threads, 0);
  std::istringstream all(plain + after);
  for (std::string line; std::getline(all, line); ++expected) {
    std::istringstream words(line);
    std::uint32_t number;
    std::string name, param;
    words >> number >> name >> param;
    ASSERT_EQ(expected, number) << line;
    if (name == "AUTHORIZE") continue;
    const int t = std::stoi(param.substr(0, param.find('.')));
    EXPECT_EQ(next[t]++, std::stoi(param.substr(param.find('.') + 1))) << line;
  }
  EXPECT_EQ(total, expected);
  EXPECT_EQ(0, events.disconnects());
}

}  // namespace
