/*
 * Frames and reads update commands on the blocking peers of body pairs, and plays both a relaying
 * list's server and an agent's requests against the program. Each command is built numbered with
 * its peer's next sequence number, sent with put under a deadline, and recognised by the words of
 * its first line. arrivals watches many peers from the calling thread until each has the one
 * command it waits for. download_server answers the program's download requests from a thread of
 * its own, whole or in acknowledged ranges, and counts what it served.
 */
#include "bench/bodies_lists.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// A wait for one command passes over at most this many others.
constexpr int most_passed_over = 64;
// How often the watches below wake to see whether they are over.
constexpr std::chrono::milliseconds look_again{50};

// The words of a command's first line.
std::vector<std::string> header_words(const std::string& command) {
  // Splits the first line at single or repeated spaces with no empty words, e.g. "7 SRS_UPDATE T12
  // 3\r\n..." gives "7", "SRS_UPDATE", "T12" and "3".
  std::vector<std::string> words;
  const std::size_t end = command.find("\r\n");
  std::size_t at = 0;
  while (at < end) {
    const std::size_t blank = std::min(command.find(' ', at), end);
    if (blank > at) words.push_back(command.substr(at, blank - at));
    at = blank + 1;
  }
  return words;
}

// A whole command's body, without its closing "\r\n".
std::string body_of(const std::string& command) {
  // The body lies between the first "\r\n" and the last two bytes, e.g. "5 X T3 a\r\nabc\r\n" (15
  // bytes) starts at 10 and yields 15 - 10 - 2 = 3 bytes, "abc"; a command too short for that
  // yields an empty body.
  const std::size_t start = command.find("\r\n") + 2;
  return start + 2 <= command.size() ? command.substr(start, command.size() - start - 2) : std::string();
}

}  // namespace

// The post-increment uses up the number, so each header takes the next one: seq 7 with name
// ARQ_UPDATE, params "hold" and size 3 gives "7 ARQ_UPDATE T3 hold\r\n" and leaves seq at 8. The
// list name thus lands in the fourth word, where download_server::start looks for it.
std::string header_of(stall_peer& peer, const std::string& name, const std::string& params, std::uint64_t size) {
  return std::to_string(peer.seq++) + " " + name + " T" + std::to_string(size) + (params.empty() ? "" : " ") + params +
         "\r\n";
}

std::string framed(stall_peer& peer, const std::string& name, const std::string& params, const std::string& body) {
  // An empty body drops the T field altogether, so no command goes out as T0.
  if (!body.empty()) return header_of(peer, name, params, body.size()) + body + "\r\n";
  return std::to_string(peer.seq++) + " " + name + (params.empty() ? "" : " ") + params + "\r\n";
}

// Loops over partial sends, each waiting for room no longer than what is left of the deadline,
// capped at one second, so the deadline is checked again after every wait.
bool put(stall_peer& peer, const std::string& bytes, deadline_t deadline) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd waited{peer.socket.native_handle(), POLLOUT, 0};
    // The extra millisecond keeps a remaining fraction of a millisecond from becoming a poll of
    // zero while time is still left; a timed-out or failed poll just goes round to the deadline
    // check.
    if (::poll(&waited, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000))) <= 0) continue;
    // MSG_NOSIGNAL turns a closed link into an error instead of a SIGPIPE, and MSG_DONTWAIT keeps
    // a full buffer from blocking past the deadline.
    const ssize_t sent =
        ::send(peer.socket.native_handle(), bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A send of zero bytes or any other error means the link is gone.
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

std::string name_of(const std::string& command) {
  const std::vector<std::string> words = header_words(command);
  return words.size() > 1 ? words[1] : std::string();
}

bool await(stall_peer& peer, const std::string& name, std::string& got, deadline_t deadline) {
  // Reads at most most_passed_over + 1 commands, so a peer flooding other commands ends the wait
  // before the deadline.
  for (int passed = 0; passed <= most_passed_over; ++passed) {
    if (!peer.command(got, deadline)) return false;
    if (name_of(got) == name) return true;
  }
  return false;
}

// The T field is the answer's body length, so this matches a whole answer of size bytes; words[3]
// is the request number that range_answer puts first among its parameters.
bool answers(const std::string& command, int seq, std::uint64_t size) {
  const std::vector<std::string> words = header_words(command);
  return words.size() > 3 && words[1] == "SRS_UPDATE" && words[2] == "T" + std::to_string(size) &&
         words[3] == std::to_string(seq);
}

// The whole command is the pacer's opening, and the clock starts before its thread does, so the
// result covers the program's relay to the agent and the agent's read.
double hear_list(body_pair& pair, const update_list& list, deadline_t deadline) {
  pacer writer;
  pacer::plan how;
  how.fd = pair.server.socket.native_handle();
  how.content = std::make_shared<const std::string>(list.announcement());
  how.head = header_of(pair.server, "SNF_UPDATE", list.name(), how.content->size());
  how.tail = "\r\n";
  how.opening = how.head.size() + how.content->size() + how.tail.size();
  writer.add(std::move(how));
  const auto from = clock_type::now();
  writer.start();
  std::string got;
  if (!await(pair.agent, "SNF_UPDATE", got, deadline)) return -1;
  const std::vector<std::string> words = header_words(got);
  // The relayed announcement must carry the same body length as the one the server wrote.
  if (words.size() < 3 || words[2] != "T" + std::to_string(list.announcement().size())) return -1;
  return seconds_between(from, clock_type::now());
}

bool fetch(body_pair& pair, const update_list& list, const std::string& mask, deadline_t deadline) {
  // Taken before framed increments it: the answer must name this request's number.
  const int seq = pair.agent.seq;
  std::string got;
  // Each step runs only if the one before it succeeded, all against the one deadline.
  return put(pair.agent, framed(pair.agent, "ARQ_UPDATE", list.name(), list.request(mask)), deadline) &&
         await(pair.server, "ARQ_UPDATE", got, deadline) && answer_download(pair.server, got, list, deadline) &&
         await(pair.agent, "SRS_UPDATE", got, deadline) && answers(got, seq, list.selected(mask).size);
}

clock_type::duration give_up_of(const options& options, double fallback) {
  return std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double>(options.seconds("give-up", fallback)));
}

