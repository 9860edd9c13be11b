#pragma once

// The discovery level of a layer stack's options: the transport's record followed by the explorer settings that
// every probe of the stack runs with.

#include "io/discovery/explorer_settings.h"
#include "io/transport_layer_options.h"

namespace io {

struct discovery_layer_options : transport_layer_options, discovery::explorer::settings {};

}  // namespace io
