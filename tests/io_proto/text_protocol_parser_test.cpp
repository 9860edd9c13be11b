/*
 * Tests text_protocol_parser alone, feeding it byte ranges or request_queue chunks and comparing
 * what parser_recorder_t records: H for a header, P for body progress, C for a complete command, V
 * for a violation, along with decoded parameters and bodies. Commands come from cmd_builder_t and
 * are numbered as the layer numbers them, so parsing checks the builder's round trip. Further
 * tests cut the stream anywhere, probe the header and buffered-body limits, and cover numbering
 * after failures and resets, custom body writers, exceptions from handlers, pauses and what the
 * request_queue overload hands back. framing(), in every expected list, holds H and C lines but no
 * P lines.
 */
#include "io/proto/text_protocol_parser.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_error.h"
#include "kern/exception.h"
#include "parser_recorder.h"
#include "support/captured_log.h"
#include "wire.h"

namespace {

using io::request_queue;
using io::proto::cmd_builder_t;
using io::proto::text_protocol_parser;
// parse returns done, failed or paused.
typedef text_protocol_parser::outcome outcome;
typedef std::vector<std::string> lines_t;

struct parser_fixture : ::testing::Test {
  parser_recorder_t recorder;
  // true makes the parser expect numbered lines; the unnumbered test passes false.
  text_protocol_parser parser{recorder, true};

  // Drops the consumed count; tests that need it call parse themselves.
  outcome feed(const std::string& bytes) {
    std::size_t consumed = 0;
    return parser.parse(bytes.data(), bytes.size(), consumed);
  }
};

// Collects the bytes handed to it, as an update download does.
struct collecting_writer_t : io::proto::body_writer_iface {
  std::string bytes;
  void append_impl(const char* data, std::uint64_t size) override { bytes.append(data, size); }
};

// Numbered as the text layer numbers what it sends.
std::string numbered(std::uint32_t seq, request_queue command) {
  return std::to_string(seq) + " " + wire_of(command);
}

// A few commands of every shape, built as the system builds them, with a parameter that needs every escape.
std::string sample_stream(std::vector<std::vector<std::string>>& params, std::vector<std::string>& bodies) {
  // 21 bytes, NUL among them, so the length must be given; it holds a blank, "%", CR, LF, tab,
  // comma and bytes 0x7F and above.
  const std::string nasty("a b%c\r\nd\re\nf\tg, h\0\x7f\x80\xff", 21);
  const std::string tricky_body("0 FAKE\r\n\r\n1 X T3\r\n");
  std::string stream;
  stream += numbered(0, cmd_builder_t("PROTOCOL", false).param("2.9").param("COMP,CRYPT").finish());
  params.push_back({"2.9", "COMP,CRYPT"});
  bodies.push_back("");
  stream += numbered(1, cmd_builder_t("PING", false).finish());
  params.push_back({});
  bodies.push_back("");
  // A numeric parameter decodes as its decimal text "7".
  stream += numbered(2, cmd_builder_t("CONFIG", true).param(nasty).param("").param(std::uint64_t(7)).finish());
  params.push_back({nasty, "", "7"});
  bodies.push_back("");
  stream += numbered(3, cmd_builder_t("SRS_UPDATE", true).param(nasty).body(tricky_body).finish());
  params.push_back({nasty});
  bodies.push_back(tricky_body);
  // The name T5 has the form of a body marker but stands where the name goes, and is taken as the
  // name.
  stream += numbered(4, cmd_builder_t("T5", true).body(std::string("N")).finish());
  params.push_back({});
  bodies.push_back("N");
  return stream;
}

TEST_F(parser_fixture, built_commands_parse_back_with_their_parameters_and_bodies) {
  std::vector<std::vector<std::string>> params;
  std::vector<std::string> bodies;
  std::string stream = sample_stream(params, bodies);
  EXPECT_EQ(outcome::done, feed(stream));
  EXPECT_EQ(params, recorder.decoded_params);
  EXPECT_EQ(bodies, recorder.bodies);
  const lines_t framing = recorder.framing();
  // Only the first two commands are spelled out; params and bodies cover the rest.
  EXPECT_EQ((lines_t{"H 0 PROTOCOL - <2.9 COMP,CRYPT>", "C 0 PROTOCOL - <2.9 COMP,CRYPT> []", "H 1 PING - <>",
                     "C 1 PING - <> []"}),
            lines_t(framing.begin(), framing.begin() + 4));
  // After commands 0 through 4 the parser expects 5.
  EXPECT_EQ(5u, parser.expected_sequence());
}

TEST_F(parser_fixture, a_large_body_arrives_whole_in_the_buffer) {
  std::string body(100000, '\0');
  // Bytes that vary with position, so a misplaced piece would not compare equal.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 7);
  std::string stream = numbered(0, cmd_builder_t("SRS_UPDATE", true).body(body).finish());
  // The cut falls inside the body, so the buffer fills across two parse calls.
  EXPECT_EQ(outcome::done, feed(stream.substr(0, 50000)));
  EXPECT_EQ(outcome::done, feed(stream.substr(50000)));
  ASSERT_EQ(1u, recorder.bodies.size());
  EXPECT_TRUE(recorder.bodies[0] == body);
  const std::size_t header_size = stream.find("\r\n") + 2;
  // Progress reports the body length and the bytes so far: first half minus the header bytes, then
  // all 100000.
  EXPECT_EQ((lines_t{"H 0 SRS_UPDATE 100000 <>", "P 100000 " + std::to_string(50000 - header_size), "P 100000 100000"}),
            lines_t(recorder.events.begin(), recorder.events.begin() + 3));
}

TEST(text_protocol_parser, a_stream_cut_anywhere_parses_as_if_whole) {
  std::vector<std::vector<std::string>> params;
  std::vector<std::string> bodies;
  const std::string stream = sample_stream(params, bodies);

  parser_recorder_t whole;
  text_protocol_parser reference(whole, true);
  std::size_t consumed;
  ASSERT_EQ(outcome::done, reference.parse(stream.data(), stream.size(), consumed));

  // Every cut from 0 to the full size, the empty first and empty second piece included.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    parser_recorder_t split;
    text_protocol_parser parser(split, true);
    EXPECT_EQ(outcome::done, parser.parse(stream.data(), cut, consumed));
    EXPECT_EQ(outcome::done, parser.parse(stream.data() + cut, stream.size() - cut, consumed));
    ASSERT_EQ(whole.framing(), split.framing()) << "cut at " << cut;
    ASSERT_EQ(whole.decoded_params, split.decoded_params) << "cut at " << cut;
  }

