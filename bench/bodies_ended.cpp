// bench_bodies ended: an agent asks for many missing lists at once and half-closes while the first one's download
// waits on a late answer; the others wait on its server link behind it. Another agent then asks for the same lists:
// how long until it has every answer.

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_asking.h"
#include "bench/bodies_updates.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

int run_ended(const options& options, body_pairs& pairs) {
  const double late_seconds = options.seconds("first-delay", 5);
  const double second_after = options.seconds("second-after", late_seconds + 0.5);
  const clock_type::duration give_up = give_up_of(options, 40);
  const asking_pairs asking(options, pairs, "ended", 32);
  const std::vector<update_list>& lists = asking.lists;
  body_pair& quitter = asking.first;
  body_pair& second = asking.second;
  download_server serving(
      std::vector<stall_peer*>{&quitter.server, &second.server}, asking.heard, 0, milliseconds(0), false,
      late_answer{lists.front().name(),
                  std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(late_seconds))});

  // Every request in one write: the first list's download goes out on this agent's server link, the others wait on
  // that link behind it.
  if (!put(quitter.agent, requests_for(quitter.agent, lists).bytes, clock_type::now() + setup_wait))
    throw std::runtime_error("the first agent's requests did not go out");
  if (!asked([&serving] { return serving.requests(); }, clock_type::now() + setup_wait))
    throw std::runtime_error("the program asked no server for the files");
  // Its read side stays open, so nothing the program still sends it turns into a reset.
  const auto left = clock_type::now();
  ::shutdown(quitter.agent.socket.native_handle(), SHUT_WR);
  // When the program passed the agent's end on to the server.
  double passed = -1;
  while (clock_type::now() < left + give_up) {
    if (ended(quitter.server.socket.native_handle())) {
      passed = seconds_between(left, clock_type::now());
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::this_thread::sleep_until(
      left + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(second_after)));

  const auto from = clock_type::now();
  std::size_t answered = 0;
  const double took = ask_all(second.agent, lists, from, from + give_up, answered);
  const bool late_answered = serving.late_answered();
  serving.stop();
  std::printf(
      "ended seconds=%.3f answered=%zu lists=%zu passed=%.3f late_answered=%d downloads=%zu requests=%zu "
      "ended=%d\n",
      took, answered, lists.size(), passed, late_answered ? 1 : 0, serving.served(), serving.requests(),
      ended(second) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
