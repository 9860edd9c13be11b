#pragma once

// The server link's connection state machine: its events, states and reactions.

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/deferral.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/in_state_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>
#include <memory>

#include "io/proto/event_with_async_cmd.h"
#include "io/proto/state_machine_with_async_cmds.h"
#include "io/proto/state_with_async_cmd.h"
#include "proxy/srv_side_layer.h"

namespace srv_side {

namespace sc = boost::statechart;

struct layer_t::ev_connected_t : sc::event<ev_connected_t> {};
struct layer_t::ev_disconnected_t : sc::event<ev_disconnected_t> {};
struct layer_t::ev_negotiation_cmd_t : sc::event<ev_negotiation_cmd_t> {};
struct layer_t::ev_authorize_ok_t : sc::event<ev_authorize_ok_t> {};
struct layer_t::ev_switch_raw_t : sc::event<ev_switch_raw_t> {};
struct layer_t::ev_non_negotiation_cmd_t : sc::event<ev_non_negotiation_cmd_t> {};
// The agent link went raw: every connected state gives way to raw relaying, a running download ending failed.
struct layer_t::ev_agent_raw_t : sc::event<ev_agent_raw_t> {};
struct layer_t::ev_download_update_request_t : io::proto::event_with_async_cmd<ev_download_update_request_t> {
  using event_with_async_cmd::event_with_async_cmd;
};
struct layer_t::ev_download_done_t : sc::event<ev_download_done_t> {};

struct layer_t::machine_t : io::proto::state_machine_with_async_cmds<machine_t, st_disconnected_t> {
  explicit machine_t(layer_t& of) : layer(of) {}
  // The states go while the layer is still there.
  ~machine_t() override { terminate(); }

  layer_t& layer;
  // The forwarder of the active state; kept when the link goes down.
  forward_kind current_forward = forward_kind::plain;
  // Before the first connection a download waits for the link; after a loss there is none to wait for.
  bool was_connected = false;
};

struct layer_t::st_disconnected_t : sc::state<st_disconnected_t, machine_t> {
  typedef boost::mpl::list<sc::transition<ev_connected_t, st_connected_t>,
                           sc::custom_reaction<ev_download_update_request_t>>
      reactions;

  explicit st_disconnected_t(my_context context) : my_base(context) {}
  sc::result react(const ev_download_update_request_t& event);
};

struct layer_t::st_connected_t : sc::state<st_connected_t, machine_t, st_wait_authorize_t> {
  typedef boost::mpl::list<sc::transition<ev_disconnected_t, st_disconnected_t>,
                           sc::transition<ev_agent_raw_t, st_ready_raw_t>>
      reactions;

  explicit st_connected_t(my_context context);
};

// Downloads wait here: the link cannot carry them before authorisation.
struct layer_t::st_wait_authorize_t : sc::state<st_wait_authorize_t, st_connected_t> {
  typedef boost::mpl::list<sc::in_state_reaction<ev_negotiation_cmd_t>,
                           sc::transition<ev_authorize_ok_t, st_ready_init_t>,
                           sc::transition<ev_non_negotiation_cmd_t, st_ready_raw_t>,
                           sc::transition<ev_switch_raw_t, st_ready_raw_t>, sc::deferral<ev_download_update_request_t>>
      reactions;

  explicit st_wait_authorize_t(my_context context);
};

// Authorised, link compressed when agreed; the "AUTHORIZE" still to relay goes out through the forwarder that
// switches the agent link too.
struct layer_t::st_ready_init_t : sc::state<st_ready_init_t, st_connected_t> {
  typedef boost::mpl::list<sc::transition<ev_negotiation_cmd_t, st_ready_t>,
                           sc::transition<ev_non_negotiation_cmd_t, st_ready_t>,
                           sc::custom_reaction<ev_download_update_request_t>>
      reactions;

  explicit st_ready_init_t(my_context context);
  sc::result react(const ev_download_update_request_t& event);
};

struct layer_t::st_ready_t : sc::state<st_ready_t, st_connected_t> {
  typedef sc::custom_reaction<ev_download_update_request_t> reactions;

  explicit st_ready_t(my_context context);
  sc::result react(const ev_download_update_request_t& event);
};

struct layer_t::st_ready_raw_t : sc::state<st_ready_raw_t, st_connected_t> {
  typedef boost::mpl::list<sc::custom_reaction<ev_download_update_request_t>, sc::in_state_reaction<ev_agent_raw_t>>
      reactions;

  explicit st_ready_raw_t(my_context context);
  sc::result react(const ev_download_update_request_t& event);
};

struct layer_t::st_ready_update_in_progress_t
    : io::proto::state_with_async_cmd<st_ready_update_in_progress_t, st_connected_t> {
  typedef boost::mpl::list<sc::custom_reaction<ev_download_update_request_t>,
                           sc::transition<ev_download_done_t, st_ready_t>>
      reactions;

  // The download is watched for silence while it runs.
  explicit st_ready_update_in_progress_t(my_context context);
  // The requests that waited go to the state that follows, in order, as deferred events would.
  ~st_ready_update_in_progress_t() override;
  // Another download waits for this one, unless the link no longer carries downloads: then it goes back at once.
  sc::result react(const ev_download_update_request_t& event);
};

}  // namespace srv_side
