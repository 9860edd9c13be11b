// bench_bodies held: what an update request held open costs the program per link: agents that never authorise, beside
// authorised agents whose requests wait for a full body budget. The links connect first; only the requests' opening
// bytes come between the two measures, so both count the request alone.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_holders.h"
#include "bench/bodies_lists.h"
#include "bench/bodies_pacer.h"
#include "bench/bodies_requests.h"

namespace bench {

namespace {

// Servers' lists fill the body budget: the longest body the program reads in memory, this many times over, is the
// whole budget of 256 MiB. Unlike agents' bodies, no age limit takes them back.
constexpr std::size_t fillers = 4;
constexpr std::uint64_t filler_bytes = 64 << 20;

}  // namespace

int run_held(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("links", 1000);
  const bool full = options.number("full-budget", 0) != 0;
  // Each list's first byte, then a byte every 20 s, inside the program's 60 s body watch.
  pacer fill;
  for (std::size_t i = 0; full && i < fillers; ++i) {
    body_pair& pair = pairs.add(true);
    pacer::plan how;
    how.fd = pair.server.socket.native_handle();
    how.head = header_of(pair.server, "SNF_UPDATE", "fill", filler_bytes);
    how.body = filler_bytes;
    how.tail = "\r\n";
    how.opening = how.head.size() + 1;
    how.step = 1;
    how.gap = std::chrono::seconds(20);
    fill.add(std::move(how));
  }
  if (full) {
    fill.start();
    fill.settle(std::chrono::milliseconds(500), std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // With the budget full the links authorise: their requests are read up to the budget's line and wait there.
  std::vector<body_pair*> links;
  for (std::size_t i = 0; i < count; ++i) links.push_back(&pairs.add(full));
  // The caller measures the program before the requests and after them.
  std::printf("ready fillers=%zu\n", full ? fillers : 0);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  const auto from = std::chrono::steady_clock::now();
  for (body_pair* link : links)
    put(link->agent, request_holders::opening(link->agent), from + std::chrono::seconds(10));
  const double connected = seconds_between(from, std::chrono::steady_clock::now());
  // Long enough for the program to have read the last ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("held links=%zu connected=%.3f ended=%zu\n", links.size(), connected, ended(links));
  std::fflush(stdout);
  std::getline(std::cin, line);
  return 0;
}

}  // namespace bench
