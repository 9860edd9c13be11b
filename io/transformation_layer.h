#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/request_queue.h"

namespace io {

class discovery_layer;

// What the layer above the transformation layer hears: decoded bytes and the connection's ups and downs.
class transformation_layer_events {
 public:
  virtual void on_connected(const boost::system::error_code& code) = 0;
  virtual void on_disconnected() = 0;
  virtual void on_data_arrived(request_queue& data) = 0;
  // An incoming filter could not decode its input; the connection is closed right after.
  virtual void on_error(const char* what) = 0;
  virtual ~transformation_layer_events() = default;
};

// The layer that runs every byte of a connection through its filter chains (compression when agreed).
class transformation_layer {
 public:
  // Encodes outgoing bytes. The input requests stay with the caller, which keeps them alive until the write that
  // carries their encoded bytes has completed; an encoder may move a completion onto one of its output requests.
  class outcoming_filter {
   public:
    virtual request_queue process(request_queue& in) = 0;
    // Whatever the encoder still holds, so that the peer can decode everything processed so far.
    virtual request_queue flush() = 0;
    virtual const char* name() const = 0;
    virtual ~outcoming_filter() = default;
  };

  // Decodes arriving bytes; an empty result means more input is needed.
  class incoming_filter {
   public:
    virtual request_queue process(request_queue& in) = 0;
    virtual const char* name() const = 0;
    virtual ~incoming_filter() = default;
  };

  typedef boost::shared_ptr<outcoming_filter> outcoming_filter_ptr;
  typedef boost::shared_ptr<incoming_filter> incoming_filter_ptr;

  class internal_error : public std::runtime_error {
   public:
    explicit internal_error(const std::string& text) : std::runtime_error(text) {}
  };

  // Input that a decoder cannot make sense of; fatal for the connection.
  class incoming_filter_error : public std::exception {
   public:
    explicit incoming_filter_error(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    std::string text_;
  };
};

}  // namespace io
