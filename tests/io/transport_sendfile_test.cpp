// File spans at the head of a write go out with sendfile from their descriptors, in order with the bytes around
// them; a full socket, a reset peer and a socket that refuses sendfile each end as an ordinary write would.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/served_file.h"
#include "support/counting_sendfile.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;
using test_support::counting_sendfile_t;

// A file's times have the kernel's coarse tick: one written and rewritten within a tick looks the same. A file that
// was verified well before it is served is the real case.
void verified_long_ago(const std::filesystem::path& path) {
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(24));
}

class transport_sendfile : public transport_fixture {
 protected:
  // A transport connected to a tcp peer, sending file spans through sendfile.
  void connect(io::sendfile_call& sendfile) {
    io::transport_layer_options options;
    options.sendfile = &sendfile;
    make_transport(options);
    transport->connect(io::stream_endpoint_variant(peer.listening_at()));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(events->wait_connected());
  }

  boost::shared_ptr<const io::served_file> file_of(const std::string& contents,
                                                   io::served_file::changed_type on_changed = {}) {
    last_path = dir.path() / std::to_string(files_made++);
    std::ofstream(last_path, std::ios::binary) << contents;
    verified_long_ago(last_path);
    return boost::make_shared<io::served_file>(last_path.string(), std::move(on_changed));
  }

  std::filesystem::path last_path;

  scratch_dir_t dir{"velmod-sendfile"};
  int files_made = 0;
  scripted_peer_t<boost::asio::ip::tcp> peer{tcp4_kind::listen_at()};
};

TEST_F(transport_sendfile, file_spans_go_from_their_descriptors_in_order_with_the_bytes_around_them) {
  counting_sendfile_t sendfile;
  ASSERT_NO_FATAL_FAILURE(connect(sendfile));
  const std::string large = pattern(5u << 20, 1);
  const std::string middle = pattern(70000, 2);
  completions_t completions;
  io::request_queue queue;
  queue.append(io::request_queue::from_cloned_data("HEAD\r\n", completions.of(0)));
  queue.append(io::request_queue::from_file(file_of(large), completions.of(1)));
  // Back to back with the file before it, an empty one between them.
  queue.append(io::request_queue::from_file(file_of(""), completions.of(2)));
  queue.append(io::request_queue::from_file(boost::make_shared<io::served_file>(), completions.of(3)));
  queue.append(io::request_queue::from_file(file_of("x" + middle + "y"), 1, middle.size(), completions.of(4)));
  queue.append(io::request_queue::from_const_data("\r\n", completions.of(5)));
  const std::string expected = "HEAD\r\n" + large + middle + "\r\n";
  on_strand([&] { transport->send(std::move(queue), completions.done()); });

  EXPECT_TRUE(peer.read(expected.size()) == expected);
  ASSERT_TRUE(completions.wait_done());
  EXPECT_EQ(std::vector<std::string>{"written after 6"}, completions.done_calls());
  EXPECT_EQ((std::vector<std::string>{"0:sent", "1:sent", "2:sent", "3:sent", "4:sent", "5:sent"}), completions.runs());
  EXPECT_EQ(large.size() + middle.size(), sendfile.bytes.load()) << "only the files' bytes go by sendfile";
}

// The peer reads nothing until the socket is full, then takes small steps: each send moves part of the span and
// the rest waits for room.
TEST_F(transport_sendfile, a_slow_reader_gets_every_byte_of_partial_sends) {
  counting_sendfile_t sendfile(256u << 10);
  ASSERT_NO_FATAL_FAILURE(connect(sendfile));
  const std::string contents = pattern(24u << 20, 3);
  completions_t completions;
  on_strand(
      [&] { transport->send(io::request_queue::from_file(file_of(contents), completions.of(0)), completions.done()); });
  ASSERT_TRUE(test_support::eventually([&] { return sendfile.would_block > 0; }, generous));

  std::string got;
  while (got.size() < contents.size()) {
    const std::string step = peer.read(std::min<std::size_t>(64u << 10, contents.size() - got.size()));
    if (step.empty()) break;
    got += step;
  }
  EXPECT_TRUE(got == contents) << got.size() << " of " << contents.size() << " bytes";
  ASSERT_TRUE(completions.wait_done());
  EXPECT_EQ(std::vector<std::string>{"written after 1"}, completions.done_calls());
  EXPECT_EQ(std::vector<std::string>{"0:sent"}, completions.runs());
  EXPECT_EQ(contents.size(), sendfile.bytes.load());
}

TEST_F(transport_sendfile, a_peer_reset_midway_fails_the_link_and_releases_every_request_once_unsent) {
  counting_sendfile_t sendfile;
  ASSERT_NO_FATAL_FAILURE(connect(sendfile));
  completions_t completions;
  io::request_queue queue;
  queue.append(io::request_queue::from_cloned_data("HEAD\r\n", completions.of(0)));
  queue.append(io::request_queue::from_file(file_of(pattern(32u << 20, 4)), completions.of(1)));
  queue.append(io::request_queue::from_const_data("\r\n", completions.of(2)));
  on_strand([&] { transport->send(std::move(queue), completions.done()); });
  ASSERT_EQ(1u << 20, peer.read(1u << 20).size());
  peer.reset();

  ASSERT_TRUE(events->wait_disconnected());
  ASSERT_TRUE(completions.wait_done());
  EXPECT_EQ(std::vector<std::string>{"dropped after 3"}, completions.done_calls());
  // The header went out whole; the file and what follows it never did.
  EXPECT_EQ((std::vector<std::string>{"0:unsent", "1:unsent", "2:unsent"}), completions.runs());
  EXPECT_GT(sendfile.bytes.load(), 0u) << "the reset met a send from the file";
  settle();
  EXPECT_EQ(1u, completions.done_calls().size());
  EXPECT_EQ(3u, completions.runs().size());
}

