#pragma once

#include <string>

// The cause text of a failed lock call, for the "... because of %s" of its exception; code is what the call
// returned. The thread's error values stay as they are.
std::string lock_failure_cause(int code);
