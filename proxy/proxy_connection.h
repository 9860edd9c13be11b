#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "io/detail/loop_timers.h"
#include "io/detail/stream_socket_variant.h"
#include "io/proto/link_end.h"
#include "io/proto/params_range.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/request_queue.h"
#include "io/splice_pump.h"
#include "io/strand.h"
#include "kern/md5.h"
#include "proxy/cache_events.h"
#include "proxy/cache_types.h"
#include "proxy/cln_side_events.h"
#include "proxy/drain_watch.h"
#include "proxy/srv_side_events.h"

class listener_t;
class splice_relay_t;

namespace io::proto {
class text_protocol_layer;
}

namespace cache {
class cache_t;
}
namespace cln_side {
class layer_t;
}
namespace srv_side {
class layer_t;
}

// Joins one agent link and one server link. The layers and command handlers of both sides reach it through a weak
// owner reference and share what is here: the negotiated protocol version, the filter flags and the configuration
// requests waiting for the server's answer. It also steps in where the update cache is involved: new file lists,
// the agent's platform, its update requests and the cache's answers. Everything here runs on the pair's strand;
// the cache's worker posts its answers there.
//
// A peer's orderly end is a drain, not a drop: the other link's write side is shut down once everything received
// before the end has been written to it, and the pair ends when both directions are done. A cut ends the pair at
// once and resets the other link, whatever it still had to write: a peer's reset, a link's error or violation, and an
// orderly end inside a command (partly received, or held for a switch). So does output behind an end whose
// destination has taken none of it for linger_time (proxy/drain_watch.h), counted from the end being seen (a link
// held back sees its peer's end before it reads it). A link whose bytes the pair gives up as it ends is closed with a
// reset, never an end: a truncated stream never looks complete.
//
// Raw links with no filter on either side are relayed by splice(2) once each direction's queued output has drained
// (proxy/splice_relay.h); until then, and where a socket refuses it, through the layers. The ends pass the same way.
class proxy_connection_t final : public boost::enable_shared_from_this<proxy_connection_t>,
                                 public cln_side::pair_events_iface,
                                 public srv_side::pair_events_iface,
                                 boost::noncopyable {
 public:
  // The last "SNF_UPDATE" relayed to the agent. The list number takes no part in the comparison. Its files are kept
  // as a digest only: every connection holds one, and a list runs to thousands of files.
  struct snf_update_t {
    std::string name;
    std::uint64_t revision = 0;
    std::int32_t list_number = 0;
    std::array<unsigned char, md5_t::digest_size> files_digest{};
  };

  // Configuration requests awaiting the server's answer; beyond this the oldest is forgotten and its answer goes to
  // the agent under -1, as an answer nobody asked for does.
  static constexpr std::size_t max_pending_requests = 64;

  // An agent asking for another list while this many wait for an answer breaks the protocol and its link ends; the
  // same bound holds the requests that wait for the server's authorisation. A repeated request for a waiting list
  // replaces it.
  static constexpr std::size_t max_update_requesters = 32;

  // How long the output behind a peer's orderly end may wait with none of it taken before the pair is dropped.
  static constexpr std::chrono::seconds linger_time{30};

  // Creates nothing yet; listener and cache may be empty (a connection that serves no listener or no cache).
  explicit proxy_connection_t(boost::asio::io_context& io_service,
                              const boost::weak_ptr<listener_t>& listener = boost::weak_ptr<listener_t>(),
                              const boost::shared_ptr<cache::cache_t>& cache = boost::shared_ptr<cache::cache_t>());
  ~proxy_connection_t();

  // After start, from any thread: how long a download may receive no body byte before it ends as failed.
  void set_download_stall_time(std::chrono::steady_clock::duration stall_time);
  // Before start, or after it from any thread: the linger time of this pair (linger_time unless set), in whole
  // milliseconds; a drain looked at later is held to it.
  void set_linger_time(std::chrono::steady_clock::duration linger);
  // Before start: what raw links are spliced with; none relays every byte through the layers.
  void set_splice_call(io::splice_call call) { splice_call_ = call; }

  // Builds both stacks on one strand, wires them and opens the server link to forward (blank-separated client
  // specs); the agent socket is read only once the server link is up. Layer and connect failures throw. Both stacks
  // take options; the listener leaves them at their defaults.
  void start(io::stream_socket_variant socket, const std::string& forward,
             const io::proto::text_protocol_layer_options& options = io::proto::text_protocol_layer_options());

  // Set by start: where a caller from outside runs what belongs to the pair.
  io::strand_ptr strand() const;
  // Any thread: the pair ends on its strand, both links with it, and the caller's reference, which may be the last,
  // goes there too, so that the pair's teardown runs there. A pair that never started goes at once.
  static void stop(boost::shared_ptr<proxy_connection_t>&& connection);

  // A peer announced major.minor in its "PROTOCOL": the connection keeps the lower of the versions announced.
  void lower_version(std::int32_t major, std::int32_t minor);
  // Before any "PROTOCOL" every version counts as reached.
  bool version_at_least(std::int32_t major, std::int32_t minor) const;

  // Cleared by any "PROTOCOL" whose filter list lacks "CRYPT" / "COMP"; nothing sets them again. Set on the
  // strand, read by tests from outside it.
  std::atomic<bool> crypt_allowed{true};
  std::atomic<bool> comp_allowed{true};

  // The agent's "GETCONFIG" with request key key went out with sequence number value; a later one for the same key
  // replaces it.
  void put_pending_request(std::int32_t value, std::uint32_t key);
  // The sequence number of the "GETCONFIG" that key answers, taken once; -1 when none is pending.
  std::int32_t take_pending_request(std::uint32_t key);

  // A command already built for the agent, numbered by the agent link.
  void forward_built_to_client(io::request_queue&& command);
  // On the strand: the text layer of the agent link or of the server link, which a relayed body streams from or into;
  // empty before start.
  boost::shared_ptr<io::proto::text_protocol_layer> link(bool agent_link) const;
  // On the strand, by the server side: a stalled answer holds the server link (true) or ended (false); meanwhile the
  // cache gives this connection's requests no download.
  void hold_back_downloads(bool held);
  // The same as the agent link's last framed command: both ways it relays raw behind it.
  void forward_last_framed_to_client(io::request_queue&& command);
  // After an agent "INSTALL" or "INSTALLEX" was relayed: the agent link relays raw from its next bytes, and the
  // server link from the end of the server's command under way (at once between commands).
  void disable_parser();
  // From the header of the agent's installation, which streams on to the server: no download starts from here.
  void installation_begins();

  // The server link's "SNF_UPDATE" with its parsed list. A list equal to the last one relayed is dropped; a new one
  // is merged into the cache first, then relayed to the agent as it came.
  void on_snf_update(const std::string& list, std::uint64_t revision, std::int32_t list_number,
                     std::vector<cache::file_info_t> files, const io::proto::params_range& params,
                     std::vector<char>&& body, io::proto::body_charge_t charge) override;
  // The agent's "ANF_STATE": its first parameter becomes the platform; the server gets the command rebuilt.
  void on_anf_state(const std::string& first, const std::vector<std::string>& params) override;
  // An agent's "ARQ_UPDATE" header: its body is read once the server link is ready (the server's authorisation is
  // the access check); before that the agent link is held at the header, nothing of the body read, until the link
  // is ready (read then) or never will be (dropped as it comes), for at most the body stall time, which ends the
  // pair. Dropped too once the gate has closed, or behind an end of the agent's: the pair is ending.
  update_request_t on_update_request_header() override;
  // The agent's "ARQ_UPDATE" with sequence number seq, read once the gate was open: to the update cache at once. A
  // repeated request for a list replaces what its requester waits for. Cache failures leave it.
  void on_client_download(std::uint32_t seq, const std::string& list, std::uint64_t revision, std::int32_t index,
                          const std::vector<char>& mask) override;

 private:
  class update_requester_t;
  friend class update_requester_t;
  // The tests look at the links' parsers, to act while a command is under way, and at what the pair relayed.
  friend struct proxy_connection_test_access;

  // The cache's answers for the agent request numbered seq.
  // answer_due: the request's files came in on this pair's server link, and its end may wait for this answer.
  void on_files_ready(std::uint32_t seq, const std::vector<cache::cache_events_t::mapping_t>& files, bool answer_due);
  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context);

  void wire();
  // Where every call but those said to come from any thread runs; checked in the builds that check strands.
  bool on_strand() const;
  // The layers' events, each on to the step that takes it.
  void to_server(io::request_queue&& command) override;
  void to_agent(srv_side::forward_kind kind, const std::string& name, bool has_body,
                const io::proto::params_range& params, std::vector<char>&& body,
                io::proto::body_charge_t charge) override;
  void to_agent_built(srv_side::forward_kind kind, io::request_queue&& command) override;
  void agent_raw(io::request_queue&& data) override;
  void server_raw(io::request_queue&& data) override;
  // Either link's output crossed its mark: the link that feeds it stops or goes on reading.
  void agent_backlog(bool over) override;
  void server_backlog(bool over) override;
  void agent_end(io::proto::link_end end) override;
  void server_end(io::proto::link_end end) override;
  // The agent holds the server link (a command of its streams into it, or a download given back for one still has
  // its answer due), or no longer does: meanwhile no download is handed to this connection, and once the hold ended,
  // the requests the cache kept waiting for the link are served again.
  void server_agent_hold(bool held) override;
  // The server let a download stall: from now on other links fetch this connection's files first.
  void server_download_stalled() override;
  void server_connected(const boost::system::error_code& code) override;
  // "<noname>" until the server link is up, then the agent's and the server's endpoint joined by "-".
  std::string pair_name() const;

  // The update gate (proxy/update_gate.cpp): ready, a request held at its header is read a turn later; lost, the
  // gate closes.
  void server_readiness(srv_side::readiness_t now) override;
  void release_held_update();
  void request_update(std::uint32_t seq, const cache::repo_key_t& key, const std::vector<char>& mask);
  // Whether what the cache hands this connection may still be used: the server link is ready, the agent link framed
  // and the pair not ending.
  bool updates_open() const;
  // For good: every requester goes, so the cache serves and hands downloads to others, and a request held at its
  // header is dropped as it comes; with keep_answers_due, but those whose answer is due after a download this
  // pair's server finished (server_download_done). A server's end held for answers goes on once none is due.
  void close_updates(bool keep_answers_due = false);
  // A download of the server link ended with its whole answer: the agent's request for that list is answered from
  // the cache once the files are in place, ahead of any end of the server's that follows.
  void server_download_done(const cache::repo_key_t& key) override;
  bool answers_due() const;
  void pass_held_server_end();
  // Throws the violation that ends the agent link when a new list is one too many.
  boost::shared_ptr<update_requester_t> requester_for(const cache::repo_key_t& key);
  [[noreturn]] void refuse_another_list(const cache::repo_key_t& key) const;

  void on_link_end(bool agent_link, io::proto::link_end end);
  // A link went by itself, not by the pair's end: its peer's reset, a failure, a violation or a give-up of its side.
  // What the other peer was getting from it may be cut anywhere, so that peer reads a reset.
  void on_link_lost(bool agent_link);
  // The pair ends: both links go, each with a reset where the pair gives up on bytes bound for it or the stream into
  // it was cut at its source (cut_agent, cut_server), else in order; and the pair leaves its listener.
  void end_pair(bool cut_agent = false, bool cut_server = false);
  // A peer ended its side in order: the other link's output ends behind what it sent. An end inside a command cuts
  // that command: the other link is reset at once.
  void on_input_ended(bool from_agent);
  // A held-back link's peer ended its side: bytes it sent may never be read, so the linger counts from here. An
  // agent's request held for the authorisation goes, so that what came behind it and the end are read.
  void on_input_end_seen(bool from_agent);
  // The first sign of a peer's end, seen or read, starts the linger; a later sign of the same end does not.
  void note_end(bool from_agent);
  // The output of one link ended behind the other peer's end; with both directions done the pair ends.
  void on_output_ended(bool agent_link);
  // The output into one link drains behind its peer's end: watched until it has, or takes nothing for the linger.
  void watch_drain(bool into_agent);
  drain_watch_t::sight_t sight_of(bool agent_link) const;
  void arm_linger(std::chrono::steady_clock::duration after);
  void on_linger_timeout(const boost::system::error_code& error);
  // As the pair ends: whether it gives up on bytes bound for a link (they wait on it, in a pipe towards it, unread in
  // its peer's link, or behind a seen end that has not drained), so that the link goes with a reset.
  bool gives_up_on(bool agent_link) const;
  const boost::shared_ptr<io::proto::text_protocol_layer>& link_of(bool agent_link) const;
  // The server link took the agent's switch to raw that waited for a command's end.
  void on_server_raw();
  // Raw bytes from one link go to the other, and the direction is offered to the splice relay.
  void relay_raw(bool from_agent, io::request_queue&& data);
  void remove_from_listener();

  // Both parts in one word, stored offset to unsigned, so that the word orders as the signed pair does.
  static std::uint64_t pack(std::int32_t major, std::int32_t minor);

  // First among the fields, where they fill the room the public flags above leave before the next word.
  bool removed_ = false;
  // Both links are up: the pair is named by their peers.
  bool named_ = false;
  // Where the listener keeps this connection; guarded by the listener's lock.
  friend class listener_t;
  std::uint32_t listener_slot_ = UINT32_MAX;
  // The accept thread still runs start: a stop of the listener meanwhile is left to that thread, once start is done.
  bool listener_starting_ = false;
  bool listener_stop_due_ = false;
  std::uint64_t version_ = pack(INT32_MAX, INT32_MAX);

  const boost::weak_ptr<listener_t> listener_;
  const boost::shared_ptr<cache::cache_t> cache_;
  // Until the server link's connect outcome: the accepted agent socket, and the forward text the server link opens
  // to, for the line that drops the agent when it cannot.
  struct opening_t {
    io::stream_socket_variant client_socket;
    std::string forward;
  };
  std::unique_ptr<opening_t> opening_;
  // Set by start, before any link event; read-only afterwards. Both run on the pair's one strand.
  boost::shared_ptr<cln_side::layer_t> client_layer_;
  boost::shared_ptr<srv_side::layer_t> server_layer_;
  // What the agent's state, its requests and the server's lists leave behind; made with the first of them, so an
  // idle pair that never sees one holds none.
  struct updates_t {
    // Server request number and the agent's, oldest first; a handful at most, so a vector beats a map.
    std::vector<std::pair<std::uint32_t, std::int32_t>> pending_requests;
    std::string platform{"win-nt-32"};
    // None before the first list.
    std::unique_ptr<snf_update_t> last_snf_update;
    // One per requested list, newest last: a repeated request for a list replaces what the same requester waits for.
    std::list<boost::shared_ptr<update_requester_t>> requesters;
    // The server's end came while answers were due: the agent link's output ends once they went out.
    bool server_end_held = false;
  };
  updates_t& updates();
  std::unique_ptr<updates_t> updates_;
  // Set once either link went raw, the server link was lost or the pair began to end; never cleared.
  bool updates_closed_ = false;
  // The server link's output is over its mark: the agent link stays unread.
  bool server_backlog_over_ = false;

  // Peers whose end was seen or read, and those whose end has drained into the other link, one bit per peer
  // (end_bit); the pair ends with both drained, and the linger timer runs while a seen end has not drained.
  std::uint8_t ends_seen_ = 0;
  std::uint8_t ends_drained_ = 0;
  static constexpr std::uint8_t end_bit(bool agent) { return agent ? 1u : 2u; }
  // linger_time unless a test sets it; 32 bits where the fields above leave room.
  std::uint32_t linger_ms_ = static_cast<std::uint32_t>(std::chrono::milliseconds(linger_time).count());
  // Made with the first orderly end: a pair that never sees one holds no timer.
  std::unique_ptr<drain_watch_t> drains_;
  io::splice_call splice_call_ = &io::system_splice;
  // Made with the first raw bytes relayed: a pair that never carries any holds none.
  boost::shared_ptr<splice_relay_t> splice_;
};
