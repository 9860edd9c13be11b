#include "bench/bodies_updates.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_lists.h"
#include "bench/bodies_pacer.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
// Hostile senders count as settled once no opening byte moved for this long, at most settle_longest.
constexpr milliseconds settle_quiet{1000};
constexpr seconds settle_longest{60};
// Past the settling, long enough for the program to have read what the attackers sent.
constexpr milliseconds under_way{1000};

struct note_times {
  double answer = -1;
  double note = -1;
};

// The agent asks for every file of a list the program holds and sends a "NOTE" behind the request, in one write:
// the seconds until the answer reached the agent and until the note reached the server.
note_times ask_with_note(body_pair& pair, const update_list& list, clock_type::duration give_up) {
  const int seq = pair.agent.seq;
  // Numbered in the order they go out, which the operands of one + would not be.
  std::string bytes = framed(pair.agent, "ARQ_UPDATE", list.name(), list.request());
  bytes += framed(pair.agent, "NOTE", "behind the update request");
  const auto from = clock_type::now();
  arrivals watch;
  if (!put(pair.agent, bytes, from + give_up)) return note_times();
  watch.expect(pair.agent, "SRS_UPDATE",
               [seq, size = list.size()](const std::string& got) { return answers(got, seq, size); });
  watch.expect(pair.server, "NOTE");
  watch.wait(from, from + give_up);
  return note_times{watch.seconds(0), watch.seconds(1)};
}

}  // namespace

