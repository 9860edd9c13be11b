#pragma once

// Virtual root of the base runtime's classes: deleting through it is always safe.
struct if_root_t {
  virtual ~if_root_t() = default;
};
