#include "io/proto/transformation_layer.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "io/detail/loop_timers.h"
#include "io/detail/weak_binder.h"
#include "io/discovery/discovery_layer.h"
#include "io/peer_progress.h"
#include "io/progress_clock.h"
#include "io/proto/incoming_chain.h"
#include "io/proto/output_batcher.h"
#include "io/served_file.h"
#include "io/transport_layer.h"
#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/trace_frame.h"

namespace io {

boost::shared_ptr<transformation_layer> transformation_layer::create(boost::asio::io_context& io_service,
                                                                     const transformation_layer_options& options,
                                                                     const strand_ptr& strand) {
  const boost::shared_ptr<transformation_layer> layer =
      boost::make_shared<transformation_layer>(make_key(), io_service, options, strand);
  layer->transport_->set_events(boost::weak_ptr<transport_layer_events>(layer));
  return layer;
}

namespace {

output_batcher::limits batcher_limits(const transformation_layer_options& options) {
  output_batcher::limits limits;
  limits.chunk_size = options.write_chunk_size;
  limits.gather_limit = options.write_gather_limit;
  limits.high_water_mark = options.output_high_water_mark;
  return limits;
}

}  // namespace

// Runs while output waits on the peer; looks at the peer a few times per stall time.
struct transformation_layer::stall_watch_t {
  stall_watch_t(boost::asio::io_context& loop, int socket, std::chrono::milliseconds stall)
      : timer(loop), peer(socket), clock(stall) {}
  steady_timer_t timer;
  peer_progress peer;
  // Quiet since the peer was last seen taking output, or the output began to wait.
  progress_clock clock;
  // Bytes went into the socket since the last look: progress only where the socket cannot say what its peer took.
  bool wrote = false;
};

// What a link holds only while someone waits for its output to be idle, or while its output waits on the peer.
struct transformation_layer::output_wait_t {
  // At most max_output_idle_waiters, in the order they came.
  std::vector<boost::function<void()>> on_idle;
  std::optional<stall_watch_t> stall;

