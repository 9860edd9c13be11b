#pragma once

#include <cstddef>
#include <string>

// Reads at most limit bytes of a small text file, such as the kernel's /proc files whose size stat cannot tell.
// Plain descriptor reads, so it works during static initialisation. Empty when the file cannot be opened.
std::string read_small_file(const char* path, size_t limit);