  parser_recorder_t bytewise;
  text_protocol_parser parser(bytewise, true);
  // One byte per call, the finest cut.
  for (char c : stream) ASSERT_EQ(outcome::done, parser.parse(&c, 1, consumed));
  EXPECT_EQ(whole.framing(), bytewise.framing());
  EXPECT_EQ(whole.bodies, bytewise.bodies);
}

// Blanks and tabs between words fold away, but blanks inside the parameter text stay and trailing
// ones go. N and T0 mean a body of length 0, and a leading zero in a length or number is ignored.
TEST(text_protocol_parser, header_words_markers_and_parameters) {
  struct {
    std::string wire;
    lines_t framing;
  } cases[] = {
      {"0   X   T2   a  b  \r\nhi\r\n", {"H 0 X 2 <a  b>", "C 0 X 2 <a  b> [hi]"}},
      {"0 \t X\t\r\n", {"H 0 X - <>", "C 0 X - <> []"}},
      {"0 X N\r\n", {"H 0 X 0 <>", "C 0 X 0 <> []"}},
      {"0 X N p  q\r\n", {"H 0 X 0 <p  q>", "C 0 X 0 <p  q> []"}},
      {"0 X T0 p\r\n", {"H 0 X 0 <p>", "C 0 X 0 <p> []"}},
      {"0 X T05\r\nhello\r\n", {"H 0 X 5 <>", "C 0 X 5 <> [hello]"}},
      {"0 X n\r\n", {"H 0 X - <n>", "C 0 X - <n> []"}},
      // A malformed length is no body marker: no body is expected and the word is the first parameter.
      {"0 X T-5\r\n", {"H 0 X - <T-5>", "C 0 X - <T-5> []"}},
      {"0 X T+5 a\r\n", {"H 0 X - <T+5 a>", "C 0 X - <T+5 a> []"}},
      {"0 X T 5\r\n", {"H 0 X - <T 5>", "C 0 X - <T 5> []"}},
      {"0 X T18446744073709551616\r\n", {"H 0 X - <T18446744073709551616>", "C 0 X - <T18446744073709551616> []"}},
      {"0 X Tx\r\n", {"H 0 X - <Tx>", "C 0 X - <Tx> []"}},
      {"0 X T\r\n", {"H 0 X - <T>", "C 0 X - <T> []"}},
      {"00 A\r\n001 B\r\n", {"H 0 A - <>", "C 0 A - <> []", "H 1 B - <>", "C 1 B - <> []"}},
  };
  for (const auto& c : cases) {
    parser_recorder_t recorder;
    text_protocol_parser parser(recorder, true);
    std::size_t consumed;
    EXPECT_EQ(outcome::done, parser.parse(c.wire.data(), c.wire.size(), consumed)) << c.wire;
    EXPECT_EQ(c.framing, recorder.framing()) << c.wire;
  }
}

