#include "proxy/srv_side_machine.h"

#include "kern/trace_frame.h"
#include "proxy/download_context.h"

namespace srv_side {

namespace {

// Starts a download from a ready state; the state it enters takes the same command from the event. False when the
// link no longer carries downloads: the command then goes unstarted, without done, and its files are missing again at
// once with no back-off, for another link to fetch.
bool send_request(layer_t::machine_t& machine, const layer_t::ev_download_update_request_t& event) {
  layer_t& layer = machine.layer;
  const boost::shared_ptr<download_context_t> download =
      boost::dynamic_pointer_cast<download_context_t>(event.async_cmd());
  if (!layer.carries_downloads() || layer.server_end_arrived()) {
    layer.give_back_unstarted(event.async_cmd());
    return false;
  }
  layer.text_layer->send(download ? download->make_request(layer.download_request_out(download))
                                  : event.async_cmd()->make_request());
  return true;
}

}  // namespace

sc::result layer_t::st_disconnected_t::react(const ev_download_update_request_t& event) {
  machine_t& machine = outermost_context();
  if (!machine.was_connected) return defer_event();
  // The link is gone for good; the command goes unstarted, without done.
  machine.layer.give_back_unstarted(event.async_cmd());
  return discard_event();
}

layer_t::st_connected_t::st_connected_t(my_context context) : my_base(context) {
  outermost_context().was_connected = true;
}

layer_t::st_wait_authorize_t::st_wait_authorize_t(my_context context) : my_base(context) {
  machine_t& machine = outermost_context();
  machine.current_forward = forward_kind::plain;
}

layer_t::st_ready_init_t::st_ready_init_t(my_context context) : my_base(context) {
  machine_t& machine = outermost_context();
  machine.layer.enable_filters();
  machine.current_forward = forward_kind::enable_filters;
}

// The link is ready: a download that waited for authorisation starts here rather than behind a server command that
// may never come. The forwarder stays the switching one until the download is done.
sc::result layer_t::st_ready_init_t::react(const ev_download_update_request_t& event) {
  TRACE_FRAME();
  if (!send_request(outermost_context(), event)) return discard_event();
  return transit<st_ready_update_in_progress_t>();
}

layer_t::st_ready_t::st_ready_t(my_context context) : my_base(context) {
  machine_t& machine = outermost_context();
  machine.current_forward = forward_kind::plain;
}

sc::result layer_t::st_ready_t::react(const ev_download_update_request_t& event) {
  TRACE_FRAME();
  if (!send_request(outermost_context(), event)) return discard_event();
  return transit<st_ready_update_in_progress_t>();
}

layer_t::st_ready_update_in_progress_t::st_ready_update_in_progress_t(my_context context)
    : state_with_async_cmd(context) {
  outermost_context().layer.watch_download(boost::dynamic_pointer_cast<download_context_t>(cmd));
}

layer_t::st_ready_update_in_progress_t::~st_ready_update_in_progress_t() {
  machine_t& machine = outermost_context();
  machine.layer.unwatch_download();
  if (const auto download = boost::dynamic_pointer_cast<download_context_t>(cmd))
    machine.layer.download_ended(*download);
  for (boost::shared_ptr<io::proto::async_cmd>& waiting : machine.layer.take_waiting_downloads())
    machine.queue_event(ev_download_update_request_t(std::move(waiting)));
}

sc::result layer_t::st_ready_update_in_progress_t::react(const ev_download_update_request_t& event) {
  machine_t& machine = outermost_context();
  if (machine.layer.carries_downloads())
    machine.layer.queue_download(event.async_cmd());
  else
    machine.layer.give_back_unstarted(event.async_cmd());
  return discard_event();
}

layer_t::st_ready_raw_t::st_ready_raw_t(my_context context) : my_base(context) {
  machine_t& machine = outermost_context();
  // An agent command still under way reaches the server numbered; the agent's raw bytes end the numbering.
  machine.layer.text_layer->disable_input_parser();
  machine.current_forward = forward_kind::disable_parser;
}

sc::result layer_t::st_ready_raw_t::react(const ev_download_update_request_t& event) {
  // Raw bytes are the agent's own stream: no request of ours can go into it.
  outermost_context().layer.give_back_unstarted(event.async_cmd());
  return discard_event();
}

}  // namespace srv_side
