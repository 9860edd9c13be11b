#pragma once

#include <cstdint>

namespace io {
namespace proto {

// Told how a command body's transfer goes; a watcher may ignore either figure.
class progress_watcher_iface {
 public:
  virtual void set_received([[maybe_unused]] std::uint64_t value) {}
  virtual void set_rate([[maybe_unused]] std::uint64_t value) {}
  virtual ~progress_watcher_iface() = default;
};

}  // namespace proto
}  // namespace io