TEST(text_protocol_parser, each_framing_violation_is_reported_with_its_text_and_fails) {
  // 200 zeros then 1 convert to 1, which is out of sequence; the text naming it is cut so the V
  // line stays within 129 characters.
  const std::string long_number = std::string(200, '0') + "1";
  struct {
    std::string wire;
    lines_t events;
  } cases[] = {
      {"1 PING\r\n", {"V invalid sequence number 1, must be 0"}},
      {"x PING\r\n", {"V cannot convert sequence number \"x\" to uint"}},
      {"-0 PING\r\n", {"V cannot convert sequence number \"-0\" to uint"}},
      {"+0 PING\r\n", {"V cannot convert sequence number \"+0\" to uint"}},
      {" PING\r\n", {"V cannot convert sequence number \"\" to uint"}},
      {"\t0 PING\r\n", {"V cannot convert sequence number \"\\x090\" to uint"}},
      {"4294967296 PING\r\n", {"V cannot convert sequence number \"4294967296\" to uint"}},
      {long_number + " PING\r\n", {("V invalid sequence number " + long_number).substr(0, 2 + 127)}},
      {"0 PING\rX", {"V didn`t got \\n symbol after \\r"}},
      {"0 \r\n", {"V empty request without even command name"}},
      {"0  \t \r\n", {"V empty request without even command name"}},
      {"0 X T3\r\nabcX", {"H 0 X 3 <>", "P 3 3", "V didn`t got \\r after command body"}},
      {"0 X T3\r\nabc\rX", {"H 0 X 3 <>", "P 3 3", "V didn`t got \\n after command body"}},
      {"0 A\r\n0 B\r\n", {"H 0 A - <>", "C 0 A - <> []", "V invalid sequence number 0, must be 1"}},
      {"0 X T67108865\r\n",
       {"H 0 X 67108865 <>", "V command body of 67108865 bytes exceed maximum buffered body size"}},
      {std::string(16385, '7'), {"V command header exceed maximum header size"}},
  };
  for (const auto& c : cases) {
    parser_recorder_t recorder;
    text_protocol_parser parser(recorder, true);
    std::size_t consumed;
    EXPECT_EQ(outcome::failed, parser.parse(c.wire.data(), c.wire.size(), consumed)) << c.wire;
    EXPECT_EQ(c.events, recorder.events) << c.wire;
  }
}

TEST(text_protocol_parser, received_bytes_quoted_in_a_violation_text_are_escaped_not_cut) {
  const struct {
    char byte;
    const char* shown;
  } cases[] = {
      {'\0', "\\x00"},
      {'\x01', "\\x01"},
      {'\t', "\\x09"},
      {'\n', "\\x0A"},
      {'\r', "\\x0D"},
      {'\x1f', "\\x1F"},
      {'\x7f', "\\x7F"},
      {'\\', "\\\\"},
      {'~', "~"},
      // Bytes above 0x7F are no control bytes: they show as they came.
      {'\x80', "\x80"},
      {'\xff', "\xff"},
  };
  for (const auto& c : cases) {
    // The byte between 1 and 2 breaks the number, so the violation text quotes it.
    const std::string wire = std::string("1") + c.byte + "2 PING\r\n";
    parser_recorder_t recorder;
    text_protocol_parser parser(recorder, true);
    std::size_t consumed;
    EXPECT_EQ(outcome::failed, parser.parse(wire.data(), wire.size(), consumed));
    EXPECT_EQ(lines_t{"V cannot convert sequence number \"1" + std::string(c.shown) + "2\" to uint"}, recorder.events)
        << static_cast<int>(static_cast<unsigned char>(c.byte));
  }
}

