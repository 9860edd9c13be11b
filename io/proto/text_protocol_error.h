#pragma once

#include "kern/exception.h"

namespace io {
namespace proto {

// Thrown by a command handler from an event of the text layer when a command cannot be taken; the connection lives on.
DECLARE_D_EXCEPTION(text_protocol_error, d_exception_t);

}  // namespace proto
}  // namespace io
