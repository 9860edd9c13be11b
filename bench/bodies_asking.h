#pragma once

// Agents that ask for many lists the program lacks, every request in one write, and wait until each has its answer.

#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bodies_lists.h"

namespace bench {

// Each pair's server announces every list to its agent: the lists as a download_server takes them. Throws
// std::runtime_error when one is not relayed within setup_wait.
std::vector<const update_list*> hear_all(const std::vector<body_pair*>& pairs, const std::vector<update_list>& lists);

// Two new authorised pairs whose servers have announced the same small lists, named "<prefix>-<i>", as many as
// "--lists" says (fallback when it is not given): the first agent asks for them, the second after it. Throws
// std::invalid_argument for no list, std::runtime_error when one is not relayed within setup_wait.
struct asking_pairs : boost::noncopyable {
  asking_pairs(const options& options, body_pairs& pairs, const std::string& prefix, std::size_t fallback);

  const std::vector<update_list> lists;
  body_pair& first;
  body_pair& second;
  // The lists as a download_server takes them.
  const std::vector<const update_list*> heard;
};

// A request for every file of each list, numbered as the agent's next commands, back to back.
struct list_requests {
  std::string bytes;
  // The answer each request waits for: its number and the size of its files.
  std::map<int, std::uint64_t> answers;
};
list_requests requests_for(stall_peer& agent, const std::vector<update_list>& lists);

// The agent asks for every list in one write and waits until it has each answer, or the deadline: the seconds from
// `from` to the last of them, negative unless all came; answered counts those that did.
double ask_all(stall_peer& agent, const std::vector<update_list>& lists, std::chrono::steady_clock::time_point from,
               deadline_t deadline, std::size_t& answered);

// Whether a server had a request by the deadline: requests() above nought, looked at every few milliseconds.
bool asked(const std::function<std::size_t()>& requests, deadline_t deadline);

}  // namespace bench