TEST(text_protocol_parser, a_buffered_body_of_exactly_the_limit_is_taken) {
  parser_recorder_t recorder;
  text_protocol_parser parser(recorder, true);
  // Exactly 64 MiB is taken; only H is recorded since no body byte has come yet.
  std::string header = "0 X T67108864\r\n";
  std::size_t consumed;
  EXPECT_EQ(outcome::done, parser.parse(header.data(), header.size(), consumed));
  EXPECT_EQ(lines_t{"H 0 X 67108864 <>"}, recorder.events);
}

TEST(text_protocol_parser, header_text_of_the_limit_passes_and_one_byte_more_fails) {
  for (std::size_t size : {text_protocol_parser::max_header_size, text_protocol_parser::max_header_size + 1}) {
    // The header text after "0 " is "X " plus size - 2 bytes, size bytes in all.
    const std::string header_text = "X " + std::string(size - 2, 'p');
    const std::string wire = "0 " + header_text + "\r\n";
    parser_recorder_t recorder;
    text_protocol_parser parser(recorder, true);
    std::size_t consumed;
    outcome result = parser.parse(wire.data(), wire.size(), consumed);
    if (size == text_protocol_parser::max_header_size) {
      EXPECT_EQ(outcome::done, result);
      EXPECT_EQ(2u, recorder.events.size());
    } else {
      EXPECT_EQ(outcome::failed, result);
      EXPECT_EQ(lines_t{"V command header exceed maximum header size"}, recorder.events);
      // The byte after the over-long text is the one refused.
      EXPECT_EQ(wire.size() - 2, consumed);
    }
  }
}

TEST(text_protocol_parser, the_limits_fall_on_the_same_byte_however_the_bytes_arrive) {
  const std::size_t limit = text_protocol_parser::max_header_size;
  const std::vector<std::string> wires = {
      "0 X " + std::string(limit - 2, 'p') + "\r\n",  // header text at the limit
      "0 X " + std::string(limit - 1, 'p') + "\r\n",  // one byte over
      "0 X " + std::string(limit + 40, 'p') + "\r\n",
      std::string(limit, '7') + " X\r\n",  // a number at the limit, refused as a number
      std::string(limit + 1, '7') + " X\r\n",
  };
  for (const std::string& wire : wires) {
    parser_recorder_t whole;
    text_protocol_parser reference(whole, true);
    std::size_t consumed = 0;
    const outcome expected = reference.parse(wire.data(), wire.size(), consumed);
    const std::size_t expected_consumed = consumed;
    // Pieces of 1, 3, 4096, one under and two over the limit, so the limit falls inside or at the
    // edge of a piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, limit - 1, limit + 2}) {
      parser_recorder_t pieces;
      text_protocol_parser parser(pieces, true);
      outcome result = outcome::done;
      std::size_t total = 0;
      // Stops feeding at the first result other than done, as the whole-buffer reference did.
      for (std::size_t at = 0; at < wire.size() && result == outcome::done; at += piece) {
        result = parser.parse(wire.data() + at, std::min(piece, wire.size() - at), consumed);
        total += consumed;
      }
      EXPECT_EQ(expected, result) << wire.size() << " in pieces of " << piece;
      // The summed consumed counts must stop on the same byte as the single call.
      EXPECT_EQ(expected_consumed, total) << wire.size() << " in pieces of " << piece;
      EXPECT_EQ(whole.events, pieces.events) << wire.size() << " in pieces of " << piece;
    }
  }
}

