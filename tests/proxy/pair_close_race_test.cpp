// A pair ending while everything that writes to it from other threads and timers is under way: the cache's answer
// to an update request, the agent's keep-alive and the relay of the server's commands. Run under the sanitizers,
// any write started off the pair's strand, or any state touched from two threads, shows here.

#include <gtest/gtest.h>

#include <boost/asio/socket_base.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "proxy/proxy_fixture.h"

namespace {

using namespace proxy_test;

const std::vector<file_t> files = {{"f0", "hello"}, {"f1", "world!"}};

std::string update_request(const std::string& mask) {
  return with_body("ARQ_UPDATE lst", "5 2 " + mask);
}

enum class ending { agent_resets, agent_closes, server_resets, server_closes };

bool by_agent(ending how) {
  return how == ending::agent_resets || how == ending::agent_closes;
}

void end(peer_t& peer, ending how) {
  boost::system::error_code ignored;
  if (how == ending::agent_resets || how == ending::server_resets)
    peer.socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  peer.socket.close(ignored);
}

// Reads what is still relayed to peer until its link ends; false when it never does.
bool sees_the_end(peer_t& peer) {
  constexpr std::size_t block = 1 << 16;
  const auto deadline = std::chrono::steady_clock::now() + patient;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peer.reads(block).size() < block) return peer.closed();
  }
  return false;
}

TEST_F(proxy_fixture, a_pair_ends_cleanly_whatever_writes_to_it_from_other_threads_meanwhile) {
  for (const file_t& file : files) store("lst", 5, file);
  start();
  io::proto::text_protocol_layer_options options;
  // Keep-alives due all the time, so that they race the end.
  options.agent_ping_period = boost::posix_time::milliseconds(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  const ending endings[] = {ending::agent_resets, ending::agent_closes, ending::server_resets, ending::server_closes};
  for (int round = 0; round < 60 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto pair = join_with(options);
    authorise(*pair);
    pair->server.sends(snf_update("lst", 5, files));
    // Answered from the repository by the cache's worker, while the server keeps sending and the link ends.
    for (int i = 0; i < 4; ++i) pair->agent.sends(update_request("11"));
    for (int i = 0; i < 8; ++i) pair->server.sends("NOTICE " + std::to_string(i) + "\r\n");
    const ending how = endings[round % 4];
    peer_t& ended = by_agent(how) ? pair->agent : pair->server;
    peer_t& other = by_agent(how) ? pair->server : pair->agent;
    end(ended, how);
    // After a reset at once, after a close behind what was relayed before it.
    ASSERT_TRUE(sees_the_end(other)) << "the other link never ended";
    other.socket.close();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

}  // namespace
