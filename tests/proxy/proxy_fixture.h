#pragma once

// The real proxy on loopback: a listener with its connections and the update cache on a temporary repository,
// between agents and a server that the test plays with plain blocking sockets, speaking the wire by hand.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/get.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "io/detail/endpoint_variant.h"
#include "io/pool.h"
#include "io/splice_pump.h"
#include "io_proto/stack_fixture.h"
#include "proxy/cache.h"
#include "proxy/cache_names.h"
#include "proxy/cache_test_support.h"
#include "proxy/config.h"
#include "proxy/listener.h"
#include "proxy/patience.h"
#include "proxy/proxy_connection.h"
#include "proxy/proxy_connection_test_access.h"
#include "support/fd_reads.h"

namespace proxy_test {

using boost::asio::ip::tcp;
using std::chrono::milliseconds;

// Long enough for a loopback hop on a loaded machine; what a test expects not to arrive is awaited this long.
constexpr milliseconds quiet{300};

// One end the proxy talks to: an agent or the server. It numbers the commands it sends as that peer would.
class peer_t {
 public:
  explicit peer_t(boost::asio::io_context& loop) : socket(loop) {}

  void sends(const std::string& command) { writes(std::to_string(seq++) + " " + command); }
  void writes(const std::string& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
  // Exactly size bytes, or fewer when the link closes or nothing comes for a long while.
  std::string reads(std::size_t size) { return test_support::read_for(fd(), patient, size); }
  // Up to and including the next "\r\n".
  std::string line() {
    std::string got;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
      const std::string byte = reads(1);
      if (byte.empty()) break;
      got += byte;
    }
    return got;
  }
  // One whole command: its header line and, behind a " T<length>" marker, its body and "\r\n".
  std::string command() {
    const std::string header = line();
    const std::size_t marker = header.find(" T");
    if (marker == std::string::npos || marker + 2 >= header.size() || !std::isdigit(header[marker + 2])) return header;
    return header + reads(std::stoul(header.substr(marker + 2)) + 2);
  }
  // Whatever comes within wait.
  std::string within(milliseconds wait) { return test_support::read_for(fd(), wait); }
  bool closed() { return test_support::read_for(fd(), patient, 1).empty(); }

  tcp::socket socket;
  int seq = 0;

