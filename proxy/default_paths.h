#pragma once

// Where the proxy looks for its files when the command line names none: beside its own executable.

#include <string>

namespace tarvex {

// The directory part of executable_path with its trailing "/"; "./" (the current directory) when the path has no
// directory, as when the system cannot name the executable.
std::string wrk_dir_of(const std::string& executable_path);

// path made absolute against the working directory, its "." and ".." steps taken out by their text and without a
// trailing "/"; "" stays "". A service runs from "/", so a path the user gave relative to where they stood is kept
// in this form.
std::string absolute_path_of(const std::string& path);

std::string get_default_wrk_dir();
std::string get_default_cfg_path();
std::string get_default_log_path();

}  // namespace tarvex
