#include "proxy/cln_side_layer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/zlib_filters.h"
#include "kern/logger.h"
#include "kern/timestamp.h"
#include "kern/trace_frame.h"
#include "proxy/proxy_connection.h"
#include "proxy/update_request_reader.h"

namespace cln_side {

using io::detail::make_weak_binder;
using io::proto::cmd_builder_t;

io::request_queue format_cmd(const std::string& name, bool has_body, const io::proto::params_range& params,
                             std::vector<char>&& body, boost::function<void(bool)> on_done,
                             io::proto::body_charge_t charge) {
  TRACE_FRAME();
  cmd_builder_t builder(name, has_body, std::move(on_done));
  if (!params.empty()) builder.raw_params(params.begin(), params.size());
  if (has_body && !body.empty()) {
    // The body's request holds the charge, and lets it go when it is released: written, dropped or reset.
    io::request_queue::callback_type release;
    if (!charge.empty()) release = [held = std::make_shared<io::proto::body_charge_t>(std::move(charge))](bool) {};
    builder.body(io::request_queue::from_vector(std::move(body), release));
  }
  return builder.finish();
}

boost::shared_ptr<layer_t> layer_t::create(boost::asio::io_context& io_service,
                                           const boost::weak_ptr<proxy_connection_t>& owner,
                                           const io::proto::text_protocol_layer_options& options,
                                           const io::strand_ptr& strand,
                                           const boost::shared_ptr<ping_schedule_t>& pings) {
  TRACE_FRAME();
  const ping_schedule_t::period_type period = ping_schedule_t::period_of(options.agent_ping_period);
  return create_layer(io_service, owner, options, strand,
                      pings && pings->period() == period ? pings : ping_schedule_t::create(io_service, period));
}

layer_t::layer_t(make_key, boost::asio::io_context& io_service, const boost::weak_ptr<proxy_connection_t>& owner,
                 const io::proto::text_protocol_layer_options& options, const io::strand_ptr& strand,
                 const boost::shared_ptr<ping_schedule_t>& pings)
    : app_layer_base(io::proto::text_protocol_layer::create(io_service, options, strand)),
      owner_(owner),
      pings_(pings) {}

layer_t::~layer_t() = default;

const std::uint64_t layer_t::max_held_body_bytes = max_update_request_body;

void layer_t::on_command_header(std::uint32_t seq, const std::string& name,
                                const boost::optional<std::uint64_t>& body_size, const params_range& params) {
  app_layer_base::on_command_header(seq, name, body_size, params);
  settle_body(body_size);
}

void layer_t::settle_body(const boost::optional<std::uint64_t>& body_size) {
  if (body_size.value_or(0) == 0 || text_layer->body_has_writer()) return;
  if (!text_layer->body_capped()) return text_layer->discard_body();
  text_layer->cap_body(max_held_body_bytes);
}

void layer_t::release_update_request(bool read) {
  TRACE_FRAME();
  if (!text_layer->body_held()) return;
  if (!read) text_layer->discard_body();
  text_layer->hold_body(false);
}

boost::shared_ptr<proxy_connection_t> layer_t::owner() const {
  return owner_.lock();
}

boost::function<void(bool)> layer_t::restart_ping() {
  return make_weak_binder(&layer_t::start_timer, weak_from_this());
}

void layer_t::forward(const std::string& name, bool has_body, const params_range& params, std::vector<char>&& body,
                      io::proto::body_charge_t charge) {
  TRACE_FRAME();
  text_layer->send(format_cmd(name, has_body, params, std::move(body),
                              ping_enabled_ ? restart_ping() : boost::function<void(bool)>(), std::move(charge)));
}

void layer_t::forward_disable_parser(const std::string& name, bool has_body, const params_range& params,
                                     std::vector<char>&& body, io::proto::body_charge_t charge) {
  TRACE_FRAME();
  forward_built_disable_parser(
      format_cmd(name, has_body, params, std::move(body), boost::function<void(bool)>(), std::move(charge)));
}

void layer_t::forward_built_disable_parser(io::request_queue&& command) {
  TRACE_FRAME();
  // The switch waits for the command under way: a held request goes as it comes.
  release_update_request(false);
  // The link is raw from here on: an entry still scheduled finds it so and sends nothing.
  text_layer->send_and_disable_parser(std::move(command));
}

void layer_t::forward_relayed(io::request_queue&& command) {
  TRACE_FRAME();
  // The write of the command's last byte restarts the keep-alive, as a command built whole does.
  if (ping_enabled_) command.append(io::request_queue::from_const_data("", 0, restart_ping()));
  text_layer->send(std::move(command));
}

void layer_t::forward_enable_filters(const std::string& name, bool has_body, const params_range& params,
                                     std::vector<char>&& body, io::proto::body_charge_t charge) {
  TRACE_FRAME();
  forward_built_enable_filters(
      format_cmd(name, has_body, params, std::move(body), boost::function<void(bool)>(), std::move(charge)));
}

void layer_t::forward_built_enable_filters(io::request_queue&& command) {
  TRACE_FRAME();
  const bool again = ping_enabled_;
  ping_enabled_ = true;
  command.append(io::request_queue::from_const_data("", 0, restart_ping()));
  const boost::shared_ptr<proxy_connection_t> owner = owner_.lock();
  // A second positive answer only passes: a second pair of filters would compress the link twice.
  if (!again && owner && owner->comp_allowed) {
    // The agent compresses from the first command it sends once it has read the answer: what it sent before, held
    // behind a request or waiting in the socket, is read plain.
    text_layer->send_and_add_filters(std::move(command), boost::make_shared<io::zlib_deflate_filter>(),
                                     boost::make_shared<io::zlib_inflate_filter>());
  } else {
    text_layer->send(std::move(command));
  }
}

void layer_t::forward_built(io::request_queue&& command) {
  TRACE_FRAME();
  text_layer->send(std::move(command));
}

void layer_t::forward_raw(io::request_queue&& data) {
  TRACE_FRAME();
  text_layer->send_raw(std::move(data));
}

void layer_t::disable_parser() {
  TRACE_FRAME();
  release_update_request(false);
  // A server command still under way reaches the agent numbered; the server's raw bytes end the numbering.
  text_layer->disable_input_parser();
}

void layer_t::send_srs_update(std::uint32_t request_number, const files_t& files) {
  TRACE_FRAME();
  const boost::shared_ptr<proxy_connection_t> owner = owner_.lock();
  // Raw bytes are the agent's own stream: an answer of the proxy's would land inside it.
  if (!owner || text_layer->raw()) return;
  io::request_queue contents;
  for (const boost::shared_ptr<const io::served_file>& file : files)
    contents.append(io::request_queue::from_file(file, io::request_queue::callback_type()));
  cmd_builder_t builder("SRS_UPDATE", true);
  builder.param(request_number);
  if (owner->version_at_least(2, 9)) {
    const std::string total = std::to_string(contents.size());
    const std::string range = "R0:" + total + " S" + total;
    builder.raw_params(range.data(), range.size());
  }
  builder.body(std::move(contents));
  // No completion: update answers do not count as traffic for the keep-alive.
  text_layer->send(builder.finish());
}

// A write completion, on the strand: on the hot path of relayed commands, so it notes the time and leaves the
// schedule alone while an entry of this link is in it; that entry, once due, looks at the time again.
void layer_t::start_timer(bool) {
  last_write_ = now_ms();
  // Raw bytes are the agent's own stream now: a "PING" would land inside it.
  if (!ping_scheduled_ && !text_layer->raw()) schedule_ping(pings_->period());
}

// Milliseconds of the steady clock in 32 bits: only differences are taken, and one entry looks at most one period
// back, so the wrap every 49 days never shows.
std::uint32_t layer_t::now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count());
}

