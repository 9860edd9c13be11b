#pragma once

// What the modes of bench_agents share with its entry point.

#include "bench/agents_pairs.h"
#include "bench/support.h"

namespace bench::agents {

// --mode plain|compressed|raw: the filters both fake ends offer.
link_mode mode_of(const options& options);
// Prints "port <n>" for the fake server, then reads "target <port>" from standard input: the proxy to go through,
// or the fake server itself for a direct link.
unsigned short announce_and_read_target(unsigned short server_port);

}  // namespace bench::agents
