#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "io/proto/text_protocol_layer.h"
#include "proxy/cln_side_layer.h"
#include "proxy/proxy_connection.h"
#include "proxy/splice_relay.h"
#include "proxy/srv_side_layer.h"
#include "support/eventually.h"
#include "support/run_on.h"

// The links of a pair, for tests that act on one of them directly (on its strand), and what the pair keeps there.
struct proxy_connection_test_access {
  static boost::shared_ptr<io::proto::text_protocol_layer> agent_link(proxy_connection_t& connection) {
    return connection.client_layer_->text_layer;
  }
  static boost::shared_ptr<io::proto::text_protocol_layer> server_link(proxy_connection_t& connection) {
    return connection.server_layer_->text_layer;
  }
  // The top of the server link's stack, which runs its downloads.
  static boost::shared_ptr<srv_side::layer_t> server_side(proxy_connection_t& connection) {
    return connection.server_layer_;
  }

  // Ends the pair on its strand, where its last reference goes too, as the listener ends its pairs; true once it
  // has gone.
  static bool stop(boost::shared_ptr<proxy_connection_t>& connection) {
    const boost::weak_ptr<proxy_connection_t> gone = connection;
    proxy_connection_t::stop(std::move(connection));
    return test_support::eventually([&gone] { return gone.expired(); });
  }

  // "<noname>" until the server link is up, then the agent's and the server's endpoint joined by "-".
  static std::string name(const proxy_connection_t& connection) {
    if (!connection.client_layer_) return connection.pair_name();
    return test_support::run_on(connection.strand(), [&connection] { return connection.pair_name(); });
  }

  // Bytes relayed by splice so far from each peer, and whether a pipe holds bytes of the peer now.
  struct spliced_t {
    std::uint64_t from_agent = 0;
    std::uint64_t from_server = 0;
    bool held_from_agent = false;
    bool held_from_server = false;
  };
  static spliced_t spliced(const proxy_connection_t& connection) {
    if (!connection.client_layer_) return spliced_t();
    return test_support::run_on(connection.strand(), [&connection] {
      spliced_t moved;
      if (connection.splice_) {
        moved.from_agent = connection.splice_->moved(true);
        moved.from_server = connection.splice_->moved(false);
        moved.held_from_agent = connection.splice_->holds(true);
        moved.held_from_server = connection.splice_->holds(false);
      }
      return moved;
    });
  }
};
