/*
 * Carries a connection's bytes through filter chains between the layer above and a discovery layer
 * below. Outgoing data goes into an output batcher, which hands batches of up to write_chunk_size
 * to write_batch and learns of their completions by ticket. Arriving data is decoded by the
 * incoming chain before it reaches the events sink. A failure on either side ends the output or
 * the input and drops the connection, and a connection's end removes every filter from both
 * chains.
 */
#include "io/transformation_layer.h"

#include <boost/bind/bind.hpp>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/discovery/discovery_layer.h"
#include "io/incoming_chain.h"
#include "io/output_batcher.h"
#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/trace_frame.h"

namespace io {

boost::shared_ptr<transformation_layer> transformation_layer::create(boost::asio::io_service& io_service,
                                                                     const transformation_layer_options& options) {
  // The events are wired only after construction, because a weak_ptr to the layer needs the
  // shared_ptr that owns it.
  boost::shared_ptr<transformation_layer> layer(new transformation_layer(io_service, options));
  layer->lower_->set_events(boost::weak_ptr<discovery_layer_events>(layer));
  return layer;
}

// The batcher's callbacks hold the raw this, so only write completions from below go through a
// weak hold.
transformation_layer::transformation_layer(boost::asio::io_service& io_service,
                                           const transformation_layer_options& options)
    : io_service_(io_service),
      options_(options),
      output_(new output_batcher(
          options.write_chunk_size,
          boost::bind(&transformation_layer::write_batch, this, boost::placeholders::_1, boost::placeholders::_2),
          boost::bind(&transformation_layer::on_filter_joined, this, boost::placeholders::_1))),
      input_(new incoming_chain),
      lower_(discovery_layer::create(io_service, options)) {}

// The output goes first: the completions it runs may still ask for the connection's name.
transformation_layer::~transformation_layer() {
  output_.reset();
}

void transformation_layer::set_events(const boost::weak_ptr<transformation_layer_events>& sink) {
  events_sink_ = sink;
}

void transformation_layer::send(request_queue data) {
  TRACE_FRAME();
  // A batcher that throws is left in an unknown state, so its output is reset and the connection
  // dropped before the exception reaches the caller.
  try {
    output_->send(data);
  } catch (...) {
    fail_output();
    throw;
  }
}

void transformation_layer::send_and_add_outcoming_filter(request_queue data, const outcoming_filter_ptr& filter) {
  TRACE_FRAME();
  try {
    output_->send_and_add_filter(data, filter);
  } catch (...) {
    fail_output();
    throw;
  }
}

void transformation_layer::add_outcoming_filter(const outcoming_filter_ptr& filter) {
  TRACE_FRAME();
  try {
    output_->add_filter(filter);
  } catch (...) {
    fail_output();
    throw;
  }
}

void transformation_layer::add_incoming_filter(const incoming_filter_ptr& filter) {
  input_->add(filter);
  LOG_TRACE3("[Layer/Transformation] %s: %s added to incoming stream", name().c_str(), filter->name());
}

void transformation_layer::on_filter_joined(const outcoming_filter_ptr& filter) {
  LOG_TRACE3("[Layer/Transformation] %s: %s added to outcoming stream", name().c_str(), filter->name());
}

std::string transformation_layer::name() const {
  return lower_->name();
}

void transformation_layer::disconnect() {
  lower_->disconnect();
}

transformation_layer::strand_ptr transformation_layer::strand() const {
  return lower_->strand();
}

void transformation_layer::write_batch(request_queue& batch, std::uint64_t ticket) {
  // The ticket goes back with the completion to name the batch. The weak hold means a write that
  // finishes after the layer is gone runs nothing.
  lower_->send(std::move(batch),
               boost::bind(detail::make_weak_binder(&transformation_layer::on_write_done, weak_from_this()), ticket,
                           boost::placeholders::_1));
}

void transformation_layer::on_write_done(std::uint64_t ticket, bool written) {
  TRACE_FRAME();
  // A dropped batch stays in flight until the output is reset, as the connection's end does.
  if (!written) return;
  try {
    // A throw from write_done ends the output as a failed send does. Here it is logged instead of
    // rethrown, because this runs as a write's completion.
    output_->write_done(ticket);
  } catch (...) {
    report_current_exception(log_level::error, "[Layer/Transformation] %s: Cannot process more requests",
                             name().c_str());
    fail_output();
  }
}

void transformation_layer::fail_output() {
  output_->reset();
  disconnect();
}

void transformation_layer::on_connected(const boost::system::error_code& code) {
  boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock();
  if (sink) sink->on_connected(code);
}

void transformation_layer::on_disconnected() {
  TRACE_FRAME();
  // Batches still in flight are given up before the layer above hears of the end.
  output_->reset();
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_disconnected();
  // A new connection starts unfiltered.
  input_->clear();
  output_->remove_filters();
  LOG_TRACE3("[Layer/Transformation] %s: All filter removed from incoming  and outcoming streams", name().c_str());
}

void transformation_layer::on_data_arrived(request_queue& data) {
  TRACE_FRAME();
  std::size_t through = 0;
  try {
    // A false result means the filters need more input and nothing is ready for the layer above
    // yet. The position kept in through is carried on into decode_joined.
    if (!input_->decode(data, through)) return;
    for (;;) {
      // The sink is locked again each round, because the layer above may let go of it inside its
      // own on_data_arrived.
      boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock();
      if (!sink) return;
      sink->on_data_arrived(data);
      if (data.empty()) return;
      // The layer above stopped behind a command that switched the road: what follows is for the new filters.
      if (!input_->decode_joined(data, through)) {
        data.clear();
        return;
      }
    }
  } catch (const incoming_filter_error& failure) {
    // Whatever was left undelivered is dropped, and then the layer above hears of the error before
    // the connection closes.
    data.clear();
    fail_input(failure.what());
  }
}

void transformation_layer::fail_input(const char* what) {
  if (boost::shared_ptr<transformation_layer_events> sink = events_sink_.lock()) sink->on_error(what);
  disconnect();
}

}  // namespace io
