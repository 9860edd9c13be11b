#pragma once

namespace io {
namespace proto {

// How a link's connection ends, as the owner of a side layer hears it.
enum class link_end {
  // The peer ended its side in order, after everything it sent came up.
  input_ended,
  // The link is held back and its peer ended its side; bytes sent before may still wait unread, and input_ended
  // follows once they are read.
  input_end_seen,
  // The output asked to end has drained and the write side is down.
  output_ended,
  // The connection is gone.
  disconnected,
};

}  // namespace proto
}  // namespace io
