#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "io/detail/weak_binder.h"
#include "io/request_queue.h"
#include "io/request_queue_cursor.h"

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

// Writes the way the transport does: the queue stays in a shared holder bound into each completion, every step
// gathers the cursor's next batch straight from the requests, and a completion reaches the sender only while it
// lives.
class sender_t : public boost::enable_shared_from_this<sender_t> {
 public:
  explicit sender_t(boost::asio::io_context& loop) : socket(loop) {}

  void send(request_queue queue, boost::function<void()> done) {
    auto held = boost::make_shared<request_queue>(std::move(queue));
    write_some(done, held, io::request_queue_cursor(*held));
  }

  stream_protocol::socket socket;

 private:
  void write_some(const boost::function<void()>& done, const boost::shared_ptr<request_queue>& queue,
                  const io::request_queue_cursor& cursor) {
    socket.async_write_some(cursor.next_batch(),
                            boost::bind(io::detail::make_weak_binder(&sender_t::on_written, shared_from_this()), done,
                                        queue, cursor, boost::placeholders::_1, boost::placeholders::_2));
  }

  void on_written(boost::function<void()> done, boost::shared_ptr<request_queue> queue, io::request_queue_cursor cursor,
                  const boost::system::error_code& error, std::size_t bytes) {
    // A failed write leaves the queue to its holder, whose release reports the requests unsent.
    if (error) return;
    cursor.consume(bytes);
    if (!cursor.done()) {
      write_some(done, queue, cursor);
      return;
    }
    queue->mark_sent();
    queue->clear();
    done();
  }
};

std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

TEST(request_queue_write, completion_of_a_released_sender_drops_the_queue_unsent) {
  completion_counts_t counts;
  boost::asio::io_context loop;
  auto sender = boost::make_shared<sender_t>(loop);
  stream_protocol::socket peer(loop);
  boost::asio::local::connect_pair(sender->socket, peer);

  request_queue queue = request_queue::from_const_data("one", counts.of(1));
  queue.append(request_queue::from_cloned_data("two", counts.of(2)));
  bool done = false;
  sender->send(std::move(queue), [&done] { done = true; });
  sender.reset();
  loop.run_for(std::chrono::seconds(30));

  EXPECT_FALSE(done);
  EXPECT_TRUE(counts.each_ran_once_with(2, false));
}

TEST(request_queue_write, pending_write_dropped_with_its_event_loop_reports_unsent) {
  completion_counts_t counts;
  bool done = false;
  {
    boost::asio::io_context loop;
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
