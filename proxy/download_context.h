#pragma once

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/proto/async_cmd.h"
#include "io/proto/text_protocol_layer.h"
#include "proxy/cache_types.h"

namespace srv_side {

// One download of update files from the server: its "ARQ_UPDATE" and, through the writer interface, the sink the
// "SRS_UPDATE" body streams into. The update cache's own context supplies the sink.
class download_context_t : public io::proto::async_cmd,
                           public io::proto::text_protocol_layer::writer_iface,
                           boost::noncopyable {
 public:
  // mask holds '1' for each file of the list to fetch, '0' for the others.
  download_context_t(const cache::repo_key_t& key, const std::vector<char>& mask);

  // Counts the body's bytes, then hands them to store.
  void append_impl(const char* data, std::uint64_t size) final;
  // A silent download is ended by the server side's download stall, which gives its files back first.
  bool has_own_stall() const final { return true; }
  // Where the body's bytes go.
  virtual void store(const char* data, std::uint64_t size) = 0;
  // Ends the download at once (the server went silent, or its requester's stream holds its next request): later
  // body bytes are dropped and the files it holds are released, though the answer in progress still runs to its end
  // on the link. Only a failure of the server's side or of the disk counts for the back-off.
  virtual void abandon([[maybe_unused]] bool counts_as_failure) {}

  // "ARQ_UPDATE" with the list name and the body "<revision> <list number> <mask>"; left runs once it is written or
  // dropped.
  io::request_queue make_request() override { return make_request(io::request_queue::callback_type()); }
  io::request_queue make_request(io::request_queue::callback_type left);
  bool has_answer() override { return true; }
  std::string answer_name() override { return "SRS_UPDATE"; }

  const cache::repo_key_t key;
  const std::vector<char> mask;
  // Of the server's last "SNF_UPDATE"; set before the context is posted to the server side.
  std::int32_t list_number = -1;
  // Where the server's next range must begin: the end of the last range taken. Only the server link's strand
  // touches it.
  std::uint64_t next_range_begin = 0;
  // Body bytes received so far, over every range; only the server link's strand touches it.
  std::uint64_t body_bytes = 0;
  // The total size the first range announced: every later range must announce the same. Strand only.
  std::optional<std::uint64_t> total_size;
  // An answer's body streams into it right now. Strand only.
  bool receiving = false;
  // The server went silent: abandoned, and failed when the answer under way ends. Strand only.
  bool stalled = false;
  // Its next request would have waited behind a command its requester streams to the server: its files went back,
  // and it ends with the answer the server still owes, whose later ranges are acknowledged and their bytes dropped.
  // Strand only.
  bool given_back = false;
  // The agent's installation took the link over: this download ends, as failed, with the switch. Strand only.
  bool ends_at_switch = false;
  // Its request went to the server: from then on a failure may be the server's. Strand only.
  bool requested = false;
  // The agent that asked for it left (reset or end) before it ended. Strand only.
  bool requester_left = false;
  // The agent asked for its installation while it ran: the link is the agent's from then on. Strand only.
  bool install_asked = false;
  // The server link was lost while it ran, before the agent walked away; whatever the agent did after. Strand only.
  bool server_lost = false;
  // Its requests handed to the server link and not yet written (layer_t::download_request_out). Strand only.
  std::uint32_t requests_inside = 0;

  // Its own requester left or took the link for an installation.
  bool requester_walked_away() const { return requester_left || install_asked || ends_at_switch; }
  // The server link ended under it. A server that closes or resets behind the agent's own end, half-close or
  // installation only follows the agent, so that loss is the agent's walking away and counts for nothing.
  void note_server_lost() {
    if (!requester_walked_away()) server_lost = true;
  }
  // Whether its end, unverified, is the server's or the disk's fault and counts for the back-off: not when it never
  // reached the server or its own requester walked away first.
  // A download given back went to other links for reasons that are not the server's.
  bool failure_counts() const {
    return stalled || (!given_back && requested && (server_lost || !requester_walked_away()));
  }
};

}  // namespace srv_side
