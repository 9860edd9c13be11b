/*
 * Checks the zlib filter pair end to end: tests turn byte strings into request queues, pass them
 * through zlib_deflate_filter::process or flush, and read the compressed bytes back through
 * zlib_inflate_filter::process. When a deflate call's input carries a completion, the completion
 * leaves the input request and rides on the last output request, and that call's output inflates
 * on its own to the whole command. Input without a completion becomes decodable only after a later
 * flush. The inflater keeps state across calls, so a stream cut in two is fed to one inflater in
 * two calls. A python3 zlib run serves as an outside peer for byte-for-byte comparison.
 */
#include "io/proto/zlib_filters.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "stack_fixture.h"

namespace {

using io::request_queue;
using io::zlib_deflate_filter;
using io::zlib_inflate_filter;

// Appends every buffer of the queue in iteration order, giving the bytes the queue would send.
std::string text_of(const request_queue& queue) {
  std::string text;
  for (boost::asio::const_buffer b : queue) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

// Builds a one-request queue from bytes with from_cloned_data; with_completion attaches a no-op
// callback so the filter sees a command that must end decodable, and without it the request stands
// for relayed data.
request_queue request_of(const std::string& bytes, bool with_completion) {
  return request_queue::from_cloned_data(
      bytes.data(), bytes.size(),
      with_completion ? request_queue::callback_type([](bool) {}) : request_queue::callback_type());
}

// Feeds the whole string in one call with a limit of 0 and returns what comes out; repeated calls
// on one inflater continue the same stream.
std::string inflate_all(zlib_inflate_filter& inflater, const std::string& compressed) {
  return text_of(inflater.process(request_of(compressed, false), 0));
}

// Text that compresses well next to bytes that do not, as commands with update bodies mix them.
std::string command_text(std::mt19937& random, int index) {
  // The header varies with index: index 100, for example, gives "100 ANF_STATE T3 agent%Sname
  // 2.9\r\n" followed by a 3-byte body.
  std::string text = std::to_string(index) + " ANF_STATE T" + std::to_string(index % 97) + " agent%Sname 2.9\r\n";
  std::uniform_int_distribution<int> byte(0, 255);
  // The body is index % 97 bytes: random bytes when index % 3 == 0, otherwise the repeating
  // pattern a to e; indices 0 and 97 have empty bodies.
  for (int i = 0; i < index % 97; ++i) text += static_cast<char>(index % 3 == 0 ? byte(random) : 'a' + i % 5);
  return text + "\r\n";
}

TEST(zlib_filters, every_command_with_a_completion_is_decodable_at_its_end) {
  zlib_deflate_filter deflater;
  zlib_inflate_filter inflater;
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    const std::string command = command_text(random, i);
    request_queue in = request_of(command, true);
    // One deflater serves all 300 commands, so each output also depends on the history built by
    // the earlier ones.
    request_queue out = deflater.process(in);
    ASSERT_FALSE(out.empty());
    // The completion now waits for the compressed bytes that end the command.
    EXPECT_FALSE(in.head()->has_callback());
    // Only the tail request may carry the completion: an output of three requests reads false,
    // false, true.
    for (const request_queue::request* r = out.head(); r; r = r->next())
      EXPECT_EQ(r == out.tail(), r->has_callback()) << i;
    // Inflating only this call's output, on an inflater that has seen every earlier output, must
    // give back exactly this command.
    ASSERT_EQ(command, inflate_all(inflater, text_of(out))) << i;
    // Nothing stays pending after a command with a completion, so flush has nothing to add.
    EXPECT_TRUE(deflater.flush().empty());
  }
}

TEST(zlib_filters, relayed_commands_become_decodable_with_the_batch_flush) {
  zlib_deflate_filter deflater;
  zlib_inflate_filter inflater;
  std::mt19937 random(11);
  std::string expected;
  std::string compressed;
  for (int i = 0; i < 20; ++i) {
    const std::string command = command_text(random, i);
    expected += command;
    // Without a completion the deflater may keep the text buffered, so this call's output alone
    // need not decode to the command.
    request_queue in = request_of(command, false);
    request_queue out = deflater.process(in);
    compressed += text_of(out);
    for (const request_queue::request* r = out.head(); r; r = r->next()) EXPECT_FALSE(r->has_callback());
  }
  // Only once this flush releases what the relayed commands left in the compressor does the
  // concatenation inflate to every command.
  compressed += text_of(deflater.flush());
  EXPECT_EQ(expected, inflate_all(inflater, compressed));
  // A second flush with no new input in between yields nothing.
  EXPECT_TRUE(deflater.flush().empty());
}

TEST(zlib_filters, a_completion_stays_put_when_the_flush_adds_nothing) {
  zlib_deflate_filter deflater;
  request_queue first = request_of("0 PING\r\n", true);
  // The first command leaves the compressor flushed, so the empty request that follows has no
  // bytes to end.
  ASSERT_FALSE(deflater.process(first).empty());
  request_queue empty = request_of("", true);
  // With no output request to take it, the completion stays on the input request.
  EXPECT_TRUE(deflater.process(empty).empty());
  EXPECT_TRUE(empty.head()->has_callback());
}

TEST(zlib_filters, a_large_body_comes_out_in_full_output_areas_and_a_shorter_last) {
  std::mt19937 random(3);
  // 100000 random bytes barely compress, so the output spans several output areas.
  std::string body(100000, '\0');
  for (char& c : body) c = static_cast<char>(random());
  zlib_deflate_filter deflater;
  request_queue in = request_of(body, true);
  request_queue out = deflater.process(in);
  std::vector<std::size_t> sizes;
  for (boost::asio::const_buffer b : out) sizes.push_back(b.size());
  ASSERT_GT(sizes.size(), 2u);
  // Every buffer except the last is exactly one output area long.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(zlib_deflate_filter::output_area_size, sizes[i]);
  EXPECT_LT(sizes.back(), zlib_deflate_filter::output_area_size);
  zlib_inflate_filter inflater;
  // Comparing with == inside EXPECT_TRUE reports a mismatch without printing both 100000-byte
  // strings.
  EXPECT_TRUE(inflate_all(inflater, text_of(out)) == body);
}

TEST(zlib_filters, compressed_input_cut_anywhere_inflates_the_same) {
  zlib_deflate_filter deflater;
  std::mt19937 random(5);
  std::string plain;
  // Indices 0, 17, 34, 51, 68 and 85 are used; index 51 gets a 51-byte random body, index 0 an
  // empty one, and the rest pattern bodies.
  for (int i = 0; i < 6; ++i) plain += command_text(random, i * 17);
  request_queue in = request_of(plain, true);
  const std::string compressed = text_of(deflater.process(in));

  // Every cut from 0 to the full length, both ends included, splits the stream across two calls on
  // one inflater, and the two outputs must join to the plain text.
  for (std::size_t cut = 0; cut <= compressed.size(); ++cut) {
    zlib_inflate_filter inflater;
    const std::string head = inflate_all(inflater, compressed.substr(0, cut));
    ASSERT_EQ(plain, head + inflate_all(inflater, compressed.substr(cut))) << "cut at " << cut;
  }
  // Part of a block yields nothing yet.
  zlib_inflate_filter inflater;
  EXPECT_EQ("", inflate_all(inflater, compressed.substr(0, 1)));
}

// A small compressed chunk can stand for a great deal of text: it comes out a limited step at a time, the rest held
// in the filter (input and zlib's pending output alike) until asked for with no new input.
TEST(zlib_filters, inflation_gives_at_most_about_the_limit_per_call_and_holds_the_rest) {
  zlib_deflate_filter deflater;
  // 3 MiB of 'z' with a letter every 4099 bytes must compress below 100000 bytes, so one small
  // chunk stands for far more output than the limit allows per call.
  std::string plain(3 * 1024 * 1024, 'z');
  for (std::size_t i = 0; i < plain.size(); i += 4099) plain[i] = static_cast<char>('a' + i % 23);
  request_queue in = request_of(plain, true);
  const std::string compressed = text_of(deflater.process(in));
  ASSERT_LT(compressed.size(), 100000u);

  // The first call gets one byte, half the stream, or all of it; the rest arrives at the second
  // call.
  for (const std::size_t cut : {std::size_t{1}, compressed.size() / 2, compressed.size()}) {
    zlib_inflate_filter inflater;
    const std::size_t limit = 64 * 1024;
    std::string inflated;
    request_queue arriving = request_of(compressed.substr(0, cut), false);
    std::size_t calls = 0;
    do {
      const std::string step = text_of(inflater.process(std::move(arriving), limit));
      // Each call may go past the limit by at most one output area.
      ASSERT_LE(step.size(), limit + zlib_inflate_filter::output_area_size) << "cut " << cut;
      inflated += step;
      ++calls;
      // The remaining compressed bytes arrive after the second call; the loop makes at least three
      // calls and keeps calling while the inflater still holds input.
      if (calls == 2) arriving = request_of(compressed.substr(cut), false);
    } while (inflater.holds_input() || calls < 3);
    EXPECT_FALSE(inflater.holds_input());
    EXPECT_TRUE(inflated == plain) << "cut " << cut;
  }
}

TEST(zlib_filters, input_that_is_no_zlib_stream_ends_the_link_with_zlibs_reason) {
  zlib_inflate_filter inflater;
  try {
    // Plain protocol text fails zlib's header check on the first call; reaching ADD_FAILURE would
    // mean nothing was thrown.
    inflater.process(request_of("0 PING\r\n", false), 0);
    ADD_FAILURE();
  } catch (const io::transformation_layer::incoming_filter_error& e) {
    EXPECT_STREQ("cannot inflate incoming data because of incorrect header check", e.what());
  }
}

// Whether the input ending where it does would cut something short: between the flushes commands end with, or
// behind a finished stream, it is an orderly end; anywhere else a cut.
TEST(zlib_filters, the_input_is_inside_a_unit_only_where_an_end_would_cut_the_stream) {
  struct case_t {
    const char* what;
    // Commands, each flushed whole (false) or finishing the stream (true).
    std::vector<std::pair<std::string, bool>> sent;
    // What of the last command's compressed bytes arrives: all (0), the first cut bytes (> 0), or all but the last
    // -cut (< 0).
    int cut;
    bool inside;
  };
  const std::string command = "0 PING\r\n";
  const std::string body_command = "1 DATA T2000\r\n" + std::string(2000, 'b') + "\r\n";
  // A cut of 6 falls inside the compressed block of body_command, whose 2000-byte body is far
  // longer than that.
  const case_t cases[] = {
      {"a command flushed whole", {{command, false}}, 0, false},
      {"the stream finished with its last command", {{command, true}}, 0, false},
      {"the stream finished on its own behind a flushed command", {{command, false}, {"", true}}, 0, false},
      {"a flushed command cut in its block", {{command, false}, {body_command, false}}, 6, true},
      {"a finishing command cut in its block", {{command, false}, {body_command, true}}, 6, true},
      // Every byte of the command decodes, but the stream is short of the checksum that closes it.
      {"a finished stream cut before its checksum", {{command, false}, {body_command, true}}, -4, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    stack_test::zlib_peer_codec_t peer;
    std::string compressed;
    std::string last;
    std::string plain;
    for (const auto& [text, finish] : c.sent) {
      compressed += last;
      // Each command goes through the peer codec with either a sync flush or a finishing deflate;
      // only the last command's bytes are kept apart in last, so the cut touches them alone.
      last = finish ? peer.deflate_finish(text) : peer.deflate_sync(text);
      plain += text;
    }
    const std::size_t cut = static_cast<std::size_t>(std::abs(c.cut));
    ASSERT_GT(last.size(), cut);
    // A cut of 6 keeps the first 6 bytes of the last chunk, a cut of -4 drops its last 4 bytes,
    // and a cut of 0 keeps it all.
    compressed += c.cut > 0 ? last.substr(0, cut) : last.substr(0, last.size() - cut);
    zlib_inflate_filter inflater;
    const std::string got = inflate_all(inflater, compressed);
    // Without a leading cut every sent byte must come out; with one, only a prefix can, so got is
    // checked as a prefix of plain.
    if (c.cut <= 0)
      EXPECT_EQ(plain, got);
    else
      EXPECT_EQ(0, plain.compare(0, got.size(), got)) << "not what was sent";
    EXPECT_FALSE(inflater.holds_input());
    EXPECT_EQ(c.inside, inflater.inside_unit());
    // Asked again with nothing new, the answer stays.
    EXPECT_EQ("", inflate_all(inflater, ""));
    EXPECT_EQ(c.inside, inflater.inside_unit());
  }
}

TEST(zlib_filters, bytes_behind_the_end_of_the_stream_end_the_link) {
  // Trailing bytes end the link whether they come in the call that finishes the stream or in a
  // later one; in the later case the finished stream still inflates first.
  for (const bool same_read : {true, false}) {
    SCOPED_TRACE(same_read ? "in the read that ends the stream" : "in a later read");
    stack_test::zlib_peer_codec_t peer;
    const std::string finished = peer.deflate_finish("0 DONE\r\n");
    zlib_inflate_filter inflater;
    try {
      if (same_read) {
        inflater.process(request_of(finished + "1 PING\r\n", false), 0);
      } else {
        EXPECT_EQ("0 DONE\r\n", inflate_all(inflater, finished));
        inflater.process(request_of("1 PING\r\n", false), 0);
      }
      ADD_FAILURE();
    } catch (const io::transformation_layer::incoming_filter_error& e) {
      EXPECT_STREQ("cannot inflate incoming data because of data after the end of the compressed stream", e.what());
    }
  }
}

TEST(zlib_filters, names) {
  EXPECT_STREQ("ZLIB deflation filter", zlib_deflate_filter().name());
  EXPECT_STREQ("ZLIB inflation filter", zlib_inflate_filter().name());
}

// An independent zlib peer: python's zlib module with the parameters the protocol fixes.
class python_zlib_peer : public ::testing::Test {
 protected:
  // Creates a private temporary directory and writes the peer script into it. In deflate mode the
  // script reads records framed as a 4-byte little-endian size and a sync byte, compresses each
  // one, and sync-flushes after every record marked sync. In inflate mode it decompresses the
  // whole file.
  void SetUp() override {
    char pattern[] = "/tmp/zlib_peer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    write_file(dir_ + "/peer.py", R"(import struct, sys, zlib
mode, source, target = sys.argv[1:4]
data = open(source, 'rb').read()
if mode == 'deflate':
    c = zlib.compressobj(-1, 8, 15, 8, 0)
    out = bytearray()
    i = 0
    while i < len(data):
        size, sync = struct.unpack_from('<IB', data, i)
        i += 5
        out += c.compress(data[i:i + size])
        i += size
        if sync:
            out += c.flush(zlib.Z_SYNC_FLUSH)
    open(target, 'wb').write(out)
else:
    open(target, 'wb').write(zlib.decompressobj().decompress(data))
)");
  }

  // Removes the three files the fixture creates and then the directory.
  void TearDown() override {
    for (const char* name : {"/peer.py", "/in", "/out"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  static void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Writes input to the in file, runs python3 from PATH with the script, the mode and the two file
  // paths, waits for it, and returns the out file; a failed spawn or a non-zero exit returns a
  // marker string in place of output.
  std::string run_peer(const std::string& mode, const std::string& input) {
    write_file(dir_ + "/in", input);
    std::string script = dir_ + "/peer.py", in = dir_ + "/in", out = dir_ + "/out";
    char* argv[] = {
        const_cast<char*>("python3"), &script[0], const_cast<char*>(mode.c_str()), &in[0], &out[0], nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return "<spawn failed>";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<peer failed>";
    std::ifstream result(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>());
  }

  // Commands of every kind; every third goes without completion, as relayed commands do.
  struct record_t {
    std::string bytes;
    bool sync;
  };
  // Seed 13 gives the same 120 commands on every call, so both tests see identical records; i % 3
  // == 2 leaves every third unsynced, and a final 20004-byte repetitive record is synced.
  static std::vector<record_t> records() {
    std::mt19937 random(13);
    std::vector<record_t> list;
    for (int i = 0; i < 120; ++i) list.push_back({command_text(random, i * 7), i % 3 != 2});
    list.push_back({std::string(20000, 'z') + "tail", true});
    return list;
  }

  std::string dir_;
};

TEST_F(python_zlib_peer, our_deflate_matches_the_peer_byte_for_byte_and_the_peer_reads_it) {
  std::string framed;
  std::string plain;
  std::string ours;
  zlib_deflate_filter deflater;
  for (const record_t& r : records()) {
    const std::uint32_t size = static_cast<std::uint32_t>(r.bytes.size());
    // Each record is framed for the peer as size, sync flag, then the bytes.
    framed.append(reinterpret_cast<const char*>(&size), 4);
    framed += static_cast<char>(r.sync);
    framed += r.bytes;
    plain += r.bytes;
    request_queue in = request_of(r.bytes, r.sync);
    // Records marked sync carry a completion, so our deflater flushes after them at the same
    // points where the peer sync-flushes.
    ours += text_of(deflater.process(in));
  }
  // Byte-for-byte equality requires the same compression parameters and the same flush points as
  // the peer.
  EXPECT_TRUE(run_peer("deflate", framed) == ours);
  EXPECT_TRUE(run_peer("inflate", ours) == plain);
}

TEST_F(python_zlib_peer, the_peers_stream_inflates_in_any_chunking) {
  std::string framed;
  for (const record_t& r : records()) {
    const std::uint32_t size = static_cast<std::uint32_t>(r.bytes.size());
    framed.append(reinterpret_cast<const char*>(&size), 4);
    framed += static_cast<char>(r.sync);
    framed += r.bytes;
  }
  const std::string compressed = run_peer("deflate", framed);
  ASSERT_FALSE(compressed.empty());

  std::string plain;
  for (const record_t& r : records()) plain += r.bytes;
  // Arriving in read-sized chunks that cut anywhere.
  zlib_inflate_filter inflater;
  std::string inflated;
  // 1000-byte slices cut the peer's stream at arbitrary points, including inside blocks and flush
  // markers.
  for (std::size_t at = 0; at < compressed.size(); at += 1000)
    inflated += inflate_all(inflater, compressed.substr(at, 1000));
  EXPECT_TRUE(inflated == plain);
}

}  // namespace
