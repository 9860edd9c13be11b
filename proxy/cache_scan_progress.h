#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstdint>

// A large repository takes longer to scan than systemd waits for a start. While the scan makes progress it tells the
// service manager so, which extends the start timeout; a scan that hangs still fails the start once the last
// extension runs out.
namespace cache {

// How often a scan at start reports, and by how much each report extends the start timeout from the time it is sent.
// The margin between the two covers a single large file measured in one go.
constexpr std::chrono::seconds scan_report_interval{5};
constexpr std::chrono::seconds scan_timeout_extension{30};

// The progress of one scan, shared by the threads that measure. Without a service manager listening it counts
// nothing and costs one test per file.
class scan_progress_t : boost::noncopyable {
 public:
  // Reports nothing: the scans after the start.
  scan_progress_t() = default;
  // Reports every interval, when a service manager listens, "EXTEND_TIMEOUT_USEC=<extension>" with a "STATUS=" of
  // the files and bytes measured so far.
  scan_progress_t(std::chrono::steady_clock::duration interval, std::chrono::microseconds extension);

  // One file measured; reports when the interval has passed. Any thread.
  void measured(std::uint64_t bytes) {
    if (!reporting_) return;
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    report_when_due();
  }
  // A step that measures nothing, such as the listing of a directory; reports when the interval has passed.
  void advanced() {
    if (reporting_) report_when_due();
  }
  // The totals as the status, once the scan has ended; the calling thread must be the only one left.
  void finished();

 private:
  void report_when_due();

  bool reporting_ = false;
  std::chrono::steady_clock::duration interval_{};
  std::chrono::microseconds extension_{};
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> bytes_{0};
  // When the next report is due, in ticks of the steady clock; a thread that moves it on sends that report.
  std::atomic<std::chrono::steady_clock::rep> next_report_{0};
};

}  // namespace cache