// A socket family without sendfile: the bytes go from the mappings, and the connection never asks again.
TEST_F(transport_sendfile, a_refused_sendfile_falls_back_to_writing_the_mapped_bytes) {
  counting_sendfile_t sendfile(0, true);
  ASSERT_NO_FATAL_FAILURE(connect(sendfile));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string contents = pattern(3u << 20, 5 + round);
    completions_t completions;
    io::request_queue queue = io::request_queue::from_cloned_data("HEAD\r\n", completions.of(0));
    queue.append(io::request_queue::from_file(file_of(contents), completions.of(1)));
    on_strand([&] { transport->send(std::move(queue), completions.done()); });
    EXPECT_TRUE(peer.read(6 + contents.size()) == "HEAD\r\n" + contents);
    ASSERT_TRUE(completions.wait_done());
    EXPECT_EQ(std::vector<std::string>{"written after 2"}, completions.done_calls());
  }
  EXPECT_EQ(1, sendfile.calls.load());
}

// What another process may do to a served file: shrink it, or rewrite it in place with bytes of the same size.
enum class file_change { truncated, overwritten };

void change_file(const std::filesystem::path& path, file_change change) {
  if (change == file_change::truncated) {
    std::filesystem::resize_file(path, 4096);
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string other(64u << 10, 'E');
  ASSERT_EQ(static_cast<ssize_t>(other.size()), ::pwrite(fd, other.data(), other.size(), 0));
  ::close(fd);
}

// The file changes while its span is under way: the link fails as on a failed write, the file tells its owner once,
// and never does a changed file go out as a whole answer, whether sendfile or reads carry it.
TEST_F(transport_sendfile, a_file_changed_while_it_is_sent_fails_the_link_and_is_reported_once) {
  const struct {
    file_change change;
    bool refuse_sendfile;
  } cases[] = {
      {file_change::truncated, false},
      {file_change::truncated, true},
      {file_change::overwritten, false},
      {file_change::overwritten, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    ++round;
    SCOPED_TRACE(std::string(c.change == file_change::truncated ? "truncated" : "overwritten") +
                 (c.refuse_sendfile ? ", by reads" : ", by sendfile"));
    counting_sendfile_t sendfile(0, c.refuse_sendfile);
    scripted_peer_t<boost::asio::ip::tcp> other{tcp4_kind::listen_at()};
    io::transport_layer_options options;
    options.sendfile = &sendfile;
    make_transport(options);
    transport->connect(io::stream_endpoint_variant(other.listening_at()));
    ASSERT_TRUE(other.accept());
    ASSERT_TRUE(events->wait_connected(round));

    std::atomic<int> reports{0};
    const std::string contents = pattern(32u << 20, 9);
    completions_t completions;
    on_strand([&] {
      transport->send(io::request_queue::from_file(file_of(contents, [&](const io::served_file&) { ++reports; }),
                                                   completions.of(0)),
                      completions.done());
    });
    ASSERT_EQ(1u << 20, other.read(1u << 20).size());
    ASSERT_NO_FATAL_FAILURE(change_file(last_path, c.change));
    // The peer drains whatever the link still sends until it ends, however slowly it comes: a peer that stopped
    // reading would hold the link before it reaches the change. A short step is the end. It must end before the
    // whole file went out.
    std::size_t got = 1u << 20;
    for (;;) {
      const std::string step = other.read(1u << 20);
      got += step.size();
      if (step.size() < (1u << 20)) break;
    }
    ASSERT_TRUE(events->wait_disconnected(round));
    ASSERT_TRUE(completions.wait_done());
    EXPECT_EQ(std::vector<std::string>{"dropped after 1"}, completions.done_calls());
    EXPECT_EQ(1, reports.load());
    EXPECT_LE(got, contents.size());
  }
}

TEST(served_file, reads_and_checks_against_the_file_as_it_was_opened) {
  scratch_dir_t dir{"velmod-served"};
  const std::filesystem::path path = dir.path() / "f";
  const struct {
    const char* name;
    void (*change)(const std::filesystem::path&);
    bool unchanged;
  } cases[] = {
      {"untouched", [](const std::filesystem::path&) {}, true},
      {"hard linked by another revision",
       [](const std::filesystem::path& p) { std::filesystem::create_hard_link(p, p.string() + ".l"); }, true},
      {"shrunk", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 3); }, false},
      {"rewritten in place",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::in) << "X"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path.string() + ".l");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "0123456789";
    verified_long_ago(path);
    int reports = 0;
    const io::served_file file(path.string(), [&](const io::served_file&) { ++reports; });
    c.change(path);
    char bytes[4] = {};
    EXPECT_EQ(c.unchanged, file.read(6, bytes, sizeof bytes));
    if (c.unchanged) {
      EXPECT_EQ("6789", std::string(bytes, sizeof bytes));
    }
    EXPECT_EQ(c.unchanged, file.unchanged());
    EXPECT_FALSE(file.read(0, bytes, 4) && !c.unchanged);
    EXPECT_EQ(c.unchanged ? 0 : 1, reports) << "reported once, however often it is read";
  }
}

}  // namespace
