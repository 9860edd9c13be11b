/*
 * Gathers the machine figures for the start-up log and turns them into text lines.
 * read_system_figures fills a system_figures_t from sysinfo, the numeric entries of /proc,
 * /proc/sys/fs/file-nr and /proc/meminfo; system_info_lines formats only what the flags mark as
 * present, and log_system_info chains the two. Because reading and formatting are apart, lines can
 * be built from figures filled in by hand.
 */
#include "kern/system_figures.h"

#include <dirent.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "kern/logger.h"
#include "kern/small_file.h"
#include "kern/text.h"
#include "kern/timegap.h"

namespace {

// /proc/meminfo is under two KiB; the bound only keeps a strange file from growing the read.
constexpr size_t proc_file_limit = 64 * 1024;

// The number after "key:" in meminfo text; false when the key is missing.
bool meminfo_value(const std::string& meminfo, const char* key, uint64_t& value) {
  // Matching at a line start with the colon included keeps "Cached" from matching "SwapCached:"
  // and "Slab" from matching a longer key.
  const std::string prefix = std::string(key) + ":";
  for (size_t start = 0; start < meminfo.size();) {
    size_t end = meminfo.find('\n', start);
    if (end == std::string::npos) end = meminfo.size();
    if (meminfo.compare(start, prefix.size(), prefix) == 0) {
      // strtoull skips the blanks after the colon and stops at " kB"; a line with no digits still
      // counts as found, with value 0.
      value = std::strtoull(meminfo.c_str() + start + prefix.size(), nullptr, 10);
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool count_processes(uint32_t& count) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  count = 0;
  while (dirent* entry = ::readdir(proc)) {
    // Process directories are named by their pid, while entries such as "self", "." and ".." start
    // with something other than a digit.
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) ++count;
  }
  ::closedir(proc);
  return true;
}

// The first field of file-nr is the number of open file handles of the whole system.
bool count_handles(uint32_t& count) {
  std::string text = read_small_file("/proc/sys/fs/file-nr", proc_file_limit);
  // An empty read or one not starting with a digit counts as unavailable, not as zero handles.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  count = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

uint64_t mib(uint64_t kib) {
  // Truncates: 1023 KiB gives 0 MiB, 2048 KiB gives 2.
  return kib >> 10;
}

}  // namespace

system_figures_t read_system_figures() {
  system_figures_t figures;
  struct sysinfo info {};
  bool has_sysinfo = ::sysinfo(&info) == 0;
  if (has_sysinfo) {
    figures.has_uptime = true;
    figures.uptime_seconds = static_cast<uint64_t>(info.uptime);
    // The kernel counts every task here, so this is the number of threads.
    figures.threads = info.procs;
  }
  const std::string meminfo = read_small_file("/proc/meminfo", proc_file_limit);
  // The && chain stops at the first missing figure, so fields read before it keep their values
  // while has_performance stays false and the lines ignore them.
  figures.has_performance = has_sysinfo && count_processes(figures.processes) && count_handles(figures.handles) &&
                            meminfo_value(meminfo, "Committed_AS", figures.committed_kib) &&
                            meminfo_value(meminfo, "CommitLimit", figures.commit_limit_kib) &&
                            meminfo_value(meminfo, "MemTotal", figures.memory_total_kib) &&
                            meminfo_value(meminfo, "MemAvailable", figures.memory_available_kib) &&
                            meminfo_value(meminfo, "Cached", figures.cache_kib) &&
                            meminfo_value(meminfo, "Slab", figures.kernel_kib) &&
                            meminfo_value(meminfo, "SReclaimable", figures.kernel_reclaimable_kib) &&
                            meminfo_value(meminfo, "SUnreclaim", figures.kernel_unreclaimable_kib);
  return figures;
}

std::vector<std::string> system_info_lines(const system_figures_t& figures) {
  std::vector<std::string> lines;
  if (figures.has_uptime) {
    std::string uptime;
    append_timegap_text(timegap_t(static_cast<int64_t>(figures.uptime_seconds), 0), uptime);
    lines.push_back(string_printf("[Windows] System uptime is %s", uptime.c_str()));
  }
  // The uptime line still goes out when the performance figures are missing.
  if (!figures.has_performance) return lines;
  const uint64_t total = figures.memory_total_kib;
  // Clamped at zero so that more available than total cannot wrap the unsigned difference; a zero
  // total gives 0%. Example: 8000000 KiB total, 2000000 available gives 6000000 in use and 75%.
  const uint64_t in_use = total > figures.memory_available_kib ? total - figures.memory_available_kib : 0;
  const unsigned percent_in_use = total ? static_cast<unsigned>(in_use * 100 / total) : 0;
  lines.push_back(string_printf("[Windows] Now there are %u processes and %u threads using %u handles",
                                figures.processes, figures.threads, figures.handles));
  lines.push_back(string_printf("[Windows] Commited memory: %" PRIu64 "MB total, %" PRIu64 "MB maximum",
                                mib(figures.committed_kib), mib(figures.commit_limit_kib)));
  lines.push_back(string_printf("[Windows] Physical memory: %" PRIu64 "MB total, %" PRIu64 "MB available, %" PRIu64
                                "MB cache, %u%% in use",
                                mib(total), mib(figures.memory_available_kib), mib(figures.cache_kib), percent_in_use));
  lines.push_back(string_printf(
      "[Windows] Kernel memory: %" PRIu64 "MB total, %" PRIu64 "MB paged, %" PRIu64 "MB non-paged",
      mib(figures.kernel_kib), mib(figures.kernel_reclaimable_kib), mib(figures.kernel_unreclaimable_kib)));
  return lines;
}

void log_system_info() {
  for (const std::string& line : system_info_lines(read_system_figures())) LOG_NOTICE("%s", line.c_str());
}
