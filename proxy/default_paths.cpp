#include "proxy/default_paths.h"

#include "kern/module_file_name.h"
#include "kern/trace_frame.h"

namespace tarvex {

std::string wrk_dir_of(const std::string& executable_path) {
  const std::size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos) return "./";
  return executable_path.substr(0, slash + 1);
}

std::string get_default_wrk_dir() {
  TRACE_FRAME();
  return wrk_dir_of(get_module_file_name());
}

std::string get_default_cfg_path() {
  TRACE_FRAME();
  return get_default_wrk_dir() + "velmod-proxy.xml";
}

std::string get_default_log_path() {
  TRACE_FRAME();
  return get_default_wrk_dir() + "velmod-proxy.log";
}

}  // namespace tarvex