  bool empty() const { return on_idle.empty() && !stall; }
};

transformation_layer::transformation_layer(make_key, boost::asio::io_context& io_service,
                                           const transformation_layer_options& options, const strand_ptr& strand)
    : input_(options.decode_step),
      transport_(transport_layer::create(io_service, options, strand)),
      connect_(options == discovery::explorer::settings() ? nullptr : std::make_unique<connect_state_t>(options)),
      output_stall_ms_(watch_milliseconds(options.output_stall_time)),
      output_(batcher_limits(options), *this) {}

transformation_layer::~transformation_layer() = default;

void transformation_layer::set_events(const boost::weak_ptr<transformation_layer_events>& sink) {
  events_sink_ = sink;
}

void transformation_layer::connect(const std::string& addresses) {
  // A connect under way is started over by its own discovery layer, which tells its outcome from the earlier one's.
  if (!connect_) connect_ = std::make_unique<connect_state_t>(discovery::explorer::settings());
  if (!connect_->connector) {
    connect_->connector = discovery_layer::create(transport_, connect_->probe_settings);
    connect_->connector->set_events(boost::weak_ptr<discovery_layer_events>(shared_from_this()));
  }
  // Held here: the outcome, on the strand, may let the layer go before the call returns.
  const boost::shared_ptr<discovery_layer> connector = connect_->connector;
  connector->connect(addresses);
}

void transformation_layer::drop_connector() {
  if (!connect_) return;
  connect_->connector.reset();
  if (connect_->probe_settings == discovery::explorer::settings()) connect_.reset();
}

void transformation_layer::attach(stream_socket_variant socket, shared_text_t name) {
  // A connect under way is abandoned: its connection goes with the attach, and its outcome with its layer.
  drop_connector();
  transport_->set_events(boost::weak_ptr<transport_layer_events>(shared_from_this()));
  transport_->attach(std::move(socket), std::move(name));
}

void transformation_layer::send(request_queue&& data) {
  IO_ON_STRAND(*strand());
  // Past the end of the output nothing more may reach the wire.
  if (ending_output_) return drop_past_end(data);
  output_.enqueue(std::move(data));
  pump_output();
}

void transformation_layer::send_and_add_outcoming_filter(request_queue&& data, const outcoming_filter_ptr& filter) {
  IO_ON_STRAND(*strand());
  if (ending_output_) return drop_past_end(data);
  output_.enqueue_and_add_filter(std::move(data), filter);
  pump_output();
}

void transformation_layer::add_outcoming_filter(const outcoming_filter_ptr& filter) {
  IO_ON_STRAND(*strand());
  output_.enqueue_filter(filter);
  // Joins at once when nothing is queued or in flight before it.
  pump_output();
}

void transformation_layer::drop_past_end(request_queue& data) {
  if (data.empty()) return;
  LOG_DEBUG3("[Layer/Transformation] %s: Output sent past the end of the output dropped", name().c_str());
  data.clear();
}

void transformation_layer::end_output() {
  IO_ON_STRAND(*strand());
  if (ending_output_) return;
  ending_output_ = true;
  finish_output_if_drained();
}

void transformation_layer::finish_output_if_drained() {
  if (!ending_output_ || output_ended_ || output_.writing() || output_.backlog() != 0) return;
  output_ended_ = true;
  transport_->shutdown_output();
  LOG_DEBUG3("[Layer/Transformation] %s: Output ended", name().c_str());
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_output_ended();
}

void transformation_layer::pump_output() {
  TRACE_FRAME();
  if (!output_.writing() &&
      (gathered_ || write_gather::join(weak_from_this(), &transformation_layer::write_gathered))) {
    gathered_ = true;
    // Only the write waits: a backlog over the mark holds the sources back at once.
    output_.tell_backlog();
    return;
  }
  // What comes while a write is in flight waits behind it, maybe on a peer that reads nothing.
  const bool behind_write = output_.writing();
  try {
    output_.pump();
  } catch (const file_changed_error&) {
    // As a failed write: the link goes, and the file's owner reports the file.
    fail_output();
  } catch (...) {
    fail_output();
    throw;
  }
  // A large write is watched from its start: a socket that is full already takes none of it, and then no progress
  // would ever start a watch (a parked body would hold its share of the budget for good).
  if (output_.writing() && (behind_write || output_.backlog() >= watched_write_size)) watch_output();
}

void transformation_layer::write_gathered(void* layer) noexcept {
  transformation_layer& self = *static_cast<transformation_layer*>(layer);
  IO_ON_STRAND(*self.strand());
  self.gathered_ = false;
  try {
    self.pump_output();
  } catch (...) {
    // The output has been failed and its link dropped already.
    report_current_exception(log_level::error, "[Layer/Transformation] %s: Cannot write gathered output",
                             self.name().c_str());
  }
}

std::uint64_t transformation_layer::output_backlog() const {
  return output_.backlog();
}

void transformation_layer::when_output_idle(boost::function<void()> idle) {
  IO_ON_STRAND(*strand());
  // More waiters than owners means one of them waits twice, and a list that grows with every wait.
  if (output_wait_ && output_wait_->on_idle.size() >= max_output_idle_waiters)
    throw internal_error(
        string_printf("%s: more than %zu waiters for the output to be idle", name().c_str(), max_output_idle_waiters));
  if (!output_wait_) output_wait_ = std::make_unique<output_wait_t>();
  output_wait_->on_idle.push_back(std::move(idle));
  tell_if_idle();
}

void transformation_layer::tell_if_idle() {
  if (!output_wait_) return;
  // Nothing waits any more: the watch goes with the output it watched.
  if (output_.idle()) output_wait_->stall.reset();
  if (!output_wait_->on_idle.empty() && output_idle()) {
    // Taken out first: a waiter may wait again from its handler.
    for (boost::function<void()>& idle : std::exchange(output_wait_->on_idle, {}))
      boost::asio::post(*strand(), std::move(idle));
  }
  release_output_wait();
}

void transformation_layer::release_output_wait() {
  if (output_wait_ && output_wait_->empty()) output_wait_.reset();
}

// A link that writes commands one at a time never comes here: only output that found a write in flight, or a write
// that the socket did not take at once, starts a watch, and it stays until the output is idle.
void transformation_layer::watch_output() {
  if (output_stall_ms_ == 0) return;
  if (output_wait_ && output_wait_->stall) return;
  const boost::shared_ptr<native_link> link = transport_->native_connection();
  if (!link) return;
  if (!output_wait_) output_wait_ = std::make_unique<output_wait_t>();
  output_wait_->stall.emplace(transport_->io_service(), link->native_handle(),
                              std::chrono::milliseconds(output_stall_ms_));
  arm_output_stall(output_wait_->stall->clock.step());
}

void transformation_layer::arm_output_stall(std::chrono::steady_clock::duration after) {
  steady_timer_t& timer = output_wait_->stall->timer;
  timer.expires_after(after);
  timer.async_wait(boost::asio::bind_executor(
      *strand(), detail::make_weak_binder(&transformation_layer::on_output_stall, weak_from_this())));
}

void transformation_layer::note_output_progress() {
  if (output_wait_ && output_wait_->stall) output_wait_->stall->wrote = true;
}

void transformation_layer::on_write_progress() {
  IO_ON_STRAND(*strand());
  note_output_progress();
  watch_output();
}

void transformation_layer::on_output_stall(const boost::system::error_code& error) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  // Cancelled: the output went idle or the connection ended, and the watch with it.
  if (error || !output_wait_ || !output_wait_->stall) return;
  // The output was dropped without a connection to end.
  if (output_.idle()) return tell_if_idle();
  const boost::shared_ptr<native_link> link = transport_->native_connection();
  if (!link) return;
  stall_watch_t& watch = *output_wait_->stall;
  // Bytes written into the socket are no progress while its peer takes none.
  const bool took = watch.peer.advanced(link->native_handle(), watch.wrote);
  watch.wrote = false;
  if (const auto next = watch.clock.look(took)) return arm_output_stall(*next);
  LOG_WARNING("[Layer/Transformation] %s: No output written for %g s, connection dropped", name().c_str(),
              static_cast<double>(output_stall_ms_) / 1000);
  fail_output();
}