// The entry holds the layer weakly: a layer that goes leaves it to drop when due, and until then the weak reference
// keeps the layer's memory (not the layer) allocated, for at most one period.
void layer_t::schedule_ping(ping_schedule_t::period_type after) {
  ping_scheduled_ = true;
  pings_->add(clock_type::now() + after, weak_from_this());
}

// The schedule's thread, with the layer alive: the entry moves onto the strand before it touches the link, and so
// does the schedule's hold, which may be the last once the pair has let the layer go.
void layer_t::on_deadline(boost::shared_ptr<layer_t>&& layer) {
  const io::strand_ptr strand = layer->text_layer->strand();
  io::post_holding(*strand, std::move(layer), [](layer_t& alive) { alive.on_ping_timer(); });
}

void layer_t::on_ping_timer() {
  TRACE_FRAME();
  IO_ON_STRAND(*text_layer->strand());
  ping_scheduled_ = false;
  // Checked and sent in one step on the strand, so an "INSTALL" cannot come between.
  if (text_layer->raw()) return;
  // A write since the entry was made moved the moment on.
  const ping_schedule_t::period_type since_write(static_cast<std::uint32_t>(now_ms() - last_write_));
  if (since_write < pings_->period()) return schedule_ping(pings_->period() - since_write);
  text_layer->send(cmd_builder_t("PING", false, restart_ping())
                       .param(static_cast<std::uint64_t>(timestamp_t::now().ticks))
                       .finish());
}

void layer_t::on_connected(const boost::system::error_code&) {}

void layer_t::pass_raw(io::request_queue&& data) {
  if (const auto listener = events()) listener->agent_raw(std::move(data));
}

void layer_t::pass_backlog(bool over) {
  if (const auto listener = events()) listener->agent_backlog(over);
}

void layer_t::pass_end(link_end end) {
  if (const auto listener = events()) listener->agent_end(end);
}

}  // namespace cln_side
