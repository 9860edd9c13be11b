#pragma once

// The configuration file: the repository directory of the update cache and the listen endpoints, each with the
// forward addresses its agents are relayed to in rotation.

#include <boost/asio/ts/netfwd.hpp>
#include <boost/circular_buffer.hpp>
#include <string>
#include <vector>

#include "io/detail/server_descriptor.h"

struct config_t {
  struct listen_t {
    io::server_descriptor_variant server;
    // The "spec" text as written, for the lines that name it.
    std::string spec;
    // Whole client specs as written, in document order; a text that failed the check is kept and tried at connect.
    boost::circular_buffer<std::string> forwards;
  };

  std::vector<listen_t> listens;
  // Empty when the file names none: the caller then picks its default directory.
  std::string cache_root;

  // Reads the file at path and replaces both members in one step at the end. Throws, leaving them as they were,
  // when the file cannot be read or parsed or when no listen element is usable; single bad entries are logged and
  // dropped or kept. Host names of forward texts are resolved through service.
  void reload(boost::asio::io_context& service, const std::string& path);
};

// The process's configuration, loaded once by the application loop before any listener exists.
extern config_t config;