TEST_F(parser_fixture, a_failed_parser_starts_over_and_the_connection_end_restarts_numbering) {
  EXPECT_EQ(outcome::done, feed("0 A\r\n"));
  // The failed B still took number 1, so 2 is accepted next.
  EXPECT_EQ(outcome::failed, feed("1 B\rx"));
  EXPECT_EQ(outcome::done, feed("2 C\r\n"));
  // restart() sets numbering back to 0; reset() below keeps it, so 0 after D is refused.
  parser.restart();
  EXPECT_EQ(outcome::done, feed("0 D\r\n"));
  parser.reset();
  EXPECT_EQ(outcome::failed, feed("0 E\r\n"));
  EXPECT_EQ((lines_t{"C 0 A - <> []", "V didn`t got \\n symbol after \\r", "C 2 C - <> []", "C 0 D - <> []",
                     "V invalid sequence number 0, must be 1"}),
            [&] {
              lines_t kept;
              for (const std::string& e : recorder.events)
                if (e[0] != 'H') kept.push_back(e);
              return kept;
            }());
}

TEST_F(parser_fixture, a_writer_set_at_the_header_takes_the_body_without_limit_and_is_released_after) {
  auto writer = boost::make_shared<collecting_writer_t>();
  recorder.header_hook = [&](const std::string& name) {
    if (name == "SRS_UPDATE") parser.set_custom_writer(writer);
  };
  // 2^40 bytes, far over the buffered limit, accepted because the writer is set at the header.
  const std::uint64_t huge = 1ull << 40;
  EXPECT_EQ(outcome::done, feed("0 SRS_UPDATE T" + std::to_string(huge) + " 1\r\n0123"));
  EXPECT_EQ(outcome::done, feed("456789"));
  EXPECT_EQ("0123456789", writer->bytes);
  EXPECT_EQ(10u, writer->written());
  // Two owners: the body is still incomplete, so the parser still holds the writer and the command
  // name.
  EXPECT_EQ(2, writer.use_count());
  EXPECT_EQ("SRS_UPDATE", parser.command_name());
}

TEST_F(parser_fixture, a_writer_serves_one_command_and_the_next_body_goes_to_the_buffer_again) {
  auto writer = boost::make_shared<collecting_writer_t>();
  recorder.header_hook = [&](const std::string& name) {
    if (name == "SRS_UPDATE") parser.set_custom_writer(writer);
  };
  EXPECT_EQ(outcome::done, feed("0 SRS_UPDATE T5\r\nabcde\r\n1 CONFIG T2\r\nxy\r\n"));
  EXPECT_EQ("abcde", writer->bytes);
  // The finished command released the writer, leaving only the test's reference.
  EXPECT_EQ(1, writer.use_count());
  EXPECT_EQ((lines_t{"H 0 SRS_UPDATE 5 <>", "P 5 5", "C 0 SRS_UPDATE 5 <> []", "H 1 CONFIG 2 <>", "P 2 2",
                     "C 1 CONFIG 2 <> [xy]"}),
            recorder.events);
}

TEST_F(parser_fixture, a_refused_command_is_reported_and_the_framing_stays_in_step) {
  recorder.header_hook = [](const std::string& name) {
    // A text_protocol_error from a handler becomes a V line, the body is still read, C still
    // comes, and parse returns done.
    if (name == "SRS_UPDATE") THROW_D_EXCEPTION(io::proto::text_protocol_error, "unexpected SRS_UPDATE");
  };
  EXPECT_EQ(outcome::done, feed("0 SRS_UPDATE T2\r\nab\r\n1 SRS_UPDATE N\r\n2 SRS_UPDATE\r\n3 PING\r\n"));
  EXPECT_EQ((lines_t{"H 0 SRS_UPDATE 2 <>", "V unexpected SRS_UPDATE", "P 2 2", "C 0 SRS_UPDATE 2 <> [ab]",
                     "H 1 SRS_UPDATE 0 <>", "V unexpected SRS_UPDATE", "C 1 SRS_UPDATE 0 <> []", "H 2 SRS_UPDATE - <>",
                     "V unexpected SRS_UPDATE", "C 2 SRS_UPDATE - <> []", "H 3 PING - <>", "C 3 PING - <> []"}),
            recorder.events);
}

