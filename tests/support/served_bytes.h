#pragma once

#include <string>

#include "io/served_file.h"

namespace test_support {

// What a served file holds now, read through its descriptor; "<changed>" when the file no longer is what was opened.
inline std::string served_bytes(const io::served_file& file) {
  std::string bytes(static_cast<std::size_t>(file.size()), '\0');
  if (!file.is_open()) return bytes;
  return file.read(0, &bytes[0], bytes.size()) ? bytes : std::string("<changed>");
}

}  // namespace test_support
