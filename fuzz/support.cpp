#include "fuzz/support.h"

#include <netdb.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>

#include "kern/logger.h"
#include "kern/temp_dir.h"
#include "kern/xlocker.h"

// The base runtime's fault handler would take a fault from the sanitizers, which then could not report it nor
// let the fuzzer keep the input: they keep those signals to themselves.
extern "C" const char* __asan_default_options() {
  return "handle_segv=2:handle_sigbus=2:handle_sigfpe=2:handle_sigill=2";
}

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

// The address grammars hand host and service names to the system resolver. Here it knows no name at all, so no
// input reaches the network and an input gives the same answer on every run.
extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  *result = nullptr;
  return EAI_NONAME;
}

namespace {

// Log lines are formatted, fuzzed texts and all, then dropped: millions of inputs would flood standard error.
struct discarding_logger_t : if_logger_t {
  discarding_logger_t() { level = log_level::debug3; }
  void write(const char*) override {}
};

// Built after the base runtime, which deletes whatever logger is installed when the program ends.
struct install_discarding_logger_t {
  install_discarding_logger_t() {
    xlocker_t guard(g_log_lock);
    delete g_logger;
    g_logger = new discarding_logger_t;
  }
} install_discarding_logger;

}  // namespace

namespace fuzz {

scratch_dir::scratch_dir(const boost::filesystem::path& base)
    : path_(base / boost::filesystem::unique_path("velmod-fuzz-%%%%-%%%%-%%%%")) {
  boost::filesystem::create_directories(path_);
}

scratch_dir::~scratch_dir() {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

boost::filesystem::path memory_backed_dir() {
  const char* const shared_memory = "/dev/shm";
  boost::system::error_code error;
  if (boost::filesystem::is_directory(shared_memory, error) && ::access(shared_memory, W_OK | X_OK) == 0)
    return shared_memory;
  return get_temp_dir();
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace fuzz