update_list small_list(const std::string& name) {
  return update_list(name, 1, 4, 64 * 1024);
}

update_list list_for_request(const std::string& name, std::uint64_t request_bytes) {
  // The request body of a list without files is the fixed part; every further byte is one mask
  // character, so request_bytes of that part plus 100 gives a list of 100 files of 16 bytes.
  const std::size_t prefix = update_list(name, 1, 0, 0).request("").size();
  if (request_bytes <= prefix) throw std::invalid_argument("--request-bytes is too small for a request");
  return update_list(name, 1, request_bytes - prefix, 16);
}

std::string first_file_mask(const update_list& list) {
  // One "1" and a "0" for every other file, e.g. "1000" for a list of four files.
  return "1" + std::string(list.files().size() - 1, '0');
}

body_pair& pair_holding(body_pairs& pairs, const update_list& list, const std::string& mask,
                        std::chrono::seconds wait) {
  body_pair& pair = pairs.add(true);
  // One deadline covers both hearing the list and fetching it.
  const auto deadline = clock_type::now() + wait;
  if (hear_list(pair, list, deadline) < 0 || !fetch(pair, list, mask, deadline))
    throw std::runtime_error("the program did not relay list " + list.name() + " or fetch its files in time");
  return pair;
}

double ask(body_pair& pair, const update_list& list, const std::string& mask, clock_type::duration give_up) {
  const int seq = pair.agent.seq;
  // The clock starts before the write, so the result includes the time the request took to go out.
  const auto from = clock_type::now();
  if (!put(pair.agent, framed(pair.agent, "ARQ_UPDATE", list.name(), list.request(mask)), from + give_up)) return -1;
  arrivals watch;
  watch.expect(pair.agent, "SRS_UPDATE",
               [seq, size = list.selected(mask).size](const std::string& got) { return answers(got, seq, size); });
  watch.wait(from, from + give_up);
  return watch.seconds(0);
}

namespace {

// The request number and the files of a download request (a whole "ARQ_UPDATE" of the program); false when the
// request does not fit the list.
bool requested(const std::string& request, const update_list& list, std::string& number, agents::shared_piece& files) {
  const std::vector<std::string> words = header_words(request);
  const std::string body = body_of(request);
  // "<revision> <list number> <mask>"
  const std::size_t blank = body.find(' ', body.find(' ') + 1);
  if (words.empty() || blank == std::string::npos) return false;
  try {
    // A mask that does not fit the list makes selected throw agents::wire_error, which is turned
    // into false.
    files = list.selected(body.substr(blank + 1));
  } catch (const agents::wire_error&) {
    return false;
  }
  // The request's own sequence number, which its answer must repeat.
  number = words[0];
  return true;
}

// "SRS_UPDATE" of the bytes [from, from + size) of files, for the request numbered number.
std::string range_answer(stall_peer& server, const std::string& number, const agents::shared_piece& files,
                         std::uint64_t from, std::uint64_t size) {
  // Parameters "<number> R<from>:<to> S<total>", e.g. number 9, from 0, size 65536 of 131072 bytes
  // gives "9 R0:65536 S131072"; the body is those bytes of files.
  return framed(
      server, "SRS_UPDATE",
      number + " R" + std::to_string(from) + ":" + std::to_string(from + size) + " S" + std::to_string(files.size),
      std::string(files.data + from, size));
}

}  // namespace

