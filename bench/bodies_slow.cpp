// bench_bodies slow: an honest update request that takes its time beside agents that hold requests open.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bodies_holders.h"
#include "bench/bodies_lists.h"
#include "bench/bodies_pacer.h"
#include "bench/bodies_requests.h"

namespace bench {

int run_slow(const options& options, body_pairs& pairs) {
  using clock_type = std::chrono::steady_clock;
  const std::size_t count = options.number("holders", 256);
  const std::uint64_t mask_bytes = options.number("mask-bytes", 200000);
  const std::uint64_t rate = options.number("rate", 20000);
  const clock_type::duration give_up = give_up_of(options, 60);
  if (mask_bytes == 0 || rate == 0) throw std::invalid_argument("--mask-bytes and --rate take more than 0");
  const update_list list("slow", 1, mask_bytes, 16);
  const std::string mask = first_file_mask(list);
  body_pair& honest = pair_holding(pairs, list, mask, long_setup_wait);

  // A tenth of a second's worth at a time, the first with the header.
  const int seq = honest.agent.seq;
  pacer writer;
  pacer::plan how;
  how.fd = honest.agent.socket.native_handle();
  how.content = std::make_shared<const std::string>(list.request(mask));
  how.head = header_of(honest.agent, "ARQ_UPDATE", list.name(), how.content->size());
  how.tail = "\r\n";
  how.gap = std::chrono::milliseconds(100);
  how.step = std::max<std::uint64_t>(1, rate / 10);
  how.opening = how.head.size() + how.step;
  const double sending = static_cast<double>(how.content->size()) / static_cast<double>(rate);
  writer.add(std::move(how));
  arrivals watch;
  watch.expect(honest.agent, "SRS_UPDATE",
               [seq, size = list.selected(mask).size](const std::string& got) { return answers(got, seq, size); });
  const auto from = clock_type::now();
  writer.start();
  // The holders come while the request is under way, so its charge is the oldest.
  request_holders holders(pairs);
  holders.start(count, false);
  watch.wait(from, from + give_up);
  std::printf("slow answer=%.3f sending=%.3f sent=%d holders=%zu holders_ended=%zu ended=%d\n", watch.seconds(0),
              sending, writer.all_done() ? 1 : 0, holders.size(), holders.ended_now(), ended(honest) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
