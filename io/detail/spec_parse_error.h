#pragma once

#include "kern/exception.h"

namespace io {

// Every refused address text and spec of the grammars.
DECLARE_D_EXCEPTION(spec_parse_error, d_exception_t);

}  // namespace io
