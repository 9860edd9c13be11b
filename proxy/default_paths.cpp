/*
 * Derives the default working directory, config path and log path from the running module's file
 * name. It also turns a user-given path into an absolute, normalised path.
 */
#include "proxy/default_paths.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "kern/module_file_name.h"
#include "kern/trace_frame.h"

namespace tarvex {

std::string wrk_dir_of(const std::string& executable_path) {
  const std::size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos) return "./";
  return executable_path.substr(0, slash + 1);
}

std::string absolute_path_of(const std::string& path) {
  if (path.empty()) return path;
  std::string text = boost::filesystem::absolute(path).lexically_normal().string();
  // Boost writes "dir/" as "dir/.".
  for (;;) {
    // For example, "a/b/" run from "/srv" normalises to "/srv/a/b/." and leaves as "/srv/a/b". The
    // check size > 1 keeps a lone "/", and "/." shrinks to "" and returns as "/".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0)
      text.resize(text.size() - 2);
    else if (text.size() > 1 && text.back() == '/')
      text.pop_back();
    else
      break;
  }
  return text.empty() ? "/" : text;
}

std::string get_default_wrk_dir() {
  TRACE_FRAME();
  return wrk_dir_of(get_module_file_name());
}

std::string get_default_cfg_path() {
  TRACE_FRAME();
  // Relies on wrk_dir_of always ending in "/", so the file name is appended without a separator.
  return get_default_wrk_dir() + "velmod-proxy.xml";
}

std::string get_default_log_path() {
  TRACE_FRAME();
  return get_default_wrk_dir() + "velmod-proxy.log";
}

}  // namespace tarvex
