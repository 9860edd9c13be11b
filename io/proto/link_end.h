#pragma once

namespace io {
namespace proto {

// How a link's connection ends, as the owner of a side layer hears it.
enum class link_end {
  // The peer ended its side in order, after everything it sent came up.
  input_ended,
  // The output asked to end has drained and the write side is down.
  output_ended,
  // The connection is gone.
  disconnected,
};

}  // namespace proto
}  // namespace io
