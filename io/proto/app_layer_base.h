#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/proto/cmd_handler_base.h"
#include "io/proto/cmd_handler_iface.h"
#include "io/proto/link_end.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_layer_events.h"
#include "io/request_queue.h"
#include "kern/log_escape.h"
#include "kern/logger.h"

namespace io {
namespace proto {

// The base of both side layers: it hears the commands of its text layer and hands each to a handler chosen by the
// command's exact name from the side's registry, else the side's default handler, else a dummy that reports the name
// as unknown. It also hands the link's own events to the side's hooks, and makes the layers:
// Layer supplies on_connected, and the tag of its log lines as Layer::log_tag.
template <typename Layer, typename TextLayer = text_protocol_layer>
class app_layer_base : public text_protocol_layer_events {
 public:
  // For layer operations meant only for the command handlers.
  struct access_tag_t {};

  // Serves a name that no handler of the side serves: at its end the link hears "unknown command " and the name.
  class dummy_cmd_handler : public cmd_handler_iface {
   public:
    explicit dummy_cmd_handler(text_protocol_layer_events& events) : events_(events) {}
    void begin(std::uint32_t, const std::string& name, boost::optional<std::uint64_t>, const params_range&) override {
      name_ = name;
    }
    void progress(std::uint64_t, std::uint64_t) override {}
    void complete(std::vector<char>&) override {
      events_.on_violation(("unknown command " + log_escaped(name_)).c_str());
    }

   private:
    // The layer, which owns this handler.
    text_protocol_layer_events& events_;
    std::string name_;
  };

  // The side's handlers by exact name and its default handler, one pair per side layer class. Filled before main by
  // the handlers' registration objects, only read afterwards; made on first use, which may come from a registration
  // in another file before that file's own statics exist.
  static handler_registry_t<Layer>& handler_registry() {
    static handler_registry_t<Layer> registry = [] {
      handler_registry_t<Layer> made(11);
      made.max_load_factor(1.0f);
      return made;
    }();
    return registry;
  }
  static handler_factory<Layer>& default_handler_factory() {
    static handler_factory<Layer> factory = nullptr;
    return factory;
  }

  // All on the link's strand, one call at a time.
  void on_command_header(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const params_range& params) override {
    std::unique_ptr<cmd_handler_iface> handler = make_handler(name);
    // A command whose header came but which never completed: its handler goes without complete.
    current_handler = std::move(handler);
    try {
      current_handler->begin(seq, name, body_size, params);
    } catch (...) {
      // Refused at its header: its body is still read, to keep the framing, and dropped as it comes, never collected.
      text_layer->discard_body();
      throw;
    }
  }

  void on_body_progress(std::uint64_t body_length, std::uint64_t received) override {
    if (current_handler) current_handler->progress(body_length, received);
  }

  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&, const params_range&,
                  std::vector<char>& body) override {
    // Released whether complete returns or throws.
    const std::unique_ptr<cmd_handler_iface> handler = std::move(current_handler);
    if (handler) handler->complete(body);
  }

  typedef io::proto::link_end link_end;

  // The link's own events go to the side's pass_ hooks, which hand them to the owner of the pair.
  void on_disconnected() override { pass_end(link_end::disconnected); }
  void on_raw_data(request_queue& data) override { pass_raw(std::move(data)); }
  void on_output_backlog(bool over) override { pass_backlog(over); }
  void on_input_ended() override { pass_end(link_end::input_ended); }
  void on_input_end_seen() override { pass_end(link_end::input_end_seen); }
  void on_output_ended() override { pass_end(link_end::output_ended); }
  void on_violation(const char* text) override {
    LOG_ERROR("%s %s: Violation: %s", Layer::log_tag, name().c_str(), text);
  }

  // On the strand, or during set-up.
  std::string name() const { return text_layer->name(); }

  boost::shared_ptr<TextLayer> text_layer;
  // The handler of the command being received; none between commands.
  std::unique_ptr<cmd_handler_iface> current_handler;

 protected:
  // What a side layer's constructor takes first, so that only create_layer makes one.
  class make_key {
    friend class app_layer_base;
    explicit make_key() = default;
  };

  explicit app_layer_base(const boost::shared_ptr<TextLayer>& text) : text_layer(text) {}

  // On the link's strand; a layer without an owner drops them.
  virtual void pass_raw([[maybe_unused]] request_queue&& data) {}
  virtual void pass_backlog([[maybe_unused]] bool over) {}
  virtual void pass_end([[maybe_unused]] link_end end) {}
  ~app_layer_base() override = default;

  // A layer with its text layer's events wired to it; the link runs without an idle timeout, whatever the options
  // say. The layer and its control block are one allocation; Made, a class derived from Layer, brings what it adds
  // into the same block.
  template <typename Made = Layer, typename... Args>
  static boost::shared_ptr<Layer> create_layer(Args&&... args) {
    const boost::shared_ptr<Layer> layer = boost::make_shared<Made>(make_key(), std::forward<Args>(args)...);
    layer->text_layer->set_events(boost::weak_ptr<text_protocol_layer_events>(layer));
    layer->text_layer->set_idle_timeout(boost::posix_time::time_duration(boost::posix_time::pos_infin));
    return layer;
  }

 private:
  std::unique_ptr<cmd_handler_iface> make_handler(const std::string& name) {
    Layer& layer = static_cast<Layer&>(*this);
    const handler_registry_t<Layer>& registry = Layer::handler_registry();
    const auto found = registry.find(name);
    if (found != registry.end()) return found->second(layer);
    if (const handler_factory<Layer> fallback = Layer::default_handler_factory()) return fallback(layer);
    return std::unique_ptr<cmd_handler_iface>(new dummy_cmd_handler(*this));
  }
};

}  // namespace proto
}  // namespace io
