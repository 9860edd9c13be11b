#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/proto/link_end.h"
#include "io/request_queue.h"

namespace cln_side {

// What the agent side hands on to the pair that owns it, on the link's strand. The pair is the one listener; the
// layer holds it weakly and calls it directly, so an idle link keeps no slot objects. A listener hears what it
// overrides.
class pair_events_iface {
 public:
  // A command rebuilt for the server; the server link numbers it.
  virtual void to_server([[maybe_unused]] io::request_queue&& command) {}
  // The agent's "ANF_STATE": its first parameter and all of them.
  virtual void on_anf_state([[maybe_unused]] const std::string& first,
                            [[maybe_unused]] const std::vector<std::string>& all) {}
  // What becomes of an "ARQ_UPDATE" body whose header has arrived: read now, held unread until the pair may take
  // update requests (the pair then releases it through the layer's release_update_request), or dropped as it comes.
  enum class update_request_t { read, hold, drop };
  virtual update_request_t on_update_request_header() { return update_request_t::read; }
  // The agent's "ARQ_UPDATE" with sequence number seq, taken up as it completes: its body's charge goes back with it.
  virtual void on_client_download([[maybe_unused]] std::uint32_t seq, [[maybe_unused]] const std::string& list,
                                  [[maybe_unused]] std::uint64_t revision, [[maybe_unused]] std::int32_t list_number,
                                  [[maybe_unused]] const std::vector<char>& mask) {}
  // The link's own events: raw bytes that arrived, its output over or back under its mark, its ends.
  virtual void agent_raw([[maybe_unused]] io::request_queue&& data) {}
  virtual void agent_backlog([[maybe_unused]] bool over) {}
  virtual void agent_end([[maybe_unused]] io::proto::link_end end) {}

 protected:
  ~pair_events_iface() = default;
};

}  // namespace cln_side
