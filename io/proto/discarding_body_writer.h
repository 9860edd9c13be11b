#pragma once

#include <cstdint>

#include "io/proto/body_writer.h"

namespace io {
namespace proto {

// Takes a body nobody reads: its bytes go nowhere, so its link holds none of them and no budget counts them.
class discarding_body_writer_t final : public body_writer_iface {
 public:
  void append_impl(const char*, std::uint64_t) override {}
};

}  // namespace proto
}  // namespace io
