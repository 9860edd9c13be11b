#pragma once

#include "kern/exception.h"

namespace cache {

// Failures of the update cache and its repository: wrong downloads, files that cannot be stored or deleted, names
// from the network that would leave the repository.
DECLARE_D_EXCEPTION(cache_error, d_exception_t);
// A repository file that could not be reached for want of descriptors or memory: nothing is known about the file,
// which stays as it was; the work is done again once the shortage has passed.
DECLARE_D_EXCEPTION(cache_shortage, cache_error);

}  // namespace cache