int run_capped(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("attackers", 256);
  const std::uint64_t capped = options.number("body", 262208);
  const clock_type::duration give_up = give_up_of(options, 40);
  const update_list list = small_list("capped");
  body_pair& honest = pair_holding(pairs, list, list.whole_mask(), setup_wait);
  const note_times before = ask_with_note(honest, list, give_up);

  // Each a whole request, well formed, that waits for an authorisation that never comes; then the next request's
  // header and a byte of its body, and a byte of it every 30 s.
  const std::string mask(capped - list.request("").size(), '0');
  const auto body = std::make_shared<const std::string>(list.request(mask));
  pacer attack;
  std::vector<body_pair*> attackers;
  for (std::size_t i = 0; i < count; ++i) {
    body_pair& pair = pairs.add(false);
    attackers.push_back(&pair);
    pacer::plan how;
    how.fd = pair.agent.socket.native_handle();
    how.head = header_of(pair.agent, "ARQ_UPDATE", "attack", body->size());
    how.content = body;
    const std::string next = header_of(pair.agent, "ARQ_UPDATE", "attack", body->size());
    // Enough of the next body that the drip outlasts the row.
    how.tail = "\r\n" + next + body->substr(0, 1024);
    how.opening = how.head.size() + body->size() + 2 + next.size() + 1;
    how.step = 1;
    how.gap = seconds(30);
    attack.add(std::move(how));
  }
  attack.start();
  attack.settle(settle_quiet, settle_longest);
  std::this_thread::sleep_for(under_way);

  const note_times during = ask_with_note(honest, list, give_up);
  std::printf(
      "capped answer=%.3f note=%.3f before_answer=%.3f before_note=%.3f attackers=%zu attackers_ended=%zu "
      "ended=%d\n",
      during.answer, during.note, before.answer, before.note, attackers.size(), ended(attackers),
      ended(honest) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int run_refused(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("holders", 4);
  const std::uint64_t announced = options.number("announced", 64 * mib);
  const std::uint64_t list_bytes = options.number("list-bytes", mib);
  const clock_type::duration give_up = give_up_of(options, 20);
  // An announcement line of a list this long is some 55 bytes: a few rounds make it at least list_bytes. The
  // revision tells the two lists apart, and the program relays only a list that differs from the last.
  std::size_t files = list_bytes / 55 + 1;
  for (int round = 0; round < 8; ++round) {
    const std::size_t size = update_list("refused", 1, files, 16).announcement().size();
    if (size >= list_bytes) break;
    files += (list_bytes - size) / 50 + 1;
  }
  const update_list first("refused", 1, files, 16);
  const update_list second("refused", 2, files, 16);
  body_pair& honest = pairs.add(true);
  const double before = hear_list(honest, first, clock_type::now() + give_up);

  // No request key: the program refuses the command, and must not keep its body.
  pacer attack;
  std::vector<body_pair*> holders;
  for (std::size_t i = 0; i < count; ++i) {
    body_pair& pair = pairs.add(true);
    holders.push_back(&pair);
    pacer::plan how;
    how.fd = pair.agent.socket.native_handle();
    how.head = body_pairs::header(pair.agent, "GETCONFIG", announced);
    how.body = announced;
    how.tail = "\r\n";
    how.opening = how.head.size() + 1;
    how.step = 1;
    how.gap = seconds(30);
    attack.add(std::move(how));
  }
  attack.start();
  attack.settle(settle_quiet, settle_longest);
  std::this_thread::sleep_for(under_way);

  const double during = hear_list(honest, second, clock_type::now() + give_up);
  std::printf("refused seconds=%.3f before=%.3f bytes=%zu holders=%zu holders_ended=%zu ended=%d\n", during, before,
              second.announcement().size(), holders.size(), ended(holders), ended(honest) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int run_upload(const options& options, body_pairs& pairs) {
  const std::uint64_t upload = options.number("upload-bytes", mib);
  const double upload_seconds = options.seconds("upload-seconds", 130);
  const double second_after = options.seconds("second-after", 0.5);
  const std::uint64_t range_bytes = options.number("range-bytes", 0);
  const bool in_order = options.number("in-order", 0) != 0;
  const bool two_lists = options.number("two-lists", 0) != 0;
  const clock_type::duration give_up = give_up_of(options, 40);
  const update_list list = small_list("upload");
  const update_list other_list = small_list("upload-two");
  // The list the second requester asks for: with two lists, the one whose download waits behind the first.
  const update_list& wanted = two_lists ? other_list : list;
  body_pair& uploader = pairs.add(true);
  body_pair& second = pairs.add(true);
  std::vector<const update_list*> heard{&list};
  if (two_lists) heard.push_back(&other_list);
  const auto setup = clock_type::now() + setup_wait;
  for (const update_list* each : heard) {
    if (hear_list(uploader, *each, setup) < 0 || hear_list(second, *each, setup) < 0)
      throw std::runtime_error("the program did not relay list " + each->name());
  }
  // Either server may be asked for the files. Answered in ranges, the first one comes a while after the request, so
  // that the upload is under way when it has to be acknowledged.
  const milliseconds first_range_after(range_bytes == 0 ? 0 : 300);
  download_server serving(std::vector<stall_peer*>{&uploader.server, &second.server}, heard, range_bytes,
                          first_range_after, in_order);

  // The request, the relayed body's header and its first bytes in one write, as an agent on a slow line that asks for
  // updates and then uploads a report sends them; then the rest at a pace that takes upload_seconds. With ranges,
  // the request goes alone and the upload starts once the download has been asked for. With two lists the second
  // request follows the first: with ranges alone, a moment before the upload, so that its download waits on the link
  // behind the first one when the upload starts.
  pacer writer;
  pacer::plan how;
  how.fd = uploader.agent.socket.native_handle();
  how.gap = milliseconds(100);
  const double gap_seconds = std::chrono::duration<double>(how.gap).count();
  how.step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(upload * gap_seconds / upload_seconds));
  // Numbered in the order they go out.
  const std::string request = framed(uploader.agent, "ARQ_UPDATE", list.name(), list.request());
  const std::string other_request =
      two_lists ? framed(uploader.agent, "ARQ_UPDATE", other_list.name(), other_list.request()) : std::string();
  if (range_bytes != 0) {
    if (!put(uploader.agent, request, clock_type::now() + setup_wait))
      throw std::runtime_error("the uploader's request did not go out");
    const auto asked_by = clock_type::now() + setup_wait;
    while (serving.requests() == 0 && clock_type::now() < asked_by) std::this_thread::sleep_for(milliseconds(5));
    if (serving.requests() == 0) throw std::runtime_error("the program asked no server for the files");
    if (two_lists) {
      if (!put(uploader.agent, other_request, clock_type::now() + setup_wait))
        throw std::runtime_error("the uploader's second request did not go out");
      std::this_thread::sleep_for(milliseconds(50));
    }
  } else {
    how.head = request + other_request;
  }
  how.head += body_pairs::header(uploader.agent, "REPORT", upload) + std::string(how.step, 'r');
  how.body = upload - how.step;
  how.tail = "\r\n";
  how.opening = how.head.size();
  writer.add(std::move(how));
  writer.start();
  // The uploader's request comes first, so the download is made for it.
  std::this_thread::sleep_for(std::chrono::duration<double>(second_after));

  const int seq = second.agent.seq;
  const auto from = clock_type::now();
  arrivals watch;
  if (put(second.agent, framed(second.agent, "ARQ_UPDATE", wanted.name(), wanted.request()), from + give_up)) {
    watch.expect(second.agent, "SRS_UPDATE",
                 [seq, size = wanted.size()](const std::string& got) { return answers(got, seq, size); });
    watch.wait(from, from + give_up);
  }
  const double took = watch.arrived() ? watch.seconds(0) : -1;
  writer.stop();
  serving.stop();
  std::printf("upload seconds=%.3f downloads=%zu acknowledged=%zu uploader_ended=%d ended=%d\n", took, serving.served(),
              serving.acknowledged(), ended(uploader) ? 1 : 0, ended(second) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int run_burst(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("agents", 1000);
  const std::uint64_t request_bytes = options.number("request-bytes", 150000);
  const clock_type::duration give_up = give_up_of(options, 60);
  // A list with a file for each mask character of such a request; the agents ask for its first file.
  const update_list list = list_for_request("burst", request_bytes);
  const std::string mask = first_file_mask(list);
  std::vector<body_pair*> agents{&pair_holding(pairs, list, mask, long_setup_wait)};
  while (agents.size() < count) agents.push_back(&pairs.add(true));

  pacer burst;
  arrivals watch;
  const std::size_t body_size = plan_requests(agents, list, mask, burst, watch);
  const auto from = clock_type::now();
  burst.start();
  watch.wait(from, from + give_up);
  std::printf("burst agents=%zu answered=%zu seconds=%.3f ended=%zu files=%zu bytes=%zu\n", agents.size(),
              watch.arrived(), watch.last(), ended(agents), list.files().size(), body_size);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
