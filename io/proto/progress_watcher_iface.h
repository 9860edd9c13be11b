#pragma once

#include <cstdint>

namespace io {
namespace proto {

// Told by a command handler how far an arriving body has come; a watcher overrides only the figures it needs.
class progress_watcher_iface {
 public:
  // Body bytes received so far.
  virtual void set_received(std::uint64_t) {}
  // The transfer rate figure as the handler computes it.
  virtual void set_rate(std::uint64_t) {}
  virtual ~progress_watcher_iface() = default;
};

}  // namespace proto
}  // namespace io
