#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "io/proto/cmd_handler_iface.h"
#include "io/proto/progress_watcher_iface.h"
#include "kern/static_xtor.h"

namespace io {
namespace proto {

// Makes a new handler for a command received by layer; the caller owns it.
template <typename Layer>
using handler_factory = std::unique_ptr<cmd_handler_iface> (*)(Layer& layer);

// A side's handlers by exact command name; Layer's handler_registry() and default_handler_factory() hold them
// (app_layer_base supplies both).
template <typename Layer>
using handler_registry_t = boost::unordered_map<std::string, handler_factory<Layer>>;

namespace detail {

template <typename Cmd, typename = void>
struct has_on_begin : std::false_type {};
template <typename Cmd>
struct has_on_begin<Cmd, std::void_t<decltype(std::declval<Cmd&>().on_begin())>> : std::true_type {};

}  // namespace detail

// The base of every command handler of both sides. Cmd derives from it and supplies on_complete (and, where it needs
// one, on_begin), the static name unless it is its side's default handler, and an out-of-line virtual destructor in
// its own source file, which is where its registration is emitted (see sys::static_xtor).
template <typename Cmd, typename Layer, int is_default>
class cmd_handler_base
    : public cmd_handler_iface,
      public sys::static_xtor<cmd_handler_base<Cmd, Layer, is_default>, cmd_handler_base<Cmd, Layer, is_default>> {
 public:
  static std::unique_ptr<cmd_handler_iface> create(Layer& of) {
    std::unique_ptr<Cmd> handler(new Cmd);
    handler->layer = &of;
    return handler;
  }

  // Before main, once per handler class.
  static void register_class() {
    if constexpr (is_default != 0)
      Layer::default_handler_factory() = &create;
    else
      Layer::handler_registry()[Cmd::name()] = &create;
  }

  void begin(std::uint32_t seq_, const std::string& name_, boost::optional<std::uint64_t> body_size_,
             const params_range& params_) override {
    seq = seq_;
    if (is_default) name = name_;
    body_size = body_size_;
    params = params_;
    if constexpr (detail::has_on_begin<Cmd>::value) static_cast<Cmd*>(this)->on_begin();
    if (body_size) start_time = boost::posix_time::second_clock::local_time();
  }

  void progress(std::uint64_t body_length, std::uint64_t received) override {
    static_cast<void>(body_length);
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const std::int32_t elapsed = static_cast<std::int32_t>((now - start_time).total_seconds());
    // Bytes per second. A clock set back gives a negative count, which taken as unsigned divides to 0.
    const std::uint64_t rate =
        elapsed == 0 ? 0 : received / static_cast<std::uint64_t>(static_cast<std::int64_t>(elapsed));
    for (const boost::shared_ptr<progress_watcher_iface>& watcher : watchers) {
      watcher->set_received(received);
      watcher->set_rate(rate);
    }
  }

  void complete(std::vector<char>& body_) override {
    body.swap(body_);
    static_cast<Cmd*>(this)->on_complete();
  }

  std::uint32_t seq = 0;
  // The received name, kept by a default handler only: it serves every unregistered name.
  std::string name;
  boost::optional<std::uint64_t> body_size;
  params_range params;
  std::vector<char> body;
  std::vector<boost::shared_ptr<progress_watcher_iface>> watchers;
  // The layer that made the handler and owns it.
  Layer* layer = nullptr;
  boost::posix_time::ptime start_time;
};

}  // namespace proto
}  // namespace io