 private:
  int fd() { return socket.native_handle(); }
};

// Inflates what arrives on a compressed link until it holds size bytes, or the wait ends.
inline std::string inflated(peer_t& peer, stack_test::zlib_peer_codec_t& codec, std::size_t size) {
  std::string plain;
  const auto deadline = std::chrono::steady_clock::now() + patient;
  while (plain.size() < size && std::chrono::steady_clock::now() < deadline) {
    const std::string wire = peer.within(milliseconds(50));
    if (!wire.empty() && !codec.inflate_some(wire, plain)) ADD_FAILURE() << "the compressed stream does not inflate";
  }
  return plain;
}

// An agent and the server link the proxy opened for it.
struct pair_t {
  explicit pair_t(boost::asio::io_context& loop) : agent(loop), server(loop) {}
  peer_t agent;
  peer_t server;
};

// One file of an announced list, with its contents.
struct file_t {
  std::string name;
  std::string contents;
};

inline std::string md5_of(const std::string& contents) {
  return cache_test::md5_of(contents);
}

// "SNF_UPDATE" of list at revision with list number 2, as the server sends it (the body ends in a line feed).
inline std::string snf_update(const std::string& list, std::uint64_t revision, const std::vector<file_t>& files) {
  std::string body = std::to_string(revision) + "\n2\n";
  for (const file_t& file : files)
    body += std::to_string(file.contents.size()) + " " + md5_of(file.contents) + " " + file.name + "\n";
  return "SNF_UPDATE T" + std::to_string(body.size()) + " " + list + "\r\n" + body + "\r\n";
}

// The same as the agent receives it: the final line feed is not relayed.
inline std::string relayed_snf_update(const std::string& list, std::uint64_t revision,
                                      const std::vector<file_t>& files) {
  const std::string sent = snf_update(list, revision, files);
  const std::size_t header_end = sent.find("\r\n");
  const std::string body = sent.substr(header_end + 2, sent.size() - header_end - 5);
  return "SNF_UPDATE T" + std::to_string(body.size()) + " " + list + "\r\n" + body + "\r\n";
}

// The files the update tests announce.
inline const std::vector<file_t> update_files = {{"f0", "hello"}, {"dir/f1", "world!"}, {"f2", "third"}};

// The server announces list at revision 5 with listed, and the agent hears it as its command agent_seq.
inline void announce(pair_t& pair, int agent_seq, const std::string& list = "lst",
                     const std::vector<file_t>& listed = update_files) {
  pair.server.sends(snf_update(list, 5, listed));
  const std::string relayed = std::to_string(agent_seq) + " " + relayed_snf_update(list, 5, listed);
  ASSERT_EQ(relayed, pair.agent.reads(relayed.size()));
}

// A command with a body of bytes: "NAME T<size> params\r\n<bytes>\r\n".
inline std::string with_body(const std::string& name_and_params, const std::string& bytes) {
  const std::size_t blank = name_and_params.find(' ');
  const std::string name = name_and_params.substr(0, blank);
  const std::string params = blank == std::string::npos ? "" : name_and_params.substr(blank);
  return name + " T" + std::to_string(bytes.size()) + params + "\r\n" + bytes + "\r\n";
}

// The agent's request for list at revision 5; the proxy answers it with the request's sequence number.
inline std::string update_request(const std::string& list, const std::string& mask) {
  return with_body("ARQ_UPDATE " + list, "5 2 " + mask);
}

// The proxy's answer to a request numbered request, numbered seq on the agent link.
inline std::string update_answer(int seq, int request, const std::string& bytes) {
  const std::string total = std::to_string(bytes.size());
  return std::to_string(seq) + " " +
         with_body("SRS_UPDATE " + std::to_string(request) + " R0:" + total + " S" + total, bytes);
}

// The program's keep-alive period would put a "PING" in the middle of a long test on a loaded machine, numbered
// where the test expects its own command: a pair sends none within a test's life unless the test sets a period.
inline io::proto::text_protocol_layer_options keep_alive_as_asked(io::proto::text_protocol_layer_options options) {
  if (options.agent_ping_period == io::proto::text_protocol_layer_options().agent_ping_period)
    options.agent_ping_period = boost::posix_time::hours(24);
  return options;
}

class proxy_fixture : public ::testing::Test {
 protected:
  // Files stored before the proxy starts, in the repository of list at revision.
  void store(const std::string& list, std::uint64_t revision, const file_t& file) {
    const cache::file_info_t info{file.name, file.contents.size(), md5_of(file.contents)};
    cache_test::write_file(root() / list / std::to_string(revision) / cache::stored_name(info), file.contents);
  }

  // layer_options: what the listener's pairs take (a budget of their own, shorter times).
  void start(const io::proto::text_protocol_layer_options& layer_options = io::proto::text_protocol_layer_options()) {
    cache = cache::cache_t::create(pool.io_service(), root(), std::chrono::seconds(600), std::chrono::seconds(3600));
    config_t::listen_t listen;
    io::ip_server_descriptor descriptor;
    descriptor.local = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    listen.server = descriptor;
    listen.forwards.set_capacity(1);
    listen.forwards.push_back(server_address());
    listener = boost::make_shared<listener_t>(pool.io_service(), listen, cache);
    listener->set_layer_options(keep_alive_as_asked(layer_options));
    listener->start_accept();
  }

  void TearDown() override {
    if (own) {
      EXPECT_TRUE(proxy_connection_test_access::stop(own));
    }
    listener.reset();
    if (cache) cache->stop();
  }

  std::string server_address() const { return "127.0.0.1:" + std::to_string(servers.local_endpoint().port()); }

  // A new agent, and the server link the proxy opens for it.
  std::unique_ptr<pair_t> join() {
    auto pair = std::make_unique<pair_t>(test_loop);
    const io::stream_endpoint_variant local = listener->local_endpoint();
    pair->agent.socket.connect(boost::get<tcp::endpoint>(local));
    servers.accept(pair->server.socket);
    return pair;
  }

