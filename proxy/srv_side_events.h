#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "io/proto/body_budget.h"
#include "io/proto/link_end.h"
#include "io/proto/params_range.h"
#include "io/request_queue.h"
#include "proxy/cache_types.h"

namespace srv_side {

// Whether the link carries downloads: not yet (before the server's authorisation), ready (authorised and framed),
// or never again (raw, or gone after it was up).
enum class readiness_t : std::uint8_t { pending, ready, lost };

// How a relayed command reaches the agent, as the machine's state selects: as it is, as the last command before the
// agent link goes raw, or as the last plain one before the agent link is compressed.
enum class forward_kind : std::uint8_t { plain, disable_parser, enable_filters };

// What the server side hands on to the pair that owns it, on the link's strand. The pair is the one listener; the
// layer holds it weakly and calls it directly, so an idle link keeps no slot objects. A listener hears what it
// overrides.
class pair_events_iface {
 public:
  // A relayed command as received: its name, whether its header had a body marker, its raw parameter text (valid
  // during the call), its body and the body's charge of the body budget, to keep with the body until it is written.
  virtual void to_agent([[maybe_unused]] forward_kind kind, [[maybe_unused]] const std::string& name,
                        [[maybe_unused]] bool has_body, [[maybe_unused]] const io::proto::params_range& params,
                        [[maybe_unused]] std::vector<char>&& body, [[maybe_unused]] io::proto::body_charge_t charge) {}
  // A relayed command whose body streamed: its bytes still to go, built (the whole command when none went yet).
  virtual void to_agent_built([[maybe_unused]] forward_kind kind, [[maybe_unused]] io::request_queue&& command) {}
  // One "SNF_UPDATE" with its parsed list: list name, revision, list number, files, parameters, body and its charge.
  virtual void on_snf_update([[maybe_unused]] const std::string& list, [[maybe_unused]] std::uint64_t revision,
                             [[maybe_unused]] std::int32_t list_number,
                             [[maybe_unused]] std::vector<cache::file_info_t> files,
                             [[maybe_unused]] const io::proto::params_range& params,
                             [[maybe_unused]] std::vector<char>&& body,
                             [[maybe_unused]] io::proto::body_charge_t charge) {}
  // The link's connect outcome, heard after the machine has taken it.
  virtual void server_connected([[maybe_unused]] const boost::system::error_code& code) {}
  // The machine has taken an event that changed readiness. On ready the command that led there (the "AUTHORIZE"
  // answer) has not been relayed yet: what the listener sends the agent waits a turn.
  virtual void server_readiness([[maybe_unused]] readiness_t now) {}
  // The agent began to hold the link (true: a command of its streams into it), or no longer does (false: that command
  // and what waited behind it went out, and the answer of a download given back for it ended): meanwhile the link
  // takes no new download.
  virtual void server_agent_hold([[maybe_unused]] bool held) {}
  // The server let a download stall: the link fetches its own requests' files only when no other link takes them.
  virtual void server_download_stalled() {}
  // A download ended with the server's whole answer taken: the cache answers its requesters once the files are in
  // place, and what the server sent before any end of its own reaches the agent first.
  virtual void server_download_done([[maybe_unused]] const cache::repo_key_t& key) {}
  // The link's own events: raw bytes that arrived, its output over or back under its mark, its ends.
  virtual void server_raw([[maybe_unused]] io::request_queue&& data) {}
  virtual void server_backlog([[maybe_unused]] bool over) {}
  virtual void server_end([[maybe_unused]] io::proto::link_end end) {}

 protected:
  ~pair_events_iface() = default;
};

}  // namespace srv_side
