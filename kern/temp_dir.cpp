#include "kern/temp_dir.h"

#include <cstdlib>
#include <initializer_list>

const char* get_temp_dir() {
  // An empty value would turn paths under the temporary directory into relative ones.
  for (const char* variable : {"TEMP", "TMP", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return "/tmp";
}
