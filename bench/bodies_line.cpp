// bench_bodies line: an honest update request behind a line of agents that hold requests open and come back as
// soon as the program ends them.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bodies_holders.h"
#include "bench/bodies_lists.h"
#include "bench/bodies_requests.h"

namespace bench {

int run_line(const options& options, body_pairs& pairs) {
  using clock_type = std::chrono::steady_clock;
  const std::size_t count = options.number("holders", 2255);
  const clock_type::duration give_up = give_up_of(options, 60);
  const update_list list = small_list("line");
  body_pair& honest = pair_holding(pairs, list, list.whole_mask(), setup_wait);

  request_holders holders(pairs);
  const auto from = clock_type::now();
  holders.start(count, true);
  const double connected = seconds_between(from, clock_type::now());
  // Long enough for the program to have read the last ones.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double answer = ask(honest, list, list.whole_mask(), give_up);
  holders.stop();
  std::printf("line answer=%.3f holders=%zu connected=%.3f comebacks=%zu ended=%d\n", answer, holders.size(), connected,
              holders.comebacks(), ended(honest) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
