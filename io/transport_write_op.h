#pragma once

// The write operation of a transport connection (io/transport_connection.h); only its definition includes this.

#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "io/request_queue.h"
#include "io/request_queue_cursor.h"
#include "io/served_file.h"
#include "io/transport_connection.h"

namespace io {

// One send's whole write, moved from each gather write's completion into the next: the requests travel with it,
// so nothing is allocated per step beyond the operation itself, and a write that outlives its connection still
// releases its requests and tells the sender.
template <typename P>
class transport_layer::impl<P>::write_op {
 public:
  write_op(boost::weak_ptr<impl> connection, request_queue&& data, send_done_type&& done)
      : connection_(std::move(connection)), data_(std::move(data)), cursor_(data_), done_(std::move(done)) {}
  // The cursor points into the requests, which stay where they are when the queue moves.
  write_op(write_op&&) = default;

  request_queue_cursor::batch_type next_batch(bool stop_at_files) const { return cursor_.next_batch(stop_at_files); }
  const request_from_file* file_at_head() const { return cursor_.file_at_head(); }
  std::size_t offset() const { return cursor_.offset(); }
  bool done() const { return cursor_.done(); }
  // Moves past bytes sent by other means than a gather write; true once every byte is out.
  bool advance(std::size_t bytes) {
    cursor_.consume(bytes);
    return cursor_.done();
  }
  // Room for a piece of a file read before it is written; kept while the op lives, made on first use.
  char* staging() {
    if (!staging_) staging_.reset(new char[file_piece_size]);
    return staging_.get();
  }
  // A send of this op's own failed: the connection goes as on a failed gather write.
  void fail(impl& connection, const boost::system::error_code& error) {
    connection.write_ended();
    connection.on_write_failed(error);
    drop_unsent(std::move(data_), done_);
  }

  // On the strand, like the write's start.
  void operator()(const boost::system::error_code& error, std::size_t bytes) {
    // The connection may be gone (its socket closed, the write aborted) or let go meanwhile: the write ends here.
    boost::shared_ptr<impl> alive = connection_.lock();
    if (!error) {
      cursor_.consume(bytes);
      if (cursor_.done()) {
        if (alive) alive->write_ended();
        data_.mark_sent();
        data_.clear();
        if (done_) done_(true);
        return;
      }
    }
    if (alive && !error && !alive->retired_) {
      if (bytes != 0) alive->tell_write_progress();
      alive->write_some(std::move(*this));
      return;
    }
    if (alive) alive->write_ended();
    if (alive && error) alive->on_write_failed(error);
    drop_unsent(std::move(data_), done_);
  }

 private:
  boost::weak_ptr<impl> connection_;
  request_queue data_;
  request_queue_cursor cursor_;
  send_done_type done_;
  std::unique_ptr<char[]> staging_;
};

}  // namespace io
