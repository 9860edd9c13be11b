/*
 * Checks proxy_connection_t's per-pair state directly, without any I/O: version negotiation keeps
 * the lowest announced major/minor pair, configuration requests wait by key until answered once,
 * and a bounded number stays pending. Each case builds a fresh connection on the shared, never-run
 * loop, so no state crosses cases.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <climits>
#include <vector>

#include "proxy/proxy_connection.h"

namespace {

// Nothing here runs on it: the connection only needs one to exist.
boost::asio::io_context loop;

TEST(proxy_connection_state, the_lower_announced_version_is_negotiated) {
  struct version_case {
    std::vector<std::pair<int, int>> announced;
    std::pair<int, int> asked;
    bool reached;
  };
  const std::vector<version_case> cases = {
      {{}, {2, 9}, true},
      {{}, {INT_MAX, INT_MAX}, true},
      {{{3, 0}, {2, 9}}, {2, 9}, true},
      {{{3, 0}, {2, 9}}, {2, 10}, false},
      {{{2, 4}, {2, 9}}, {2, 9}, false},
      {{{2, 4}, {2, 9}}, {2, 4}, true},
      {{{2, 9}, {3, 0}}, {3, 0}, false},
      // Signed comparisons: a negative announcement is lower than any positive one.
      {{{-1, 5}}, {0, 0}, false},
      {{{-1, 5}}, {-1, 5}, true},
      {{{2, -3}}, {2, 0}, false},
  };
  // A new connection per case keeps earlier announcements from lowering later results.
  for (const version_case& c : cases) {
    proxy_connection_t connection(loop);
    for (const auto& v : c.announced) connection.lower_version(v.first, v.second);
    EXPECT_EQ(c.reached, connection.version_at_least(c.asked.first, c.asked.second))
        << c.asked.first << "." << c.asked.second << " after " << c.announced.size() << " announcements";
  }
}

// Both links announce on the pair's one strand, in either order.
TEST(proxy_connection_state, both_links_announcing_keep_the_lower_pair_whole_in_either_order) {
  // The pair is compared whole: 3.1 and 2.9 keep 2.9 in either order, not the minor of one and the
  // major of the other.
  for (const bool agent_first : {true, false}) {
    proxy_connection_t connection(loop);
    if (agent_first) connection.lower_version(3, 1);
    connection.lower_version(2, 9);
    if (!agent_first) connection.lower_version(3, 1);
    EXPECT_TRUE(connection.version_at_least(2, 9));
    EXPECT_FALSE(connection.version_at_least(2, 10)) << "never 2.1 or 3.9 from parts of two announcements";
  }
}

// An absent key gives -1, taking removes the entry, and putting under the same key replaces its
// number.
TEST(proxy_connection_state, each_configuration_request_is_answered_once_with_its_latest_number) {
  proxy_connection_t connection(loop);
  EXPECT_EQ(-1, connection.take_pending_request(5));
  connection.put_pending_request(12, 5);
  EXPECT_EQ(12, connection.take_pending_request(5));
  EXPECT_EQ(-1, connection.take_pending_request(5)) << "answered once";
  connection.put_pending_request(12, 5);
  connection.put_pending_request(14, 5);
  connection.put_pending_request(3, 6);
  EXPECT_EQ(14, connection.take_pending_request(5)) << "the later request wins";
  EXPECT_EQ(3, connection.take_pending_request(6));
}

// An agent that keeps asking while the server never answers must not grow the connection without end.
TEST(proxy_connection_state, unanswered_configuration_requests_are_bounded_oldest_forgotten) {
  proxy_connection_t connection(loop);
  // One more than the limit, so key 0, put first, is the only one dropped while the rest stay
  // answerable.
  const std::uint32_t requests = proxy_connection_t::max_pending_requests + 1;
  for (std::uint32_t key = 0; key < requests; ++key)
    connection.put_pending_request(static_cast<std::int32_t>(key), key);
  EXPECT_EQ(-1, connection.take_pending_request(0)) << "the oldest gave way";
  for (std::uint32_t key = 1; key < requests; ++key)
    EXPECT_EQ(static_cast<std::int32_t>(key), connection.take_pending_request(key));
}

TEST(proxy_connection_state, filters_start_allowed) {
  proxy_connection_t connection(loop);
  EXPECT_TRUE(connection.comp_allowed);
  EXPECT_TRUE(connection.crypt_allowed);
}

}  // namespace
