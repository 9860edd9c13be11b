#pragma once

#include <boost/shared_ptr.hpp>

#include "io/proto/text_protocol_layer.h"
#include "proxy/cln_side_layer.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_layer.h"

// The links of a pair, for tests that act on one of them directly (on its strand).
struct proxy_connection_test_access {
  static boost::shared_ptr<io::proto::text_protocol_layer> agent_link(proxy_connection_t& connection) {
    return connection.client_layer_->text_layer;
  }
  static boost::shared_ptr<io::proto::text_protocol_layer> server_link(proxy_connection_t& connection) {
    return connection.server_layer_->text_layer;
  }
};
