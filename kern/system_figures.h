#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The machine's figures that the start-up log reports, split from their reading so tests can supply their own.
struct system_figures_t {
  bool has_uptime = false;
  uint64_t uptime_seconds = 0;

  // The process and memory figures are reported together or not at all.
  bool has_performance = false;
  uint32_t processes = 0;
  uint32_t threads = 0;
  uint32_t handles = 0;
  // KiB, as the kernel gives them.
  uint64_t committed_kib = 0;
  uint64_t commit_limit_kib = 0;
  uint64_t memory_total_kib = 0;
  uint64_t memory_available_kib = 0;
  uint64_t cache_kib = 0;
  uint64_t kernel_kib = 0;
  uint64_t kernel_reclaimable_kib = 0;
  uint64_t kernel_unreclaimable_kib = 0;
};

system_figures_t read_system_figures();

// The "[Windows]" lines, in the order they are logged.
std::vector<std::string> system_info_lines(const system_figures_t& figures);

// Logs the uptime and memory lines of this machine at NOTICE.
void log_system_info();
