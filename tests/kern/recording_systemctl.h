#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kern/command_runner.h"

// Stands in for systemctl: records every argument vector and answers from a script, so tests never touch the
// system's services.
class recording_systemctl_t : public if_command_runner_t {
 public:
  std::vector<std::vector<std::string>> calls;
  // The answer to a command by its first word; every other command succeeds silently.
  std::map<std::string, run_outcome_t> answers;

  // What successive "is-active" calls print from now on; the last one repeats.
  void script_states(std::vector<std::string> states) {
    states_ = std::move(states);
    state_queries_ = 0;
  }

  run_outcome_t run(const std::vector<std::string>& arguments) override {
    calls.push_back(arguments);
    if (arguments.at(0) == "is-active") {
      const std::string& state = states_.at(std::min(state_queries_++, states_.size() - 1));
      return run_outcome_t{"", state == "active" ? 0 : 3, state + "\n"};
    }
    auto answer = answers.find(arguments.at(0));
    return answer == answers.end() ? run_outcome_t{} : answer->second;
  }

 private:
  std::vector<std::string> states_{"inactive"};
  size_t state_queries_ = 0;
};
