#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/loopback.h"
#include "app/proxy_process.h"

// Both ends of one agent's relay: the agent's socket and the server's end of the link the proxy opened for it.
struct agent_link {
  loopback_socket agent;
  loopback_socket server;
  bool valid() const { return agent.valid() && server.valid(); }
};

// A temporary directory per test for the configuration, the program's output and the update repository.
class app_fixture : public testing::Test {
 protected:
  struct listen_element {
    std::string spec;
    std::string forward;
  };

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmod-app-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write_file(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A configuration of the listen elements in order, the repository under this test's directory.
  std::filesystem::path write_config(const std::vector<listen_element>& listens, bool with_cache_root = true) const {
    std::string text = "<velmod-proxy>";
    if (with_cache_root) text += "<cache-root>" + cache_root().string() + "</cache-root>";
    for (const listen_element& listen : listens)
      text += "<listen spec=\"" + listen.spec + "\"><forward to=\"" + listen.forward + "\"/></listen>";
    return write_file("velmod-proxy.xml", text + "</velmod-proxy>");
  }

  static std::string loopback_spec(std::uint16_t port) { return "ip(127.0.0.1),port(" + std::to_string(port) + ")"; }
  static std::string forward_to(std::uint16_t port) { return "tcp/127.0.0.1:" + std::to_string(port); }

  std::filesystem::path cache_root() const { return dir_ / "cache"; }
  std::filesystem::path output_path() const { return dir_ / "output.log"; }

  std::vector<std::string> run_arguments(const std::filesystem::path& conf) const {
    return {"--conf=" + conf.string(), "--verbosity=debug"};
  }

  // The proxy on one loopback listen endpoint at a port the system picks (listening_port() tells which), relaying
  // every agent to server.
  std::unique_ptr<proxy_process> start_relay(const loopback_socket& server) const {
    const std::filesystem::path conf = write_config({{loopback_spec(0), forward_to(server.port())}});
    return std::make_unique<proxy_process>(output_path(), run_arguments(conf));
  }

  static agent_link connect_agent(std::uint16_t listen_port, const loopback_socket& server) {
    agent_link link;
    link.agent = loopback_socket::connected(listen_port);
    if (link.agent.valid()) link.server = server.accept_within(test_support::generous);
    return link;
  }

  std::filesystem::path dir_;
};

// What a sanitizer prints when it finds something: "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", ...
inline bool has_sanitizer_report(const std::string& output) {
  return output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos;
}

inline std::size_t occurrences(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
  return count;
}

// The lines of output that hold both texts.
inline std::size_t lines_with_both(const std::string& output, const std::string& text, const std::string& other) {
  std::size_t count = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find(text) != std::string::npos && line.find(other) != std::string::npos) ++count;
  return count;
}

constexpr const char* started_line = "Proxy started, wait for client connections";