TEST_F(parser_fixture, any_other_handler_failure_passes_on_with_the_parser_reset) {
  recorder.command_hook = [](const std::string& name) {
    if (name == "BAD") throw std::runtime_error("malformed");
  };
  // Any other exception leaves parse; BAD kept number 0 and the rest of that buffer is dropped, so
  // NEXT is due as 1.
  EXPECT_THROW(feed("0 BAD T1\r\nx\r\n1 NEVER\r\n"), std::runtime_error);
  EXPECT_EQ(outcome::done, feed("1 NEXT\r\n"));
  EXPECT_EQ("C 1 NEXT - <> []", recorder.events.back());
}

// The connection went away under a handler, at a header or at a command: the name it was handed is still a string
// to read once the reset returns, and the parser takes the next command from scratch, the numbering going on.
TEST_F(parser_fixture, a_reset_from_inside_a_handler_leaves_what_it_holds_readable_and_the_next_command_fresh) {
  std::vector<std::string> seen;
  // The hook resets the parser from inside its handler, then records the name it was handed in
  // brackets.
  const auto reset_at = [&](const std::string& which) {
    return [&, which](const std::string& name) {
      if (name != which) return;
      parser.reset();
      seen.push_back("[" + name + "]");
    };
  };
  recorder.header_hook = reset_at("GONE");
  recorder.command_hook = reset_at("LEFT");
  // The reset at GONE's header drops its body, so no C comes for it and LEFT is taken as 1.
  EXPECT_EQ(outcome::done, feed("0 GONE T3\r\n"));
  EXPECT_EQ(outcome::done, feed("1 LEFT T2\r\nab\r\n"));
  EXPECT_EQ(outcome::done, feed("2 NEXT T1\r\nz\r\n"));
  // Both names read empty after the reset, yet remained readable.
  EXPECT_EQ((lines_t{"[]", "[]"}), seen);
  EXPECT_EQ((lines_t{"H 0 GONE 3 <>", "H 1 LEFT 2 <>", "C 1 LEFT 2 <> [ab]", "H 2 NEXT 1 <>", "C 2 NEXT 1 <> [z]"}),
            recorder.framing());
  // After the resets no command name is held.
  EXPECT_EQ("", parser.command_name());
}

TEST_F(parser_fixture, a_pause_asked_by_a_command_stops_right_behind_it) {
  recorder.command_hook = [&](const std::string& name) {
    if (name == "AUTHORIZE") parser.pause();
  };
  const std::string wire = "0 A\r\n1 AUTHORIZE T3 ok\r\nxyz\r\n\x78\x9c compressed";
  std::size_t consumed;
  EXPECT_EQ(outcome::paused, parser.parse(wire.data(), wire.size(), consumed));
  // consumed ends right after AUTHORIZE's closing CRLF; the trailing bytes stay unparsed.
  EXPECT_EQ("\x78\x9c compressed", wire.substr(consumed));
  EXPECT_EQ("C 1 AUTHORIZE 3 <ok> [xyz]", recorder.events.back());

  // The pause is used up: the next bytes parse again.
  EXPECT_EQ(outcome::done, feed("2 B\r\n"));
  EXPECT_EQ("C 2 B - <> []", recorder.events.back());

  // Asked between commands it stops before the first byte; asked inside a command, right after that command.
  parser.pause();
  // Asked between commands, the pause stops before the first byte, consuming 0.
  EXPECT_EQ(outcome::paused, parser.parse("3 C\r\n", 5, consumed));
  EXPECT_EQ(0u, consumed);
  recorder.command_hook = nullptr;
  recorder.header_hook = [&](const std::string&) { parser.pause(); };
  // Asked at a header, the pause waits for the command to end: "x" is only part of C's body, so
  // this call ends done.
  EXPECT_EQ(outcome::done, parser.parse("3 C T2\r\nx", 9, consumed));
  EXPECT_EQ(outcome::paused, parser.parse("y\r\n4 D\r\n", 8, consumed));
  // 3 is "y\r\n", the end of C's body.
  EXPECT_EQ(3u, consumed);
}

