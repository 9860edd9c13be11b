#pragma once

// The layers' signals come from Boost.Signals2 through this header only. GCC 12 at -O2 takes the empty
// boost::optional in a slot's group key for uninitialised memory and warns (-Wmaybe-uninitialized) wherever a slot is
// connected; the false warning is silenced for the library's own code and nothing else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/signals2/signal.hpp>
#pragma GCC diagnostic pop
