#pragma once

// What every bench program shares: a few "--name value" options, a descriptor limit fit for thousands of
// sockets, and the CPU time of another process.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// "--name value" pairs after the mode word; a name given twice keeps its last value.
class options {
 public:
  // Throws std::invalid_argument on a word that is not "--name" followed by a value.
  options(int argc, char** argv, int first);

  std::string text(const std::string& name, const std::string& fallback) const;
  // Throws std::invalid_argument when the value is not a whole decimal number.
  std::uint64_t number(const std::string& name, std::uint64_t fallback) const;
  double seconds(const std::string& name, double fallback) const;
  // A comma-separated list of whole numbers, "1,10,100".
  std::vector<std::uint64_t> numbers(const std::string& name, const std::vector<std::uint64_t>& fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

// One process holds thousands of sockets in the idle measurement: the soft limit goes up to the hard one.
void raise_descriptor_limit();

// utime + stime of a process from /proc/<pid>/stat; negative when it cannot be read.
double cpu_seconds_of(long pid);

// The value at the given share of the values by the nearest rank: 0.5 the median, 0.99 the p99; 0 for none.
double at_rank(std::vector<double> values, double share);

inline double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace bench
