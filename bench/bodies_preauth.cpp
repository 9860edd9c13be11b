// bench_bodies preauth and preburst: update requests agents send before their servers authorise them.

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_holders.h"
#include "bench/bodies_lists.h"
#include "bench/bodies_pacer.h"
#include "bench/bodies_requests.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// Fractional seconds are allowed; for example, 2.5 becomes 2.5 s in the clock's own ticks.
clock_type::duration authorise_after_of(const options& options) {
  return std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double>(options.seconds("authorise-after", 6)));
}

// A pair that has negotiated and waits for its server's authorisation.
body_pair& unauthorised(body_pairs& pairs) {
  // The link is accepted without authorisation, so after the "PROTOCOL" exchange the program holds
  // the agent unauthorised until its server sends "AUTHORIZE OK".
  body_pair& pair = pairs.add(false);
  if (!body_pairs::negotiate(pair, clock_type::now() + setup_wait))
    throw std::runtime_error("a pair did not negotiate");
  return pair;
}

// The servers authorise; one the program ended meanwhile is passed over.
void authorise(const std::vector<body_pair*>& pairs) {
  // Each send gets a fresh one-second deadline and its result is ignored, so a dead link costs at
  // most about a second, and n dead links cost up to about n seconds.
  for (body_pair* pair : pairs) pair->server.sends("AUTHORIZE OK\r\n", clock_type::now() + std::chrono::seconds(1));
}

}  // namespace

int run_preauth(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("holders", 256);
  const update_list list = list_for_request("preauth", options.number("request-bytes", 20000));
  const clock_type::duration authorise_after = authorise_after_of(options);
  const clock_type::duration give_up = give_up_of(options, 40);
  const std::string mask = first_file_mask(list);
  pair_holding(pairs, list, mask, long_setup_wait);
  body_pair& honest = unauthorised(pairs);

  // The request's number, read before the request is framed, so the expected answer can be matched
  // to it.
  const int seq = honest.agent.seq;
  arrivals watch;
  watch.expect(honest.agent, "SRS_UPDATE",
               [seq, size = list.selected(mask).size](const std::string& got) { return answers(got, seq, size); });
  const auto from = clock_type::now();
  put(honest.agent, framed(honest.agent, "ARQ_UPDATE", list.name(), list.request(mask)), from + give_up);
  // The holders come behind the request, so that what it holds is the oldest.
  request_holders holders(pairs);
  holders.start(count, false);
  // Timed from the request, not from the holders' start, so the holders take part of the
  // authorise_after delay.
  std::this_thread::sleep_until(from + authorise_after);
  authorise({&honest});
  // Measured after the send, so a slow send shows up as a value above authorise_after.
  const double authorised = seconds_between(from, clock_type::now());
  watch.wait(from, from + give_up);
  std::printf("preauth answer=%.3f authorised=%.3f holders=%zu holders_ended=%zu ended=%d\n", watch.seconds(0),
              authorised, holders.size(), holders.ended_now(), ended(honest) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int run_preburst(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("agents", 500);
  const update_list list = list_for_request("preburst", options.number("request-bytes", 150000));
  const clock_type::duration authorise_after = authorise_after_of(options);
  const clock_type::duration give_up = give_up_of(options, 60);
  const std::string mask = first_file_mask(list);
  pair_holding(pairs, list, mask, long_setup_wait);
  std::vector<body_pair*> agents;
  while (agents.size() < count) agents.push_back(&unauthorised(pairs));

  pacer burst;
  arrivals watch;
  const std::size_t body_size = plan_requests(agents, list, mask, burst, watch);
  // Taken before start, so the answer times include the time spent writing the bodies.
  const auto from = clock_type::now();
  burst.start();
  std::this_thread::sleep_until(from + authorise_after);
  // Authorised one after another, so the last agent waits longest; the printed authorised value
  // marks when that last send finished.
  authorise(agents);
  const double authorised = seconds_between(from, clock_type::now());
  watch.wait(from, from + give_up);
  std::printf("preburst agents=%zu answered=%zu seconds=%.3f authorised=%.3f ended=%zu bytes=%zu\n", agents.size(),
              watch.arrived(), watch.last(), authorised, ended(agents), body_size);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
