#include <boost/weak_ptr.hpp>
#include <cinttypes>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/detail/decimal.h"
#include "io/proto/alive_sender.h"
#include "io/proto/async_cmd.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/download_context.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_machine.h"

namespace srv_side {

namespace {

// The digits after a range or size parameter's leading character, which may be any character.
std::string digits_of(const std::string& param) {
  return param.empty() ? std::string() : param.substr(1);
}

}  // namespace

// The server's answer to a download: its body, one range of the requested files back to back, streams straight into
// the running download. From 2.9 each range is acknowledged, and the download is done with the range that reaches
// the total size; before 2.9 one answer carries everything.
struct cmd_srs_update_t : io::proto::cmd_handler_base<cmd_srs_update_t, layer_t, 0> {
  static std::string name() { return "SRS_UPDATE"; }

  void on_begin() {
    const boost::shared_ptr<download_context_t> running = layer->running_download();
    // The body that follows is read and dropped, and this command ends no download.
    if (!running) THROW_D_EXCEPTION(io::proto::text_protocol_error, "unexpected SRS_UPDATE");
    const boost::shared_ptr<proxy_connection_t> connection = layer->owner();
    if (!connection) return;
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    if (!decoded.empty()) request_param = decoded[0];
    // Decided once: a "PROTOCOL" that lowers the version while the body streams must not change how it ends.
    ranged = connection->version_at_least(2, 9);
    // A missing range or size converts as an empty one: it fails, and the link ends before a byte reaches the files.
    if (ranged) {
      range_param = decoded.size() > 1 ? decoded[1] : std::string();
      size_param = decoded.size() > 2 ? decoded[2] : std::string();
      const std::string range = digits_of(range_param);
      const std::size_t colon = range.find(':');
      const std::string end = colon == std::string::npos ? std::string() : range.substr(colon + 1);
      range_begin = io::detail::parse_decimal<std::uint64_t>(range.substr(0, colon));
      range_end = io::detail::parse_decimal<std::uint64_t>(end.substr(0, end.find(':')));
      total_size = io::detail::parse_decimal<std::uint64_t>(digits_of(size_param));
      // A gap or an overlap would put the body's bytes at the wrong place in the files; the body is dropped and the
      // download waits on for the range it needs.
      if (range_begin != running->next_range_begin)
        THROW_D_EXCEPTION(io::proto::text_protocol_error, "SRS_UPDATE range begins at %" PRIu64 ", expected %" PRIu64,
                          range_begin, running->next_range_begin);
    }
    layer->text_layer->set_custom_writer(running);
    running->receiving = true;
    const boost::weak_ptr<layer_t> weak_layer = layer->weak_from_this();
    const io::proto::alive_sender::sender_type sender = [weak_layer](io::request_queue data) {
      if (const boost::shared_ptr<layer_t> alive = weak_layer.lock())
        alive->send(layer_t::access_tag_t(), std::move(data));
    };
    watchers.push_back(io::proto::alive_sender::create(layer->text_layer->strand()->get_inner_executor().context(),
                                                       "update", sender, layer->download_alive_period(),
                                                       layer->text_layer->strand()));
    download = running;
  }

  void on_complete() {
    const boost::shared_ptr<download_context_t> fed = download.lock();
    if (!fed) return;
    fed->receiving = false;
    const boost::shared_ptr<proxy_connection_t> connection = layer->owner();
    // The download may have ended meanwhile (the agent's installation took the link over).
    if (!connection || layer->running_download() != fed) return;
    // The agent's installation took the link over while this streamed: the switch behind this command ends the
    // download as failed, and nothing of the proxy's may follow the agent's raw bytes.
    if (layer->agent_raw_pending()) {
      fed->ends_at_switch = true;
      return;
    }
    // Abandoned while it streamed: its bytes went nowhere, so none are acknowledged.
    if (fed->stalled) {
      connection->hold_back_downloads(false);
      return end_download(*fed, false);
    }
    // Given back: its bytes went nowhere too, yet the server waits for each range's acknowledgement before it sends
    // the next, or anything else on this link, so the answer is still acknowledged to its end.
    if (ranged) {
      // A range that cannot be the download's next one leaves it open for good: it ends here.
      const char* const fault = range_fault(*fed);
      if (fault) {
        end_download(*fed, false);
        THROW_D_EXCEPTION(io::proto::text_protocol_error,
                          "SRS_UPDATE range %" PRIu64 ":%" PRIu64 " of %" PRIu64 " %s, download ended as failed",
                          range_begin, range_end, total_size, fault);
      }
      fed->next_range_begin = range_end;
      fed->total_size = total_size;
      // Behind the agent's end no acknowledgement can leave, so nothing more of the answer comes: a download with more
      // to come goes back for another link to fetch.
      if (!layer->requests_can_leave()) {
        if (range_end < total_size) layer->give_back(fed);
        return end_download(*fed, !fed->given_back);
      }
      // It may wait behind a command the agent streams to the server: the stall clock counts from its leaving, and
      // with more to come the download is given back rather than hold its files for as long as the agent likes.
      layer->text_layer->send(io::proto::cmd_builder_t("ACK_RANGE", false, layer->download_request_out(fed))
                                  .param(seq)
                                  .param(range_param)
                                  .finish());
      if (range_end < total_size) {
        layer->give_back_behind_stream(fed);
        return;
      }
    }
    end_download(*fed, !fed->given_back);
  }

  // Why this range cannot continue the download, or null.
  const char* range_fault(const download_context_t& fed) const {
    if (range_end < range_begin) return "ends before it begins";
    if (body_size.value_or(0) != range_end - range_begin) return "differs from its body length";
    if (fed.total_size && *fed.total_size != total_size) return "changes the total size";
    if (range_end > total_size) return "ends past the total size";
    return nullptr;
  }

  void end_download(download_context_t& fed, bool ok) {
    fed.ok = ok;
    // Its requester's answer comes from the cache: an end of the server's right behind this one waits for it.
    if (ok)
      if (const auto listener = layer->events()) listener->server_download_done(fed.key);
    layer->process_event(layer_t::ev_download_done_t());
  }

  // A command cut short (the link went) leaves its download without a streaming answer.
  ~cmd_srs_update_t() override;

  // The answer carries a range and waits for its acknowledgement.
  bool ranged = false;
  std::string request_param;
  std::string range_param;
  std::string size_param;
  std::uint64_t range_begin = 0;
  std::uint64_t range_end = 0;
  std::uint64_t total_size = 0;
  // The download this command's body went to; empty when no download expected the command or its connection was
  // gone, and then the command's end acknowledges and ends nothing.
  boost::weak_ptr<download_context_t> download;
};
cmd_srs_update_t::~cmd_srs_update_t() {
  if (const boost::shared_ptr<download_context_t> fed = download.lock()) fed->receiving = false;
}

}  // namespace srv_side
