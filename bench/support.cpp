/*
 * Reads "--name value" words into a map that the typed getters look up by name, each returning its
 * fallback when the name is absent and throwing std::invalid_argument on a malformed value. It
 * also raises the soft descriptor limit, reads another process's CPU time from /proc and picks a
 * nearest-rank value from a sample.
 */
#include "bench/support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

options::options(int argc, char** argv, int first) {
  // Words go in pairs from first on, so a trailing name without its value throws.
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    // A length of at least 3 refuses a bare "--", so no key is empty.
    if (name.size() < 3 || name.compare(0, 2, "--") != 0 || i + 1 >= argc)
      throw std::invalid_argument("expected --name value at \"" + name + "\"");
    values_[name.substr(2)] = argv[i + 1];
  }
}

std::string options::text(const std::string& name, const std::string& fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

std::uint64_t options::number(const std::string& name, std::uint64_t fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  const std::string& value = found->second;
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("--" + name + " takes a whole number, not \"" + value + "\"");
  // Only digits reach here, so stoull fails only by std::out_of_range, for a value past 64 bits.
  return std::stoull(value);
}

double options::seconds(const std::string& name, double fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  std::size_t used = 0;
  const double value = std::stod(found->second, &used);
  // stod throws by itself on text that does not start with a number; this check also refuses
  // trailing text such as "1.5s".
  if (used != found->second.size() || value < 0)
    throw std::invalid_argument("--" + name + " takes seconds, not \"" + found->second + "\"");
  return value;
}

std::vector<std::uint64_t> options::numbers(const std::string& name, const std::vector<std::uint64_t>& fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  std::vector<std::uint64_t> values;
  std::istringstream list(found->second);
  // An empty value gives an empty list, while "1,,2" throws at its empty item.
  for (std::string item; std::getline(list, item, ',');) {
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("--" + name + " takes whole numbers separated by commas");
    values.push_back(std::stoull(item));
  }
  return values;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  // A failing call is ignored and leaves the old limit.
  setrlimit(RLIMIT_NOFILE, &limit);
}

double cpu_seconds_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // The command name may hold blanks and parentheses; the fields that follow start after its last ')'.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return -1;
  // The +2 skips the ')' and the blank after it, so the stream starts at the state field.
  std::istringstream fields(line.substr(name_end + 2));
  std::string field;
  // After the name: state is field 3 of the line, utime 14 and stime 15.
  for (int number = 3; number < 14; ++number) fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  // Ticks over ticks per second: 250 ticks at 100 per second give 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double at_rank(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  // For 10 values, 0.99 gives rank 10, the largest, and 0.5 gives rank 5; share 0 is raised to
  // rank 1 and a share above 1 is clamped to the last.
  return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace bench
