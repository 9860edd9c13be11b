// A download whose server goes silent: it must not hold its files, and the agents waiting for them, for ever.

#include <boost/asio/bind_executor.hpp>
#include <chrono>
#include <string>

#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"
#include "proxy/download_context.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_stall_watch.h"

namespace srv_side {

bool layer_t::answer_stalled() const {
  const boost::shared_ptr<download_context_t> download = running_download();
  return download && download->stalled && download->receiving;
}

void layer_t::watch_download(const boost::shared_ptr<download_context_t>& download) {
  if (!download) return;
  stall_watch_t& watch = stall_watch();
  watch.download = download;
  watch.seen_bytes = download->body_bytes;
  watch.clock.emplace(download_stall_time_, stall_watch_t::looks_per_stall);
  // Its request may still wait in the link's output: the clock starts once it has left.
  if (download->requests_inside > 0) watch.clock->hold();
  arm_stall_check(watch.clock->step());
}

io::request_queue::callback_type layer_t::download_request_out(const boost::shared_ptr<download_context_t>& download) {
  ++download->requests_inside;
  if (stall_watch_ && stall_watch_->clock && stall_watch_->download.lock() == download) stall_watch_->clock->hold();
  // Runs on the strand as the write completes, or as the link drops what it never wrote.
  return [weak = weak_from_this(), fed = boost::weak_ptr<download_context_t>(download)](bool sent) {
    const boost::shared_ptr<layer_t> layer = weak.lock();
    const boost::shared_ptr<download_context_t> download = fed.lock();
    if (layer && download) layer->on_download_request_left(*download, sent);
  };
}

void layer_t::on_download_request_left(download_context_t& download, bool sent) {
  if (download.requests_inside > 0) --download.requests_inside;
  // A request that never left asks the server for nothing: whatever dropped it ends the download.
  if (!sent || download.requests_inside > 0 || !stall_watch_ || !stall_watch_->clock) return;
  const boost::shared_ptr<download_context_t> watched = stall_watch_->download.lock();
  if (watched.get() != &download) return;
  // The quiet time counts from the moment the last request left.
  stall_watch_->clock->release();
  stall_watch_->clock->progressed();
}

void layer_t::unwatch_download() {
  if (!stall_watch_) return;
  stall_watch_->download.reset();
  stall_watch_->timer.cancel();
}

void layer_t::arm_stall_check(std::chrono::steady_clock::duration after) {
  stall_watch_->timer.expires_after(after);
  // Holds the layer weakly: a link that goes meanwhile takes its watch along.
  stall_watch_->timer.async_wait(boost::asio::bind_executor(
      *text_layer->strand(), [weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (const boost::shared_ptr<layer_t> layer = weak.lock()) layer->on_stall_check();
      }));
}

void layer_t::on_stall_check() {
  TRACE_FRAME();
  // Fired before a later watch re-armed the timer: that wait is the one that counts.
  if (stall_watch_->timer.expiry() > std::chrono::steady_clock::now()) return;
  const boost::shared_ptr<download_context_t> watched = stall_watch_->download.lock();
  // Ended, or another download took its place, while the wait was on its way.
  if (!watched || watched != running_download()) return;
  const bool received = watched->body_bytes != stall_watch_->seen_bytes;
  stall_watch_->seen_bytes = watched->body_bytes;
  if (const auto next = stall_watch_->clock->look(received)) return arm_stall_check(*next);
  on_download_stalled(watched);
}

void layer_t::on_download_stalled(const boost::shared_ptr<download_context_t>& download) {
  TRACE_FRAME();
  const double seconds = std::chrono::duration<double>(download_stall_time_).count();
  if (download->stalled) {
    // Abandoned mid-answer and silent ever since: no other download can run on this link until that answer ends,
    // and it never will.
    LOG_WARNING("[Srv] %s: Download answer of list %s silent for %g s more, server link dropped", name().c_str(),
                log_escaped(download->key.name).c_str(), seconds);
    stall_watch_->download.reset();
    return text_layer->disconnect();
  }
  if (download->given_back) return on_given_back_answer_stalled(download);
  LOG_WARNING("[Srv] %s: Download of list %s stalled for %g s, ended as failed", name().c_str(),
              log_escaped(download->key.name).c_str(), seconds);
  download->stalled = true;
  // Held first, so that nothing that goes back below is handed to this link while the answer runs on.
  const boost::shared_ptr<proxy_connection_t> connection = owner();
  if (download->receiving && connection) connection->hold_back_downloads(true);
  note_download_stall();
  if (download->receiving) {
    // Its bytes are dropped from now on, and the end of the answer ends the download; the watch goes on for that end.
    // Its files are missing again at once, and another link fetches them: this one is held until the answer ends.
    download->abandon(true);
    stall_watch_->clock->progressed();
    return arm_stall_check(stall_watch_->clock->step());
  }
  end_stalled_download(download);
}

void layer_t::note_download_stall() {
  let_download_stall_ = true;
  if (const auto listener = events()) listener->server_download_stalled();
  for (const boost::shared_ptr<io::proto::async_cmd>& cmd : take_waiting_downloads()) give_back_unstarted(cmd);
}

void layer_t::on_given_back_answer_stalled(const boost::shared_ptr<download_context_t>& download) {
  TRACE_FRAME();
  // Its files went to other links long ago: nothing fails, and nothing counts for the back-off. Only this link waits
  // for the rest of the answer, and not for ever.
  const double seconds = std::chrono::duration<double>(download_stall_time_).count();
  if (download->receiving) {
    // A range cut off in its body: no other download can run on this link until it ends, and it never will.
    LOG_WARNING("[Srv] %s: Download answer of list %s, given back, silent for %g s, server link dropped",
                name().c_str(), log_escaped(download->key.name).c_str(), seconds);
    stall_watch_->download.reset();
    return text_layer->disconnect();
  }
  // The server owes the next range and sends nothing: the answer is taken as over, and the link fetches again.
  LOG_WARNING("[Srv] %s: Rest of the given-back download answer of list %s not sent for %g s, answer dropped",
              name().c_str(), log_escaped(download->key.name).c_str(), seconds);
  end_stalled_download(download);
}

void layer_t::end_stalled_download(const boost::shared_ptr<download_context_t>& download) {
  stall_watch_->download.reset();
  if (agent_raw_pending_) {
    // No answer came: the switch that waited for it ends the download, and no request of ours follows the agent's.
    download->ends_at_switch = true;
    if (!current_handler && text_layer->between_commands()) take_agent_raw();
    return;
  }
  download->ok = false;
  process_event(ev_download_done_t());
}

}  // namespace srv_side
