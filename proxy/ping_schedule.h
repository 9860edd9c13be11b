#pragma once

#include "io/detail/deadline_schedule.h"

namespace cln_side {

class layer_t;

// The next keep-alive moment of every agent link of a listener, under one timer.
typedef io::detail::deadline_schedule<layer_t> ping_schedule_t;

}  // namespace cln_side
