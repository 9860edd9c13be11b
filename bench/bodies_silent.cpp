// bench_bodies silent: an agent asks for lists the program lacks and its server link takes the download requests and
// never answers them; another agent, whose server answers at once, asks for the same lists a moment later: how long
// until it has every answer, counted from the first agent's request.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_asking.h"
#include "bench/bodies_updates.h"

namespace bench {

int run_silent(const options& options, body_pairs& pairs) {
  using clock_type = std::chrono::steady_clock;
  const double second_after = options.seconds("second-after", 0.5);
  const clock_type::duration give_up = give_up_of(options, 180);
  const asking_pairs asking(options, pairs, "silent", 8);
  const std::vector<update_list>& lists = asking.lists;
  body_pair& silent = asking.first;
  body_pair& second = asking.second;
  download_server serving(std::vector<stall_peer*>{&second.server}, asking.heard, 0, std::chrono::milliseconds(0),
                          false, late_answer(), std::vector<stall_peer*>{&silent.server});

  // Every request in one write; the downloads go out on this agent's server link, which stays silent.
  const auto from = clock_type::now();
  if (!put(silent.agent, requests_for(silent.agent, lists).bytes, from + setup_wait))
    throw std::runtime_error("the first agent's requests did not go out");
  if (!asked([&serving] { return serving.silent_requests(); }, from + setup_wait))
    throw std::runtime_error("the program asked the silent server for nothing");
  std::this_thread::sleep_until(
      from + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(second_after)));

  std::size_t answered = 0;
  const double took = ask_all(second.agent, lists, from, from + give_up, answered);
  serving.stop();
  std::printf(
      "silent seconds=%.3f answered=%zu lists=%zu downloads=%zu requests=%zu silent_requests=%zu silent_ended=%d "
      "ended=%d\n",
      took, answered, lists.size(), serving.served(), serving.requests(), serving.silent_requests(),
      ended(silent) ? 1 : 0, ended(second) ? 1 : 0);
  std::fflush(stdout);
  // The links stay as they are until the caller has read the program's log: their end makes lines of its own.
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

}  // namespace bench
