// A download never outlives the link that would carry it: once the link cannot carry a download's next request or
// its answer, the download goes back to the cache, whose other requesters' links fetch its files, rather than wait
// on a link that will not serve it.

#include <poll.h>

#include <utility>
#include <vector>

#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"
#include "proxy/download_context.h"
#include "proxy/srv_side_layer.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_stall_watch.h"

namespace srv_side {

namespace {

void log_given_back(const std::string& link, const download_context_t& download) {
  LOG_DEBUG("[Srv] %s: Download of list %s given back: the link cannot carry it", link.c_str(),
            log_escaped(download.key.name).c_str());
}

}  // namespace

bool layer_t::held_for_agent() const {
  if (text_layer->streaming_in()) return true;
  const boost::shared_ptr<download_context_t> download = running_download();
  return download && download->given_back;
}

void layer_t::give_back_behind_stream(const boost::shared_ptr<download_context_t>& download) {
  if (text_layer->streaming_in()) give_back(download);
}

void layer_t::give_back(const boost::shared_ptr<download_context_t>& download) {
  if (download->given_back) return;
  log_given_back(name(), *download);
  // Not the server's doing: another waiting link fetches the files at once.
  download->given_back = true;
  download->abandon(false);
}

void layer_t::give_back_unstarted(const boost::shared_ptr<io::proto::async_cmd>& cmd) {
  if (const auto download = boost::dynamic_pointer_cast<download_context_t>(cmd)) log_given_back(name(), *download);
  machine().retire(cmd, false);
}

layer_t::stall_watch_t& layer_t::stall_watch() {
  if (!stall_watch_) stall_watch_.reset(new stall_watch_t(text_layer->strand()->get_inner_executor().context()));
  return *stall_watch_;
}

void layer_t::queue_download(const boost::shared_ptr<io::proto::async_cmd>& cmd) {
  stall_watch().waiting.push_back(cmd);
}

std::vector<boost::shared_ptr<io::proto::async_cmd>> layer_t::take_waiting_downloads() {
  std::vector<boost::shared_ptr<io::proto::async_cmd>> waiting;
  if (stall_watch_) waiting.swap(stall_watch_->waiting);
  return waiting;
}

void layer_t::raise_agent_hold() {
  const bool held = held_for_agent();
  if (held == agent_hold_) return;
  agent_hold_ = held;
  if (const auto listener = events()) listener->server_agent_hold(held);
  // Once the requesters know of the hold, so that the cache hands these files to another link, not back to this one.
  if (held) settle_downloads();
}

void layer_t::on_stream_in(bool) {
  raise_agent_hold();
}

void layer_t::announce_installation() {
  installation_announced_ = true;
  settle_downloads();
}

void layer_t::end_output() {
  TRACE_FRAME();
  output_ended_ = true;
  text_layer->end_output();
  settle_downloads();
}

void layer_t::settle_downloads() {
  TRACE_FRAME();
  if (carries_downloads()) return;
  for (const boost::shared_ptr<io::proto::async_cmd>& cmd : take_waiting_downloads()) give_back_unstarted(cmd);
  const boost::shared_ptr<download_context_t> download = running_download();
  // Inside an answer the end of its range decides, and a range whose acknowledgement cannot leave ends it there; a
  // switch that waits for the answer ends it at the switch. The server may still send a range it owes.
  if (!download || download->receiving || agent_raw_pending_) return;
  if (input_ended_) end_download_without_answer(download);
}

bool layer_t::server_end_arrived() {
  if (server_end_arrived_ || input_ended_) return true;
  // A look at the socket, not a read: the end may wait behind bytes this read has not reached yet.
  const boost::shared_ptr<io::native_link> link = text_layer->native_connection();
  if (!link) return false;
  pollfd socket{link->native_handle(), POLLRDHUP, 0};
  server_end_arrived_ = ::poll(&socket, 1, 0) == 1 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return server_end_arrived_;
}

void layer_t::pair_ends() {
  TRACE_FRAME();
  for (const boost::shared_ptr<io::proto::async_cmd>& cmd : take_waiting_downloads()) give_back_unstarted(cmd);
  const boost::shared_ptr<download_context_t> download = running_download();
  // A server that lost its link under the download, or let it stall, failed it; any other end of the pair is not
  // the server's doing.
  if (download && !download->server_lost && !download->stalled) give_back(download);
}

void layer_t::download_ended(const download_context_t& download) {
  if (download.ok || download.given_back || download.failure_counts()) return;
  log_given_back(name(), download);
}

void layer_t::end_download_without_answer(const boost::shared_ptr<download_context_t>& download) {
  // Owed to a requester still there: the server's failure, counted for the back-off as any server link lost.
  if (!download->given_back && download->requested && !download->requester_walked_away()) {
    LOG_WARNING("[Srv] %s: Download of list %s ended as failed: the server ended its side before its answer",
                name().c_str(), log_escaped(download->key.name).c_str());
    download->note_server_lost();
  } else {
    give_back(download);
  }
  download->ok = false;
  process_event(ev_download_done_t());
}

}  // namespace srv_side
