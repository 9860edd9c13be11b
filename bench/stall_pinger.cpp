#include "bench/stall_pinger.h"

#include <algorithm>
#include <string>

namespace bench {

namespace {

// How often a waiting thread looks whether it should stop.
constexpr std::chrono::milliseconds slice{50};
// Between round trips: a steady probe that leaves the I/O threads mostly idle.
constexpr std::chrono::milliseconds pause{1};

constexpr char word[] = " BENCH_ECHO ";

}  // namespace

pinger::pinger(stall_pair& pair) : pair_(pair) {
  samples_.reserve(1 << 16);
  echo_ = std::thread([this] { echo(); });
  ping_ = std::thread([this] { ping(); });
}

pinger::~pinger() {
  stopping_ = true;
  ping_.join();
  echo_.join();
}

void pinger::echo() {
  std::string got;
  while (!stopping_ && !failed_) {
    if (!pair_.server.line(got, clock_type::now() + slice)) continue;
    const std::size_t at = got.find(word);
    // The proxy may also talk to the server on its own; only the probe is answered.
    if (at == std::string::npos) continue;
    if (!pair_.server.sends(got.substr(at + 1), clock_type::now() + std::chrono::seconds(10))) failed_ = true;
  }
}

void pinger::ping() {
  std::string got;
  for (unsigned long n = 0; !stopping_ && !failed_; ++n) {
    const std::string expected = std::string(word) + std::to_string(n) + "\r\n";
    const clock_type::time_point sent = clock_type::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out_since_ = sent;
    }
    if (!pair_.agent.sends(expected.substr(1), sent + std::chrono::seconds(10))) {
      failed_ = true;
      break;
    }
    bool back = false;
    while (!back && !stopping_ && !failed_) {
      if (!pair_.agent.line(got, clock_type::now() + slice)) continue;
      back = got.size() >= expected.size() && got.compare(got.size() - expected.size(), expected.size(), expected) == 0;
      // Another probe's answer means the relay lost or reordered one.
      if (!back && got.find(word) != std::string::npos) failed_ = true;
    }
    if (!back) break;
    const clock_type::time_point now = clock_type::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.push_back(sample{sent, std::chrono::duration<double, std::milli>(now - sent).count()});
      out_since_ = clock_type::time_point{};
    }
    came_back_.notify_all();
    std::this_thread::sleep_for(pause);
  }
}

bool pinger::wait_past(clock_type::time_point t, clock_type::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return came_back_.wait_until(lock, deadline, [&] { return !samples_.empty() && samples_.back().sent > t; });
}

round_trips pinger::between(clock_type::time_point from, clock_type::time_point to) const {
  std::vector<double> ms;
  round_trips figures;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const sample& s : samples_)
      if (s.sent >= from && s.sent <= to) ms.push_back(s.ms);
    // The round trip still out has taken at least this long; it counts when that is the worst.
    if (out_since_ != clock_type::time_point{} && out_since_ >= from && out_since_ <= to) {
      const double out_ms = std::chrono::duration<double, std::milli>(clock_type::now() - out_since_).count();
      figures.unanswered = ms.empty() || out_ms > *std::max_element(ms.begin(), ms.end());
      if (figures.unanswered) ms.push_back(out_ms);
    }
  }
  figures.count = ms.size();
  if (ms.empty()) return figures;
  std::sort(ms.begin(), ms.end());
  figures.worst_ms = ms.back();
  figures.median_ms = ms[ms.size() / 2];
  return figures;
}

}  // namespace bench
