/*
 * Keeps entries in call order; take empties the holder.
 */
#include "io/proto/held_output.h"

#include <utility>

namespace io {
namespace proto {

bool held_output_t::hold(entry_t&& entry) {
  entries_.push_back(std::move(entry));
  // Equality, not at-least: true only once per fill, for the 32nd entry.
  return entries_.size() == reading_bound;
}

std::vector<held_output_t::entry_t> held_output_t::take() {
  std::vector<entry_t> taken;
  taken.swap(entries_);
  return taken;
}

}  // namespace proto
}  // namespace io
