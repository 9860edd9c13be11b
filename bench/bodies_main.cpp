// bench_bodies: hostile peers inside relayed bodies, played through the program under test, which relays every agent
// to --server-port, where this process plays the server. The modes:
//
//   bench_bodies honest --proxy-port <port> --server-port <port> [--shape clean] [--direction up|down]
// The attackers of one shape start, then an authorised pair relays an honest body of 1 MiB; the attackers' server
// links (up) or agents (down) read nothing. Shapes:
//   clean     no attackers: the honest body alone
//   stoppers  five pairs send 55 MiB of 60 MiB bodies at once, then a byte every 20 s; a sixth sends a 64 MiB
//             body at 96 KiB/s
//   partial   the five stoppers, then 1,000 pairs each send 48 KiB of a 1 MiB body and stop
//   parked    24 pairs each send a whole 60 MiB body
//   drippers  50 pairs each send 6.1 MiB of a 14.1 MiB body at once, then a byte every 0.2 s
// --direction up: agents send (attackers never authorise); down: servers send (every pair authorises first).
// Prints "honest seconds=<s> settled=<s> ended=<0|1> attackers_ended=<n>" (ended: the honest pair was ended by the
// time its body was in), or "honest failed=1 seconds=<s> ended=<0|1> ..." when the body did not arrive whole within
// 70 s (seconds: until the receiver saw its link end, or the wait's end).
//
//   bench_bodies paused --proxy-port <port> --server-port <port> [--agents 1000] [--announced 67108864]
//                       [--sent 1048576]
// Agents that never authorise each announce a body and send part of it to a server that reads nothing; once the
// senders settle prints "paused agents=<n> sent=<bytes> settled=<s>" and holds every link until a line or the end
// of standard input.
//
// Update traffic beside hostile or heavy agent bodies (bodies_updates.h); seconds are -1 where nothing arrived within
// --give-up seconds:
//   bench_bodies capped ... [--attackers 256] [--body 262208] [--give-up 40]
// An authorised pair whose program holds a small list; agents that never authorise each send a whole capped
// "ARQ_UPDATE", then the next one's header a byte every 30 s; then the honest agent asks for the list with a
// "NOTE" behind the request, in one write. Prints "capped answer=<s> note=<s> before_answer=<s> before_note=<s>
// attackers=<n> attackers_ended=<n> ended=<0|1>" (before: the same with no attacker yet).
//   bench_bodies refused ... [--holders 4] [--announced 67108864] [--list-bytes 1048576] [--give-up 20]
// Authorised agents each send "GETCONFIG T<announced>" without a request key and a byte of its body, then a byte
// every 30 s; then another pair's server announces a list of about list-bytes. Prints "refused seconds=<s>
// before=<s> bytes=<n> holders=<n> holders_ended=<n> ended=<0|1>" (seconds until that agent has the list).
//   bench_bodies upload ... [--upload-bytes 1048576] [--upload-seconds 130] [--range-bytes 0] [--in-order 0|1]
//                           [--two-lists 0|1] [--second-after 0.5] [--give-up 40]
// Two authorised pairs hear a list the program lacks; one agent asks for it and, in the same write, starts a relayed
// body that it sends over upload-seconds; second-after seconds later the other asks too. The servers answer a download
// in ranges of range-bytes, each after the program's "ACK_RANGE" of the one before (0: in one answer); with
// --in-order 1 a server takes up a link's next request only once the answer under way has its last range
// acknowledged. With --two-lists 1 the pairs hear a second list, the uploader asks for it behind the first before its
// upload, and the other asks for that second list. Prints "upload seconds=<s> downloads=<n> acknowledged=<n>
// uploader_ended=<0|1> ended=<0|1>" (seconds until the second has its files; downloads the servers answered whole;
// ranges acknowledged).
//   bench_bodies burst ... [--agents 1000] [--request-bytes 150000] [--give-up 60]
// Authorised agents each send an "ARQ_UPDATE" of request-bytes at once, for the first file of a list with one file
// per mask character, which the program holds. Prints "burst agents=<n> answered=<n> seconds=<s> ended=<n>
// files=<n> bytes=<n>" (seconds until the last answer, -1 unless all came; ended: pairs the program ended).
//   bench_bodies ended ... [--lists 32] [--first-delay 5] [--second-after 5.5] [--give-up 40]
// Two authorised pairs hear lists the program lacks. One agent asks for all of them in one write; the server answers
// the first one's request first-delay seconds late (even past the agent's end; its side stays open) and the others at
// once. While that answer is due the agent half-closes, its read side kept; second-after seconds after that the
// other agent asks for the same lists in one write. Prints "ended seconds=<s> answered=<n> lists=<n> passed=<s>
// late_answered=<0|1> downloads=<n> requests=<n> ended=<0|1>" (seconds until the second agent has every answer;
// passed: until the server saw the first agent's end; downloads the servers answered whole, requests they had).
//   bench_bodies downloads ... [--lists 32] [--files 2] [--file-bytes 65536] [--range-bytes 65536] [--give-up 20]
// An authorised pair hears lists the program lacks; both its ends set TCP_NODELAY. The agent asks for all of them
// in one write; the server answers each download the program asks of it, and each next range, at once, in ranges of
// range-bytes, each after the program's "ACK_RANGE" of the one before. Prints "downloads seconds=<s> answered=<n>
// lists=<n> downloads=<n> acknowledged=<n> gaps=<n> gap_median_ms=<ms> gap_max_ms=<ms> ended=<0|1>" (seconds until
// the agent has every answer; gaps: from each "ACK_RANGE" to the next "ARQ_UPDATE" on the link, as the server saw
// them arrive).
//   bench_bodies silent ... [--lists 8] [--second-after 0.5] [--give-up 180]
// Two authorised pairs hear lists the program lacks. One agent asks for all of them in one write; its server reads
// every download request and answers none, its link kept open. second-after seconds after that request the other
// agent, whose server answers at once, asks for the same lists in one write. Prints "silent seconds=<s>
// answered=<n> lists=<n> downloads=<n> requests=<n> silent_requests=<n> silent_ended=<0|1> ended=<0|1>" (seconds
// from the first agent's request until the second has every answer, -1 unless all came within give-up seconds of
// it; downloads the answering server answered whole, requests it had; silent_requests those the silent one had),
// then holds every link until a line or the end of standard input.
//
// Honest update requests beside holders (bodies_requests.h): agents that never authorise, each of which sends the
// header of an "ARQ_UPDATE" announcing 262,208 bytes (the most an agent link may hold) and one byte of its body.
// Seconds are -1 where nothing arrived within --give-up seconds:
//   bench_bodies slow ... [--holders 256] [--mask-bytes 200000] [--rate 20000] [--give-up 60]
// An authorised agent asks for the first file of a held list of mask-bytes files, its request sent at rate bytes a
// second; the holders come once it is under way. Prints "slow answer=<s> sending=<s> sent=<0|1> holders=<n>
// holders_ended=<n> ended=<0|1>" (answer: from the request's first byte; sending: what its bytes take at the rate;
// sent: all of them went out).
//   bench_bodies preauth ... [--holders 256] [--request-bytes 20000] [--authorise-after 6] [--give-up 40]
// A pair that has negotiated asks, in one write, for the first file of a held list, then the holders come; its server
// authorises it authorise-after seconds after the request. Prints "preauth answer=<s> authorised=<s> holders=<n>
// holders_ended=<n> ended=<0|1>".
//   bench_bodies preburst ... [--agents 500] [--request-bytes 150000] [--authorise-after 6] [--give-up 60]
// Pairs that have negotiated each send such a request at once; their servers authorise them authorise-after seconds
// later. Prints "preburst agents=<n> answered=<n> seconds=<s> authorised=<s> ended=<n> bytes=<n>" (seconds until the
// last answer, -1 unless all came).
//   bench_bodies line ... [--holders 2255] [--give-up 60]
// The holders come, each one the program ends coming back to do it again; an authorised agent then asks for a small
// held list. Prints "line answer=<s> holders=<n> connected=<s> comebacks=<n> ended=<0|1>" (connected: what the
// holders' first connects took).
//   bench_bodies unread ... [--agents 256] [--file-bytes 3145728] [--read-bytes 16384] [--read-gap 20] [--give-up 40]
// Authorised agents each ask for the file of a list the program has to download, with a holder's 28 bytes behind
// the request in the same write, then read read-bytes of what arrives every read-gap seconds; once the download is
// in and 2 s more, another authorised agent asks for a small held list. Prints "unread answer=<s> agents=<n>
// downloads=<n> downloaded=<s> agents_ended=<n> ended=<0|1>".
//   bench_bodies held ... [--links 1000] [--full-budget 0|1]
// links agents connect. With full-budget they authorise, and four servers' lists of 64 MiB, a byte of each sent (then
// one every 20 s), fill the body budget first. Prints "ready fillers=<n>", waits for a line on standard input, then
// each agent sends a holder's 28 bytes; prints "held links=<n> connected=<s> ended=<n>" and holds every link until a
// line or the end of standard input.
//   bench_bodies departed ... [--agents 1000] [--announced 5000] [--sent 126] [--reset 0|1] [--give-up 60]
// agents connect, and each sends "PROTOCOL", the header of an "ARQ_UPDATE" announcing announced bytes and sent bytes
// of its body in one write; their servers read everything and answer nothing, so the requests wait for an
// authorisation. Prints "ready agents=<n> connected=<s>", waits for a line on standard input, then every agent leaves:
// an orderly end (its socket kept, half-closed), or a reset with --reset 1. Once every server link has ended, or
// give-up seconds after the agents left, prints "departed agents=<n> resets=<n> orderly=<n> open=<n> seconds=<s>
// last_end=<s>" (seconds: until the last server link was reset, -1 unless every one was; last_end: until the last
// that ended did), then holds every link until a line or the end of standard input.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_pacer.h"
#include "bench/bodies_pairs.h"
#include "bench/bodies_requests.h"
#include "bench/bodies_updates.h"
#include "bench/support.h"

