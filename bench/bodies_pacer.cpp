/*
 * Writes planned messages to many sockets from one background thread: each plan's head, then its
 * body (its content or a shared filler), then its tail. Each writer first sends its opening as
 * fast as its socket takes it, and then, if step and gap are set, one more step per gap. run polls
 * only the writers still under their allowance, and waits until the nearest next step or 50 ms.
 * settle lets a caller wait while the openings go out. Plans are added before start, because run
 * walks writers_ from its own thread.
 */
#include "bench/bodies_pacer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace bench {

namespace {

// The body's filler goes out from one buffer, at most this much per send.
constexpr std::size_t filler_size = 1 << 20;
// A loop with nothing to send looks again this often, so a stop is seen soon.
constexpr std::chrono::milliseconds longest_wait{50};

// start calls this once, so the 1 MiB string is built before the thread starts sending.
const char* filler() {
  static const std::string bytes(filler_size, 'b');
  return bytes.data();
}

}  // namespace

// A plan with content sends that content as its body, so the content's length replaces the given
// body size. The opening is clamped to the whole message, so a writer can never wait for more
// bytes than it has.
void pacer::add(plan how) {
  if (how.content) how.body = how.content->size();
  writer one;
  one.size = how.head.size() + how.body + how.tail.size();
  one.how = std::move(how);
  one.how.opening = std::min(one.how.opening, one.size);
  writers_.push_back(std::move(one));
}

void pacer::start() {
  filler();
  thread_ = std::thread([this] { run(); });
}

void pacer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// Returns once every opening is done, once longest has passed, or once opening_written_ has not
// grown for quiet. It samples the thread's counters every 20 ms.
void pacer::settle(std::chrono::milliseconds quiet, std::chrono::seconds longest) const {
  const auto until = clock_type::now() + longest;
  std::uint64_t before = opening_written_;
  auto still_since = clock_type::now();
  while (openings_done_ < writers_.size() && clock_type::now() < until && clock_type::now() - still_since < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now = opening_written_;
    if (now != before) still_since = clock_type::now();
    before = now;
  }
}

// Before its opening is done, or when it is unpaced, a writer may send only its opening. After
// that, it gains one step per whole gap. For example, with step 1 and a 20 s gap, 45 s after the
// opening the allowance is the opening plus 2.
std::uint64_t pacer::allowed(const writer& one, clock_type::time_point now) {
  if (!one.opening_done || one.how.step == 0 || one.how.gap.count() <= 0) return one.how.opening;
  const auto gaps = static_cast<std::uint64_t>((now - one.opened) / one.how.gap);
  return std::min(one.size, one.how.opening + gaps * one.how.step);
}

// Takes the slice at sent (header, content, filler of at most 1 MiB, or tail) and cuts it at
// limit. EAGAIN returns true, so the writer waits for its next poll. Any other error, or a send of
// nothing, returns false.
bool pacer::send_some(writer& one, std::uint64_t limit) {
  while (one.sent < limit) {
    const std::uint64_t head = one.how.head.size();
    const std::uint64_t body_end = head + one.how.body;
    const char* data = nullptr;
    std::uint64_t size = 0;
    if (one.sent < head) {
      data = one.how.head.data() + one.sent;
      size = head - one.sent;
    } else if (one.sent < body_end && one.how.content) {
      data = one.how.content->data() + (one.sent - head);
      size = body_end - one.sent;
    } else if (one.sent < body_end) {
      data = filler();
      size = std::min<std::uint64_t>(body_end - one.sent, filler_size);
    } else {
      data = one.how.tail.data() + (one.sent - body_end);
      size = one.size - one.sent;
    }
    size = std::min(size, limit - one.sent);
    const ssize_t put = ::send(one.how.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return true;
    if (put <= 0) return false;
    const auto count = static_cast<std::uint64_t>(put);
    if (!one.opening_done) opening_written_ += std::min(count, one.how.opening - one.sent);
    one.sent += count;
    written_ += count;
  }
  return true;
}

void pacer::finish_opening(writer& one, clock_type::time_point now) {
  if (one.opening_done) return;
  one.opening_done = true;
  one.opened = now;
  ++openings_done_;
}

void pacer::run() {
  std::vector<pollfd> waits;
  std::vector<writer*> waiting;
  while (!stopping_) {
    const auto now = clock_type::now();
    waits.clear();
    waiting.clear();
    auto next_step = now + longest_wait;
    for (writer& one : writers_) {
      if (one.over) continue;
      if (one.sent >= one.how.opening) finish_opening(one, now);
      if (one.sent == one.size) {
        one.over = true;
        ++done_;
        continue;
      }
      if (one.sent < allowed(one, now)) {
        waits.push_back(pollfd{one.how.fd, POLLOUT, 0});
        waiting.push_back(&one);
      } else if (one.opening_done && one.how.step != 0) {
        // This is the index of the next step. For example, sent = opening + 3 with step 1 gives 4,
        // so the step falls due at opened plus 4 gaps.
        const auto steps = static_cast<long>((one.sent - one.how.opening) / one.how.step + 1);
        next_step = std::min<clock_type::time_point>(next_step, one.opened + steps * one.how.gap);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_step - now);
    // The timeout is at least 1 ms, so a step that is already due or just past never turns into a
    // busy loop.
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(std::max<long long>(wait.count(), 1)));
    if (ready <= 0) continue;
    const auto after = clock_type::now();
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      writer& one = *waiting[i];
      // A false result ends the writer for good. It is counted both as failed and as done.
      if (send_some(one, allowed(one, after))) continue;
      one.over = true;
      // A failed opening counts as done, so that settling does not wait for it.
      finish_opening(one, after);
      ++failed_;
      ++done_;
    }
  }
}

}  // namespace bench
