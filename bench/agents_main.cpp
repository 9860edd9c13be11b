// bench_agents: fake agents and a fake server in one process, driving a proxy over loopback with whole sessions; see
// agents_commands.h, agents_bulk.h, agents_pipelined.h, agents_updates.h and agents_http.h for the modes. The modes
// that go through a proxy print "port <n>" for the fake server (the proxy's forward target), then read "target
// <port>" from standard input.

#include "bench/agents_main.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bench/agents_bulk.h"
#include "bench/agents_commands.h"
#include "bench/agents_http.h"
#include "bench/agents_pipelined.h"
#include "bench/agents_updates.h"

namespace bench::agents {

link_mode mode_of(const options& options) {
  const std::string mode = options.text("mode", "plain");
  if (mode == "plain") return link_mode::plain;
  if (mode == "compressed") return link_mode::compressed;
  if (mode == "raw") return link_mode::raw;
  throw std::invalid_argument("--mode takes plain, compressed or raw");
}

unsigned short announce_and_read_target(unsigned short server_port) {
  std::printf("port %u\n", server_port);
  std::fflush(stdout);
  std::string word;
  unsigned long port = 0;
  if (!(std::cin >> word >> port) || word != "target" || port == 0 || port > 65535)
    throw std::invalid_argument("expected \"target <port>\" on standard input");
  std::string rest;
  std::getline(std::cin, rest);
  return static_cast<unsigned short>(port);
}

}  // namespace bench::agents

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    const bench::options options(argc, argv, 2);
    bench::raise_descriptor_limit();
    if (mode == "commands") return bench::agents::run_commands(options);
    if (mode == "idle") return bench::agents::run_idle(options);
    if (mode == "bulk") return bench::agents::run_bulk(options);
    if (mode == "pipelined") return bench::agents::run_pipelined(options);
    if (mode == "deliver") return bench::agents::run_deliver(options);
    if (mode == "crowd") return bench::agents::run_crowd(options);
    if (mode == "soak") return bench::agents::run_soak(options);
    if (mode == "files") return bench::agents::run_files(options);
    if (mode == "http") return bench::agents::run_http(options);
    std::fprintf(stderr,
                 "usage: bench_agents commands|idle|bulk|pipelined|deliver|crowd|soak|files|http [--name value...]\n");
    return 2;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_agents %s: %s\n", mode.c_str(), failure.what());
    return 1;
  }
}