void transformation_layer::pause_reading(pause_reason reason) {
  IO_ON_STRAND(*strand());
  add_pause(reason);
}

void transformation_layer::resume_reading(pause_reason reason) {
  IO_ON_STRAND(*strand());
  remove_pause(reason);
}

void transformation_layer::add_pause(pause_reason reason) {
  const bool was_paused = reading_paused();
  pause_reasons_ |= reason;
  if (was_paused) return;
  transport_->pause_reading();
  tell_reading_paused(true);
}

void transformation_layer::tell_reading_paused(bool paused) {
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_reading_paused(paused);
}

void transformation_layer::remove_pause(pause_reason reason) {
  if ((pause_reasons_ & reason) == 0) return;
  pause_reasons_ &= ~static_cast<unsigned>(reason);
  if (reading_paused()) return;
  // Input the decoders held back goes up before anything read later, so the transport resumes only after it.
  boost::asio::post(*strand(), detail::make_weak_binder(&transformation_layer::on_resumed, weak_from_this()));
}

void transformation_layer::on_resumed() {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  // A pause that came after the resume wins.
  if (reading_paused()) return;
  // What the input kept makes ready on either link of the strand leaves in one write per link, as a read burst's.
  const write_gather gather;
  request_queue nothing;
  deliver(nothing, false, 0);
  if (reading_paused()) return;
  transport_->resume_reading();
  tell_reading_paused(false);
}

void transformation_layer::add_incoming_filter(const incoming_filter_ptr& filter) {
  IO_ON_STRAND(*strand());
  input_.add(filter);
  LOG_TRACE3("[Layer/Transformation] %s: %s added to incoming stream", name().c_str(), filter->name());
}

void transformation_layer::on_filter_joined(const outcoming_filter_ptr& filter) {
  LOG_TRACE3("[Layer/Transformation] %s: %s added to outcoming stream", name().c_str(), filter->name());
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock())
    sink->on_outcoming_filter_joined(filter);
}

std::string transformation_layer::name() const {
  return transport_->name();
}

shared_text_t transformation_layer::shared_name() const {
  return transport_->shared_name();
}

void transformation_layer::disconnect() {
  if (!output_.idle()) return reset();
  transport_->disconnect();
}

void transformation_layer::reset() {
  transport_->reset();
}

transformation_layer::strand_ptr transformation_layer::strand() const {
  return transport_->strand();
}

