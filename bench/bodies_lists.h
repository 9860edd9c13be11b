#pragma once

// Update traffic played on the blocking peers of body_pairs: commands framed whole, a wait for one named command
// that passes over the program's own ("PING", "ALIVE", "ACK_RANGE"), many peers watched at once for one command
// each, and a server that answers the program's downloads of a list. Every wait has a deadline.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/agents_lists.h"
#include "bench/bodies_pacer.h"
#include "bench/bodies_pairs.h"
#include "bench/stall_wire.h"

namespace bench {

using agents::update_list;
typedef stall_peer::deadline_t deadline_t;

// "<seq> NAME T<len>[ params]\r\n", numbered as the peer's next command: the header of a body of size bytes.
std::string header_of(stall_peer& peer, const std::string& name, const std::string& params, std::uint64_t size);
// A whole command numbered as the peer's next one; without a body, "<seq> NAME[ params]\r\n".
std::string framed(stall_peer& peer, const std::string& name, const std::string& params,
                   const std::string& body = std::string());
// The bytes as they are; false when not all went out by the deadline.
bool put(stall_peer& peer, const std::string& bytes, deadline_t deadline);
// A whole command's name: its second word.
std::string name_of(const std::string& command);
// The next command named name, others passed over; false at the deadline or the link's end.
bool await(stall_peer& peer, const std::string& name, std::string& got, deadline_t deadline);
// Whether command is an "SRS_UPDATE" that answers the request numbered seq with size bytes of files.
bool answers(const std::string& command, int seq, std::uint64_t size);

// The server announces list in an "SNF_UPDATE", written from a thread of its own since the program relays it to the
// agent meanwhile: the seconds until the agent has it whole, negative when it did not by the deadline.
double hear_list(body_pair& pair, const update_list& list, deadline_t deadline);
// The agent asks for the files marked in mask, the program downloads them from the pair's server, and the agent
// gets them: whether all of that happened by the deadline.
bool fetch(body_pair& pair, const update_list& list, const std::string& mask, deadline_t deadline);
// The server's answer to one download request of the program (a whole "ARQ_UPDATE" command): the files its mask
// names; false when the request does not fit the list or the answer did not go out by the deadline.
bool answer_download(stall_peer& server, const std::string& request, const update_list& list, deadline_t deadline);

// Peers that each wait for one command, watched together from one thread.
class arrivals : boost::noncopyable {
 public:
  typedef std::function<bool(const std::string& command)> check_type;

  // The peer waits for a command named name; one that fails the check counts as never arrived.
  void expect(stall_peer& peer, const std::string& name, check_type check = nullptr);
  // Takes what arrives until every peer has its command or the deadline; from is when the clocks started.
  void wait(std::chrono::steady_clock::time_point from, deadline_t deadline);
  // Seconds from the start until the i-th peer had its command; negative when it did not.
  double seconds(std::size_t i) const { return expected_[i].seconds; }
  std::size_t arrived() const;
  // The latest arrival, negative unless every peer had its command.
  double last() const;

 private:
  struct expected {
    stall_peer* peer;
    std::string name;
    check_type check;
    double seconds = -1;
    // Its command arrived, failed its check, or the link ended.
    bool over = false;
  };

  std::vector<expected> expected_;
};

// The server end of a pair on a thread of its own: it answers every download of list that the program asks of it and
// passes over every other command, until it stops or its link ends.
class download_server : boost::noncopyable {
 public:
  download_server(stall_peer& server, const update_list& list);
  ~download_server() { stop(); }

  void stop();
  std::size_t served() const { return served_; }

 private:
  void run();

  stall_peer& server_;
  const update_list& list_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

}  // namespace bench
