/*
 * Prepares pairs that have heard the same small lists and times how long an agent takes to get
 * every answer. requests_for frames one ARQ_UPDATE per list and records the answer size each
 * awaits, ask_all sends them in one put, and all_answers reads commands until each request is
 * matched. hear_all has to finish first, as asking relies on the lists having been announced.
 */
#include "bench/bodies_asking.h"

#include <stdexcept>
#include <thread>

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// Until the agent has the answers of wanted, or the deadline: as ask_all.
double all_answers(stall_peer& agent, std::map<int, std::uint64_t> wanted, clock_type::time_point from,
                   deadline_t deadline, std::size_t& answered) {
  // wanted is a copy, so erasing matched entries leaves the caller's map intact; count kept before
  // erasing yields answered. Each SRS_UPDATE retires at most the first entry it answers, and other
  // commands are skipped.
  const std::size_t count = wanted.size();
  std::string got;
  while (!wanted.empty() && agent.command(got, deadline)) {
    if (name_of(got) != "SRS_UPDATE") continue;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      if (!answers(got, it->first, it->second)) continue;
      wanted.erase(it);
      break;
    }
  }
  answered = count - wanted.size();
  // -1 whenever the deadline or a failed read ended the loop early, even if some answers came.
  return wanted.empty() ? seconds_between(from, clock_type::now()) : -1;
}

std::vector<update_list> small_lists(const std::string& prefix, std::size_t count) {
  if (count == 0) throw std::invalid_argument("--lists takes at least 1");
  std::vector<update_list> lists;
  for (std::size_t i = 0; i < count; ++i) lists.push_back(small_list(prefix + "-" + std::to_string(i)));
  return lists;
}

}  // namespace

std::vector<const update_list*> hear_all(const std::vector<body_pair*>& pairs, const std::vector<update_list>& lists) {
  std::vector<const update_list*> heard;
  // One deadline covers every list and pair, so setup_wait bounds the whole setup rather than each
  // list.
  const auto deadline = clock_type::now() + setup_wait;
  for (const update_list& list : lists) {
    for (body_pair* pair : pairs) {
      if (hear_list(*pair, list, deadline) < 0)
        throw std::runtime_error("the program did not relay list " + list.name());
    }
    heard.push_back(&list);
  }
  return heard;
}

// Members initialise in declaration order, so lists and both pairs exist before hear_all uses
// them.
asking_pairs::asking_pairs(const options& options, body_pairs& pairs, const std::string& prefix, std::size_t fallback)
    : lists(small_lists(prefix, options.number("lists", fallback))),
      first(pairs.add(true)),
      second(pairs.add(true)),
      heard(hear_all({&first, &second}, lists)) {}

list_requests requests_for(stall_peer& agent, const std::vector<update_list>& lists) {
  list_requests requests;
  for (const update_list& list : lists) {
    requests.answers.emplace(agent.seq, list.size());
    requests.bytes += framed(agent, "ARQ_UPDATE", list.name(), list.request());
  }
  return requests;
}

double ask_all(stall_peer& agent, const std::vector<update_list>& lists, clock_type::time_point from,
               deadline_t deadline, std::size_t& answered) {
  const list_requests requests = requests_for(agent, lists);
  // Reset first so a failed put reports no answers.
  answered = 0;
  if (!put(agent, requests.bytes, deadline)) return -1;
  return all_answers(agent, requests.answers, from, deadline, answered);
}

bool asked(const std::function<std::size_t()>& requests, deadline_t deadline) {
  // Returns true at once when a request is already there, even past the deadline.
  while (requests() == 0) {
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace bench
