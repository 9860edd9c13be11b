#pragma once

// Update traffic played on the blocking peers of body_pairs: commands framed whole, a wait for one named command
// that passes over the program's own ("PING", "ALIVE", "ACK_RANGE"), many peers watched at once for one command
// each, and a server that answers the program's downloads of a list. Every wait has a deadline.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/agents_lists.h"
#include "bench/bodies_pacer.h"
#include "bench/bodies_pairs.h"
#include "bench/stall_wire.h"
#include "bench/support.h"

namespace bench {

using agents::update_list;
typedef stall_peer::deadline_t deadline_t;

// What an honest pair's set-up may take: negotiation, a list heard and its files fetched once.
constexpr std::chrono::seconds setup_wait{20};
// A list of many files takes the program a merge before it relays it.
constexpr std::chrono::seconds long_setup_wait{120};

// The "--give-up" seconds of a mode, fallback when none are given.
std::chrono::steady_clock::duration give_up_of(const options& options, double fallback);
// The small list the honest agents ask for: 4 files of 64 KiB.
update_list small_list(const std::string& name);
// A list with a file of 16 bytes for each mask character of an "ARQ_UPDATE" body of request_bytes; throws
// std::invalid_argument when that is too short for a request.
update_list list_for_request(const std::string& name, std::uint64_t request_bytes);
// The mask of the list's first file alone: the answer stays small however long the request is.
std::string first_file_mask(const update_list& list);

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
// A new authorised pair that has heard list and fetched the files of mask once, so that the program holds them;
// throws std::runtime_error when that did not happen within wait.
body_pair& pair_holding(body_pairs& pairs, const update_list& list, const std::string& mask, std::chrono::seconds wait);
// The agent asks for the files of mask in one write: the seconds until their answer arrived, negative when it did not
// within give_up.
double ask(body_pair& pair, const update_list& list, const std::string& mask,
           std::chrono::steady_clock::duration give_up);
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

// Each agent's whole request for the files of mask, one body shared by all, planned into burst to go out as it
// starts, and its answer expected in watch. Returns the body's length.
std::size_t plan_requests(const std::vector<body_pair*>& agents, const update_list& list, const std::string& mask,
                          pacer& burst, arrivals& watch);

// The first request for the list named list is answered whole, after past its arrival.
struct late_answer {
  std::string list;
  std::chrono::milliseconds after{0};
};

// The server ends of pairs, watched from a thread of their own: each answers every download of its lists that the
// program asks of it (the request names the list) and passes over every other command, until the server stops or
// its link ends. An answer is one
// "SRS_UPDATE" unless range_bytes is given: then it goes in ranges of that many bytes, each after the program's
// "ACK_RANGE" of the one before, as servers that acknowledge ranges send them. A new request drops the answer under
// way, unless the server serves in order: then a link's requests wait, in the order they came, until the answer under
// way has its last range acknowledged. One list's first request may be answered late, whole, while the server answers
// the others at once: that answer goes even once its link's agent end has come, the server's side staying open.
// The silent server ends read every command and answer none, their links kept open.
class download_server : boost::noncopyable {
 public:
  // first_range_after: how long a request waits for its first range, as a server busy elsewhere makes it wait.
  download_server(std::vector<stall_peer*> servers, std::vector<const update_list*> lists,
                  std::uint64_t range_bytes = 0,
                  std::chrono::milliseconds first_range_after = std::chrono::milliseconds(0), bool in_order = false,
                  late_answer late = late_answer(), std::vector<stall_peer*> silent = {});
  download_server(std::vector<stall_peer*> servers, const update_list& list, std::uint64_t range_bytes = 0)
      : download_server(std::move(servers), std::vector<const update_list*>{&list}, range_bytes) {}
  download_server(stall_peer& server, const update_list& list, std::uint64_t range_bytes = 0)
      : download_server(std::vector<stall_peer*>{&server}, list, range_bytes) {}
  ~download_server() { stop(); }

  void stop();
  // Downloads answered to their last byte.
  std::size_t served() const { return served_; }
  // "ACK_RANGE" commands that let a next range go.
  std::size_t acknowledged() const { return acknowledged_; }
  // Requests for its lists, answered or not.
  std::size_t requests() const { return requests_; }
  // Download requests the silent ends had.
  std::size_t silent_requests() const { return silent_requests_; }
  // The late answer went out whole.
  bool late_answered() const { return late_answered_; }
  // Once stopped: the milliseconds from each "ACK_RANGE" to the next "ARQ_UPDATE" on the same link, each taken as it
  // arrived, as long as a link's next download waits on the program.
  const std::vector<double>& ack_to_request_ms() const { return ack_to_request_ms_; }

 private:
  struct serving {
    stall_peer* server;
    // The download under way: the number of the request it answers, its bytes and how many went out.
    std::string request;
    agents::shared_piece files;
    std::uint64_t sent = 0;
    // In order: an answer is under way until its last range is acknowledged, and the requests behind it wait here.
    // The program asks a link for one download at a time, so a few at most.
    bool answering = false;
    std::deque<std::string> waiting;
    bool silent = false;
    bool over = false;
    // When its last "ACK_RANGE" arrived, while no request has come since.
    std::optional<std::chrono::steady_clock::time_point> acknowledged_at;
  };

  // The late answer, due at a time, on the link its request came on.
  struct due_answer {
    stall_peer* server;
    std::string request;
    agents::shared_piece files;
    std::chrono::steady_clock::time_point due;
  };

  void run();
  // Sends the late answer once it is due.
  void answer_late();
  void take(serving& one, const std::string& command);
  // Starts the answer to a request; false when its first range did not go out.
  bool start(serving& one, const std::string& request);
  // The next range of the download under way; false when it did not go out.
  bool send_range(serving& one);

  const std::vector<const update_list*> lists_;
  const std::uint64_t range_bytes_;
  const std::chrono::milliseconds first_range_after_;
  const bool in_order_;
  const late_answer late_;
  std::vector<serving> servers_;
  // The server's thread only: the late list was asked for once, and its answer while not yet sent.
  bool late_taken_ = false;
  std::optional<due_answer> due_;
  std::atomic<bool> late_answered_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> served_{0};
  std::atomic<std::size_t> acknowledged_{0};
  std::atomic<std::size_t> requests_{0};
  // The server's thread only, until it stops.
  std::vector<double> ack_to_request_ms_;
  std::atomic<std::size_t> silent_requests_{0};
  std::thread thread_;
};

}  // namespace bench