namespace {

using bench::body_pair;
using bench::body_pairs;
using bench::pacer;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t honest_size = mib;
// Past the program's 60 s watches, so that a body they end shows as ended, not as slow.
constexpr std::chrono::seconds honest_wait{70};
constexpr std::chrono::seconds settle_longest{60};

struct attack {
  std::size_t pairs;
  std::uint64_t body;
  std::uint64_t opening;
  std::uint64_t step;
  std::chrono::milliseconds gap;
  std::chrono::milliseconds quiet;
};

// The shapes of the header comment, in groups that start one after the other.
std::vector<attack> attacks_of(const std::string& shape) {
  using std::chrono::milliseconds;
  const attack stoppers{5, 60 * mib, 55 * mib, 1, milliseconds(20000), milliseconds(1000)};
  if (shape == "clean") return {};
  if (shape == "stoppers") return {stoppers, {1, 64 * mib, 0, 96 * 1024 / 10, milliseconds(100), milliseconds(1000)}};
  if (shape == "partial") return {stoppers, {1000, mib, 48 * 1024, 0, milliseconds(0), milliseconds(1000)}};
  if (shape == "parked") return {{24, 60 * mib, 60 * mib + 2, 0, milliseconds(0), milliseconds(2000)}};
  if (shape == "drippers")
    return {{50, 256 * mib / 50 + mib + 8 * mib, 256 * mib / 50 + mib, 1, milliseconds(200), milliseconds(1000)}};
  throw std::invalid_argument("--shape takes clean, stoppers, partial, parked or drippers");
}

bench::stall_peer& sender_of(body_pair& pair, bool up) {
  return up ? pair.agent : pair.server;
}
bench::stall_peer& receiver_of(body_pair& pair, bool up) {
  return up ? pair.server : pair.agent;
}

pacer::plan plan_of(bench::stall_peer& from, const std::string& name, std::uint64_t body, std::uint64_t opening) {
  pacer::plan how;
  how.fd = from.socket.native_handle();
  how.head = body_pairs::header(from, name, body);
  how.body = body;
  how.tail = "\r\n";
  how.opening = how.head.size() + opening;
  return how;
}

int run_honest(const bench::options& options, body_pairs& pairs) {
  const std::string shape = options.text("shape", "clean");
  const bool up = options.text("direction", "up") == "up";
  const std::vector<attack> attacks = attacks_of(shape);

  // One group after the other, each settled before the next begins.
  const auto spend_from = clock_type::now();
  std::vector<std::unique_ptr<pacer>> attackers;
  std::vector<body_pair*> attacking;
  for (const attack& each : attacks) {
    attackers.push_back(std::make_unique<pacer>());
    for (std::size_t i = 0; i < each.pairs; ++i) {
      body_pair& pair = pairs.add(!up);
      attacking.push_back(&pair);
      pacer::plan how = plan_of(sender_of(pair, up), "ATTACK", each.body, each.opening);
      how.step = each.step;
      how.gap = each.gap;
      attackers.back()->add(std::move(how));
    }
    attackers.back()->start();
    attackers.back()->settle(each.quiet, settle_longest);
  }
  // Long enough for the paced ones to be under way.
  if (!attacks.empty()) std::this_thread::sleep_for(std::chrono::seconds(2));
  const double settled = bench::seconds_between(spend_from, clock_type::now());

  body_pair& honest = pairs.add(true);
  pacer writer;
  writer.add(plan_of(sender_of(honest, up), "HONEST", honest_size, honest_size + 2));
  const auto start = clock_type::now();
  writer.start();
  // The program's own commands (a "PING") may come first.
  std::string got;
  bool whole = false;
  for (int commands = 0; commands < 16 && !whole; ++commands) {
    if (!receiver_of(honest, up).command(got, start + honest_wait)) break;
    whole = got.size() > honest_size && got.find(" HONEST T") != std::string::npos;
  }
  const double took = bench::seconds_between(start, clock_type::now());
  const bool ended =
      bench::ended(honest.agent.socket.native_handle()) || bench::ended(honest.server.socket.native_handle());
  std::size_t attackers_ended = 0;
  for (body_pair* pair : attacking)
    attackers_ended +=
        bench::ended(pair->agent.socket.native_handle()) || bench::ended(pair->server.socket.native_handle());
  std::printf("honest %sseconds=%.3f settled=%.3f ended=%d attackers=%zu attackers_ended=%zu\n",
              whole ? "" : "failed=1 ", took, settled, ended ? 1 : 0, attacking.size(), attackers_ended);
  std::fflush(stdout);
  return 0;
}

int run_paused(const bench::options& options, body_pairs& pairs) {
  const std::size_t agents = options.number("agents", 1000);
  const std::uint64_t announced = options.number("announced", 64 * mib);
  const std::uint64_t sent = options.number("sent", mib);
  const auto from = clock_type::now();
  pacer senders;
  for (std::size_t i = 0; i < agents; ++i) senders.add(plan_of(pairs.add(false).agent, "PAUSED", announced, sent));
  senders.start();
  senders.settle(std::chrono::milliseconds(1000), settle_longest);
  std::printf("paused agents=%zu sent=%llu settled=%.3f\n", agents, static_cast<unsigned long long>(senders.written()),
              bench::seconds_between(from, clock_type::now()));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    const bench::options options(argc, argv, 2);
    bench::raise_descriptor_limit();
    body_pairs pairs(static_cast<std::uint16_t>(options.number("proxy-port", 0)),
                     static_cast<std::uint16_t>(options.number("server-port", 0)));
    if (mode == "honest") return run_honest(options, pairs);
    if (mode == "paused") return run_paused(options, pairs);
    if (mode == "capped") return bench::run_capped(options, pairs);
    if (mode == "refused") return bench::run_refused(options, pairs);
    if (mode == "upload") return bench::run_upload(options, pairs);
    if (mode == "burst") return bench::run_burst(options, pairs);
    if (mode == "ended") return bench::run_ended(options, pairs);
    if (mode == "downloads") return bench::run_downloads(options, pairs);
    if (mode == "silent") return bench::run_silent(options, pairs);
    if (mode == "slow") return bench::run_slow(options, pairs);
    if (mode == "preauth") return bench::run_preauth(options, pairs);
    if (mode == "preburst") return bench::run_preburst(options, pairs);
    if (mode == "line") return bench::run_line(options, pairs);
    if (mode == "unread") return bench::run_unread(options, pairs);
    if (mode == "held") return bench::run_held(options, pairs);
    if (mode == "departed") return bench::run_departed(options, pairs);
    std::fprintf(
        stderr,
        "usage: bench_bodies honest|paused|capped|refused|upload|burst|ended|downloads|silent|slow|preauth|preburst|"
        "line|unread|held|departed --proxy-port <port> --server-port <port> [...]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_bodies %s: %s\n", mode.c_str(), error.what());
    return 1;
  }
}
