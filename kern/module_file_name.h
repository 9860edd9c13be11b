#pragma once

#include <string>

// The absolute path of the running executable; empty when the system cannot tell.
std::string get_module_file_name();
