#pragma once

#include <memory>
#include <string>

#include "io/proto/text_protocol_layer.h"
#include "io/request_queue.h"

namespace io {
namespace proto {

// What the tests reach below a text layer: a chunk handed up through the transformation layer, as the transport
// hands it, so that incoming filters see it first; the name block the connection goes by; whether it reads.
struct text_protocol_layer_test_access {
  static void arrive(text_protocol_layer& layer, request_queue& chunk) { layer.lower()->on_data_arrived(chunk); }
  static shared_text_t connection_name(const text_protocol_layer& layer) { return layer.lower()->shared_name(); }
  // As the budget tells a link whose capped body it took back; on the link's strand.
  static void tell_reclaimed(text_protocol_layer& layer, const std::string& command,
                             const std::weak_ptr<const body_budget_t::claim_t>& claim) {
    layer.gate().on_reclaimed(command, claim);
  }
  // The transport at the bottom of the link's stack.
  static const boost::shared_ptr<transport_layer>& transport(const text_protocol_layer& layer) {
    return layer.lower()->transport();
  }
  // On the link's strand: some reason holds its reading, whatever it is.
  static bool reading_paused(const text_protocol_layer& layer) { return layer.lower()->reading_paused(); }
};

}  // namespace proto
}  // namespace io