TEST_F(parser_fixture, a_paused_chunk_hands_back_the_rest_untouched) {
  recorder.command_hook = [&](const std::string& name) {
    if (name == "AUTHORIZE") parser.pause();
  };
  request_queue chunk = request_queue::from_cloned_data("0 A\r\n1 AUTH", request_queue::callback_type());
  chunk.append(request_queue::from_cloned_data("ORIZE\r\nraw1", request_queue::callback_type()));
  chunk.append(request_queue::from_cloned_data("raw2", request_queue::callback_type()));
  const request_queue::request* third = chunk.tail();
  request_queue rest;
  // The chunk is emptied and rest holds the unparsed bytes.
  EXPECT_EQ(outcome::paused, parser.parse(chunk, rest));
  EXPECT_TRUE(chunk.empty());
  EXPECT_EQ("raw1raw2", wire_of(rest));
  // The third request is handed over as the same object, not a copy.
  EXPECT_EQ(third, rest.tail());

  // Stopping exactly at the end of a request leaves the later requests whole.
  parser.restart();
  request_queue exact = request_queue::from_cloned_data("0 AUTHORIZE\r\n", request_queue::callback_type());
  exact.append(request_queue::from_cloned_data("next", request_queue::callback_type()));
  const request_queue::request* next = exact.tail();
  request_queue after;
  EXPECT_EQ(outcome::paused, parser.parse(exact, after));
  EXPECT_EQ(next, after.head());
  EXPECT_EQ("next", wire_of(after));

  // Asked between chunks, the whole chunk comes back as it was.
  parser.pause();
  request_queue untouched = request_queue::from_cloned_data("1 X\r\n", request_queue::callback_type());
  const request_queue::request* only = untouched.head();
  request_queue back;
  EXPECT_EQ(outcome::paused, parser.parse(untouched, back));
  EXPECT_EQ(only, back.head());
}

TEST_F(parser_fixture, a_failure_leaves_the_rest_of_the_chunk_behind) {
  request_queue chunk = request_queue::from_cloned_data("5 A\r\n", request_queue::callback_type());
  chunk.append(request_queue::from_cloned_data("0 B\r\n", request_queue::callback_type()));
  request_queue rest;
  EXPECT_EQ(outcome::failed, parser.parse(chunk, rest));
  // On failure nothing goes to rest; the unparsed requests stay in the chunk.
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ("0 B\r\n", wire_of(chunk));
  EXPECT_EQ(lines_t{"V invalid sequence number 5, must be 0"}, recorder.events);
}

TEST_F(parser_fixture, received_commands_and_writers_are_logged) {
  captured_log_t log;
  auto writer = boost::make_shared<collecting_writer_t>();
  recorder.header_hook = [&](const std::string& name) {
    if (name == "SRS_UPDATE") parser.set_custom_writer(writer);
  };
  // The rcv line shows the header with its blanks folded; the writer line comes before
  // SRS_UPDATE's rcv line because the header handler runs first.
  EXPECT_EQ(outcome::done, feed("0  PING a  b \r\n1 SRS_UPDATE T1 7\r\nz\r\n"));
  EXPECT_EQ((lines_t{"[Layer/TextProto] tcp/127.0.0.1:2193: rcv <0 PING a  b>",
                     "[Layer/TextProto] tcp/127.0.0.1:2193: Custom writer set for SRS_UPDATE body",
                     "[Layer/TextProto] tcp/127.0.0.1:2193: rcv <1 SRS_UPDATE T1 7>"}),
            log.messages());
}

TEST(text_protocol_parser, unnumbered_lines_carry_no_number) {
  parser_recorder_t recorder;
  // false makes the parser take lines without numbers; each command is recorded as 0 and no order
  // is checked.
  text_protocol_parser parser(recorder, false);
  const std::string wire = "A p\r\nB T2\r\nhi\r\nC\r\n";
  std::size_t consumed;
  EXPECT_EQ(outcome::done, parser.parse(wire.data(), wire.size(), consumed));
  EXPECT_EQ((lines_t{"H 0 A - <p>", "C 0 A - <p> []", "H 0 B 2 <>", "C 0 B 2 <> [hi]", "H 0 C - <>", "C 0 C - <> []"}),
            recorder.framing());
}

}  // namespace