bool answer_download(stall_peer& server, const std::string& request, const update_list& list, deadline_t deadline) {
  std::string number;
  agents::shared_piece files;
  // One range that covers every byte, so the answer is whole.
  return requested(request, list, number, files) &&
         put(server, range_answer(server, number, files, 0, files.size), deadline);
}

void arrivals::expect(stall_peer& peer, const std::string& name, check_type check) {
  expected_.push_back(expected{&peer, name, std::move(check)});
}

void arrivals::wait(clock_type::time_point from, deadline_t deadline) {
  std::vector<pollfd> waits;
  std::vector<expected*> waiting;
  // Each round polls only the peers not yet over, waking at least every look_again so the deadline
  // is seen.
  for (;;) {
    waits.clear();
    waiting.clear();
    for (expected& one : expected_) {
      if (one.over) continue;
      waits.push_back(pollfd{one.peer->socket.native_handle(), POLLIN, 0});
      waiting.push_back(&one);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (waits.empty() || left.count() <= 0) return;
    if (::poll(waits.data(), waits.size(), static_cast<int>(std::min(left, look_again).count()) + 1) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      expected& one = *waiting[i];
      std::string got;
      // A deadline already past: only what has arrived is taken.
      while (!one.over && one.peer->command(got, clock_type::time_point())) {
        if (name_of(got) != one.name) continue;
        one.over = true;
        if (!one.check || one.check(got)) one.seconds = seconds_between(from, clock_type::now());
      }
      // A link that has ended without the command is not watched again.
      if (!one.over && ended(one.peer->socket.native_handle())) one.over = true;
    }
  }
}

std::size_t arrivals::arrived() const {
  return static_cast<std::size_t>(
      std::count_if(expected_.begin(), expected_.end(), [](const expected& one) { return one.seconds >= 0; }));
}

double arrivals::last() const {
  // An empty watch gives 0.
  double latest = 0;
  for (const expected& one : expected_) {
    if (one.seconds < 0) return -1;
    latest = std::max(latest, one.seconds);
  }
  return latest;
}

download_server::download_server(std::vector<stall_peer*> servers, std::vector<const update_list*> lists,
                                 std::uint64_t range_bytes, std::chrono::milliseconds first_range_after, bool in_order,
                                 late_answer late, std::vector<stall_peer*> silent)
    : lists_(std::move(lists)),
      range_bytes_(range_bytes),
      first_range_after_(first_range_after),
      in_order_(in_order),
      late_(std::move(late)) {
  // Answering ends first, then the silent ones; the thread starts only once servers_ is filled.
  for (stall_peer* server : servers) {
    servers_.emplace_back();
    servers_.back().server = server;
  }
  for (stall_peer* server : silent) {
    servers_.emplace_back();
    servers_.back().server = server;
    servers_.back().silent = true;
  }
  thread_ = std::thread([this] { run(); });
}

void download_server::stop() {
  stopping_ = true;
  // Safe to call twice, as the destructor does after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void download_server::run() {
  std::vector<pollfd> waits;
  std::vector<serving*> waiting;
  while (!stopping_) {
    answer_late();
    waits.clear();
    waiting.clear();
    for (serving& one : servers_) {
      if (one.over) continue;
      waits.push_back(pollfd{one.server->socket.native_handle(), POLLIN, 0});
      waiting.push_back(&one);
    }
    // The thread ends once every link is over and no late answer is pending; with only the late
    // answer left, the poll of no descriptors just sleeps until it is due.
    if (waits.empty() && !due_) return;
    // Short waits, so that a stop or the late answer's time is seen soon; a command half in stays buffered for the
    // next look.
    if (::poll(waits.data(), waits.size(), static_cast<int>(look_again.count())) <= 0) continue;
    for (std::size_t i = 0; i < waits.size() && !stopping_; ++i) {
      if (waits[i].revents == 0) continue;
      serving& one = *waiting[i];
      std::string got;
      while (!one.over && one.server->command(got, clock_type::time_point())) take(one, got);
      if (ended(one.server->socket.native_handle())) one.over = true;
    }
  }
}

void download_server::take(serving& one, const std::string& command) {
  const std::string name = name_of(command);
  if (one.silent) {
    if (name == "ARQ_UPDATE") ++silent_requests_;
    return;
  }
  const auto now = clock_type::now();
  // Timing of ack_to_request_ms: an "ACK_RANGE" starts a gap and the next "ARQ_UPDATE" on the same
  // link closes it.
  if (name == "ACK_RANGE") one.acknowledged_at = now;
  if (name == "ARQ_UPDATE" && one.acknowledged_at) {
    ack_to_request_ms_.push_back(std::chrono::duration<double, std::milli>(now - *one.acknowledged_at).count());
    one.acknowledged_at.reset();
  }
  if (name == "ARQ_UPDATE") {
    // Out of order, a new request restarts sent and files, dropping the answer under way.
    if (!in_order_ || !one.answering) {
      if (!start(one, command)) one.over = true;
    } else {
      one.waiting.push_back(command);
    }
  } else if (name == "ACK_RANGE" && one.files.data && one.sent < one.files.size) {
    ++acknowledged_;
    if (!send_range(one)) one.over = true;
  } else if (name == "ACK_RANGE" && one.answering) {
    // The last range acknowledged: the next request in line is taken up.
    one.answering = false;
    while (!one.answering && !one.waiting.empty() && !one.over) {
      const std::string next = std::move(one.waiting.front());
      one.waiting.pop_front();
      if (!start(one, next)) one.over = true;
    }
  }
}

// An unknown list or an ill-fitting request is ignored and true keeps the link open; requests_
// counts only ones that fit.
bool download_server::start(serving& one, const std::string& request) {
  one.sent = 0;
  one.files = agents::shared_piece();
  // "<seq> ARQ_UPDATE T<length> <list>"
  const std::vector<std::string> words = header_words(request);
  const auto list = std::find_if(lists_.begin(), lists_.end(), [&words](const update_list* each) {
    return words.size() > 3 && words[3] == each->name();
  });
  if (list == lists_.end() || !requested(request, **list, one.request, one.files)) return true;
  ++requests_;
  // Only the first matching request becomes late; its files are cleared so acknowledgements send
  // nothing on its link.
  if (!late_taken_ && (*list)->name() == late_.list) {
    late_taken_ = true;
    due_ = due_answer{one.server, one.request, one.files, clock_type::now() + late_.after};
    one.files = agents::shared_piece();
    return true;
  }
  one.answering = in_order_;
  // The sleep runs on the server's thread, so every link waits meanwhile.
  if (first_range_after_.count() != 0) std::this_thread::sleep_for(first_range_after_);
  return send_range(one);
}

void download_server::answer_late() {
  if (!due_ || clock_type::now() < due_->due) return;
  const due_answer late = std::move(*due_);
  // Reset before the write, so a failed late answer is not tried again and counts as neither
  // served nor answered.
  due_.reset();
  if (!put(*late.server, range_answer(*late.server, late.request, late.files, 0, late.files.size),
           clock_type::now() + std::chrono::seconds(10)))
    return;
  ++served_;
  late_answered_ = true;
}

bool download_server::send_range(serving& one) {
  const std::uint64_t left = one.files.size - one.sent;
  // With range_bytes 65536 and 131072 bytes, the first call sends 0:65536 and the next, after an
  // acknowledgement, 65536:131072, which counts the download as served.
  const std::uint64_t size = range_bytes_ == 0 ? left : std::min(range_bytes_, left);
  if (!put(*one.server, range_answer(*one.server, one.request, one.files, one.sent, size),
           clock_type::now() + std::chrono::seconds(10)))
    return false;
  one.sent += size;
  if (one.sent == one.files.size) ++served_;
  return true;
}

std::size_t plan_requests(const std::vector<body_pair*>& agents, const update_list& list, const std::string& mask,
                          pacer& burst, arrivals& watch) {
  const std::uint64_t answer_size = list.selected(mask).size;
  const auto body = std::make_shared<const std::string>(list.request(mask));
  for (body_pair* pair : agents) {
    // Taken before header_of increments it, for the answer's check.
    const int seq = pair->agent.seq;
    pacer::plan how;
    how.fd = pair->agent.socket.native_handle();
    how.head = header_of(pair->agent, "ARQ_UPDATE", list.name(), body->size());
    how.content = body;
    how.tail = "\r\n";
    how.opening = how.head.size() + body->size() + how.tail.size();
    burst.add(std::move(how));
    watch.expect(pair->agent, "SRS_UPDATE",
                 [seq, answer_size](const std::string& got) { return answers(got, seq, answer_size); });
  }
  return body->size();
}

}  // namespace bench