  // A connection started by hand with options, beside the listener; the fixture keeps it. pooled: its splice pipes
  // come from the listener's pool, and grow as a listener's pairs' do.
  std::unique_ptr<pair_t> join_with(const io::proto::text_protocol_layer_options& options,
                                    std::chrono::steady_clock::duration download_stall_time = std::chrono::seconds(120),
                                    io::splice_call splice = &io::system_splice, bool pooled = false,
                                    int agent_receive_buffer = 0) {
    tcp::acceptor agents(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto pair = std::make_unique<pair_t>(test_loop);
    // Set before the connection, so that the window the agent offers is as small from the start.
    if (agent_receive_buffer != 0) {
      pair->agent.socket.open(tcp::v4());
      pair->agent.socket.set_option(boost::asio::socket_base::receive_buffer_size(agent_receive_buffer));
    }
    pair->agent.socket.connect(agents.local_endpoint());
    const auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agents.accept(*accepted);
    // The pair kept before goes on its strand, as every pair does.
    if (own) {
      EXPECT_TRUE(proxy_connection_test_access::stop(own));
    }
    own = boost::make_shared<proxy_connection_t>(
        pool.io_service(), pooled ? boost::weak_ptr<listener_t>(listener) : boost::weak_ptr<listener_t>(), cache);
    own->set_splice_call(splice);
    own->start(accepted, server_address(), keep_alive_as_asked(options));
    own->set_download_stall_time(download_stall_time);
    servers.accept(pair->server.socket);
    return pair;
  }

  // Both peers announce version with the filter list filters, and the server authorises the agent. Past this,
  // with neither "COMP" nor "CRYPT" agreed, both links stay plain and framed.
  void authorise(pair_t& pair, const std::string& version = "3 0", const std::string& filters = "NONE") {
    const std::string protocol = "PROTOCOL " + version + " " + filters + "\r\n";
    pair.agent.sends(protocol);
    ASSERT_EQ("0 " + protocol, pair.server.reads(2 + protocol.size()));
    pair.server.sends(protocol);
    pair.server.sends("AUTHORIZE OK\r\n");
    const std::string relayed = "0 " + protocol + "1 AUTHORIZE OK\r\n";
    ASSERT_EQ(relayed, pair.agent.reads(relayed.size()));
  }

  // The same in two steps: the agent asks, and its server grants it later. Between them the agent's update requests
  // wait for the grant.
  void ask_authorisation(pair_t& pair, const std::string& version = "3 0", const std::string& filters = "NONE") {
    const std::string protocol = "PROTOCOL " + version + " " + filters + "\r\n";
    pair.agent.sends(protocol);
    ASSERT_EQ("0 " + protocol, pair.server.reads(2 + protocol.size()));
  }
  void grant_authorisation(pair_t& pair, const std::string& version = "3 0", const std::string& filters = "NONE") {
    const std::string protocol = "PROTOCOL " + version + " " + filters + "\r\n";
    pair.server.sends(protocol);
    pair.server.sends("AUTHORIZE OK\r\n");
    const std::string relayed = "0 " + protocol + "1 AUTHORIZE OK\r\n";
    ASSERT_EQ(relayed, pair.agent.reads(relayed.size()));
  }

  // As the free announce, and then the cache's worker has settled the list's new files: a request sent before that
  // waits for the ones still being set up and fetches them apart, so the server would see other masks than asked.
  void announce(pair_t& pair, int agent_seq, const std::string& list = "lst",
                const std::vector<file_t>& listed = update_files) {
    proxy_test::announce(pair, agent_seq, list, listed);
    if (cache) cache->settle();
  }

  boost::filesystem::path root() const { return top.path() / "root"; }

  log_capture_t log;
  cache_test::temp_dir_t top;
  boost::asio::io_context test_loop;
  tcp::acceptor servers{test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  io::pool pool{2, "thr"};
  boost::shared_ptr<cache::cache_t> cache;
  boost::shared_ptr<listener_t> listener;
  boost::shared_ptr<proxy_connection_t> own;
};

}  // namespace proxy_test
