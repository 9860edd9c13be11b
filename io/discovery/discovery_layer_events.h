#pragma once

#include "io/transport_layer_events.h"

namespace io {

// What the layer above the discovery layer hears: the transport's events, each on the transport's strand. A
// connect is answered by exactly one on_connected.
class discovery_layer_events : public transport_layer_events {};

}  // namespace io
