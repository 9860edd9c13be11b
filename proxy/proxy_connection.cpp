#include "proxy/proxy_connection.h"

std::uint64_t proxy_connection_t::pack(std::int32_t major, std::int32_t minor) {
  const auto biased = [](std::int32_t part) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(part) ^ 0x80000000u);
  };
  return biased(major) << 32 | biased(minor);
}

void proxy_connection_t::lower_version(std::int32_t major, std::int32_t minor) {
  const std::uint64_t announced = pack(major, minor);
  std::uint64_t kept = version_.load();
  // Both strands may announce at once; the lower pair wins whatever the order.
  while (announced < kept && !version_.compare_exchange_weak(kept, announced)) {
  }
}

bool proxy_connection_t::version_at_least(std::int32_t major, std::int32_t minor) const {
  return pack(major, minor) <= version_.load();
}

void proxy_connection_t::put_pending_request(std::int32_t value, std::uint32_t key) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_requests_[key] = value;
}

std::int32_t proxy_connection_t::take_pending_request(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  const auto found = pending_requests_.find(key);
  if (found == pending_requests_.end()) return -1;
  const std::int32_t value = found->second;
  pending_requests_.erase(found);
  return value;
}
