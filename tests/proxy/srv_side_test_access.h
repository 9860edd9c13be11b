#pragma once

#include <cstddef>

#include "proxy/srv_side_layer.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_stall_watch.h"
#include "support/run_on.h"

// What the tests read of a server-side layer's machine, on the link's strand, where the machine lives.
struct srv_side_test_access {
  template <typename State>
  static bool is_in(const srv_side::layer_t& layer) {
    return test_support::run_on(layer.text_layer->strand(),
                                [&layer] { return layer.machine().template state_cast<const State*>() != nullptr; });
  }

  // Downloads that wait on the link for the one in flight.
  static std::size_t waiting_downloads(const srv_side::layer_t& layer) {
    return test_support::run_on(layer.text_layer->strand(),
                                [&layer] { return layer.stall_watch_ ? layer.stall_watch_->waiting.size() : 0; });
  }
};
