/*
 * Sends a scan's progress to the service manager. measured() and advanced() may be called from any
 * thread and go through report_when_due, which lets one thread per interval send a timeout
 * extension with the counts so far. finished() sends the totals once.
 */
#include "proxy/cache_scan_progress.h"

#include <cinttypes>
#include <cstdio>

#include "kern/service_notify.h"

namespace cache {

namespace {

// Totals show in whole MiB, rounded down: 3,000,000 bytes show as 2.
constexpr std::uint64_t mebibyte = 1024 * 1024;

}  // namespace

scan_progress_t::scan_progress_t(std::chrono::steady_clock::duration interval, std::chrono::microseconds extension)
    : reporting_(service_manager_listens()), interval_(interval), extension_(extension) {
  // The first report is due one interval after construction.
  next_report_.store((std::chrono::steady_clock::now() + interval_).time_since_epoch().count(),
                     std::memory_order_relaxed);
}

void scan_progress_t::report_when_due() {
  const std::chrono::steady_clock::rep now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::chrono::steady_clock::rep due = next_report_.load(std::memory_order_relaxed);
  if (now < due) return;
  // Of the threads that saw the same due time, only the one whose exchange succeeds sends the
  // report.
  if (!next_report_.compare_exchange_strong(due, now + interval_.count(), std::memory_order_relaxed)) return;
  char message[160];
  std::snprintf(message, sizeof message,
                "EXTEND_TIMEOUT_USEC=%lld\nSTATUS=Scanning the repository: %" PRIu64 " files, %" PRIu64 " MiB measured",
                static_cast<long long>(extension_.count()), files_.load(std::memory_order_relaxed),
                bytes_.load(std::memory_order_relaxed) / mebibyte);
  notify_service_manager(message);
}

void scan_progress_t::finished() {
  if (!reporting_) return;
  char message[120];
  std::snprintf(message, sizeof message, "STATUS=Repository scanned: %" PRIu64 " files, %" PRIu64 " MiB measured",
                files_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed) / mebibyte);
  notify_service_manager(message);
}

}  // namespace cache
