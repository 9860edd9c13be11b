#pragma once

// The name of an accepted agent's socket in the lines that drop it before its link is up.

#include <string>

#include "io/detail/stream_socket_variant.h"

// The peer's endpoint text; "<noname>" when the socket has none or no peer any more.
std::string agent_name_of(const io::stream_socket_variant& socket);
