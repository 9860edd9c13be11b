#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "io/detail/weak_binder.h"
#include "io/request_queue.h"

namespace {

using boost::asio::local::stream_protocol;
using io::request_queue;

// Counts how often each request's completion ran, and with which flag.
struct completion_counts_t {
  std::map<int, std::vector<bool>> runs;

  request_queue::callback_type of(int id) {
    return [this, id](bool sent) { runs[id].push_back(sent); };
  }
  bool each_ran_once_with(size_t count, bool sent) const {
    if (runs.size() != count) return false;
    for (const auto& run : runs)
      if (run.second != std::vector<bool>{sent}) return false;
    return true;
  }
};

// Writes the way the transport does: the queue stays in a shared holder bound into the completion, the write
// gathers straight from the requests, and the completion reaches the sender only while it lives.
class sender_t : public boost::enable_shared_from_this<sender_t> {
 public:
  explicit sender_t(boost::asio::io_service& loop) : socket(loop) {}

  void send(request_queue queue, boost::function<void()> done) {
    auto held = boost::make_shared<request_queue>(queue);
    boost::asio::async_write(socket, held->buffers(),
                             boost::bind(io::detail::make_weak_binder(&sender_t::handle_send, shared_from_this()), done,
                                         held, boost::placeholders::_1, boost::placeholders::_2));
  }

  stream_protocol::socket socket;

 private:
  void handle_send(boost::function<void()> done, boost::shared_ptr<request_queue> queue,
                   const boost::system::error_code& error, std::size_t) {
    // An aborted write leaves the queue to its holder, whose release reports the requests unsent.
    if (error) return;
    queue->mark_sent();
    queue->clear();
    done();
  }
};

class temp_file_t {
 public:
  explicit temp_file_t(const std::string& content) {
    char name[] = "/tmp/velmod_write_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~temp_file_t() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

TEST(request_queue_write, whole_queue_is_gather_written_and_every_request_reports_sent) {
  // More requests than one gather write takes and more bytes than the socket buffers hold, so the write
  // resumes in the middle of the chain several times.
  std::vector<std::string> headers;
  for (int i = 0; i < 150; ++i) headers.push_back("header " + std::to_string(i) + "\r\n");
  const std::string file_bytes = pattern(1 << 20, 'f');
  temp_file_t file(file_bytes);
  auto mapping =
      boost::make_shared<boost::iostreams::mapped_file>(file.path(), boost::iostreams::mapped_file::readonly);

  completion_counts_t counts;
  request_queue queue;
  std::string expected;
  int id = 0;
  for (int i = 0; i < 150; ++i) {
    queue.append(request_queue::from_const_data(headers[i].c_str(), counts.of(id++)));
    expected += headers[i];
    const std::string chunk = pattern(i % 3 == 0 ? 0 : 40000 + i, static_cast<char>(i));
    queue.append(request_queue::from_cloned_data(chunk.data(), chunk.size(), counts.of(id++)));
    expected += chunk;
  }
  queue.append(request_queue::from_mapped_file(mapping, counts.of(id++)));
  expected += file_bytes;
  mapping.reset();
  ASSERT_EQ(queue.size(), expected.size());

  boost::asio::io_service loop;
  auto sender = boost::make_shared<sender_t>(loop);
  stream_protocol::socket peer(loop);
  boost::asio::local::connect_pair(sender->socket, peer);

  bool done = false;
  sender->send(queue, [&done] { done = true; });
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(counts.runs.empty());

  std::string received(expected.size(), '\0');
  boost::system::error_code read_error;
  boost::asio::async_read(peer, boost::asio::buffer(&received[0], received.size()),
                          [&read_error](const boost::system::error_code& e, std::size_t) { read_error = e; });
  loop.run_for(std::chrono::seconds(60));

  EXPECT_TRUE(done);
  EXPECT_FALSE(read_error);
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(counts.each_ran_once_with(id, true));
}

TEST(request_queue_write, completion_of_a_released_sender_drops_the_queue_unsent) {
  completion_counts_t counts;
  boost::asio::io_service loop;
  auto sender = boost::make_shared<sender_t>(loop);
  stream_protocol::socket peer(loop);
  boost::asio::local::connect_pair(sender->socket, peer);

  request_queue queue = request_queue::from_const_data("one", counts.of(1));
  queue.append(request_queue::from_cloned_data("two", counts.of(2)));
  bool done = false;
  sender->send(queue, [&done] { done = true; });
  sender.reset();
  loop.run_for(std::chrono::seconds(30));

  EXPECT_FALSE(done);
  EXPECT_TRUE(counts.each_ran_once_with(2, false));
}

TEST(request_queue_write, pending_write_dropped_with_its_event_loop_reports_unsent) {
  completion_counts_t counts;
  bool done = false;
  {
    boost::asio::io_service loop;
    auto sender = boost::make_shared<sender_t>(loop);
    stream_protocol::socket peer(loop);
    boost::asio::local::connect_pair(sender->socket, peer);

    // Nobody reads, so the write cannot finish.
    const std::string big = pattern(8 << 20, 'b');
    sender->send(request_queue::from_cloned_data(big.data(), big.size(), counts.of(1)), [&done] { done = true; });
    loop.poll();
    EXPECT_TRUE(counts.runs.empty());
  }
  EXPECT_FALSE(done);
  EXPECT_TRUE(counts.each_ran_once_with(1, false));
}

}  // namespace
