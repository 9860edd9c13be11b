#pragma once

#include "kern/exception.h"

namespace cache {

// Failures of the update cache and its repository: wrong downloads, files that cannot be stored or deleted, names
// from the network that would leave the repository.
DECLARE_D_EXCEPTION(cache_error, d_exception_t);

}  // namespace cache
