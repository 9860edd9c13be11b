/*
 * Returns the VELMOD_VERSION text as the program's version.
 */
#include "kern/version.h"

const char* software_version() {
  return VELMOD_VERSION;
}