void transformation_layer::write_batch(request_queue&& batch, std::uint64_t ticket) {
  IO_ON_STRAND(*strand());
  transport_->send(std::move(batch),
                   boost::bind(detail::make_weak_binder(&transformation_layer::on_write_done, weak_from_this()), ticket,
                               boost::placeholders::_1));
}

void transformation_layer::on_write_done(std::uint64_t ticket, bool written) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  try {
    output_.write_done(ticket, written);
  } catch (const file_changed_error&) {
    fail_output();
    return;
  } catch (...) {
    report_current_exception(log_level::error, "[Layer/Transformation] %s: Cannot process more requests",
                             name().c_str());
    fail_output();
    return;
  }
  if (!written) return;
  if (output_.writing()) {
    // The next batch was waiting behind this one.
    note_output_progress();
    watch_output();
  }
  finish_output_if_drained();
  tell_if_idle();
}

void transformation_layer::on_backlog(bool over) {
  IO_ON_STRAND(*strand());
  if (over)
    add_pause(own_backlog);
  else
    remove_pause(own_backlog);
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_output_backlog(over);
}

void transformation_layer::fail_output() {
  output_.reset();
  if (output_wait_) output_wait_->stall.reset();
  release_output_wait();
  reset();
}

// From the connect's discovery layer, which is let go here: the connection it made reports here from now on.
void transformation_layer::on_connected(const boost::system::error_code& code) {
  IO_ON_STRAND(*strand());
  const boost::weak_ptr<transport_layer_events> self(shared_from_this());
  if (code)
    transport_->set_events(self);
  else
    transport_->hand_over_events(self);
  drop_connector();
  boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock();
  if (sink) sink->on_connected(code);
}

void transformation_layer::on_disconnected() {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  output_.reset();
  // A new connection writes again.
  ending_output_ = output_ended_ = false;
  output_wait_.reset();
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_disconnected();
  // A new connection starts unfiltered.
  input_.clear();
  output_.remove_filters();
  LOG_TRACE3("[Layer/Transformation] %s: All filter removed from incoming  and outcoming streams", name().c_str());
}

void transformation_layer::on_input_ended() {
  IO_ON_STRAND(*strand());
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_input_ended();
}

void transformation_layer::on_input_end_seen() {
  IO_ON_STRAND(*strand());
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_input_end_seen();
}

void transformation_layer::on_data_arrived(request_queue& data) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  if (transport_->connection_gone()) return data.clear();
  std::size_t through = 0;
  bool decoded;
  try {
    decoded = input_.decode(data, through);
  } catch (const incoming_filter_error& failure) {
    data.clear();
    fail_input(failure.what());
    return;
  }
  deliver(data, decoded, through);
}

// Input belongs to its connection: once the connection is gone (a violation or failure that ended the link, the
// pair's end, the peer's reset), nothing more of it is decoded or handed up, neither the rest of a chunk, nor what the
// filters hold, nor what a resume posted before the end goes on with. The connection's end clears it.
void transformation_layer::deliver(request_queue& data, bool decoded, std::size_t through) {
  try {
    for (;;) {
      while (decoded) {
        if (transport_->connection_gone()) return data.clear();
        boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock();
        if (!sink) return;
        sink->on_data_arrived(data);
        if (data.empty()) break;
        if (transport_->connection_gone()) return data.clear();
        // The layer above stopped behind a command that switched the road: what follows is for the new filters.
        decoded = input_.decode_joined(data, through);
        if (decoded || data.empty()) continue;
        // It stopped at a command boundary because the link paused: the rest waits for the resume, decoded.
        if (reading_paused()) input_.keep(std::move(data));
        data.clear();
      }
      // The rest waits in the decoders while the link is paused; resume_reading goes on with it.
      if (reading_paused() || transport_->connection_gone()) return;
      if (input_.keeps()) {
        // Bytes that arrived before any filter that joined since: they pass none of them.
        data = input_.take_kept();
        through = input_.size();
        decoded = true;
        continue;
      }
      if (!input_.holds_input()) return;
      decoded = input_.decode(data, through);
      // Held input that gives nothing waits for more input.
      if (!decoded) return;
    }
  } catch (const incoming_filter_error& failure) {
    data.clear();
    fail_input(failure.what());
  }
}

void transformation_layer::fail_input(const char* what) {
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_error(what);
  disconnect();
}

}  // namespace io
