// bench_bodies downloads: one agent asks for many lists the program lacks in one write; its server link carries
// their downloads one after the other, each answered in acknowledged ranges at once. How long until the agent has
// every list, and how long each next request follows the acknowledgement of the download before it.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bodies_asking.h"
#include "bench/bodies_updates.h"

namespace bench {

int run_downloads(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("lists", 32);
  const std::size_t files = options.number("files", 2);
  const std::size_t file_bytes = options.number("file-bytes", 64 * 1024);
  const std::uint64_t range_bytes = options.number("range-bytes", 64 * 1024);
  const auto give_up = give_up_of(options, 20);
  if (count == 0 || files == 0 || file_bytes == 0 || range_bytes == 0)
    throw std::invalid_argument("--lists, --files, --file-bytes and --range-bytes take at least 1");
  std::vector<update_list> lists;
  for (std::size_t i = 0; i < count; ++i) lists.emplace_back("in-a-row-" + std::to_string(i), 1, files, file_bytes);

  body_pair& pair = pairs.add(true);
  // Both ends write at once, so only the program's sockets can hold a write back.
  pair.agent.socket.set_option(boost::asio::ip::tcp::no_delay(true));
  pair.server.socket.set_option(boost::asio::ip::tcp::no_delay(true));
  download_server serving(std::vector<stall_peer*>{&pair.server}, hear_all({&pair}, lists), range_bytes);
  const auto from = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  const double took = ask_all(pair.agent, lists, from, from + give_up, answered);
  serving.stop();
  const std::vector<double>& gaps = serving.ack_to_request_ms();
  std::printf(
      "downloads seconds=%.3f answered=%zu lists=%zu downloads=%zu acknowledged=%zu gaps=%zu gap_median_ms=%.3f "
      "gap_max_ms=%.3f ended=%d\n",
      took, answered, count, serving.served(), serving.acknowledged(), gaps.size(), at_rank(gaps, 0.5),
      at_rank(gaps, 1), ended(pair) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
